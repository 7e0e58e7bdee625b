/*
 * velm_ipc_listen.c - owns the listener registry (s_listen) and its watch thread (see
 * internal/velm_ipc_listen.h).
 *
 * Locking: s_listen.lock guards the registry entries, the thread's run flag and the permissions.
 * Registration, removal and re-creation of a listener happen under it; the greeting probes do not,
 * so a slow probe never holds up a caller. The watch thread exists while at least one listener is
 * registered; the caller that removes the last one joins it (the controlling thread, never the
 * watch thread itself). Every listener is closed through CloseListener, which first empties it of
 * its connections where NNG needs that (internal/velm_ipc_drain.h), under the lock: at most
 * NORV_IPC_DRAIN_MAX_MS per listener.
 */
#define _GNU_SOURCE /* pthread_cond_clockwait */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "internal/velm_ipc_drain.h"
#include "internal/velm_ipc_listen.h"
#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"

/* Sync, async, seven publish sockets and the bus, with room to spare. */
#define NORV_IPC_LISTEN_MAX 16
/* How often each listener is greeted, and how long it has to greet back before it counts as deaf:
 * together they keep a deaf listener's outage well under a second. */
#define NORV_IPC_LISTEN_WATCH_MS 100
#define NORV_IPC_LISTEN_PROBE_MS 400
/* Before listening, another process's listener gets longer: closing on it early could upset it. */
#define NORV_IPC_LISTEN_PRECHECK_MS 1000

typedef struct NorvIpc_ListenEntry_t {
    nng_socket sock;
    nng_listener listener; /* id 0 while a re-creation keeps failing */
    char url[NORV_IPC_SVC_URL_SIZE];
    size_t recv_max;
    uint16_t peer_proto;      /* the protocol a probe greets with: what the socket expects */
    NorvIpc_PipeCount* pipes; /* in s_pipes */
    unsigned generation;      /* moves on at every registration, so a probe result can go stale */
    bool in_use;
    bool failing; /* the last re-creation failed (logged once) */
} NorvIpc_ListenEntry;

static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond wake;
    NorvIpc_Thread thread;
    bool thread_running;
    bool stop;
    unsigned generation;
    int permissions;
    NorvIpc_ListenEntry entries[NORV_IPC_LISTEN_MAX];
} s_listen = {.lock = NORV_IPC_LOCK_INITIALIZER, .wake = NORV_IPC_COND_INITIALIZER};

/* The connection count of each entry's socket (internal/velm_ipc_pipes.h). Apart from the
 * entries, so that a pipe event that comes late only ever meets a count. */
static NorvIpc_PipeCount s_pipes[NORV_IPC_LISTEN_MAX];
/* Connections a socket keeps at once; a peer over it is closed as it arrives. */
static unsigned s_max_pipes = NORV_IPC_LISTEN_DEFAULT_MAX_PIPES;

typedef enum { PROBE_LIVE, PROBE_DEAF, PROBE_NOBODY, PROBE_NOT_POSSIBLE } NorvIpc_Probe;

static bool IsIpcUrl(const char* url) {
    return strncmp(url, "ipc://", 6) == 0;
}

/* The address a local client would connect to for url: ipc:// paths and tcp:// host:port (an
 * empty or wildcard host is this machine). False for anything else. */
