/*
 * velm_ipc_arrivals.c - owns the guard's waiter (nng15_defences/velm_ipc_arrivals.h): an io_uring
 * of its own, on raw system calls, with an eventfd for wake-ups and an inotify descriptor for the
 * directories of the ipc:// paths.
 *
 * Locking: as the header says, the guard's lock is held by the caller of everything here; the
 * ring, its mappings and the descriptors are touched by the watch thread alone, except that any
 * thread may write to the eventfd (NorvIpc_ArrivalsKick), which the kernel serialises.
 */
#include "nng15_defences/velm_ipc_arrivals.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/velm_ipc_logging.h"
#include "nng15_defences/velm_ipc_look.h"

#ifdef NORV_IPC_TEST_HOOKS
int NorvIpc_ArrivalsNoRing = 0;
#endif

/* Room for a poll per slot, the wake-ups', the directories' and a removal in flight. */
#define ARRIVALS_ENTRIES 32
/* How long a poll's removal may take to complete (it completes as it is submitted), and the
 * opening check's poll of the eventfd (completed as it is written). */
#define ARRIVALS_REMOVE_MS 1000

/* What a completion is of: the low byte of its user data; the slot next; the poll's sequence
 * number in the upper half. */
enum { KIND_SLOT = 1, KIND_KICK = 2, KIND_NOTIFY = 3, KIND_REMOVE = 4 };

#define ALL_SLOTS ((1u << NORV_IPC_ARRIVALS_SLOTS) - 1u)

static uint64_t UserData(unsigned kind, int slot, unsigned seq) {
    return (uint64_t)kind | ((uint64_t)(unsigned)slot << 8) | ((uint64_t)seq << 32);
}

static int Enter(int ring, unsigned submit, unsigned wait, int timeout_ms) {
    if (wait == 0) {
        return (int)syscall(__NR_io_uring_enter, ring, submit, 0, 0, NULL, (size_t)0);
    }
    struct __kernel_timespec ts = {.tv_sec = timeout_ms / 1000,
                                   .tv_nsec = (long long)(timeout_ms % 1000) * 1000000};
    struct io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.ts = (uint64_t)(uintptr_t)&ts;
    return (int)syscall(__NR_io_uring_enter, ring, submit, wait,
                        IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof(arg));
}

