/*
 * velm_ipc_mutex.c - checked POSIX mutexes over caller-owned NorvIpc_Mutex records.
 *
 * The wrapper takes no lock of its own: init_mark is read plainly, so creating or destroying a
 * record while other threads use it is the caller's error. A record whose mark is not 0x5AFE is
 * never handed to the system.
 */
#include <errno.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "velm_ipc_mutex.h"
#include "velm_ipc_time.h"

/* Turns a failed pthread call's error number into a status, with one more error message. */
static norv_statusCode_t MapPthreadError(int err) {
    switch (err) {
        /* Comes from an unlock by a thread that does not hold the mutex; both mutex types that
           NorvIpc_CreateMutex sets up detect this. */
        case EPERM:
            NORV_IPC_LOG_ERR("Operation not permitted - current thread does not own the mutex");
            return NORV_STATUS_PERMISSION_DENIED;
        case EAGAIN:
            NORV_IPC_LOG_ERR("Resource temporarily unavailable");
            return NORV_STATUS_RESOURCE_EXHAUSTED;
        case ENOMEM:
            NORV_IPC_LOG_ERR("Insufficient memory to create mutex");
            return NORV_STATUS_NO_MEMORY;
        /* Reached by a try-lock on a held mutex as well as by destroying a locked one, so an
           ordinary missed try-lock writes two error lines: the operation's own and this one. */
        case EBUSY:
            NORV_IPC_LOG_ERR("Mutex is locked or in use");
            return NORV_STATUS_BUSY;
        case EINVAL:
            NORV_IPC_LOG_ERR("Invalid mutex attributes or mutex state");
            return NORV_STATUS_INVALID_PARAMETER;
        /* An owner that locks its error-checking mutex again ends here. The status is the same
           NORV_STATUS_ERROR as for an unexpected number, so only the log tells the two apart. */
        case EDEADLK:
            NORV_IPC_LOG_ERR("Deadlock detected or would occur");
            return NORV_STATUS_ERROR;
        case ETIMEDOUT:
            NORV_IPC_LOG_ERR("Mutex acquisition timed out");
            return NORV_STATUS_TIMEOUT;
        default:
            NORV_IPC_LOG_ERR("Unexpected pthread error: %d (%s)", err, strerror(err));
            return NORV_STATUS_ERROR;
    }
}

/* Reads through the pointer, so callers must rule out NULL first. */
static int IsCreated(const NorvIpc_Mutex* mutex) {
    return mutex->init_mark == NORV_IPC_MUTEX_MARK_INITIALIZED;
}

/* The record must be zero-filled before its first use: its mark is read before anything is
   written, and leftover memory that happened to hold the mark would be refused as already created. */
norv_statusCode_t NorvIpc_CreateMutex(uint32_t flags, NorvIpc_Mutex* mutex) {
    NORV_IPC_LOG_DEBUG("Creating mutex with flags 0x%x", flags);
    if (mutex == NULL) {
        NORV_IPC_LOG_ERR("Invalid parameter: mutex is NULL");
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* The ignored flag passes this check but changes nothing below; a bit outside these two fails
       the call before the record is touched. */
    if ((flags & ~(NORV_IPC_MUTEX_FLAG_RECURSIVE | NORV_IPC_MUTEX_FLAG_IGNORED)) != 0) {
        NORV_IPC_LOG_ERR("Invalid flags: 0x%x", flags);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* Initializing a live pthread mutex again is undefined, so it is refused. A record marked
       destroyed by NorvIpc_DestroyMutex passes and can be created anew. */
    if (IsCreated(mutex)) {
        NORV_IPC_LOG_ERR("Mutex already initialized");
        return NORV_STATUS_ALREADY_INITIALIZED;
    }

    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        NORV_IPC_LOG_ERR("Failed to initialize mutex attributes: %s", strerror(err));
        return MapPthreadError(err);
    }
    /* With the error-checking type a second lock by the owner returns EDEADLK instead of hanging,
       and an unlock by another thread returns EPERM. The recursive type lets the owner lock again. */
    int type = PTHREAD_MUTEX_ERRORCHECK;
    if ((flags & NORV_IPC_MUTEX_FLAG_RECURSIVE) != 0) {
        NORV_IPC_LOG_DEBUG("Creating recursive mutex");
        type = PTHREAD_MUTEX_RECURSIVE;
    }
    err = pthread_mutexattr_settype(&attr, type);
    if (err != 0) {
        NORV_IPC_LOG_ERR("Failed to set mutex type: %s", strerror(err));
        pthread_mutexattr_destroy(&attr);
        return MapPthreadError(err);
    }
    err = pthread_mutex_init(&mutex->mutex, &attr);
    /* The finished mutex does not depend on the attributes, so they are released before err is
       examined, which covers success and failure alike. */
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        NORV_IPC_LOG_ERR("Failed to initialize mutex: %s", strerror(err));
        return MapPthreadError(err);
    }
    /* Set last, so a failed creation leaves the record unmarked: the other calls keep refusing it
       and creation may be tried again. */
    mutex->init_mark = NORV_IPC_MUTEX_MARK_INITIALIZED;
    NORV_IPC_LOG_DEBUG("Successfully created mutex %p", (void*)mutex);
    return NORV_STATUS_OK;
}

/* Destroy, lock, try-lock and unlock share one shape; only the system call and the messages
 * differ. */