static bool ProbeAddress(const char* url, struct sockaddr_storage* addr, socklen_t* len) {
    memset(addr, 0, sizeof(*addr));
    if (IsIpcUrl(url)) {
        struct sockaddr_un* un = (struct sockaddr_un*)addr;
        const char* path = url + 6;
        if (path[0] == '\0' || strlen(path) >= sizeof(un->sun_path)) {
            return false;
        }
        un->sun_family = AF_UNIX;
        strcpy(un->sun_path, path);
        *len = (socklen_t)sizeof(*un);
        return true;
    }
    const char* rest = NULL;
    int family = AF_UNSPEC;
    if (strncmp(url, "tcp://", 6) == 0) {
        rest = url + 6;
    } else if (strncmp(url, "tcp4://", 7) == 0) {
        rest = url + 7;
        family = AF_INET;
    } else if (strncmp(url, "tcp6://", 7) == 0) {
        rest = url + 7;
        family = AF_INET6;
    } else {
        return false;
    }
    const char* colon = strrchr(rest, ':');
    if (colon == NULL) {
        return false;
    }
    char host[NORV_IPC_SVC_URL_SIZE];
    size_t host_len = (size_t)(colon - rest);
    if (host_len >= 2 && rest[0] == '[' && rest[host_len - 1] == ']') {
        ++rest;
        host_len -= 2;
    }
    memcpy(host, rest, host_len);
    host[host_len] = '\0';
    if (host[0] == '\0' || strcmp(host, "*") == 0) {
        strcpy(host, family == AF_INET6 ? "::1" : "127.0.0.1");
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, colon + 1, &hints, &found) != 0 || found == NULL) {
        return false;
    }
    memcpy(addr, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

/* Waits for `events` on fd until deadline; true when they came. */
static bool WaitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - NorvIpc_NowMs();
        if (left <= 0) {
            return false;
        }
        struct pollfd pfd = {fd, events, 0};
        const int n = poll(&pfd, 1, (int)left);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

/* NNG runs this on its own threads as each connection arrives (PRE), once it is in use (POST) and
 * once it is gone (REM_POST); a newcomer over the cap is closed in PRE. */
static void PipeEvent(nng_pipe pipe, nng_pipe_ev ev, void* arg) {
    if (!NorvIpc_PipeCountEvent((NorvIpc_PipeCount*)arg, nng_socket_id(nng_pipe_socket(pipe)),
                                (uint32_t)nng_pipe_id(pipe), ev,
                                NORV_IPC_ATOMIC_LOAD(&s_max_pipes))) {
        nng_pipe_close(pipe);
    }
}

/* Greets the listener at url as a peer of protocol peer_proto would: connect, read its greeting,
 * answer with ours and, with pipes_added, wait until the socket has taken a pipe in; then close.
 * A deaf NNG 1.5.2 listener still accepts and greets, but its connections never reach the
 * socket. The connection is only ever closed after the listener's greeting has come (or it was
 * given up as deaf), which is what keeps the probe itself harmless. */
static NorvIpc_Probe ProbeListener(const char* url, uint16_t peer_proto, unsigned* pipes_added,
                                   int timeout_ms) {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!ProbeAddress(url, &addr, &addr_len)) {
        return PROBE_NOT_POSSIBLE;
    }
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return PROBE_NOT_POSSIBLE;
    }
    const int64_t deadline = NorvIpc_NowMs() + timeout_ms;
    const unsigned pipes_before = pipes_added != NULL ? NORV_IPC_ATOMIC_LOAD(pipes_added) : 0u;
    NorvIpc_Probe result = PROBE_DEAF;
    if (connect(fd, (struct sockaddr*)&addr, addr_len) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) {
            result = PROBE_NOBODY;
            goto done;
        }
        if (errno != EINPROGRESS) {
            goto done; /* EAGAIN: a full backlog, nobody takes the connections */
        }
        int err = 0;
        socklen_t err_len = sizeof(err);
        if (!WaitFd(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
            goto done;
        }
        if (err == ECONNREFUSED) {
            result = PROBE_NOBODY;
            goto done;
        }
        if (err != 0) {
            goto done;
        }
    }
    uint8_t hello[8];
    size_t got = 0;
    while (got < sizeof(hello) && WaitFd(fd, POLLIN, deadline)) {
        const ssize_t n = recv(fd, hello + got, sizeof(hello) - got, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            break;
        }
        got += n > 0 ? (size_t)n : 0u;
    }
    if (got == sizeof(hello) && hello[0] == 0 && hello[1] == 'S' && hello[2] == 'P') {
        const uint8_t ours[8] = {
            0, 'S', 'P', 0, (uint8_t)(peer_proto >> 8), (uint8_t)(peer_proto & 0xff), 0, 0};
        (void)send(fd, ours, sizeof(ours), MSG_NOSIGNAL);
        result = PROBE_LIVE;
        while (pipes_added != NULL && NORV_IPC_ATOMIC_LOAD(pipes_added) == pipes_before) {
            if (NorvIpc_NowMs() >= deadline) {
                result = PROBE_DEAF;
                break;
            }
            const struct timespec pause = {0, 2000000L};
            nanosleep(&pause, NULL);
        }
    }
done:
    close(fd);
    return result;
}

