/*
 * velm_ipc_guard.c - owns the guard's switch, its record of the watched listeners (s_guard) and
 * its watch thread (see internal/velm_ipc_nng15_defences.h).
 *
 * How a listener that has stopped serving is seen, without ever connecting to it: NNG 1.5.2's
 * deaf listener still accepts each connection and exchanges greetings on it, but the connection
 * never becomes a pipe of the socket (no pipe event), and whatever the peer sends next (a
 * request) stays unread. So when the connections accepted on the listener's address that have
 * been there for a whole look interval outnumber the socket's open pipes, the listener is deaf,
 * unless the excess can be peers that have not yet taken what the listener sent them (the
 * greeting) and are younger than GUARD_SLOW_PEER_MS: a peer slow to greet gets that long. Either
 * way only while no pipe has been added since the last look. An accept queue that stays full
 * while no pipe is added is deafness too, unless it moved on in between (the kernel names a unix
 * socket's waiting connections): a listener that took its oldest ones is slow, not deaf, as when
 * the process is short of CPU and NNG has yet to greet them. Each look is one NETLINK_SOCK_DIAG
 * dump per address family for the listeners looked at (nng15_defences/velm_ipc_look.h); an
 * accepted unix socket carries its listener's file, so the match is exact. A listener is looked at
 * when a connection arrives (nng15_defences/velm_ipc_arrivals.h: a deafening needs an arrival, and
 * so does the call that finds the listener deaf), and again every GUARD_LOOK_MS while it has
 * connections that are not pipes yet or a non-empty accept queue; then it is settled and not
 * looked at until the next arrival. An ipc:// path is checked (still its listener's file) when its
 * directory changes; a failed re-creation is retried, and NNG's leftovers swept, every
 * GUARD_ROUND_MS while there are any. Nothing connects to the listeners, and idle the watch thread
 * sleeps. Where arrivals cannot be waited for, every listener is looked at every GUARD_ROUND_MS
 * and every path checked every GUARD_IDLE_MS instead. (epoll on the listening socket misses
 * arrivals: it checks readiness again before it reports, and by then NNG may have taken the
 * connection off the accept queue.)
 *
 * Locking: s_guard.lock guards the slots and the thread's run flag. The looks and the calls back
 * into the listener registry run without it, so the registry may call in here at any time (it
 * holds its own lock then; the guard never takes the registry's lock while holding its own). The
 * thread exists while at least one listener is watched; the controlling thread that forgets the
 * last one joins it. The waiter (s_guard.arrivals) is the thread's; a thread closing a listener
 * waits on s_guard.forgotten, with the lock, until the waiter holds nothing of its socket.
 */
#include <errno.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"
#include "nng15_defences/velm_ipc_arrivals.h"
#include "nng15_defences/velm_ipc_drain.h"
#include "nng15_defences/velm_ipc_guard_private.h"
#include "nng15_defences/velm_ipc_leftover.h"
#include "nng15_defences/velm_ipc_look.h"
#include "nng15_defences/velm_ipc_undelivered.h"

/* NORV_IPC_NNG_GUARD_MODE: 0 off, 1 on, 2 on for the NNG versions that need it. */
#ifndef NORV_IPC_NNG_GUARD_MODE
#define NORV_IPC_NNG_GUARD_MODE 2
#endif

#define GUARD_SLOTS 16
/* A listener is looked at GUARD_LOOK_MS after a connection arrives (without the waiter: every
 * GUARD_ROUND_MS), and while it has connections that are not pipes yet, again GUARD_LOOK_MS later.
 * A connection that has outlived that without becoming a pipe is a deaf listener's, so a deaf
 * listener is re-created within about 2 * GUARD_LOOK_MS of its first new client's arrival
 * (GUARD_ROUND_MS + GUARD_LOOK_MS without the waiter). Failed re-creations are retried, and
 * leftovers swept, every GUARD_ROUND_MS. */
#define GUARD_ROUND_MS 200
#define GUARD_LOOK_MS 100
/* Without the waiter, the checks of the ipc:// paths. */
#define GUARD_IDLE_MS 1000
/* Connections of one listener followed from one look to the next; more are not looked at. */
#define GUARD_CONNS 256
/* How long a peer that has not taken the listener's greeting yet is not held against it. Longer
 * than any round trip a peer greets over; NNG itself drops one that never greets after 10 s. */
#define GUARD_SLOW_PEER_MS 1000
/* What the greeting alone holds in a connection's send queue: 8 bytes on tcp; on unix the memory
 * of one small buffer (768 bytes on x86-64). A pipe with answers or events queued holds more. */
#define GUARD_GREETING_QUEUED 2048
/* The protocol a request/reply socket's peers greet with (req0). */
#define GUARD_PROTO_REQ0 0x30
/* Before listening, another process's listener gets this long to greet. */
#define GUARD_PRECHECK_MS 1000
/* A listener the guard cannot watch because the socket table cannot be read is said so at error
 * level when it starts and again this often while that lasts; each time the guard tries anew. */
#define GUARD_BLIND_REPEAT_MS 60000
#ifdef NORV_IPC_TEST_HOOKS
int NorvIpc_GuardRoundMs = GUARD_ROUND_MS;
#define GUARD_ROUND() NORV_IPC_ATOMIC_LOAD(&NorvIpc_GuardRoundMs)
int NorvIpc_GuardBlindRepeatMs = GUARD_BLIND_REPEAT_MS;
#define GUARD_BLIND_REPEAT() NORV_IPC_ATOMIC_LOAD(&NorvIpc_GuardBlindRepeatMs)
#else
#define GUARD_ROUND() GUARD_ROUND_MS
#define GUARD_BLIND_REPEAT() GUARD_BLIND_REPEAT_MS
#endif