/* Submits one request; false when the kernel did not take it. */
static bool Submit(NorvIpc_Arrivals* a, uint8_t opcode, int fd, uint64_t addr, uint64_t data) {
    const unsigned tail = *a->sq_tail;
    const unsigned index = tail & *a->sq_mask;
    struct io_uring_sqe* sqe = &((struct io_uring_sqe*)a->sqes)[index];
    memset(sqe, 0, sizeof(*sqe));
    sqe->opcode = opcode;
    sqe->fd = fd;
    sqe->addr = addr;
    sqe->poll32_events = opcode == IORING_OP_POLL_ADD ? POLLIN : 0;
    sqe->user_data = data;
    a->sq_array[index] = index;
    __atomic_store_n(a->sq_tail, tail + 1, __ATOMIC_RELEASE);
    int rv;
    do {
        rv = Enter(a->ring, 1, 0, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv != 1) {
        /* not consumed: taken back, so that the next submission does not send it */
        __atomic_store_n(a->sq_tail, tail, __ATOMIC_RELEASE);
        return false;
    }
    return true;
}

static void Drain(int fd) {
    char buf[4096] __attribute__((aligned(8)));
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

/* Takes every completion in the ring. */
static void Reap(NorvIpc_Arrivals* a) {
    unsigned head = *a->cq_head;
    const unsigned tail = __atomic_load_n(a->cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
        const struct io_uring_cqe* cqe = &((struct io_uring_cqe*)a->cqes)[head & *a->cq_mask];
        const unsigned kind = (unsigned)(cqe->user_data & 0xff);
        const int slot = (int)((cqe->user_data >> 8) & 0xff);
        const unsigned seq = (unsigned)(cqe->user_data >> 32);
        if (kind == KIND_SLOT && slot < NORV_IPC_ARRIVALS_SLOTS) {
            NorvIpc_ArrivalsSlot* r = &a->slots[slot];
            /* Any other is the end of a poll whose removal timed out, of a listener forgotten
             * since: not this one's. */
            if (r->armed && r->seq == seq) {
                r->armed = false;
                if (cqe->res != -ECANCELED) {
                    a->arrived |= 1u << slot; /* also when it came just before its removal */
                }
                if (cqe->res < 0 && cqe->res != -ECANCELED) {
                    r->rounds = true; /* the socket cannot be polled after all */
                }
            }
        } else if (kind == KIND_KICK) {
            a->kick_armed = false;
            Drain(a->kick_fd);
        } else if (kind == KIND_NOTIFY) {
            a->notify_armed = false;
            Drain(a->notify_fd);
            a->paths_changed = true;
        }
    }
    __atomic_store_n(a->cq_head, head, __ATOMIC_RELEASE);
}

static void ArmOwn(NorvIpc_Arrivals* a) {
    if (!a->kick_armed) {
        a->kick_armed = Submit(a, IORING_OP_POLL_ADD, a->kick_fd, 0, UserData(KIND_KICK, 0, 0));
    }
    if (a->notify_fd >= 0 && !a->notify_armed) {
        a->notify_armed =
            Submit(a, IORING_OP_POLL_ADD, a->notify_fd, 0, UserData(KIND_NOTIFY, 0, 0));
        a->paths_by_rounds = a->paths_by_rounds || !a->notify_armed;
    }
}

static void Unmap(NorvIpc_Arrivals* a) {
    if (a->sqes != NULL) {
        munmap(a->sqes, a->sqes_size);
    }
    if (a->cq_map != NULL && a->cq_map != a->sq_map) {
        munmap(a->cq_map, a->cq_map_size);
    }
    if (a->sq_map != NULL) {
        munmap(a->sq_map, a->sq_map_size);
    }
    a->sqes = a->cq_map = a->sq_map = NULL;
}

static void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

/* The ring, its mappings and the waiter's own descriptors. */
static void CloseRing(NorvIpc_Arrivals* a) {
    Unmap(a);
    CloseFd(&a->ring);
    CloseFd(&a->kick_fd);
    CloseFd(&a->notify_fd);
}

/* Sets up the ring and checks, end to end, that a poll on an eventfd completes; 0, or the errno
 * value that says why the ring cannot be had. */
static int OpenRing(NorvIpc_Arrivals* a) {
    const char* env = getenv(NORV_IPC_ARRIVALS_POLL_ENV);
    if (env != NULL && strcmp(env, "1") == 0) {
        return ECANCELED;
    }
#ifdef NORV_IPC_TEST_HOOKS
    if (NORV_IPC_ATOMIC_LOAD(&NorvIpc_ArrivalsNoRing) != 0) {
        return ECANCELED;
    }
#endif
    struct io_uring_params p;
    memset(&p, 0, sizeof(p));
    a->ring = (int)syscall(__NR_io_uring_setup, ARRIVALS_ENTRIES, &p);
    if (a->ring < 0) {
        return errno;
    }
    /* The time-out of a wait (5.11) and no completion dropped when the queue is full (5.5). */
    if ((p.features & IORING_FEAT_EXT_ARG) == 0 || (p.features & IORING_FEAT_NODROP) == 0) {
        return ENOSYS;
    }
    a->sq_map_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    a->cq_map_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
    a->sqes_size = p.sq_entries * sizeof(struct io_uring_sqe);
    a->sq_map = mmap(NULL, a->sq_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     a->ring, IORING_OFF_SQ_RING);
    a->cq_map = mmap(NULL, a->cq_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     a->ring, IORING_OFF_CQ_RING);
    a->sqes = mmap(NULL, a->sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, a->ring,
                   IORING_OFF_SQES);
    if (a->sq_map == MAP_FAILED || a->cq_map == MAP_FAILED || a->sqes == MAP_FAILED) {
        const int err = errno;
        a->sq_map = a->sq_map == MAP_FAILED ? NULL : a->sq_map;
        a->cq_map = a->cq_map == MAP_FAILED ? NULL : a->cq_map;
        a->sqes = a->sqes == MAP_FAILED ? NULL : a->sqes;
        return err;
    }
    char* sq = (char*)a->sq_map;
    char* cq = (char*)a->cq_map;
    a->sq_tail = (unsigned*)(sq + p.sq_off.tail);
    a->sq_mask = (unsigned*)(sq + p.sq_off.ring_mask);
    a->sq_array = (unsigned*)(sq + p.sq_off.array);
    a->cq_head = (unsigned*)(cq + p.cq_off.head);
    a->cq_tail = (unsigned*)(cq + p.cq_off.tail);
    a->cq_mask = (unsigned*)(cq + p.cq_off.ring_mask);
    a->cqes = cq + p.cq_off.cqes;
    a->kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (a->kick_fd < 0) {
        return errno;
    }
    /* A poll that completes from a wake-up: what every arrival needs. */
    const uint64_t one = 1;
    if (!Submit(a, IORING_OP_POLL_ADD, a->kick_fd, 0, UserData(KIND_KICK, 0, 0))) {
        return errno != 0 ? errno : EINVAL;
    }
    a->kick_armed = true;
    if (write(a->kick_fd, &one, sizeof(one)) != (ssize_t)sizeof(one)) {
        return errno;
    }
    const int64_t deadline = NorvIpc_NowMs() + ARRIVALS_REMOVE_MS;
    while (a->kick_armed && NorvIpc_NowMs() < deadline) {
        const unsigned tail = __atomic_load_n(a->cq_tail, __ATOMIC_ACQUIRE);
        if (tail != *a->cq_head) {
            const int res = ((struct io_uring_cqe*)a->cqes)[*a->cq_head & *a->cq_mask].res;
            Reap(a);
            if (res < 0) {
                return -res; /* polls refused (EINVAL on kernels without them) */
            }
            continue;
        }
        (void)Enter(a->ring, 0, 1, (int)(deadline - NorvIpc_NowMs()));
    }
    if (a->kick_armed) {
        return ETIMEDOUT;
    }
    a->notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    a->paths_by_rounds = a->notify_fd < 0;
    ArmOwn(a);
    return 0;
}

void NorvIpc_ArrivalsInit(NorvIpc_Arrivals* a, NorvIpc_Cond* cond, int round_ms, int path_ms) {
    memset(a, 0, sizeof(*a));
    a->cond = cond;
    a->ring = a->kick_fd = a->notify_fd = -1;
    for (int i = 0; i < NORV_IPC_ARRIVALS_SLOTS; ++i) {
        a->slots[i].fd = -1;
    }
    a->round_ms = round_ms;
    a->path_ms = path_ms;
    const int64_t now = NorvIpc_NowMs();
    a->round_at = now + round_ms;
    a->path_at = now + path_ms;
}

void NorvIpc_ArrivalsOpen(NorvIpc_Arrivals* a) {
    static bool said;
    const int err = OpenRing(a);
    if (err != 0) {
        CloseRing(a);
        a->kick_armed = a->notify_armed = false;
        a->paths_changed = false;
        a->arrived = 0;
        if (!NORV_IPC_ATOMIC_EXCHANGE(&said, true)) {
            NORV_IPC_LOG_INFO(
                "%s: Listeners are looked at every %d ms: arrivals cannot be waited for (io_uring: "
                "%s)",
                "NorvIpc_Listen", a->round_ms, err == ECANCELED ? "switched off" : strerror(err));
        }
    }
}

bool NorvIpc_ArrivalsOn(const NorvIpc_Arrivals* a) {
    return a->ring >= 0;
}

void NorvIpc_ArrivalsClose(NorvIpc_Arrivals* a) {
    for (int i = 0; i < NORV_IPC_ARRIVALS_SLOTS; ++i) {
        NorvIpc_ArrivalsForget(a, i);
    }
    CloseRing(a);
}

void NorvIpc_ArrivalsKick(NorvIpc_Arrivals* a) {
    if (a->ring < 0) {
        NorvIpc_CondSignal(a->cond);
        return;
    }
    const uint64_t one = 1;
    /* A counter already at its maximum has a wake-up pending anyway. */
    (void)!write(a->kick_fd, &one, sizeof(one));
}

static void WatchPath(NorvIpc_Arrivals* a, const char* path) {
    a->paths_changed = true; /* it may have changed before the watch */
    if (a->notify_fd < 0) {
        a->paths_by_rounds = true;
        return;
    }
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (slash == NULL) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else if ((size_t)(slash - path) < sizeof(dir)) {
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = '\0';
    } else {
        a->paths_by_rounds = true;
        return;
    }
    /* Added once per directory however often it is asked for (the kernel keeps one watch per
     * directory and descriptor); kept until the waiter closes. */
    if (inotify_add_watch(a->notify_fd, dir,
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        a->paths_by_rounds = true; /* out of watches, say: looked at as by the rounds */
    }
}

bool NorvIpc_ArrivalsHolds(const NorvIpc_Arrivals* a, int slot) {
    return slot >= 0 && slot < NORV_IPC_ARRIVALS_SLOTS &&
           (a->slots[slot].fd >= 0 || a->slots[slot].armed);
}

static void KeepFirst(int fd, uint32_t ino, void* ctx) {
    (void)ino;
    int* kept = (int*)ctx;
    if (*kept < 0) {
        *kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
}

void NorvIpc_ArrivalsArm(NorvIpc_Arrivals* a, int slot, uint32_t ino, const char* path) {
    if (a->ring < 0 || slot < 0 || slot >= NORV_IPC_ARRIVALS_SLOTS) {
        return;
    }
    NorvIpc_ArrivalsSlot* r = &a->slots[slot];
    if (r->ino != ino) {
        NorvIpc_ArrivalsForget(a, slot); /* another listener's */
        if (path != NULL) {
            WatchPath(a, path);
        }
    }
    r->ino = ino;
    if (r->fd < 0) {
        (void)NorvIpc_ForOwnSockets(&ino, 1, KeepFirst, &r->fd);
    }
    if (!r->armed && r->fd >= 0) {
        ++r->seq;
        r->armed = Submit(a, IORING_OP_POLL_ADD, r->fd, 0, UserData(KIND_SLOT, slot, r->seq));
    }
    /* Without a poll (no descriptor to spare, the listener already gone): by the rounds. */
    r->rounds = !r->armed;
}

void NorvIpc_ArrivalsForget(NorvIpc_Arrivals* a, int slot) {
    if (slot < 0 || slot >= NORV_IPC_ARRIVALS_SLOTS) {
        return;
    }
    NorvIpc_ArrivalsSlot* r = &a->slots[slot];
    if (a->ring >= 0 && r->armed) {
        /* The poll's own completion (cancelled, or its arrival just before) says it is gone. */
        const bool asked = Submit(a, IORING_OP_POLL_REMOVE, -1, UserData(KIND_SLOT, slot, r->seq),
                                  UserData(KIND_REMOVE, 0, 0));
        const int err = asked ? ETIMEDOUT : errno;
        const int64_t deadline = NorvIpc_NowMs() + ARRIVALS_REMOVE_MS;
        for (int64_t now = NorvIpc_NowMs(); asked && r->armed && now < deadline;
             now = NorvIpc_NowMs()) {
            (void)Enter(a->ring, 0, 1, (int)(deadline - now));
            Reap(a);
        }
        if (r->armed) {
            /* Never seen: the kernel holds the socket until it completes the poll. */
            NORV_IPC_LOG_WARN("%s: A poll on a listening socket could not be removed (%s)",
                              "NorvIpc_Listen", strerror(err));
        }
    }
    CloseFd(&r->fd);
    r->armed = false;
    r->rounds = false;
    r->ino = 0;
    a->arrived &= ~(1u << slot);
}

static unsigned RoundSlots(const NorvIpc_Arrivals* a) {
    unsigned mask = 0;
    for (int i = 0; i < NORV_IPC_ARRIVALS_SLOTS; ++i) {
        mask |= a->slots[i].rounds ? 1u << i : 0u;
    }
    return mask;
}

unsigned NorvIpc_ArrivalsWait(NorvIpc_Arrivals* a, NorvIpc_Lock* lock, int timeout_ms,
                              unsigned* rounds_due, bool* paths_changed) {
    int64_t now = NorvIpc_NowMs();
    const bool on = a->ring >= 0;
    const unsigned by_rounds = on ? RoundSlots(a) : ALL_SLOTS;
    const bool paths_by_rounds = !on || a->paths_by_rounds;
    if (on) {
        ArmOwn(a);
    }
    if (a->arrived == 0 && !a->paths_changed) {
        int64_t until = now + (timeout_ms > 0 ? timeout_ms : 0);
        if (by_rounds != 0 && a->round_at < until) {
            until = a->round_at;
        }
        if (paths_by_rounds && a->path_at < until) {
            until = a->path_at;
        }
        if (until > now) {
            const int ms = until - now > INT_MAX ? INT_MAX : (int)(until - now);
            if (on) {
                NorvIpc_LockGive(lock);
                (void)Enter(a->ring, 0, 1, ms);
                NorvIpc_LockTake(lock);
            } else {
                NorvIpc_CondWaitMs(a->cond, lock, ms);
            }
        }
        if (on) {
            Reap(a);
        }
        now = NorvIpc_NowMs();
    }
    *rounds_due = 0;
    if (now >= a->round_at) {
        *rounds_due = by_rounds;
        a->round_at = now + a->round_ms;
    }
    if (now >= a->path_at) {
        a->paths_changed = a->paths_changed || paths_by_rounds;
        a->path_at = now + a->path_ms;
    }
    const unsigned arrived = a->arrived;
    *paths_changed = a->paths_changed;
    a->arrived = 0;
    a->paths_changed = false;
    return arrived;
}