/* The checks before listening on url; 0 when it may go ahead. */
static int CheckAddress(const char* url, uint16_t peer_proto) {
    static const char* const op = "NorvIpc_Listen";
    struct stat st;
    if (IsIpcUrl(url) && lstat(url + 6, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        NORV_IPC_LOG_ERR("%s: %s names an existing file that is not a socket; not listening", op,
                         url);
        return NNG_EADDRINUSE;
    }
    const NorvIpc_Probe probe = ProbeListener(url, peer_proto, NULL, NORV_IPC_LISTEN_PRECHECK_MS);
    if (probe == PROBE_LIVE || probe == PROBE_DEAF) {
        NORV_IPC_LOG_ERR("%s: %s is served by another listener", op, url);
        return NNG_EADDRINUSE;
    }
    return 0;
}

/* Creates and starts the entry's listener. Called with s_listen.lock held. */
static int StartListener(NorvIpc_ListenEntry* e) {
    int rv = CheckAddress(e->url, e->peer_proto);
    if (rv != 0) {
        return rv;
    }
    nng_listener l;
    if ((rv = nng_listener_create(&l, e->sock, e->url)) != 0) {
        return rv;
    }
    if (e->recv_max != 0 && (rv = nng_listener_set_size(l, NNG_OPT_RECVMAXSZ, e->recv_max)) != 0) {
        goto fail;
    }
    if (s_listen.permissions != 0 && IsIpcUrl(e->url) &&
        (rv = nng_listener_set_int(l, NNG_OPT_IPC_PERMISSIONS, s_listen.permissions)) != 0) {
        goto fail;
    }
    if ((rv = nng_listener_start(l, 0)) != 0) {
        goto fail;
    }
    e->listener = l;
    return 0;
fail:
    nng_listener_close(l);
    return rv;
}

/* Closes the entry's listener, emptied of its connections first where NNG needs that
 * (internal/velm_ipc_drain.h); giving_up when its address goes too. Called with s_listen.lock
 * held. */
static void CloseListener(NorvIpc_ListenEntry* e, bool giving_up) {
    if (nng_listener_id(e->listener) <= 0) {
        return;
    }
    NorvIpc_Drain drain;
    NorvIpc_DrainBegin(&drain, e->url, giving_up);
    nng_listener_close(e->listener);
    NorvIpc_DrainEnd(&drain);
}

/* Replaces a listener that did not greet back. Called with s_listen.lock held. */
static void Recreate(NorvIpc_ListenEntry* e) {
    static const char* const op = "NorvIpc_Listen";
    CloseListener(e, false);
    e->listener = (nng_listener)NNG_LISTENER_INITIALIZER;
    const int rv = StartListener(e);
    if (rv == 0) {
        NORV_IPC_LOG_INFO("%s: The listener on %s stopped accepting; re-created it", op, e->url);
        e->failing = false;
    } else if (!e->failing) {
        NORV_IPC_LOG_ERR("%s: Failed to re-create the listener on %s - %d (%s)", op, e->url, rv,
                         nng_strerror(rv));
        e->failing = true;
    }
}

static void* WatchThread(void* arg) {
    (void)arg;
    NorvIpc_LockTake(&s_listen.lock);
    while (!s_listen.stop) {
        NorvIpc_CondWaitMs(&s_listen.wake, &s_listen.lock, NORV_IPC_LISTEN_WATCH_MS);
        for (int i = 0; i < NORV_IPC_LISTEN_MAX && !s_listen.stop; ++i) {
            NorvIpc_ListenEntry* e = &s_listen.entries[i];
            if (!e->in_use) {
                continue;
            }
            char url[NORV_IPC_SVC_URL_SIZE];
            memcpy(url, e->url, sizeof(url));
            const uint16_t peer = e->peer_proto;
            const unsigned generation = e->generation;
            const bool missing = nng_listener_id(e->listener) <= 0;
            unsigned* const pipes_added = &e->pipes->added;
            /* A socket at its cap turns every newcomer away, a probe too: nothing to learn, and
             * each refusal would be one more closed connection. Probed again once a place frees. */
            if (!missing &&
                NORV_IPC_ATOMIC_LOAD(&e->pipes->open) >= NORV_IPC_ATOMIC_LOAD(&s_max_pipes)) {
                continue;
            }
            NorvIpc_LockGive(&s_listen.lock);
            const NorvIpc_Probe probe =
                missing ? PROBE_DEAF
                        : ProbeListener(url, peer, pipes_added, NORV_IPC_LISTEN_PROBE_MS);
            NorvIpc_LockTake(&s_listen.lock);
            if ((probe == PROBE_DEAF || probe == PROBE_NOBODY) && e->in_use &&
                e->generation == generation && !s_listen.stop) {
                Recreate(e);
            }
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
    return NULL;
}

int NorvIpc_Listen(nng_socket sock, const char* url, size_t recv_max) {
    int peer = 0;
    int rv = nng_socket_get_int(sock, NNG_OPT_PEER, &peer);
    if (rv != 0) {
        return rv;
    }
    NorvIpc_LockTake(&s_listen.lock);
    NorvIpc_ListenEntry* e = NULL;
    int index = 0;
    for (; index < NORV_IPC_LISTEN_MAX && e == NULL; ++index) {
        if (!s_listen.entries[index].in_use) {
            e = &s_listen.entries[index];
        }
    }
    if (e == NULL) {
        NorvIpc_LockGive(&s_listen.lock);
        return NNG_ENOMEM;
    }
    memset(e, 0, sizeof(*e));
    e->sock = sock;
    snprintf(e->url, sizeof(e->url), "%s", url);
    e->recv_max = recv_max;
    e->peer_proto = (uint16_t)peer;
    e->pipes = &s_pipes[index - 1];
    NorvIpc_PipeCountReset(e->pipes, nng_socket_id(sock));
    if ((rv = nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, PipeEvent, e->pipes)) == 0 &&
        (rv = nng_pipe_notify(sock, NNG_PIPE_EV_ADD_POST, PipeEvent, e->pipes)) == 0 &&
        (rv = nng_pipe_notify(sock, NNG_PIPE_EV_REM_POST, PipeEvent, e->pipes)) == 0) {
        rv = StartListener(e);
    }
    if (rv == 0) {
        e->generation = ++s_listen.generation;
        e->in_use = true;
        if (!s_listen.thread_running) {
            s_listen.stop = false;
            rv = NorvIpc_ThreadStart(&s_listen.thread, WatchThread, NULL);
            s_listen.thread_running = rv == 0;
            if (rv != 0) {
                NORV_IPC_LOG_ERR("%s: Failed to start the listener watch - %d", "NorvIpc_Listen",
                                 rv);
                rv = 0; /* the listener works; it is only not watched */
            }
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
    return rv;
}

void NorvIpc_Unlisten(nng_socket sock) {
    NorvIpc_LockTake(&s_listen.lock);
    bool any = false;
    for (int i = 0; i < NORV_IPC_LISTEN_MAX; ++i) {
        NorvIpc_ListenEntry* e = &s_listen.entries[i];
        if (e->in_use && nng_socket_id(e->sock) == nng_socket_id(sock)) {
            CloseListener(e, true);
            memset(e, 0, sizeof(*e));
        }
        any = any || e->in_use;
    }
    const bool join = !any && s_listen.thread_running;
    if (join) {
        s_listen.stop = true;
        s_listen.thread_running = false;
        NorvIpc_CondSignal(&s_listen.wake);
    }
    NorvIpc_LockGive(&s_listen.lock);
    if (join) {
        NorvIpc_ThreadJoin(&s_listen.thread);
    }
}

const unsigned* NorvIpc_ListenConnections(nng_socket sock) {
    const unsigned* count = NULL;
    NorvIpc_LockTake(&s_listen.lock);
    for (int i = 0; i < NORV_IPC_LISTEN_MAX && count == NULL; ++i) {
        const NorvIpc_ListenEntry* e = &s_listen.entries[i];
        if (e->in_use && nng_socket_id(e->sock) == nng_socket_id(sock)) {
            count = &e->pipes->open;
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
    return count;
}

void NorvIpc_SetMaxPipes(unsigned max) {
    NORV_IPC_ATOMIC_STORE(&s_max_pipes, max);
}

void NorvIpc_SetListenPermissions(int mode) {
    NorvIpc_LockTake(&s_listen.lock);
    s_listen.permissions = mode;
    NorvIpc_LockGive(&s_listen.lock);
}