/* One connection of a listener, followed from look to look. */
typedef struct {
    uint32_t ino;
    uint32_t since; /* the first look that found it: the clock's milliseconds, modulo 2^32 */
} GuardConn;

/* What the last look found of a listener, and when the next is due (at: 0 when the listener is
 * settled and is looked at again only after an arrival). */
typedef struct {
    int64_t at;
    bool looked; /* the prev_ fields hold a look's findings: a first look only records them */
    bool prev_queued;
    unsigned prev_qlen; /* its accept queue's length, and the first waiting in it */
    unsigned prev_pending_n;
    uint32_t prev_pending[NORV_IPC_LOOK_PENDING];
    unsigned prev_added;
    unsigned prev_n;
    GuardConn prev[GUARD_CONNS];
} GuardLook;

typedef struct {
    NorvIpc_GuardListener l;
    char url[NORV_IPC_SVC_URL_SIZE];
    bool watched;           /* known and looked at */
    bool closing;           /* between Closing and the next Started: not looked at */
    bool missing;           /* the last re-creation failed: retried at every round */
    NorvIpc_GuardClose why; /* of the close in progress */
    int64_t blind_at; /* the socket table could not be read: the next try and error line (0: no) */
    NorvIpc_Drain drain;
    NorvIpc_ListenerId id;       /* what NNG bound, recorded at each start */
    NorvIpc_LeftoverConns noted; /* a deaf listener's connections, from Closing to Closed */
    unsigned epoch;              /* moves on at every start, so a look's result can go stale */
    GuardLook look;
} GuardSlot;

static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond wake;      /* the waiter's, when it falls back to rounds */
    NorvIpc_Cond forgotten; /* the waiter let go of a closing listener */
    NorvIpc_Arrivals arrivals;
    NorvIpc_Thread thread;
    bool thread_running;
    int thread_nl; /* the netlink socket handed to the thread as it starts (or -1) */
    bool stop;
    unsigned epoch;
    GuardSlot slots[GUARD_SLOTS];
} s_guard = {.lock = NORV_IPC_LOCK_INITIALIZER,
             .wake = NORV_IPC_COND_INITIALIZER,
             .forgotten = NORV_IPC_COND_INITIALIZER,
             .thread_nl = -1};

/* The faults the guard is on for: -1 not yet known, else a set of the bits below (atomic). */
#define GUARD_LISTENER_FAULTS 1
#define GUARD_DIALER_FAULT 2
static int s_faults = -1;

typedef enum { PROBE_LIVE, PROBE_DEAF, PROBE_NOBODY, PROBE_NOT_POSSIBLE } GuardProbe;

_Static_assert(NORV_IPC_GUARD_BIND_URL_SIZE >= 6 + sizeof(((struct sockaddr_un*)0)->sun_path),
               "a bind URL holds any unix socket path");

static int GuardFaults(void) {
    int faults = NORV_IPC_ATOMIC_LOAD(&s_faults);
    if (faults < 0) {
#if NORV_IPC_NNG_GUARD_MODE == 2
        /* The NNG library that is loaded, not the headers this was built with. From 1.5.0 on,
         * nni_aio_begin no longer completes an aio that was stopped (NNG issue #1475), which is
         * what strands a negotiating pipe and deafens a listener; no 1.x release is known to
         * have changed that. The dialer's fault (a connection shut down by its peer taken for
         * the dialer's own close) is 1.5's alone: 1.6.0 reports it as NNG_ECONNSHUT. */
        int major = 0;
        int minor = 0;
        const char* version = nng_version();
        faults = 0;
        if (version != NULL && sscanf(version, "%d.%d", &major, &minor) == 2 && major == 1 &&
            minor >= 5) {
            faults = GUARD_LISTENER_FAULTS | (minor == 5 ? GUARD_DIALER_FAULT : 0);
        }
#else
        faults = NORV_IPC_NNG_GUARD_MODE != 0 ? GUARD_LISTENER_FAULTS | GUARD_DIALER_FAULT : 0;
#endif
        NORV_IPC_ATOMIC_STORE(&s_faults, faults);
    }
    return faults;
}

bool NorvIpc_GuardOn(void) {
    return (GuardFaults() & GUARD_LISTENER_FAULTS) != 0;
}

bool NorvIpc_GuardRedialOn(void) {
    return (GuardFaults() & GUARD_DIALER_FAULT) != 0;
}

bool NorvIpc_GuardParseUrl(const char* url, NorvIpc_GuardAddr* a) {
    memset(a, 0, sizeof(*a));
    if (strncmp(url, "ipc://", 6) == 0) {
        const size_t len = strlen(url + 6);
        if (len == 0 || len >= sizeof(a->path)) {
            return false;
        }
        a->is_unix = true;
        memcpy(a->path, url + 6, len + 1);
        return true;
    }
    const char* rest = NULL;
    if (strncmp(url, "tcp://", 6) == 0) {
        rest = url + 6;
    } else if (strncmp(url, "tcp4://", 7) == 0) {
        rest = url + 7;
        a->family = AF_INET;
    } else if (strncmp(url, "tcp6://", 7) == 0) {
        rest = url + 7;
        a->family = AF_INET6;
    } else {
        return false;
    }
    const char* colon = strrchr(rest, ':');
    if (colon == NULL) {
        return false;
    }
    char* end = NULL;
    const unsigned long port = strtoul(colon + 1, &end, 10);
    if (port > 65535 || end == colon + 1 || *end != '\0') {
        return false;
    }
    a->port = (uint16_t)port;
    size_t len = (size_t)(colon - rest);
    if (len >= 2 && rest[0] == '[' && rest[len - 1] == ']') {
        ++rest;
        len -= 2;
    }
    if (len >= sizeof(a->host)) {
        return false;
    }
    memcpy(a->host, rest, len);
    a->host[len] = '\0';
    if (strcmp(a->host, "*") == 0) {
        a->host[0] = '\0';
    }
    return true;
}

