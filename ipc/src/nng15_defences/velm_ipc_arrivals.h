/*
 * velm_ipc_arrivals.h - what the guard's watch thread blocks in: the arrival of a connection at a
 * watched listening socket, a change in the directory of a watched ipc:// path, a wake-up from
 * another thread, or a time-out, whichever comes first.
 *
 * An arrival is seen through io_uring: a one-shot poll request on the listening socket is completed
 * from the wake-up the kernel sends as the connection is queued, with the event mask that wake-up
 * carries, without looking at the socket again; that first wake-up also takes it off the socket, so
 * that no second one can merge with it. epoll, and a multishot poll when two wake-ups come before
 * the first is handled, look at the accept queue again before they report, and by then NNG's own
 * poller may have accepted the connection: an arrival NNG took at once would go unseen (a multishot
 * poll alone missed some in two runs of three with four peers connecting at the same moments; the
 * one-shot poll missed none). The poll is armed again just before each look at its listener, so
 * that every arrival either completes an armed poll or comes before the next look, which sees it.
 * (A wake-up that comes as the poll is being armed completes it, or, where the kernel holds the
 * poll while arming it, has it look at the socket again: what NNG has taken by then came before the
 * look, and the poll stays on the socket for the next arrival.) So while nothing arrives the watch
 * thread sleeps, however long that is.
 *
 * Where io_uring cannot be had (not built into the kernel, refused by a seccomp policy or by
 * kernel.io_uring_disabled, a kernel older than 5.11), the waiter falls back to the guard's
 * rounds: every listener is reported as if a connection had arrived once per round, and the paths
 * as if changed once per path interval. The same holds for a listener whose socket cannot be
 * polled. The guard does not know which is in use.
 *
 * Locking: the waiter is the watch thread's: only that thread calls what is below, except
 * NorvIpc_ArrivalsInit, NorvIpc_ArrivalsKick and NorvIpc_ArrivalsHolds, which any thread may call.
 * The ring's requests are all submitted by the watch thread: the kernel completes them in the
 * thread that submitted them, and would interrupt another thread's system calls to do so. Every
 * call is made with the guard's lock held (NorvIpc_ArrivalsWait releases it while it blocks), which
 * is what guards the per-listener records that NorvIpc_ArrivalsHolds reads. Another thread never
 * touches the ring: to have a poll removed it asks the watch thread (a flag of its own, then
 * NorvIpc_ArrivalsKick) and waits until NorvIpc_ArrivalsHolds says false.
 */
#ifndef VELM_IPC_ARRIVALS_H
#define VELM_IPC_ARRIVALS_H

#include <stdbool.h>
#include <stdint.h>

#include "internal/velm_ipc_platform.h"
#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* Listeners followed, numbered 0 to NORV_IPC_ARRIVALS_SLOTS - 1 (the guard's slots). */
#define NORV_IPC_ARRIVALS_SLOTS 16

/* Set to 1 in the environment, the waiter always falls back to the rounds (the tests' switch). */
#define NORV_IPC_ARRIVALS_POLL_ENV "NORV_IPC_GUARD_POLL"

typedef struct NorvIpc_ArrivalsSlot_t {
    int fd;       /* a duplicate of NNG's listening descriptor while one is held; else -1 */
    uint32_t ino; /* the listening socket it is of */
    bool armed;   /* a poll on fd is in the ring (until its completion, also once asked to go) */
    bool rounds;  /* cannot be polled: reported once per round */
    unsigned seq; /* tells a completion of the poll in the ring from one of an earlier poll */
} NorvIpc_ArrivalsSlot;

typedef struct NorvIpc_Arrivals_t {
    int ring; /* -1: falling back to the rounds */
    int kick_fd;
    int notify_fd; /* inotify on the directories of the ipc:// paths; -1 when it cannot be had */
    bool kick_armed;
    bool notify_armed;
    bool paths_by_rounds; /* a directory could not be watched */
    int round_ms;
    int path_ms;
    int64_t round_at;
    int64_t path_at;
    unsigned arrived; /* reported by the next wait: a bit per slot */
    bool paths_changed;
    NorvIpc_Cond* cond; /* the fallback's wait and wake-ups (the caller's) */
    /* The ring's mappings, and its fields in them. */
    unsigned* sq_tail;
    unsigned* sq_mask;
    unsigned* sq_array;
    unsigned* cq_head;
    unsigned* cq_tail;
    unsigned* cq_mask;
    void* cqes;
    void* sq_map;
    size_t sq_map_size;
    void* cq_map;
    size_t cq_map_size;
    void* sqes;
    size_t sqes_size;
    NorvIpc_ArrivalsSlot slots[NORV_IPC_ARRIVALS_SLOTS];
} NorvIpc_Arrivals;

#ifdef NORV_IPC_TEST_HOOKS
/* Test builds only: when set (atomic), the next waiters opened fall back to the rounds. */
extern int NorvIpc_ArrivalsNoRing;
#endif

/* Makes a waiter that holds nothing and falls back to the rounds (round_ms: how often it reports
 * every listener, path_ms: how often the paths), waiting on cond then, for the watch thread to
 * open. Called by the thread that starts the watch thread, before it does. */
void NorvIpc_ArrivalsInit(NorvIpc_Arrivals* a, NorvIpc_Cond* cond, int round_ms, int path_ms);
/* The watch thread, as it starts: a ring where it can be had (said once at info level when not),
 * checked end to end. */
void NorvIpc_ArrivalsOpen(NorvIpc_Arrivals* a);
/* Removes every poll (waiting until each removal is done) and closes everything. */
void NorvIpc_ArrivalsClose(NorvIpc_Arrivals* a);
/* True when arrivals are seen through the ring, false when falling back to the rounds. */
bool NorvIpc_ArrivalsOn(const NorvIpc_Arrivals* a);

/* Any thread: wakes the waiting thread (its wait returns with nothing arrived). */
void NorvIpc_ArrivalsKick(NorvIpc_Arrivals* a);
/* Any thread: true while the waiter holds slot's listening socket open (a duplicate of its
 * descriptor, or a poll on it). */
bool NorvIpc_ArrivalsHolds(const NorvIpc_Arrivals* a, int slot);

/* Arms a poll on slot's listening socket ino (NNG's descriptor, found by inode), unless one is
 * armed; to be called just before each look at that listener. A listener that cannot be polled
 * is reported once per round instead. For an ipc:// listener, path is its path: changes in its
 * directory are reported from then on (and once as it is first armed); NULL for any other. */
void NorvIpc_ArrivalsArm(NorvIpc_Arrivals* a, int slot, uint32_t ino, const char* path);
/* Removes slot's poll, waits until the removal is done, and lets go of the socket: after this the
 * waiter holds nothing of it, and reports nothing of it until it is armed again. */
void NorvIpc_ArrivalsForget(NorvIpc_Arrivals* a, int slot);

/* Waits with *lock held (released while blocking) until something is to report or timeout_ms
 * have passed. The slots at which a connection has arrived (a bit per slot); in *rounds_due those
 * looked at by the rounds whose round has come (any connection may have arrived there since the
 * last); in *paths_changed whether a watched directory may have changed. */
unsigned NorvIpc_ArrivalsWait(NorvIpc_Arrivals* a, NorvIpc_Lock* lock, int timeout_ms,
                              unsigned* rounds_due, bool* paths_changed);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_ARRIVALS_H */
