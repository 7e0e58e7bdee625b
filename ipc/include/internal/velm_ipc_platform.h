/*
 * velm_ipc_platform.h - the library's own threads, locks and atomics, so that the transport files
 * hold protocol logic only. POSIX underneath; every call here either cannot fail on a correct
 * program or returns 0 / an errno value.
 */
#ifndef VELM_IPC_PLATFORM_H
#define VELM_IPC_PLATFORM_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

typedef pthread_mutex_t NorvIpc_Lock;
typedef pthread_cond_t NorvIpc_Cond;
typedef pthread_t NorvIpc_Thread;

#define NORV_IPC_LOCK_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#define NORV_IPC_COND_INITIALIZER PTHREAD_COND_INITIALIZER

static inline void NorvIpc_LockTake(NorvIpc_Lock* l) {
    (void)pthread_mutex_lock(l);
}
/* True when the lock was free and is now taken. */
static inline bool NorvIpc_LockTry(NorvIpc_Lock* l) {
    return pthread_mutex_trylock(l) == 0;
}
static inline void NorvIpc_LockGive(NorvIpc_Lock* l) {
    (void)pthread_mutex_unlock(l);
}
static inline void NorvIpc_CondWait(NorvIpc_Cond* c, NorvIpc_Lock* l) {
    (void)pthread_cond_wait(c, l);
}
/* Waits at most ms on the monotonic clock; spurious wake-ups are the caller's to handle. */
static inline void NorvIpc_CondWaitMs(NorvIpc_Cond* c, NorvIpc_Lock* l, int ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    (void)pthread_cond_clockwait(c, l, CLOCK_MONOTONIC, &ts);
}
static inline void NorvIpc_CondSignal(NorvIpc_Cond* c) {
    (void)pthread_cond_signal(c);
}
static inline void NorvIpc_CondBroadcast(NorvIpc_Cond* c) {
    (void)pthread_cond_broadcast(c);
}

/* Milliseconds on the monotonic clock, for deadlines. */
static inline int64_t NorvIpc_NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A joinable thread; 0 or the errno value. */
static inline int NorvIpc_ThreadStart(NorvIpc_Thread* t, void* (*body)(void*), void* arg) {
    return pthread_create(t, NULL, body, arg);
}
static inline void NorvIpc_ThreadJoin(NorvIpc_Thread* t) {
    (void)pthread_join(*t, NULL);
}
/* For a thread nobody will join: its resources go when it ends. */
static inline void NorvIpc_ThreadDetach(NorvIpc_Thread t) {
    (void)pthread_detach(t);
}
static inline NorvIpc_Thread NorvIpc_ThreadSelf(void) {
    return pthread_self();
}
static inline bool NorvIpc_ThreadIsSelf(NorvIpc_Thread t) {
    return pthread_equal(t, pthread_self()) != 0;
}

/* Atomics, the library's one spelling of them: acquire loads, release stores, full
 * read-modify-writes (ADD to AND give the new value, FETCH_ the old one). */
#define NORV_IPC_ATOMIC_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define NORV_IPC_ATOMIC_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define NORV_IPC_ATOMIC_ADD(p, v) __atomic_add_fetch((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_SUB(p, v) __atomic_sub_fetch((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_OR(p, v) __atomic_or_fetch((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_AND(p, v) __atomic_and_fetch((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_FETCH_ADD(p, v) __atomic_fetch_add((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_FETCH_OR(p, v) __atomic_fetch_or((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_EXCHANGE(p, v) __atomic_exchange_n((p), (v), __ATOMIC_ACQ_REL)
#define NORV_IPC_ATOMIC_CAS(p, expected, desired)                                    \
    __atomic_compare_exchange_n((p), (expected), (desired), false, __ATOMIC_ACQ_REL, \
                                __ATOMIC_ACQUIRE)

#endif /* VELM_IPC_PLATFORM_H */