/* The address a local client would connect to for url (an empty or wildcard host is this
 * machine). False when there is none. */
static bool ConnectAddress(const char* url, struct sockaddr_storage* addr, socklen_t* len) {
    NorvIpc_GuardAddr a;
    memset(addr, 0, sizeof(*addr));
    if (!NorvIpc_GuardParseUrl(url, &a)) {
        return false;
    }
    if (a.is_unix) {
        struct sockaddr_un* un = (struct sockaddr_un*)addr;
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, a.path, sizeof(un->sun_path));
        *len = (socklen_t)sizeof(*un);
        return true;
    }
    if (a.port == 0) {
        return false;
    }
    const char* host = a.host[0] != '\0' ? a.host : a.family == AF_INET6 ? "::1" : "127.0.0.1";
    char port[8];
    snprintf(port, sizeof(port), "%u", (unsigned)a.port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = a.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == NULL) {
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

#ifdef NORV_IPC_TEST_HOOKS
int (*NorvIpc_GuardConnectFault)(void) = NULL;
#endif

/* Greets the listener at url as a peer of protocol peer_proto would: connect, read its greeting,
 * answer with ours, close. Used only before listening, on an address that is not ours yet. The
 * connection is only ever closed after the listener's greeting has come (or was waited for in
 * vain), which is what keeps the check itself from upsetting that listener. */
static GuardProbe ProbeListener(const char* url, uint16_t peer_proto, int timeout_ms,
                                int* err_out) {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!ConnectAddress(url, &addr, &addr_len)) {
        return PROBE_NOT_POSSIBLE;
    }
    *err_out = 0;
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err_out = errno; /* a descriptor limit, a policy: the check cannot run */
        return PROBE_NOT_POSSIBLE;
    }
    const int64_t deadline = NorvIpc_NowMs() + timeout_ms;
    GuardProbe result = PROBE_DEAF;
    const int injected = NORV_IPC_TEST_FAULT(NorvIpc_GuardConnectFault);
    if (injected != 0) {
        errno = injected;
    }
    if (injected != 0 || connect(fd, (struct sockaddr*)&addr, addr_len) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) {
            result = PROBE_NOBODY;
            goto done;
        }
        if (errno == EAGAIN) {
            goto done; /* a full backlog: something listens there and takes nobody */
        }
        if (errno != EINPROGRESS) {
            /* Denied (a security policy, a file mode) or failed: that says nothing of who
             * listens there. */
            *err_out = errno;
            result = PROBE_NOT_POSSIBLE;
            goto done;
        }
        int err = 0;
        socklen_t err_len = sizeof(err);
        if (!WaitFd(fd, POLLOUT, deadline)) {
            /* No answer at all (tcp): a filter, or a listener of a moment ago that drops every
             * connection until it is closed, as one of ours does while NNG closes it. That says
             * nothing of who listens there. */
            *err_out = ETIMEDOUT;
            result = PROBE_NOT_POSSIBLE;
            goto done;
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
            goto done;
        }
        if (err == ECONNREFUSED) {
            result = PROBE_NOBODY;
            goto done;
        }
        if (err != 0) {
            *err_out = err;
            result = PROBE_NOT_POSSIBLE;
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
    }
done:
    close(fd);
    return result;
}

bool NorvIpc_GuardSideName(const char* path, const char* what, char* out, size_t size) {
    static unsigned counter;
    const char* slash = strrchr(path, '/');
    const int dir_len = slash != NULL ? (int)(slash - path + 1) : 0;
    const size_t limit = sizeof(((struct sockaddr_un*)0)->sun_path);
    const int len = snprintf(out, size, "%.*s.norv-%s-%ld-%u", dir_len, path, what, (long)getpid(),
                             NORV_IPC_ATOMIC_ADD(&counter, 1u));
    return len > 0 && (size_t)len < size && (size_t)len < limit;
}

/* Checks whether another listener serves url, greeting it properly; logs what it found. */
static GuardProbe CheckServed(const char* url, uint16_t peer_proto, const char* unknown) {
    int err = 0;
    const GuardProbe probe = ProbeListener(url, peer_proto, GUARD_PRECHECK_MS, &err);
    if (probe == PROBE_LIVE) {
        NORV_IPC_LOG_ERR("%s: %s is served by another listener", "NorvIpc_Listen", url);
    } else if (probe == PROBE_DEAF) {
        NORV_IPC_LOG_ERR(
            "%s: %s is served by another listener (it took the connection but did "
            "not greet within %d ms)",
            "NorvIpc_Listen", url, GUARD_PRECHECK_MS);
    } else if (probe == PROBE_NOT_POSSIBLE && err != 0) {
        NORV_IPC_LOG_WARN("%s: Cannot check whether another listener serves %s (%s); %s",
                          "NorvIpc_Listen", url, strerror(err), unknown);
    }
    return probe;
}

