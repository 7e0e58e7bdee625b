/*
 * velm_ipc_guard.c - owns the guard's switch, its record of the watched listeners (s_guard) and
 * its watch thread (see internal/velm_ipc_guard.h).
 *
 * Locking: s_guard.lock guards the slots and the thread's run flag. The watch looks at the
 * listeners and calls back into the listener registry without it, so the registry may call in
 * here at any time (it holds its own lock then; the guard never takes the registry's lock while
 * holding its own). The thread exists while at least one listener is watched; the controlling
 * thread that forgets the last one joins it.
 */
#define _GNU_SOURCE /* pthread_cond_clockwait */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "guard/velm_ipc_drain.h"
#include "guard/velm_ipc_guard_private.h"
#include "internal/velm_ipc_guard.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"

/* NORV_IPC_NNG_GUARD_MODE: 0 off, 1 on, 2 on for the NNG versions that need it. */
#ifndef NORV_IPC_NNG_GUARD_MODE
#define NORV_IPC_NNG_GUARD_MODE 2
#endif

#define GUARD_SLOTS 16
/* How often each listener is greeted, and how long it has to greet back before it counts as deaf:
 * together they keep a deaf listener's outage well under a second. */
#define GUARD_WATCH_MS 100
#define GUARD_PROBE_MS 400
/* Before listening, another process's listener gets longer: closing on it early could upset it. */
#define GUARD_PRECHECK_MS 1000

typedef struct {
    NorvIpc_GuardListener l;
    char url[NORV_IPC_SVC_URL_SIZE];
    bool watched;
    bool missing; /* the last re-creation failed: tried again at every round */
    NorvIpc_Drain drain;
} GuardSlot;

static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond wake;
    NorvIpc_Thread thread;
    bool thread_running;
    bool stop;
    GuardSlot slots[GUARD_SLOTS];
} s_guard = {.lock = NORV_IPC_LOCK_INITIALIZER, .wake = NORV_IPC_COND_INITIALIZER};

static int s_on = -1; /* -1 not yet known, else 0 or 1 (atomic) */

typedef enum { PROBE_LIVE, PROBE_DEAF, PROBE_NOBODY, PROBE_NOT_POSSIBLE } GuardProbe;

bool NorvIpc_GuardOn(void) {
    int on = NORV_IPC_ATOMIC_LOAD(&s_on);
    if (on < 0) {
#if NORV_IPC_NNG_GUARD_MODE == 2
        /* The NNG library that is loaded, not the headers this was built with. From 1.5.0 on,
         * nni_aio_begin no longer completes an aio that was stopped (NNG issue #1475), which is
         * what strands a negotiating pipe and deafens a listener; no 1.x release is known to
         * have changed that. */
        int major = 0;
        int minor = 0;
        const char* version = nng_version();
        on = version != NULL && sscanf(version, "%d.%d", &major, &minor) == 2 && major == 1 &&
             minor >= 5;
#else
        on = NORV_IPC_NNG_GUARD_MODE != 0;
#endif
        NORV_IPC_ATOMIC_STORE(&s_on, on);
    }
    return on != 0;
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

/* Greets the listener at url as a peer of protocol peer_proto would: connect, read its greeting,
 * answer with ours and, with pipes_added, wait until the socket has taken a pipe in; then close.
 * A deaf NNG 1.5.2 listener still accepts and greets, but its connections never reach the
 * socket. The connection is only ever closed after the listener's greeting has come (or it was
 * given up as deaf), which is what keeps the probe itself harmless. */
static GuardProbe ProbeListener(const char* url, uint16_t peer_proto, const unsigned* pipes_added,
                                int timeout_ms) {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!ConnectAddress(url, &addr, &addr_len)) {
        return PROBE_NOT_POSSIBLE;
    }
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return PROBE_NOT_POSSIBLE;
    }
    const int64_t deadline = NorvIpc_NowMs() + timeout_ms;
    const unsigned pipes_before = pipes_added != NULL ? NORV_IPC_ATOMIC_LOAD(pipes_added) : 0u;
    GuardProbe result = PROBE_DEAF;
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

int NorvIpc_GuardListenerStarting(const char* url, uint16_t peer_proto) {
    if (!NorvIpc_GuardOn()) {
        return 0;
    }
    const GuardProbe probe = ProbeListener(url, peer_proto, NULL, GUARD_PRECHECK_MS);
    if (probe == PROBE_LIVE || probe == PROBE_DEAF) {
        NORV_IPC_LOG_ERR("%s: %s is served by another listener", "NorvIpc_Listen", url);
        return NNG_EADDRINUSE;
    }
    return 0;
}

