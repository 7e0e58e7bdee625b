/*
 * velm_ipc_drain.c - empties a listener of its connections before NNG closes it (see
 * guard/velm_ipc_drain.h for the NNG race this guards against).
 *
 * Everything here runs on the thread that closes the listener, and only then: nothing is added to
 * the request path, and there is no thread of its own. The listener and its connections are found
 * among this process's own descriptors (/proc/self/fd; the system-wide tables can be long): the
 * stream sockets whose local address is the listener's (an accepted unix socket carries its
 * listener's path). A descriptor is only ever acted on through a duplicate whose inode was
 * checked, so one that NNG closes and the process reuses meanwhile is never touched.
 */
#define _GNU_SOURCE /* F_DUPFD_CLOEXEC */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "guard/velm_ipc_drain.h"
#include "guard/velm_ipc_guard_private.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"

/* Connections given up on (they outlived a drain), not waited for again. NNG 1.5.2 keeps those of
 * a deaf listener for good, and a long run of peers upsetting listeners piles them up: a table too
 * small to hold them all has every later drain wait its full time for the ones it forgot. */
#define DRAIN_STRANDED_MAX 1024

typedef struct {
    bool is_unix;
    bool turn_away; /* newcomers are kept off the address while it drains */
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)]; /* ipc:// */
    uint16_t port;                                         /* tcp://, host order */
    int family;                                            /* tcp: AF_UNSPEC for any address */
    uint8_t ip[16];                                        /* tcp: the address, when one is named */
} DrainAddress;

typedef enum { PASS_SHUT_DOWN, PASS_STRAND, PASS_FINAL } PassAction;

typedef struct {
    size_t open;  /* connections of the listener still open */
    bool pending; /* connections still queued for the listener's accept */
} PassResult;

static NorvIpc_Lock s_stranded_lock = NORV_IPC_LOCK_INITIALIZER;
static ino_t s_stranded[DRAIN_STRANDED_MAX];
static unsigned s_stranded_next;

/* The address to drain; a tcp host that is a numeric address other than the wildcard narrows the
 * match (a name or the wildcard leaves any local address). */
static bool ParseAddress(const char* url, DrainAddress* a) {
    memset(a, 0, sizeof(*a));
    NorvIpc_GuardAddr g;
    if (!NorvIpc_GuardParseUrl(url, &g)) {
        return false;
    }
    if (g.is_unix) {
        a->is_unix = true;
        memcpy(a->path, g.path, sizeof(a->path));
        return true;
    }
    if (g.port == 0) {
        return false; /* NNG's to choose: not ours to find */
    }
    a->port = g.port;
    a->family = AF_UNSPEC;
    static const uint8_t any[16] = {0};
    if (inet_pton(AF_INET, g.host, a->ip) == 1 && memcmp(a->ip, any, 4) != 0) {
        a->family = AF_INET;
    } else if (inet_pton(AF_INET6, g.host, a->ip) == 1 && memcmp(a->ip, any, 16) != 0) {
        a->family = AF_INET6;
    }
    return true;
}

/* True when the stream socket fd has a's address as its own. */
static bool HasAddress(int fd, const DrainAddress* a) {
    int type = 0;
    socklen_t type_len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
        return false;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    if (getsockname(fd, (struct sockaddr*)&ss, &len) != 0) {
        return false;
    }
    if (a->is_unix) {
        const struct sockaddr_un* un = (const struct sockaddr_un*)&ss;
        const size_t path_len = strlen(a->path);
        return ss.ss_family == AF_UNIX &&
               len >= offsetof(struct sockaddr_un, sun_path) + path_len &&
               strncmp(un->sun_path, a->path, sizeof(un->sun_path)) == 0;
    }
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in* in = (const struct sockaddr_in*)&ss;
        return ntohs(in->sin_port) == a->port &&
               (a->family == AF_UNSPEC ||
                (a->family == AF_INET && memcmp(&in->sin_addr, a->ip, 4) == 0));
    }
    if (ss.ss_family == AF_INET6) {
        const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)&ss;
        return ntohs(in6->sin6_port) == a->port &&
               (a->family == AF_UNSPEC ||
                (a->family == AF_INET6 && memcmp(&in6->sin6_addr, a->ip, 16) == 0));
    }
    return false;
}

static bool Stranded(ino_t inode) {
    bool found = false;
    NorvIpc_LockTake(&s_stranded_lock);
    for (size_t i = 0; i < DRAIN_STRANDED_MAX && !found; ++i) {
        found = s_stranded[i] == inode;
    }
    NorvIpc_LockGive(&s_stranded_lock);
    return found;
}

static void Strand(ino_t inode) {
    NorvIpc_LockTake(&s_stranded_lock);
    s_stranded[s_stranded_next] = inode;
    s_stranded_next = (s_stranded_next + 1u) % DRAIN_STRANDED_MAX;
    NorvIpc_LockGive(&s_stranded_lock);
}