int NorvIpc_GuardListenerStarting(const char* url, uint16_t peer_proto, char* bind_url,
                                  size_t bind_size) {
    snprintf(bind_url, bind_size, "%s", url);
    if (!NorvIpc_GuardOn()) {
        return 0;
    }
    NorvIpc_GuardAddr a;
    char side[sizeof(a.path)];
    if (NorvIpc_GuardParseUrl(url, &a) && a.is_unix &&
        NorvIpc_GuardSideName(a.path, "listen", side, sizeof(side)) &&
        strlen(side) + 6 < bind_size) {
        /* a leftover of a process that had our pid */
        (void)unlink(side);
        snprintf(bind_url, bind_size, "ipc://%s", side);
        return 0; /* the placement checks the path */
    }
    const GuardProbe probe = CheckServed(url, peer_proto, "NNG's own check decides");
    return probe == PROBE_LIVE || probe == PROBE_DEAF ? NNG_EADDRINUSE : 0;
}

/* NNG's error for a failed file operation. */
static int FileError(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return NNG_EPERM;
        case ENOENT:
        case ENOTDIR:
            return NNG_ENOENT;
        case ENOSPC:
        case EDQUOT:
        case ENOMEM:
            return NNG_ENOMEM;
        default:
            return NNG_EINTERNAL;
    }
}

int NorvIpc_GuardListenerPlace(int slot, const char* url, const char* bind_url,
                               uint16_t peer_proto) {
    const char* path = url + 6;
    const char* side = bind_url + 6;
    uint32_t own = 0;
    if (slot >= 0 && slot < GUARD_SLOTS) {
        NorvIpc_LockTake(&s_guard.lock);
        own = s_guard.slots[slot].id.is_unix ? s_guard.slots[slot].id.vfs_ino : 0;
        NorvIpc_LockGive(&s_guard.lock);
    }
    struct stat st;
    if (own != 0 && stat(path, &st) == 0 && (uint32_t)st.st_ino == own) {
        /* the slot's own listener's file: replaced in one step */
        return rename(side, path) == 0 ? 0 : FileError(errno);
    }
    if (link(side, path) == 0) {
        (void)unlink(side);
        return 0;
    }
    if (errno != EEXIST) {
        return FileError(errno);
    }
    /* Another socket file: taken only when nothing listens there. */
    if (CheckServed(url, peer_proto, "not taking the address") != PROBE_NOBODY) {
        return NNG_EADDRINUSE;
    }
    return rename(side, path) == 0 ? 0 : FileError(errno);
}

/* What one look found of one listener. */
typedef struct {
    GuardSlot* s; /* a copy of the slot, taken under the lock */
    bool listen_seen;
    bool queued;
    unsigned qlen;
    unsigned pending_n;
    uint32_t pending[NORV_IPC_LOOK_PENDING];
    unsigned n;
    GuardConn conns[GUARD_CONNS];
    bool waiting[GUARD_CONNS]; /* the peer has not taken all the listener sent it */
} LookView;

typedef struct {
    LookView* views;
    int count;
} LookSet;

static void LookVisit(const NorvIpc_SockInfo* info, void* ctx) {
    LookSet* set = (LookSet*)ctx;
    for (int i = 0; i < set->count; ++i) {
        LookView* v = &set->views[i];
        if (info->state == NORV_IPC_SOCK_LISTEN && info->ino == v->s->id.listen_ino) {
            v->listen_seen = true;
            v->queued = info->rqueue > 0;
            v->qlen = info->rqueue;
            v->pending_n = info->pending_n;
            memcpy(v->pending, info->pending, info->pending_n * sizeof(info->pending[0]));
        } else if (NorvIpc_AcceptedBy(&v->s->id, info, false) && v->n < GUARD_CONNS) {
            v->waiting[v->n] =
                info->rqueue == 0 && info->wqueue > 0 && info->wqueue <= GUARD_GREETING_QUEUED;
            v->conns[v->n++] = (GuardConn){.ino = info->ino};
        }
    }
}

/* One look at the listeners of set; false (err set) when the table could not be read. */
static bool Look(int* nl, LookSet* set, int* err) {
    static const int families[] = {AF_UNIX, AF_INET, AF_INET6};
    for (size_t f = 0; f < sizeof(families) / sizeof(families[0]); ++f) {
        bool wanted = false;
        for (int i = 0; i < set->count; ++i) {
            const GuardSlot* s = set->views[i].s;
            wanted = wanted || (s->id.is_unix ? AF_UNIX : s->id.family) == families[f];
        }
        if (wanted && (*err = NorvIpc_LookSockets(nl, families[f], LookVisit, set)) != 0) {
            return false;
        }
    }
    return true;
}

/* False when the accept queue, seen non-empty at the last look and at this one, has moved on in
 * between: its oldest connections were taken (a listener slow to accept, as on a machine short of
 * CPU, is not deaf). Where the kernel names no waiting connection (tcp), it may have stood still.
 */
static bool QueueStill(const GuardSlot* s, const LookView* v) {
    if (s->look.prev_pending_n == 0 || v->pending_n == 0) {
        return true;
    }
    if (v->qlen < s->look.prev_qlen) {
        return false;
    }
    const unsigned n =
        v->pending_n < s->look.prev_pending_n ? v->pending_n : s->look.prev_pending_n;
    return memcmp(v->pending, s->look.prev_pending, n * sizeof(v->pending[0])) == 0;
}

