/*
 * velm_ipc_drain.c - empties a listener of its connections before NNG closes it (see
 * nng15_defences/velm_ipc_drain.h for the NNG race this guards against).
 *
 * Everything here runs on the thread that closes the listener, and only then: nothing is added to
 * the request path, and there is no thread of its own. The listener's sockets are what NNG bound
 * for it, recorded when it started (nng15_defences/velm_ipc_look.h): its listening socket by inode,
 * and the connections it accepted (an accepted unix socket carries its listener's file; a tcp one
 * its exact local address), taken from the kernel's socket table and then found among this
 * process's own descriptors by inode; no other socket is duplicated. A descriptor is only ever
 * acted on through a duplicate whose inode was checked, so one that NNG closes and the process
 * reuses meanwhile is never touched.
 */
#include <fcntl.h>
#include <linux/filter.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_platform.h"
#include "nng15_defences/velm_ipc_drain.h"
#include "nng15_defences/velm_ipc_guard_private.h"
#include "nng15_defences/velm_ipc_look.h"

/* Connections given up on (they outlived a drain), not waited for again. NNG 1.5.2 keeps those of
 * a deaf listener for good, and a long run of peers upsetting listeners piles them up: a table too
 * small to hold them all has every later drain wait its full time for the ones it forgot. */
#define DRAIN_STRANDED_MAX 1024
/* Connections of one listener acted on in one pass. */
#define DRAIN_CONNS 1024

typedef enum { PASS_SHUT_DOWN, PASS_STRAND, PASS_FINAL } PassAction;

typedef struct {
    size_t open;  /* connections of the listener still open */
    bool pending; /* connections still queued for the listener's accept */
} PassResult;

static NorvIpc_Lock s_stranded_lock = NORV_IPC_LOCK_INITIALIZER;
static ino_t s_stranded[DRAIN_STRANDED_MAX];
static unsigned s_stranded_next;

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

/* Takes every connection waiting in the accept queue of the listening socket fd and closes it;
 * only on a non-blocking socket (as NNG's are), so that no accept can wait. */
static void Refuse(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) {
        return;
    }
    int conn;
    while ((conn = accept4(fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        close(conn);
    }
}

/* The drain's own record of one pass. */
typedef struct {
    const NorvIpc_Drain* d;
    bool first;
    PassAction action;
    PassResult* r;
    bool listen_seen;
    unsigned n;
    uint32_t inos[DRAIN_CONNS + 1];
} PassState;

static void PassVisit(const NorvIpc_SockInfo* info, void* ctx) {
    PassState* p = (PassState*)ctx;
    if (info->state == NORV_IPC_SOCK_LISTEN && info->ino == p->d->id.listen_ino) {
        p->listen_seen = true;
        p->r->pending = info->rqueue > 0;
        if (p->n < DRAIN_CONNS + 1) {
            p->inos[p->n++] = info->ino;
        }
    } else if (NorvIpc_AcceptedBy(&p->d->id, info, true) &&
               (p->action == PASS_FINAL || !Stranded(info->ino)) && p->n < DRAIN_CONNS + 1) {
        p->inos[p->n++] = info->ino;
    }
}

static void PassAct(int fd, uint32_t ino, void* ctx) {
    PassState* p = (PassState*)ctx;
    if (ino == p->d->id.listen_ino) {
        if (p->action == PASS_FINAL) {
            Refuse(fd);
        } else if (p->first && !p->d->id.is_unix && p->d->turn_away) {
            DropEverything(fd);
        }
        return;
    }
    if (p->action == PASS_STRAND) {
        Strand(ino);
    } else {
        (void)shutdown(fd, SHUT_RDWR);
    }
    if (p->action != PASS_FINAL) {
        ++p->r->open;
    }
}

/* One look at the listener's sockets, found in the kernel's socket table and then among the
 * process's own descriptors: a listening socket whose accept queue is not empty makes the result
 * pending (the first pass also closes a tcp listener being given up to newcomers); each connection
 * not given up on before is shut down (or, for PASS_STRAND, given up on) and counted. PASS_FINAL,
 * once the listener is closed, shuts down every connection left and refuses what still waits in
 * the accept queue of a listening socket NNG has not let go of yet, or for good. 0, or the errno
 * value when the sockets cannot be listed. */
static int Pass(const NorvIpc_Drain* d, bool first, PassAction action, PassResult* r) {
    memset(r, 0, sizeof(*r));
    PassState p = {.d = d, .first = first, .action = action, .r = r};
    int nl = -1;
    int err = NorvIpc_LookSockets(&nl, d->id.is_unix ? AF_UNIX : d->id.family, PassVisit, &p);
    NorvIpc_LookClose(&nl);
    if (err == 0) {
        err = NorvIpc_ForOwnSockets(p.inos, p.n, PassAct, &p);
    }
    return err;
}

/* Puts a bound socket at path, in place of the listener's, so that no newcomer reaches the
 * listener; the listener's close unlinks the name. One that does not listen refuses newcomers (an
 * address being given up); one that listens and never accepts holds them until it closes and
 * keeps the address in use for another process's check (NNG takes a path whose socket refuses
 * connections for stale). The socket's descriptor, or -1. */
static int BlockPath(const char* path, bool listening, uint32_t* vfs_ino) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (!NorvIpc_GuardSideName(path, "drain", addr.sun_path, sizeof(addr.sun_path))) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    (void)unlink(addr.sun_path);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        (listening && listen(fd, 16) != 0) || stat(addr.sun_path, &st) != 0 ||
        rename(addr.sun_path, path) != 0) {
        (void)unlink(addr.sun_path);
        close(fd);
        return -1;
    }
    *vfs_ino = (uint32_t)st.st_ino;
    return fd;
}