/* A tcp listener that drops every segment: no new connection completes its handshake. */
static void DropEverything(int fd) {
    struct sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const struct sock_fprog prog = {.len = 1, .filter = drop};
    (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

/* Takes every connection waiting in the accept queue of the listening socket fd and closes it. */
static void Refuse(int fd) {
    int conn;
    while ((conn = accept4(fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        close(conn);
    }
}

/* One look at the process's sockets of address a: a listener whose accept queue is not empty
 * makes the result pending (the first pass also closes a tcp listener to newcomers); each
 * connection not given up on before is shut down (or, for PASS_STRAND, given up on) and counted.
 * PASS_FINAL, once the listener is closed, shuts down every connection left and refuses what
 * still waits in an accept queue: a listening socket NNG has not let go of yet, or for good.
 * False when the descriptor table cannot be read. */
static bool Pass(const DrainAddress* a, bool first, PassAction action, PassResult* r) {
    memset(r, 0, sizeof(*r));
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        return false;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        char link[64];
        const ssize_t len = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
        if (len <= 0) {
            continue;
        }
        link[len] = '\0';
        unsigned long inode = 0;
        if (sscanf(link, "socket:[%lu]", &inode) != 1) {
            continue;
        }
        const int fd = fcntl(atoi(entry->d_name), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            continue; /* closed meanwhile */
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != (ino_t)inode ||
            !HasAddress(fd, a)) {
            close(fd);
            continue;
        }
        int listening = 0;
        socklen_t opt_len = sizeof(listening);
        (void)getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len);
        if (listening && action == PASS_FINAL) {
            Refuse(fd);
        } else if (listening) {
            if (first && !a->is_unix && a->turn_away) {
                DropEverything(fd);
            }
            /* A listener is readable while a connection waits in its accept queue. */
            struct pollfd pfd = {fd, POLLIN, 0};
            r->pending = r->pending || (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0);
        } else if (action == PASS_FINAL) {
            (void)shutdown(fd, SHUT_RDWR);
        } else if (!Stranded(st.st_ino)) {
            if (action == PASS_STRAND) {
                Strand(st.st_ino);
            } else {
                (void)shutdown(fd, SHUT_RDWR);
            }
            ++r->open;
        }
        close(fd);
    }
    closedir(dir);
    return true;
}

/* Puts a bound socket at path, in place of the listener's, so that no newcomer reaches the
 * listener; the listener's close unlinks the name. One that does not listen refuses newcomers (an
 * address being given up); one that listens and never accepts holds them until it closes and
 * keeps the address in use for another process's check (NNG takes a path whose socket refuses
 * connections for stale). The socket's descriptor, or -1. */
static int BlockPath(const char* path, bool listening) {
    static unsigned counter;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const char* slash = strrchr(path, '/');
    const int dir_len = slash != NULL ? (int)(slash - path + 1) : 0;
    const int len = snprintf(addr.sun_path, sizeof(addr.sun_path), "%.*s.norv-drain-%ld-%u",
                             dir_len, path, (long)getpid(), NORV_IPC_ATOMIC_ADD(&counter, 1u));
    if (len <= 0 || (size_t)len >= sizeof(addr.sun_path)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    (void)unlink(addr.sun_path);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        (void)unlink(addr.sun_path);
        close(fd);
        return -1;
    }
    if (rename(addr.sun_path, path) != 0) {
        (void)unlink(addr.sun_path);
        close(fd);
        return -1;
    }
    return fd;
}

void NorvIpc_DrainBegin(NorvIpc_Drain* d, const char* url, bool turn_away) {
    d->blocker_fd = -1;
    d->url = NULL;
    DrainAddress a;
    if (url == NULL || !ParseAddress(url, &a)) {
        return;
    }
    d->url = url;
    a.turn_away = turn_away;
    if (a.is_unix) {
        d->blocker_fd = BlockPath(a.path, !turn_away);
    }
    const int64_t deadline = NorvIpc_NowMs() + NORV_IPC_DRAIN_MAX_MS;
    long pause_us = 50;
    PassResult r;
    /* Queued connections are left to the listener to accept; they are shut down on a later
     * pass. A shut-down one is gone once NNG has reaped it, which takes its callbacks a moment. */
    for (bool first = true; Pass(&a, first, PASS_SHUT_DOWN, &r); first = false) {
        if (r.open == 0 && !r.pending) {
            return;
        }
        if (NorvIpc_NowMs() >= deadline) {
            (void)Pass(&a, false, PASS_STRAND, &r);
            NORV_IPC_LOG_WARN(
                "%s: %zu connection(s) of %s still open after %d ms%s; closing its listener "
                "anyway",
                "NorvIpc_Listen", r.open, url, NORV_IPC_DRAIN_MAX_MS,
                r.pending ? ", more waiting to be accepted" : "");
            return;
        }
        const struct timespec pause = {0, pause_us * 1000L};
        nanosleep(&pause, NULL);
        pause_us = pause_us < 1000 ? pause_us * 2 : 1000;
    }
}

void NorvIpc_DrainEnd(NorvIpc_Drain* d) {
    /* A peer whose connection NNG still holds (one the drain gave up on, one that arrived after
     * its last look, one stranded by the close) would wait for ever for a greeting or an answer:
     * it is let go, and dials again. */
    DrainAddress a;
    PassResult r;
    if (d->url != NULL && ParseAddress(d->url, &a)) {
        (void)Pass(&a, false, PASS_FINAL, &r);
    }
    d->url = NULL;
    if (d->blocker_fd >= 0) {
        close(d->blocker_fd); /* its name went with the listener's close */
        d->blocker_fd = -1;
    }
}