/* True when the listener of slot s (a copy), as the look v found it, has stopped serving. Moves
 * the copy's look state on.
 *
 * Connections seen at the last look and still there, open both ways, have had at least
 * GUARD_LOOK_MS to become pipes; when there are more of those than the socket has pipes open,
 * some never did. Those younger than GUARD_SLOW_PEER_MS whose peer has not taken what was sent to
 * it (no more than the greeting) are left out: a peer still to read the greeting is slow, not
 * refused (a young pipe with one small message queued is left out too, which only delays a
 * verdict). Connections either side has shut
 * down are not counted: that is how a pipe NNG has removed, or a peer that has gone, looks until
 * NNG closes the descriptor, which it may do a little later. And a listener that has taken a new
 * pipe since the last look is serving, only slowly (a loaded machine, a crowd of clients dialling
 * again at once): no verdict then. */
static bool Judge(GuardSlot* s, LookView* v, int64_t now) {
    const unsigned pipes = NORV_IPC_ATOMIC_LOAD(s->l.pipes_open);
    const unsigned added = NORV_IPC_ATOMIC_LOAD(s->l.pipes_added);
    unsigned old = 0;
    unsigned waiting = 0;
    for (unsigned i = 0; i < v->n; ++i) {
        GuardConn* c = &v->conns[i];
        c->since = (uint32_t)now;
        for (unsigned j = 0; j < s->look.prev_n; ++j) {
            if (c->ino == s->look.prev[j].ino) {
                c->since = s->look.prev[j].since;
                ++old;
                const uint32_t age = (uint32_t)now - c->since;
                waiting += v->waiting[i] && age < GUARD_SLOW_PEER_MS ? 1u : 0u;
                break;
            }
        }
    }
    const bool stalled = s->look.looked && added == s->look.prev_added;
    const bool deaf = !v->listen_seen || (stalled && old > pipes + waiting) ||
                      (stalled && v->queued && s->look.prev_queued && QueueStill(s, v));
    const bool settled = old == v->n && v->n <= pipes && !v->queued;
    s->look.looked = true;
    s->look.prev_queued = v->queued;
    s->look.prev_qlen = v->qlen;
    s->look.prev_pending_n = v->pending_n;
    memcpy(s->look.prev_pending, v->pending, sizeof(s->look.prev_pending));
    s->look.prev_added = added;
    s->look.prev_n = v->n;
    memcpy(s->look.prev, v->conns, v->n * sizeof(v->conns[0]));
    s->look.at = settled ? 0 : now + GUARD_LOOK_MS;
    return deaf;
}

/* As its directory changes: an ipc:// path that no longer names its listener's socket file
 * (removed or replaced) leaves the listener unreachable. */
static bool PathLost(const GuardSlot* s) {
    struct stat st;
    if (!s->id.is_unix || s->id.vfs_ino == 0) {
        return false;
    }
    if (stat(s->url + 6, &st) != 0) {
        return errno == ENOENT;
    }
    return st.st_ino != (ino_t)s->id.vfs_ino;
}

static void WarnOnce(GuardSlot* s, const char* what, int err) {
    NORV_IPC_LOG_WARN("%s: Cannot watch the listener on %s (%s: %s); it is left as NNG has it",
                      "NorvIpc_Listen", s->url, what, strerror(err));
    s->watched = false;
    s->blind_at = 0;
}

/* The socket table cannot be read: nothing tells a deaf listener from a live one, while the
 * service looks healthy. Said at error level, naming what the kernel lacks, now and at each
 * retry until a look succeeds. */
static void Blind(GuardSlot* s, int err) {
    NORV_IPC_LOG_ERR(
        "%s: Cannot watch the listener on %s (socket table: %s); it is left as NNG "
        "has it and is not re-created if it stops serving: the kernel needs %s "
        "(modprobe %s, or built in: %s)",
        "NorvIpc_Listen", s->url, strerror(err),
        s->id.is_unix ? "the module unix_diag" : "the modules inet_diag and tcp_diag",
        s->id.is_unix ? "unix_diag" : "tcp_diag",
        s->id.is_unix ? "CONFIG_UNIX_DIAG" : "CONFIG_INET_DIAG");
    s->watched = false;
    const int repeat = GUARD_BLIND_REPEAT();
    s->blind_at = NorvIpc_NowMs() + (repeat > 0 ? repeat : GUARD_BLIND_REPEAT_MS);
}

static bool Identify(GuardSlot* s);

/* Lets go of what the waiter holds of the listeners being closed, for the threads waiting in
 * NorvIpc_GuardListenerClosing. Called by the watch thread with s_guard.lock held. */
static void ForgetClosing(void) {
    bool forgot = false;
    for (int i = 0; i < GUARD_SLOTS; ++i) {
        if (s_guard.slots[i].closing && NorvIpc_ArrivalsHolds(&s_guard.arrivals, i)) {
            NorvIpc_ArrivalsForget(&s_guard.arrivals, i);
            forgot = true;
        }
    }
    if (forgot) {
        NorvIpc_CondBroadcast(&s_guard.forgotten);
    }
}

