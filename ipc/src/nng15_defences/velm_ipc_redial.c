/*
 * velm_ipc_redial.c - owns the record of the watched dialers (s_redial) and their watch thread:
 * a client's dialer that NNG 1.5 has stopped for good is closed and dialled anew (see
 * internal/velm_ipc_nng15_defences.h).
 *
 * How a stopped dialer is seen, without connecting anywhere: while its socket has no connection,
 * a live dialer moves one of its counters in NNG's statistics at every attempt (connections
 * made, refused, timed out, failed otherwise), and it attempts again at most its reconnect time
 * after a failure. The stopped one's last failure is counted as "other" (NNG_ECLOSED), and then
 * nothing moves. So a dialer whose counters have not moved for twice its longest reconnect time
 * (at least GUARD_DIAL_STILL_MS) since a failure counted as "other", with no connection all that
 * time, is dialled anew. The counters are read once per GUARD_DIAL_LOOK_MS, one snapshot of
 * NNG's statistics for all dialers, and only while a watched socket has no connection; a socket's
 * connections are counted from its pipe events. Connected, the watch costs nothing: its thread
 * waits until a connection goes. A tcp:// dialer whose connect is still waiting for an answer
 * after such a failure may be dialled anew too; that only starts its attempt again.
 *
 * Locking: s_redial.lock guards the list, each record and the thread's epoch. NNG's pipe events
 * take it for a moment. It is never held across a call into NNG (statistics, closing or opening a
 * dialer): a record being dialled anew is marked, and Forget waits for the mark to go. The thread
 * exists while a dialer is watched; the thread that forgets the last one joins it.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"
#include "nng15_defences/velm_ipc_guard_private.h"

/* One look at the counters of the dialers without a connection this often. */
#define GUARD_DIAL_LOOK_MS 1000
/* The least time a dialer's counters must stand still; twice NNG's default reconnect time. */
#define GUARD_DIAL_STILL_MS 2000

typedef struct Watched {
    struct Watched* next;
    nng_socket sock;
    nng_dialer dialer; /* id 0 until the dial has returned */
    char* url;
    unsigned pipes;         /* open connections, from the socket's pipe events */
    bool redialling;        /* the thread is closing and opening its dialer, without the lock */
    int64_t still_ms;       /* how long the counters must stand still */
    bool looked;            /* counters below are from a look since the connection went */
    uint64_t moves;         /* sum of the dialer's counters at the last look */
    uint64_t other;         /* its "other" failures then */
    bool other_last;        /* the last move seen was (or, first look, may have been) one */
    int64_t still_since_ms; /* when the counters were last seen to move */
} Watched;

static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond wake; /* a connection went, or the thread is to end */
    NorvIpc_Cond idle; /* a redial has ended */
    NorvIpc_Thread thread;
    bool running;
    unsigned epoch; /* moves on when the running thread is to end */
    Watched* head;
} s_redial = {.lock = NORV_IPC_LOCK_INITIALIZER,
              .wake = NORV_IPC_COND_INITIALIZER,
              .idle = NORV_IPC_COND_INITIALIZER};

/* The counters NNG 1.5 keeps per dialer, each moved by one attempt's outcome. */
static const char* const kAttemptCounters[] = {"connect", "refused", "disconnect", "canceled",
                                               "other",   "timeout", "proto",      "auth",
                                               "oom",     "reject"};

static Watched* Find(int sock_id) {
    for (Watched* w = s_redial.head; w != NULL; w = w->next) {
        if (nng_socket_id(w->sock) == sock_id) {
            return w;
        }
    }
    return NULL;
}

/* Dialled, and without a connection: what the thread looks at. Called with the lock. */
static bool Down(const Watched* w) {
    return w->pipes == 0 && nng_dialer_id(w->dialer) > 0;
}

/* NNG's pipe events of a watched socket; arg is the socket's id. A pipe counts from ADD_PRE to
 * REM_POST, which NNG sends for every pipe it sent ADD_PRE for. */
