/*
 * velm_ipc_close.c - bounded socket close (see internal/velm_ipc_nng15_defences.h).
 *
 * Ownership: each close runs on a thread of its own with a heap record. Whoever of the two (the
 * waiting caller, the closing thread) is last to leave the record frees it, decided under the
 * record's lock: the caller when the close came back in time, the thread when it was abandoned.
 * The caller joins a thread whose close came back (it is ending), so that none outlives the call
 * but an abandoned one, which is detached.
 */
#include <stdlib.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"

static bool s_stuck = false; /* atomic */

#if NORV_IPC_NNG_GUARD_MODE == 0
/* The defences are off: NNG's own close, however long it takes. */
int NorvIpc_CloseSocket(nng_socket sock) {
    return nng_close(sock);
}
#else
typedef struct NorvIpc_Closing_t {
    NorvIpc_Lock lock;
    NorvIpc_Cond done_cond;
    nng_socket sock;
    int rv;
    bool done;
    bool abandoned;
    bool held; /* test builds: began while closes were held (see below) */
} NorvIpc_Closing;

#ifdef NORV_IPC_TEST_HOOKS
/* The tests' stand-in for a close NNG never finishes: a close that begins while held waits on its
 * thread instead of reaching NNG, until released. Whether it is held is decided when it begins,
 * on the caller's thread, so that a closing thread that is slow to run is held (and counted) all
 * the same. Only builds made for those tests have it. */
static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond changed;
    bool hold;
    unsigned held;
} s_hold = {.lock = NORV_IPC_LOCK_INITIALIZER, .changed = NORV_IPC_COND_INITIALIZER};

void NorvIpc_CloseHold(bool hold) {
    NorvIpc_LockTake(&s_hold.lock);
    s_hold.hold = hold;
    NorvIpc_CondBroadcast(&s_hold.changed);
    NorvIpc_LockGive(&s_hold.lock);
}

unsigned NorvIpc_ClosesHeld(void) {
    NorvIpc_LockTake(&s_hold.lock);
    const unsigned held = s_hold.held;
    NorvIpc_LockGive(&s_hold.lock);
    return held;
}

static bool TakeHold(void) {
    NorvIpc_LockTake(&s_hold.lock);
    const bool held = s_hold.hold;
    s_hold.held += held ? 1 : 0;
    NorvIpc_LockGive(&s_hold.lock);
    return held;
}

static void WaitWhileHeld(bool held) {
    NorvIpc_LockTake(&s_hold.lock);
    while (held && s_hold.hold) {
        NorvIpc_CondWait(&s_hold.changed, &s_hold.lock);
    }
    NorvIpc_LockGive(&s_hold.lock);
}
#else
static bool TakeHold(void) {
    return false;
}
static void WaitWhileHeld(bool held) {
    (void)held;
}
#endif

static void* CloseThread(void* arg) {
    NorvIpc_Closing* c = (NorvIpc_Closing*)arg;
    WaitWhileHeld(c->held);
    const int rv = nng_close(c->sock);
    NorvIpc_LockTake(&c->lock);
    c->rv = rv;
    c->done = true;
    const bool abandoned = c->abandoned;
    NorvIpc_CondSignal(&c->done_cond);
    NorvIpc_LockGive(&c->lock);
    if (abandoned) {
        free(c);
    }
    return NULL;
}

int NorvIpc_CloseSocket(nng_socket sock) {
    NorvIpc_Closing* c = (NorvIpc_Closing*)calloc(1, sizeof(*c));
    if (c == NULL) {
        return nng_close(sock);
    }
    *c = (NorvIpc_Closing){.lock = NORV_IPC_LOCK_INITIALIZER,
                           .done_cond = NORV_IPC_COND_INITIALIZER,
                           .sock = sock,
                           .held = TakeHold()};
    NorvIpc_Thread thread;
    if (NorvIpc_ThreadStart(&thread, CloseThread, c) != 0) {
        free(c);
        return nng_close(sock);
    }
    const int bound = NORV_IPC_ATOMIC_LOAD(&s_stuck) ? NORV_IPC_CLOSE_STUCK_TIMEOUT_MS
                                                     : NORV_IPC_CLOSE_TIMEOUT_MS;
    const int64_t deadline = NorvIpc_NowMs() + bound;
    NorvIpc_LockTake(&c->lock);
    for (int64_t left = bound; !c->done && left > 0; left = deadline - NorvIpc_NowMs()) {
        NorvIpc_CondWaitMs(&c->done_cond, &c->lock, (int)left);
    }
    const bool done = c->done;
    const int rv = c->rv;
    c->abandoned = !done;
    NorvIpc_LockGive(&c->lock);
    if (!done) {
        NorvIpc_ThreadDetach(thread);
        NORV_IPC_ATOMIC_STORE(&s_stuck, true);
        NORV_IPC_LOG_ERR("%s: Closing socket %d did not end within %d ms; left to NNG",
                         "NorvIpc_CloseSocket", nng_socket_id(sock), bound);
        return NNG_ETIMEDOUT;
    }
    NorvIpc_ThreadJoin(&thread);
    free(c);
    return rv;
}
#endif /* NORV_IPC_NNG_GUARD_MODE */

bool NorvIpc_CloseStuck(void) {
    return NORV_IPC_ATOMIC_LOAD(&s_stuck);
}

bool NorvIpc_ReportCloseStuck(const char* op) {
    if (!NorvIpc_CloseStuck()) {
        return false;
    }
    NORV_IPC_LOG_ERR("%s: NNG can no longer close connections in this process; restart it", op);
    return true;
}