static void* WatchThread(void* arg) {
    (void)arg;
    static LookView views[GUARD_SLOTS];
    static GuardSlot copies[GUARD_SLOTS];
    /* The netlink socket of the looks, kept from one to the next. Opened by the starter, so that
     * the thread holds it from the start: it is there when descriptors run out. */
    NorvIpc_LockTake(&s_guard.lock);
    int nl = s_guard.thread_nl;
    s_guard.thread_nl = -1;
    NorvIpc_ArrivalsOpen(&s_guard.arrivals);
    /* The retries of failed re-creations and the sweeps of leftovers, while there are any. */
    int64_t round_at = NorvIpc_NowMs() + GUARD_ROUND();
    unsigned arrived = 0;
    unsigned due = 0;
    bool paths = false;
    while (!s_guard.stop) {
        ForgetClosing();
        int64_t now = NorvIpc_NowMs();
        bool timed = NorvIpc_LeftoverPending();
        for (int i = 0; i < GUARD_SLOTS; ++i) {
            timed = timed || (s_guard.slots[i].watched && s_guard.slots[i].missing);
        }
        int64_t next = timed ? round_at : INT64_MAX;
        for (int i = 0; i < GUARD_SLOTS; ++i) {
            const GuardSlot* s = &s_guard.slots[i];
            if (s->watched && !s->closing && s->look.at != 0 && s->look.at < next) {
                next = s->look.at;
            }
            if (!s->watched && !s->closing && s->blind_at != 0 && s->blind_at < next) {
                next = s->blind_at;
            }
        }
        if (arrived == 0 && due == 0 && !paths && next > now) {
            const int64_t wait = next - now;
            arrived = NorvIpc_ArrivalsWait(&s_guard.arrivals, &s_guard.lock,
                                           wait > INT32_MAX ? INT32_MAX : (int)wait, &due, &paths);
            continue; /* woken early (a stop, a close), or on time: look again at the clock */
        }
        const bool round = timed && now >= round_at;
        if (now >= round_at) {
            round_at = now + GUARD_ROUND();
        }
        /* Which listeners to look at, and which to re-create without a look. A settled listener
         * is looked at after an arrival; one with connections that are not pipes yet, when its
         * next look is due (an arrival meanwhile is in that look, since the poll is armed again
         * only just before it). */
        LookSet set = {views, 0};
        int recreate[GUARD_SLOTS];
        int recreate_n = 0;
        for (int i = 0; i < GUARD_SLOTS && !s_guard.stop; ++i) {
            GuardSlot* s = &s_guard.slots[i];
            if (!s->watched && !s->closing && s->blind_at != 0 && now >= s->blind_at &&
                Identify(s)) {
                s->watched = true;
                s->blind_at = 0;
                memset(&s->look, 0, sizeof(s->look));
                s->look.at = now;
                NORV_IPC_LOG_INFO("%s: The socket table can be read: the listener on %s is watched",
                                  "NorvIpc_Listen", s->url);
                continue; /* looked at from the next pass on */
            }
            if (!s->watched || s->closing) {
                continue;
            }
            if ((due & (1u << i)) != 0 && s->look.at == 0 && !s->missing) {
                s->look.at = now; /* its round */
            } else if ((arrived & (1u << i)) != 0 && s->look.at == 0 && !s->missing) {
                /* A settled listener is first looked at GUARD_LOOK_MS after an arrival, not at
                 * once, so that a deaf verdict finds a new client's connection at least twice that
                 * old, much as when looks came only at the rounds: a client that has greeted has
                 * had that long to send its request, which the heal can then prove unread and
                 * answer (looking at once, more calls were lost to heals under load). */
                s->look.at = now + GUARD_LOOK_MS;
            }
            if ((s->missing && round) || (paths && PathLost(s))) {
                recreate[recreate_n++] = i;
            } else if (!s->missing && s->look.at != 0 && s->look.at <= now) {
                /* Armed before the look, so that whatever arrives after it is seen. */
                NorvIpc_ArrivalsArm(&s_guard.arrivals, i, s->id.listen_ino,
                                    s->id.is_unix ? s->url + 6 : NULL);
                copies[set.count] = *s;
                memset(&views[set.count], 0, sizeof(views[0]));
                views[set.count].s = &copies[set.count];
                ++set.count;
            }
        }
        arrived = 0;
        due = 0;
        paths = false;
        NorvIpc_LockGive(&s_guard.lock);
        if (round && NorvIpc_LeftoverPending()) {
            (void)NorvIpc_LeftoverSweep(&nl, now);
        }
        int err = 0;
        const bool looked = set.count > 0 && Look(&nl, &set, &err);
        now = NorvIpc_NowMs();
        NorvIpc_LockTake(&s_guard.lock);
        for (int v = 0; v < set.count; ++v) {
            GuardSlot* s = &s_guard.slots[views[v].s->l.slot];
            if (!s->watched || s->closing || s->epoch != views[v].s->epoch) {
                continue; /* closed or re-created meanwhile */
            }
            if (!looked) {
                Blind(s, err);
                continue;
            }
            GuardSlot* c = views[v].s;
            const bool deaf = Judge(c, &views[v], now);
            s->look = c->look;
            if (deaf) {
                recreate[recreate_n++] = c->l.slot;
            }
        }
        for (int r = 0; r < recreate_n && !s_guard.stop; ++r) {
            GuardSlot* s = &s_guard.slots[recreate[r]];
            const int slot = recreate[r];
            const unsigned generation = s->l.generation;
            int (*const recreate_listener)(int, unsigned) = s->l.recreate;
            if (recreate_listener == NULL) {
                continue; /* forgotten by a Stop since the look */
            }
            NorvIpc_LockGive(&s_guard.lock);
            const int rv = recreate_listener(slot, generation);
            NorvIpc_LockTake(&s_guard.lock);
            if (rv == NNG_EAGAIN) {
                if (s->watched && s->look.at == 0) {
                    s->look.at = NorvIpc_NowMs() + GUARD_LOOK_MS; /* the registry was busy */
                }
            } else if (rv != 0 && s->l.generation == generation) {
                s->watched = true; /* kept for the retries, with no listener to look at */
                s->closing = false;
                s->missing = true;
                s->look.at = 0;
            }
        }
    }
    NorvIpc_ArrivalsClose(&s_guard.arrivals);
    NorvIpc_CondBroadcast(&s_guard.forgotten);
    NorvIpc_LockGive(&s_guard.lock);
    NorvIpc_LookClose(&nl);
    return NULL;
}