static void OnPipeEvent(nng_pipe pipe, nng_pipe_ev ev, void* arg) {
    (void)pipe;
    NorvIpc_LockTake(&s_redial.lock);
    Watched* w = Find((int)(intptr_t)arg);
    if (w != NULL) {
        if (ev == NNG_PIPE_EV_ADD_PRE) {
            w->pipes++;
        } else if (w->pipes > 0 && --w->pipes == 0) {
            w->looked = false;
            NorvIpc_CondSignal(&s_redial.wake);
        }
    }
    NorvIpc_LockGive(&s_redial.lock);
}

static uint64_t Counter(nng_stat* scope, const char* name) {
    nng_stat* s = nng_stat_find(scope, name);
    return s != NULL ? nng_stat_value(s) : 0;
}

/* Whether w's dialer has stopped, from a snapshot of NNG's statistics; called with the lock. */
static bool Stopped(Watched* w, nng_stat* root, int64_t now) {
    nng_stat* d = nng_stat_find_dialer(root, w->dialer);
    if (d == NULL || Counter(d, "pipes") != 0) {
        /* No statistics (an NNG built without them), or the connection is there already. */
        return false;
    }
    uint64_t moves = 0;
    for (size_t i = 0; i < sizeof(kAttemptCounters) / sizeof(kAttemptCounters[0]); ++i) {
        moves += Counter(d, kAttemptCounters[i]);
    }
    const uint64_t other = Counter(d, "other");
    if (!w->looked || moves != w->moves) {
        /* A first look cannot tell what moved last: any "other" failure so far may have been. */
        w->other_last = w->looked ? other != w->other : other != 0;
        w->looked = true;
        w->moves = moves;
        w->other = other;
        w->still_since_ms = now;
        return false;
    }
    return w->other_last && now - w->still_since_ms >= w->still_ms;
}

/* Closes w's stopped dialer and dials anew; called without the lock, w marked redialling. */
static void Redial(Watched* w, nng_dialer stopped) {
    NORV_IPC_LOG_WARN("%s: NNG stopped re-establishing the connection to %s; dialling anew",
                      "NorvIpcClient", w->url);
    (void)nng_dialer_close(stopped);
    nng_dialer fresh = NNG_DIALER_INITIALIZER;
    const int rv = nng_dial(w->sock, w->url, &fresh, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: cannot dial %s again: %s", "NorvIpcClient", w->url, nng_strerror(rv));
    }
    NorvIpc_LockTake(&s_redial.lock);
    w->dialer = fresh; /* id 0 after a failure: no longer looked at */
    w->looked = false;
    w->redialling = false;
    NorvIpc_CondBroadcast(&s_redial.idle);
    NorvIpc_LockGive(&s_redial.lock);
}

static void* WatchThread(void* arg) {
    const unsigned epoch = (unsigned)(uintptr_t)arg;
    NorvIpc_LockTake(&s_redial.lock);
    while (s_redial.epoch == epoch) {
        bool down = false;
        for (Watched* w = s_redial.head; w != NULL; w = w->next) {
            down = down || Down(w);
        }
        if (!down) {
            NorvIpc_CondWait(&s_redial.wake, &s_redial.lock);
            continue;
        }
        NorvIpc_CondWaitMs(&s_redial.wake, &s_redial.lock, GUARD_DIAL_LOOK_MS);
        if (s_redial.epoch != epoch) {
            break;
        }
        NorvIpc_LockGive(&s_redial.lock);
        nng_stat* root = NULL;
        const int rv = nng_stats_get(&root);
        NorvIpc_LockTake(&s_redial.lock);
        if (rv != 0) {
            continue;
        }
        const int64_t now = NorvIpc_NowMs();
        Watched* stopped = NULL;
        for (Watched* w = s_redial.head; w != NULL; w = w->next) {
            /* every record is looked at, so that each one's counters stay current */
            if (Down(w) && !w->redialling && Stopped(w, root, now) && stopped == NULL) {
                stopped = w;
            }
        }
        nng_dialer dialer = NNG_DIALER_INITIALIZER;
        if (stopped != NULL) {
            stopped->redialling = true;
            dialer = stopped->dialer;
        }
        NorvIpc_LockGive(&s_redial.lock);
        nng_stats_free(root);
        if (stopped != NULL) {
            Redial(stopped, dialer);
        }
        NorvIpc_LockTake(&s_redial.lock);
    }
    NorvIpc_LockGive(&s_redial.lock);
    return NULL;
}