void NorvIpc_DrainBegin(NorvIpc_Drain* d, const NorvIpc_ListenerId* id, uint32_t path_ino,
                        const char* url, bool turn_away, bool path_taken) {
    d->blocker_fd = -1;
    d->blocker_vfs_ino = 0;
    d->path_ino = path_ino;
    d->active = id != NULL;
    d->url = url;
    d->turn_away = turn_away;
    if (id == NULL) {
        return;
    }
    d->id = *id;
    if (id->is_unix && !path_taken && strncmp(url, "ipc://", 6) == 0) {
        d->blocker_fd = BlockPath(url + 6, !turn_away, &d->blocker_vfs_ino);
    }
    const int64_t deadline = NorvIpc_NowMs() + NORV_IPC_DRAIN_MAX_MS;
    long pause_us = NORV_IPC_DRAIN_PAUSE_US;
    PassResult r;
    /* Queued connections are left to the listener to accept; they are shut down on a later
     * pass. A shut-down one is gone once NNG has reaped it, which takes its callbacks a moment. */
    for (bool first = true;; first = false) {
        const int err = Pass(d, first, PASS_SHUT_DOWN, &r);
        if (err != 0) {
            NORV_IPC_LOG_WARN(
                "%s: Cannot empty the listener on %s of its connections (%s); "
                "closing it as it is",
                "NorvIpc_Listen", url, strerror(err));
            return;
        }
        if (r.open == 0 && !r.pending) {
            return;
        }
        if (NorvIpc_NowMs() >= deadline) {
            (void)Pass(d, false, PASS_STRAND, &r);
            NORV_IPC_LOG_WARN(
                "%s: %zu connection(s) of %s still open after %d ms%s; closing its listener "
                "anyway",
                "NorvIpc_Listen", r.open, url, NORV_IPC_DRAIN_MAX_MS,
                r.pending ? ", more waiting to be accepted" : "");
            return;
        }
        NorvIpc_DrainPause(&pause_us);
    }
}

void NorvIpc_DrainPause(long* pause_us) {
    const struct timespec pause = {0, *pause_us * 1000L};
    nanosleep(&pause, NULL);
    *pause_us = *pause_us < 1000 ? *pause_us * 2 : 1000;
}

void NorvIpc_DrainEnd(NorvIpc_Drain* d) {
    /* A peer whose connection NNG still holds (one the drain gave up on, one that arrived after
     * its last look, one stranded by the close) would wait for ever for a greeting or an answer:
     * it is let go, and dials again. */
    PassResult r;
    if (d->active) {
        (void)Pass(d, false, PASS_FINAL, &r);
    }
    d->active = false;
    /* NNG's close unlinks the name the listener was bound at. Where that was a name of its own
     * (the listener was moved onto its path), the path still names our blocker or the listener's
     * own file, and an address being given up is freed here; a file that is no longer ours stays.
     */
    struct stat st;
    if (d->turn_away && d->url != NULL && strncmp(d->url, "ipc://", 6) == 0 &&
        stat(d->url + 6, &st) == 0 &&
        ((d->blocker_vfs_ino != 0 && (uint32_t)st.st_ino == d->blocker_vfs_ino) ||
         (d->path_ino != 0 && (uint32_t)st.st_ino == d->path_ino))) {
        (void)unlink(d->url + 6);
    }
    if (d->blocker_fd >= 0) {
        close(d->blocker_fd);
        d->blocker_fd = -1;
    }
}