/* Records what NNG bound for the slot's listener: its socket file, or its local address; false
 * (logged) when that cannot be done. Called with s_guard.lock held. */
static bool Record(GuardSlot* s) {
    NorvIpc_GuardAddr a;
    if (!NorvIpc_GuardParseUrl(s->url, &a)) {
        return false; /* inproc:// and the like: nothing of NNG 1.5's faults */
    }
    s->id.is_unix = a.is_unix;
    s->id.listen_ino = 0;
    s->id.vfs_ino = 0;
    if (a.is_unix) {
        struct stat st;
        if (stat(a.path, &st) != 0) {
            WarnOnce(s, "socket file", errno);
            return false;
        }
        s->id.vfs_ino = (uint32_t)st.st_ino;
    } else {
        nng_sockaddr sa;
        const int rv = nng_listener_get_addr(s->l.listener, NNG_OPT_LOCADDR, &sa);
        if (rv != 0) {
            NORV_IPC_LOG_WARN(
                "%s: Cannot watch the listener on %s (its address: %s); it is left "
                "as NNG has it",
                "NorvIpc_Listen", s->url, nng_strerror(rv));
            s->watched = false;
            return false;
        }
        static const uint8_t any[16] = {0};
        memset(s->id.local, 0, sizeof(s->id.local));
        if (sa.s_family == NNG_AF_INET) {
            s->id.family = AF_INET;
            s->id.port = ntohs(sa.s_in.sa_port);
            memcpy(s->id.local, &sa.s_in.sa_addr, 4);
        } else if (sa.s_family == NNG_AF_INET6) {
            s->id.family = AF_INET6;
            s->id.port = ntohs(sa.s_in6.sa_port);
            memcpy(s->id.local, sa.s_in6.sa_addr, 16);
        } else {
            return false;
        }
        s->id.wildcard = memcmp(s->id.local, any, 16) == 0;
    }
    return true;
}

/* Finds the listening socket's inode among the table's listening sockets. */
typedef struct {
    const GuardSlot* s;
    uint32_t ino;
    unsigned found;
} ListenFind;

static void FindListen(const NorvIpc_SockInfo* info, void* ctx) {
    ListenFind* f = (ListenFind*)ctx;
    const GuardSlot* s = f->s;
    if (info->state != NORV_IPC_SOCK_LISTEN) {
        return;
    }
    const bool match =
        s->id.is_unix ? info->family == AF_UNIX && info->vfs_ino == s->id.vfs_ino
                      : info->family == s->id.family && info->port == s->id.port &&
                            memcmp(info->local, s->id.local, s->id.family == AF_INET ? 4 : 16) == 0;
    if (match) {
        f->ino = info->ino;
        ++f->found;
    }
}

/* Finds the listener's listening socket: bound to the recorded file or address, and listening;
 * false (logged) when there is not exactly one. Called with s_guard.lock held. */
static bool Identify(GuardSlot* s) {
    ListenFind f = {s, 0, 0};
    int nl = -1;
    const int err =
        NorvIpc_LookSockets(&nl, s->id.is_unix ? AF_UNIX : s->id.family, FindListen, &f);
    NorvIpc_LookClose(&nl);
    if (err != 0) {
        Blind(s, err);
        return false;
    }
    if (f.found != 1) {
        WarnOnce(s, "its listening socket", f.found == 0 ? ENOENT : EEXIST);
        return false;
    }
    s->id.listen_ino = f.ino;
    return true;
}

/* Starts the thread; false (logged) when it cannot. Called with the lock held. */
static bool StartThread(void) {
    if (s_guard.thread_running) {
        return true;
    }
    s_guard.stop = false;
    NorvIpc_LookClose(&s_guard.thread_nl);
    s_guard.thread_nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    NorvIpc_ArrivalsInit(&s_guard.arrivals, &s_guard.wake, GUARD_ROUND(), GUARD_IDLE_MS);
    const int rv = NorvIpc_ThreadStart(&s_guard.thread, WatchThread, NULL);
    s_guard.thread_running = rv == 0;
    if (rv != 0) {
        NORV_IPC_LOG_WARN(
            "%s: Cannot start the listener watch (%s); listeners are left as NNG "
            "has them",
            "NorvIpc_Listen", strerror(rv));
    }
    return rv == 0;
}