static void* WatchThread(void* arg) {
    (void)arg;
    NorvIpc_LockTake(&s_guard.lock);
    while (!s_guard.stop) {
        NorvIpc_CondWaitMs(&s_guard.wake, &s_guard.lock, GUARD_WATCH_MS);
        for (int i = 0; i < GUARD_SLOTS && !s_guard.stop; ++i) {
            GuardSlot* s = &s_guard.slots[i];
            if (!s->watched) {
                continue;
            }
            const NorvIpc_GuardListener l = s->l;
            char url[NORV_IPC_SVC_URL_SIZE];
            memcpy(url, s->url, sizeof(url));
            const bool missing = s->missing;
            /* A socket at its cap turns every newcomer away, a probe too: nothing to learn, and
             * each refusal would be one more closed connection. Probed again once a place frees. */
            if (!missing &&
                NORV_IPC_ATOMIC_LOAD(l.pipes_open) >= NORV_IPC_ATOMIC_LOAD(l.max_pipes)) {
                continue;
            }
            NorvIpc_LockGive(&s_guard.lock);
            const GuardProbe probe =
                missing ? PROBE_DEAF
                        : ProbeListener(url, l.peer_proto, l.pipes_added, GUARD_PROBE_MS);
            int rv = 0;
            if (probe == PROBE_DEAF || probe == PROBE_NOBODY) {
                rv = NorvIpc_ListenRecreate(l.slot, l.generation);
            }
            NorvIpc_LockTake(&s_guard.lock);
            if (s->watched && s->l.generation == l.generation && rv != NNG_EAGAIN) {
                s->missing = rv != 0;
            }
        }
    }
    NorvIpc_LockGive(&s_guard.lock);
    return NULL;
}

void NorvIpc_GuardListenerStarted(const NorvIpc_GuardListener* l) {
    if (!NorvIpc_GuardOn() || l->slot < 0 || l->slot >= GUARD_SLOTS) {
        return;
    }
    NorvIpc_LockTake(&s_guard.lock);
    GuardSlot* s = &s_guard.slots[l->slot];
    s->l = *l;
    snprintf(s->url, sizeof(s->url), "%s", l->url);
    s->l.url = s->url;
    s->watched = true;
    s->missing = false;
    s->drain = (NorvIpc_Drain){.blocker_fd = -1, .url = NULL};
    if (!s_guard.thread_running) {
        s_guard.stop = false;
        const int rv = NorvIpc_ThreadStart(&s_guard.thread, WatchThread, NULL);
        s_guard.thread_running = rv == 0;
        if (rv != 0) {
            /* The listener works; it is only not watched. */
            NORV_IPC_LOG_ERR("%s: Failed to start the listener watch - %d", "NorvIpc_Listen", rv);
        }
    }
    NorvIpc_LockGive(&s_guard.lock);
}

void NorvIpc_GuardListenerClosing(int slot, bool giving_up) {
    if (!NorvIpc_GuardOn() || slot < 0 || slot >= GUARD_SLOTS) {
        return;
    }
    NorvIpc_LockTake(&s_guard.lock);
    GuardSlot* s = &s_guard.slots[slot];
    const bool known = s->watched;
    NorvIpc_LockGive(&s_guard.lock);
    /* Only the registry closes a slot's listener, one close at a time: the drain record (and the
     * slot's url, which it points to) stay put until NorvIpc_GuardListenerClosed. */
    if (known) {
        NorvIpc_DrainBegin(&s->drain, s->url, giving_up);
    }
}

void NorvIpc_GuardListenerClosed(int slot, bool giving_up) {
    if (!NorvIpc_GuardOn() || slot < 0 || slot >= GUARD_SLOTS) {
        return;
    }
    GuardSlot* s = &s_guard.slots[slot];
    NorvIpc_DrainEnd(&s->drain);
    if (!giving_up) {
        return;
    }
    NorvIpc_LockTake(&s_guard.lock);
    s->watched = false;
    bool any = false;
    for (int i = 0; i < GUARD_SLOTS; ++i) {
        any = any || s_guard.slots[i].watched;
    }
    const bool join = !any && s_guard.thread_running;
    if (join) {
        s_guard.stop = true;
        s_guard.thread_running = false;
        NorvIpc_CondSignal(&s_guard.wake);
    }
    NorvIpc_LockGive(&s_guard.lock);
    if (join) {
        NorvIpc_ThreadJoin(&s_guard.thread);
    }
}