/* The longest time w's dialer waits between attempts, doubled; read before it dials. */
static int64_t StillMs(nng_socket sock) {
    nng_duration min = 0;
    nng_duration max = 0;
    (void)nng_socket_get_ms(sock, NNG_OPT_RECONNMINT, &min);
    (void)nng_socket_get_ms(sock, NNG_OPT_RECONNMAXT, &max);
    const int64_t longest = max > min ? max : min;
    return 2 * longest > GUARD_DIAL_STILL_MS ? 2 * longest : GUARD_DIAL_STILL_MS;
}

/* Unlinks and frees sock_id's record once no redial runs on it; called with the lock. Returns
 * true when the thread is to be joined (the last record went). */
static bool Unwatch(int sock_id) {
    Watched* w = Find(sock_id);
    while (w != NULL && w->redialling) {
        NorvIpc_CondWait(&s_redial.idle, &s_redial.lock);
        w = Find(sock_id);
    }
    if (w == NULL) {
        return false;
    }
    Watched** link = &s_redial.head;
    while (*link != w) {
        link = &(*link)->next;
    }
    *link = w->next;
    free(w->url);
    free(w);
    if (s_redial.head != NULL || !s_redial.running) {
        return false;
    }
    s_redial.running = false;
    s_redial.epoch++;
    NorvIpc_CondBroadcast(&s_redial.wake);
    return true;
}

static void Forget(int sock_id) {
    NorvIpc_LockTake(&s_redial.lock);
    const bool join = Unwatch(sock_id);
    NorvIpc_Thread thread = s_redial.thread;
    NorvIpc_LockGive(&s_redial.lock);
    if (join) {
        NorvIpc_ThreadJoin(&thread);
    }
}

/* Links a record for sock (before its dial, so that its first pipe is counted) and makes sure
 * the thread runs; false when either cannot be done (the dialer is then not watched). */
static bool Watch(nng_socket sock, const char* url) {
    Watched* w = calloc(1, sizeof(*w));
    if (w == NULL || (w->url = strdup(url)) == NULL) {
        free(w);
        return false;
    }
    w->sock = sock;
    w->still_ms = StillMs(sock);
    NorvIpc_LockTake(&s_redial.lock);
    w->next = s_redial.head;
    s_redial.head = w;
    int rv = 0;
    if (!s_redial.running) {
        rv = NorvIpc_ThreadStart(&s_redial.thread, WatchThread, (void*)(uintptr_t)s_redial.epoch);
        s_redial.running = rv == 0;
    }
    NorvIpc_LockGive(&s_redial.lock);
    if (rv != 0) {
        NORV_IPC_LOG_WARN("%s: cannot start the dialer watch (%s); %s is left as NNG has it",
                          "NorvIpcClient", strerror(rv), url);
        Forget(nng_socket_id(sock));
        return false;
    }
    const int id = nng_socket_id(sock);
    if (nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, OnPipeEvent, (void*)(intptr_t)id) != 0 ||
        nng_pipe_notify(sock, NNG_PIPE_EV_REM_POST, OnPipeEvent, (void*)(intptr_t)id) != 0) {
        Forget(id);
        return false;
    }
    return true;
}

int NorvIpc_GuardDial(nng_socket sock, const char* url, int flags) {
    NorvIpc_GuardAddr addr; /* ipc:// and tcp:// only: inproc:// has no greeting */
    const bool watch =
        NorvIpc_GuardRedialOn() && NorvIpc_GuardParseUrl(url, &addr) && Watch(sock, url);
    nng_dialer dialer = NNG_DIALER_INITIALIZER;
    const int rv = nng_dial(sock, url, &dialer, flags);
    if (!watch) {
        return rv;
    }
    if (rv != 0) {
        Forget(nng_socket_id(sock));
        return rv;
    }
    NorvIpc_LockTake(&s_redial.lock);
    Watched* w = Find(nng_socket_id(sock));
    if (w != NULL) {
        w->dialer = dialer;
        NorvIpc_CondSignal(&s_redial.wake);
    }
    NorvIpc_LockGive(&s_redial.lock);
    return 0;
}

void NorvIpc_GuardDialerForget(nng_socket sock) {
    if (NorvIpc_GuardRedialOn()) {
        Forget(nng_socket_id(sock));
    }
}