void NorvIpc_GuardListenerStarted(const NorvIpc_GuardListener* l) {
    if (!NorvIpc_GuardOn() || l->slot < 0 || l->slot >= GUARD_SLOTS) {
        return;
    }
    NorvIpc_LockTake(&s_guard.lock);
    GuardSlot* s = &s_guard.slots[l->slot];
    NorvIpc_LeftoverConnsFree(&s->noted);
    memset(s, 0, sizeof(*s));
    s->l = *l;
    snprintf(s->url, sizeof(s->url), "%s", l->url);
    s->l.url = s->url;
    s->epoch = ++s_guard.epoch;
    s->drain = (NorvIpc_Drain){.blocker_fd = -1};
    s->watched = true;
    s->watched = Record(s) && StartThread() && Identify(s);
    if (s->watched) {
        s->look.at = NorvIpc_NowMs(); /* the first look, which arms the wait for arrivals */
        NorvIpc_ArrivalsKick(&s_guard.arrivals);
    }
    const bool is_unix = s->id.is_unix;
    NorvIpc_LockGive(&s_guard.lock);
    if (is_unix) {
        NorvIpc_LeftoverPrepare();
    }
}

static void StopTaking(int fd, uint32_t ino, void* ctx) {
    (void)ino;
    (void)ctx;
    (void)shutdown(fd, SHUT_RD);
}

void NorvIpc_GuardListenerClosing(int slot, NorvIpc_GuardClose why) {
    if (!NorvIpc_GuardOn() || slot < 0 || slot >= GUARD_SLOTS) {
        return;
    }
    NorvIpc_LockTake(&s_guard.lock);
    GuardSlot* s = &s_guard.slots[slot];
    s->closing = true;
    s->why = why;
    /* The waiter's poll and duplicate hold the listening socket open: both go before NNG closes
     * it, or the socket outlives the close for as long as the guard runs (its address with it,
     * where NNG does not shut it down first), and the drain would find our duplicate among NNG's
     * descriptors. */
    if (s_guard.thread_running && NorvIpc_ThreadIsSelf(s_guard.thread)) {
        NorvIpc_ArrivalsForget(&s_guard.arrivals, slot);
    }
    while (s_guard.thread_running && NorvIpc_ArrivalsHolds(&s_guard.arrivals, slot)) {
        NorvIpc_ArrivalsKick(&s_guard.arrivals);
        NorvIpc_CondWait(&s_guard.forgotten, &s_guard.lock);
    }
    /* A listener that could not be identified is left to NNG's close alone. */
    const bool known = s->id.listen_ino != 0;
    NorvIpc_LockGive(&s_guard.lock);
    /* While its listening socket is certainly there: what NNG may keep of it is known by that. */
    if (known && why != NORV_IPC_GUARD_GIVE_UP) {
        NorvIpc_LeftoverNote(&s->id, &s->noted);
    }
    /* A deaf request/reply listener's unread requests are answered before its connections go. */
    if (known && why != NORV_IPC_GUARD_GIVE_UP && s->l.peer_proto == GUARD_PROTO_REQ0) {
        /* A client answered "not delivered" dials again at once. Where no successor holds the
         * address yet (re-created after this close: tcp://, say), its new connection would reach
         * this listener again while NNG still listens, and go with the drain, the request sent
         * again on it: the call failed. So the listening socket first stops taking connections:
         * shut down for reading, it refuses newcomers, who dial again once the successor listens,
         * and drops those it had queued, which have not sent a request yet (a request needs the
         * listener's greeting). Until NNG closes the listener just after, its accepts fail (on
         * tcp:// it tries again at once: one of its threads busy for the few milliseconds the
         * answers take). */
        if (why == NORV_IPC_GUARD_RECREATE) {
            (void)NorvIpc_ForOwnSockets(&s->id.listen_ino, 1, StopTaking, NULL);
        }
        (void)NorvIpc_AnswerUndelivered(&s->l, &s->id);
    }
    /* Only the registry closes a slot's listener, one close at a time: the drain record (and the
     * slot's url, which it points to) stay put until NorvIpc_GuardListenerClosed. */
    NorvIpc_DrainBegin(&s->drain, known ? &s->id : NULL, s->id.is_unix ? s->id.vfs_ino : 0, s->url,
                       why == NORV_IPC_GUARD_GIVE_UP, why == NORV_IPC_GUARD_REPLACED);
}

void NorvIpc_GuardListenerClosed(int slot, bool giving_up) {
    if (!NorvIpc_GuardOn() || slot < 0 || slot >= GUARD_SLOTS) {
        return;
    }
    GuardSlot* s = &s_guard.slots[slot];
    NorvIpc_DrainEnd(&s->drain);
    if (!giving_up) {
        /* Only a listener that was found deaf is replaced: what NNG keeps of it is freed later. */
        if (s->closing && s->why != NORV_IPC_GUARD_GIVE_UP && s->id.listen_ino != 0) {
            (void)NorvIpc_LeftoverAdd(&s->id, &s->l, &s->noted);
        }
        NorvIpc_LeftoverConnsFree(&s->noted);
        return;
    }
    NorvIpc_LeftoverConnsFree(&s->noted);
    NorvIpc_LockTake(&s_guard.lock);
    memset(s, 0, sizeof(*s));
    s->drain = (NorvIpc_Drain){.blocker_fd = -1};
    bool any = false;
    for (int i = 0; i < GUARD_SLOTS; ++i) {
        /* a blind one too: its retries are the thread's */
        any = any || s_guard.slots[i].watched || s_guard.slots[i].blind_at != 0;
    }
    const bool join = !any && s_guard.thread_running;
    if (join) {
        s_guard.stop = true;
        s_guard.thread_running = false;
        NorvIpc_ArrivalsKick(&s_guard.arrivals);
    }
    NorvIpc_LockGive(&s_guard.lock);
    if (join) {
        NorvIpc_ThreadJoin(&s_guard.thread);
    }
}