typedef struct {
    const char* attempt;       /* debug, before the checks */
    const char* uninitialized; /* error: the record's mark is not 0x5AFE */
    const char* failed;        /* error: the system call failed (record, strerror) */
    const char* succeeded;     /* debug */
    /* Must return the error number itself, as pthread calls do, because errno is not consulted. */
    int (*call)(pthread_mutex_t*);
} MutexOperation;

static const MutexOperation kDestroy = {
    "Attempting to destroy mutex %p", "Mutex %p not initialized", "Failed to destroy mutex %p: %s",
    "Successfully destroyed mutex %p", pthread_mutex_destroy};
static const MutexOperation kLock = {
    "Attempting to lock mutex %p", "Attempt to lock uninitialized mutex %p",
    "Error while locking mutex %p: %s", "Successfully locked mutex %p", pthread_mutex_lock};
static const MutexOperation kTryLock = {"Attempting to try-lock mutex %p",
                                        "Attempt to lock uninitialized mutex %p",
                                        "Error while try-locking mutex %p: %s",
                                        "Successfully try-locked mutex %p", pthread_mutex_trylock};
static const MutexOperation kUnlock = {
    "Attempting to unlock mutex %p", "Attempt to unlock uninitialized mutex %p",
    "Error while unlocking mutex %p: %s", "Successfully unlocked mutex %p", pthread_mutex_unlock};

/* The formats are the constant records above, each written for exactly the arguments passed
 * here; a table of formats cannot be checked by the compiler. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static norv_statusCode_t RunMutexOperation(const MutexOperation* op, NorvIpc_Mutex* mutex) {
    NORV_IPC_LOG_DEBUG(op->attempt, (void*)mutex);
    if (mutex == NULL) {
        NORV_IPC_LOG_ERR("Invalid parameter: mutex is NULL");
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (!IsCreated(mutex)) {
        NORV_IPC_LOG_ERR(op->uninitialized, (void*)mutex);
        return NORV_STATUS_UNINITIALIZED;
    }
    int err = op->call(&mutex->mutex);
    if (err != 0) {
        NORV_IPC_LOG_ERR(op->failed, (void*)mutex, strerror(err));
        return MapPthreadError(err);
    }
    NORV_IPC_LOG_DEBUG(op->succeeded, (void*)mutex);
    return NORV_STATUS_OK;
}
#pragma GCC diagnostic pop

norv_statusCode_t NorvIpc_DestroyMutex(NorvIpc_Mutex* mutex) {
    norv_statusCode_t status = RunMutexOperation(&kDestroy, mutex);
    /* The mark changes only on success. Destroying a held mutex typically fails with EBUSY and
       leaves the record usable, so the holder can still unlock it. */
    if (status == NORV_STATUS_OK) {
        mutex->init_mark = NORV_IPC_MUTEX_MARK_DESTROYED;
    }
    return status;
}

norv_statusCode_t NorvIpc_LockMutex(NorvIpc_Mutex* mutex) {
    return RunMutexOperation(&kLock, mutex);
}

/* Repeats the checks of RunMutexOperation because the timed call takes a deadline as a second
   argument and does not fit the table's call signature. */
norv_statusCode_t NorvIpc_LockMutexTimeout(NorvIpc_Mutex* mutex, uint32_t timeout_ms) {
    if (mutex == NULL) {
        NORV_IPC_LOG_ERR("Invalid parameter: mutex is NULL");
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (!IsCreated(mutex)) {
        NORV_IPC_LOG_ERR("Attempt to lock uninitialized mutex %p", (void*)mutex);
        return NORV_STATUS_UNINITIALIZED;
    }
    /* Must be caught before the deadline is computed, or the special value would be counted as
       milliseconds. */
    if (timeout_ms == NORV_IPC_MUTEX_WAIT_FOREVER) {
        NORV_IPC_LOG_DEBUG("Attempting to lock mutex %p with infinite timeout", (void*)mutex);
        return NorvIpc_LockMutex(mutex);
    }
    struct timespec deadline;
    norv_statusCode_t status = NorvIpc_CalculateAbsoluteTimeout(&deadline, timeout_ms);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("Failed to calculate timeout value");
        return status;
    }
    /* The deadline is a moment on the realtime clock, so setting that clock during the wait
       shortens or lengthens it. With timeout_ms 0 a free mutex is still taken, while a held one
       gives NORV_STATUS_TIMEOUT almost at once. */
    int err = pthread_mutex_timedlock(&mutex->mutex, &deadline);
    if (err != 0) {
        NORV_IPC_LOG_ERR("Error while locking mutex %p: %s", (void*)mutex, strerror(err));
        return MapPthreadError(err);
    }
    return NORV_STATUS_OK;
}

/* Gives NORV_STATUS_BUSY when the mutex is held, even by the calling thread if the mutex is
   error-checking; the owner of a recursive one succeeds and owes one more unlock. */
norv_statusCode_t NorvIpc_LockMutexTry(NorvIpc_Mutex* mutex) {
    return RunMutexOperation(&kTryLock, mutex);
}

/* A recursive mutex becomes free for other threads only after as many unlocks as its owner made
   successful locks. */
norv_statusCode_t NorvIpc_UnlockMutex(NorvIpc_Mutex* mutex) {
    return RunMutexOperation(&kUnlock, mutex);
}
