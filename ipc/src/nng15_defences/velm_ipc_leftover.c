/*
 * velm_ipc_leftover.c - owns the list of closed deaf listeners (s_leftover) and closes what NNG
 * keeps of them (see nng15_defences/velm_ipc_leftover.h).
 *
 * The sweep must work when the process has run out of descriptors (that is where the leftovers
 * take it): the socket table is read over the watch thread's netlink socket, which it keeps, and
 * the process's descriptors are listed through a directory descriptor of /proc/self/fd opened
 * when the first listener is remembered and kept from then on. A descriptor is closed by its
 * number, after its name in /proc/self/fd was read: nothing in NNG closes it any more (that is
 * what makes it a leftover), so the number cannot change hands in between.
 *
 * Locking: s_leftover.lock guards the list and the directory descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_platform.h"
#include "nng15_defences/velm_ipc_leftover.h"

/* Closed deaf listeners remembered at once; one is re-created at most every few hundred
 * milliseconds, and each is forgotten NORV_IPC_LEFTOVER_MS or so after its close. */
#define LEFTOVER_MAX 64

typedef struct {
    NorvIpc_ListenerId id;
    const struct NorvIpc_PipeCount_t* pipes;
    unsigned (*pipes_of_listener)(const struct NorvIpc_PipeCount_t*, int, int, uint32_t*, unsigned);
    int sock_id;
    int listener_id;
    int64_t closed_at;
    int64_t pipes_gone_at; /* since when the listener has had no counted pipe (0: it has one) */
} Leftover;

static struct {
    NorvIpc_Lock lock;
    int pending; /* atomic: count of entries */
    int dir_fd;  /* /proc/self/fd, kept; -1 until opened */
    Leftover list[LEFTOVER_MAX];
} s_leftover = {.lock = NORV_IPC_LOCK_INITIALIZER, .dir_fd = -1};

static void OpenDir(void) {
    if (s_leftover.dir_fd < 0) {
        s_leftover.dir_fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

bool NorvIpc_LeftoverAdd(const NorvIpc_ListenerId* id, const NorvIpc_GuardListener* l) {
    if (!id->is_unix || id->vfs_ino == 0 || id->listen_ino == 0 || l->pipes == NULL) {
        return true;
    }
    NorvIpc_LockTake(&s_leftover.lock);
    OpenDir();
    const int n = s_leftover.pending;
    if (n < LEFTOVER_MAX) {
        s_leftover.list[n] = (Leftover){.id = *id,
                                        .pipes = l->pipes,
                                        .pipes_of_listener = l->pipes_of_listener,
                                        .sock_id = l->sock_id,
                                        .listener_id = nng_listener_id(l->listener),
                                        .closed_at = NorvIpc_NowMs()};
        NORV_IPC_ATOMIC_STORE(&s_leftover.pending, n + 1);
    }
    NorvIpc_LockGive(&s_leftover.lock);
    if (n >= LEFTOVER_MAX) {
        NORV_IPC_LOG_WARN(
            "%s: Too many stopped listeners to free at once; the connections NNG "
            "keeps of one are left open",
            "NorvIpc_Listen");
    }
    return n < LEFTOVER_MAX;
}

void NorvIpc_LeftoverPrepare(void) {
    NorvIpc_LockTake(&s_leftover.lock);
    OpenDir();
    NorvIpc_LockGive(&s_leftover.lock);
}

bool NorvIpc_LeftoverPending(void) {
    return NORV_IPC_ATOMIC_LOAD(&s_leftover.pending) > 0;
}

/* The sockets of the due leftovers, found in one dump of the table. A connection is told from
 * its listener's file (its inode), which stays taken only while the listening socket holds it:
 * one whose listening socket is gone (NNG did close that one) may have had its inode number given
 * to a new listener's file, whose live connections would then look like leftovers. So a due
 * leftover's connections count only when its listening socket is in the same dump. */
typedef struct {
    const Leftover* due;
    int due_n;
    bool listening[LEFTOVER_MAX]; /* the due leftover's listening socket is still there */
    uint32_t* inos;
    int* of; /* beside inos: the due leftover it belongs to */
    unsigned n;
    unsigned room;
} Found;

static void Collect(const NorvIpc_SockInfo* info, void* ctx) {
    Found* f = (Found*)ctx;
    for (int i = 0; i < f->due_n; ++i) {
        const NorvIpc_ListenerId* id = &f->due[i].id;
        const bool listening = info->state == NORV_IPC_SOCK_LISTEN && info->ino == id->listen_ino;
        if (!listening && !NorvIpc_AcceptedBy(id, info, true)) {
            continue;
        }
        f->listening[i] = f->listening[i] || listening;
        if (f->n == f->room) {
            const unsigned room = f->room != 0 ? 2u * f->room : 256u;
            uint32_t* grown = (uint32_t*)realloc(f->inos, room * sizeof(*grown));
            if (grown == NULL) {
                return; /* the rest waits for a later sweep */
            }
            f->inos = grown;
            int* grown_of = (int*)realloc(f->of, room * sizeof(*grown_of));
            if (grown_of == NULL) {
                return;
            }
            f->of = grown_of;
            f->room = room;
        }
        f->of[f->n] = i;
        f->inos[f->n++] = info->ino;
        return;
    }
}

/* Keeps only the sockets of due leftovers whose listening socket was seen. */
static void KeepHeld(Found* f) {
    unsigned kept = 0;
    for (unsigned i = 0; i < f->n; ++i) {
        if (f->listening[f->of[i]]) {
            f->of[kept] = f->of[i];
            f->inos[kept++] = f->inos[i];
        }
    }
    f->n = kept;
}

static bool Listed(const Found* f, uint32_t ino) {
    for (unsigned i = 0; i < f->n; ++i) {
        if (f->inos[i] == ino) {
            return true;
        }
    }
    return false;
}

/* Closes each of the process's descriptors of a socket in f; the number closed. Called with the
 * lock held (the directory descriptor is read from its start). */
static unsigned CloseListed(const Found* f) {
    const int dir = s_leftover.dir_fd;
    unsigned closed = 0;
    if (dir < 0 || f->n == 0 || lseek(dir, 0, SEEK_SET) != 0) {
        return 0;
    }
    static long buf[4096 / sizeof(long)];
    ssize_t got;
    while ((got = getdents64(dir, buf, sizeof(buf))) > 0) {
        for (ssize_t at = 0; at < got;) {
            const struct dirent64* e = (const struct dirent64*)((const char*)buf + at);
            at += e->d_reclen;
            char* end = NULL;
            const long fd = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd == dir) {
                continue;
            }
            char link[32];
            const ssize_t len = readlinkat(dir, e->d_name, link, sizeof(link) - 1);
            if (len <= 0) {
                continue;
            }
            link[len] = '\0';
            unsigned long ino = 0;
            if (sscanf(link, "socket:[%lu]", &ino) == 1 && Listed(f, (uint32_t)ino) &&
                close((int)fd) == 0) {
                ++closed;
            }
        }
    }
    return closed;
}

unsigned NorvIpc_LeftoverSweep(int* nl, int64_t now_ms) {
    Leftover due[LEFTOVER_MAX];
    int due_n = 0;
    NorvIpc_LockTake(&s_leftover.lock);
    for (int i = 0; i < s_leftover.pending; ++i) {
        Leftover* l = &s_leftover.list[i];
        if (l->pipes_of_listener(l->pipes, l->sock_id, l->listener_id, NULL, 0) != 0) {
            l->pipes_gone_at = 0;
        } else if (l->pipes_gone_at == 0) {
            l->pipes_gone_at = now_ms;
        }
        if (now_ms - l->closed_at >= NORV_IPC_LEFTOVER_MS && l->pipes_gone_at != 0 &&
            now_ms - l->pipes_gone_at >= NORV_IPC_LEFTOVER_MS) {
            due[due_n++] = *l;
        }
    }
    NorvIpc_LockGive(&s_leftover.lock);
    if (due_n == 0) {
        return 0;
    }
    Found f = {.due = due, .due_n = due_n};
    const int err = NorvIpc_LookSockets(nl, AF_UNIX, Collect, &f);
    if (err != 0) {
        free(f.inos);
        free(f.of);
        return 0; /* tried again at the next sweep */
    }
    KeepHeld(&f);
    NorvIpc_LockTake(&s_leftover.lock);
    OpenDir();
    const unsigned closed = CloseListed(&f);
    /* Forget the due ones (the list may have grown meanwhile; entries keep their order). */
    int kept = 0;
    for (int i = 0; i < s_leftover.pending; ++i) {
        bool was_due = false;
        for (int j = 0; j < due_n && !was_due; ++j) {
            was_due = s_leftover.list[i].id.listen_ino == due[j].id.listen_ino;
        }
        if (!was_due) {
            s_leftover.list[kept++] = s_leftover.list[i];
        }
    }
    NORV_IPC_ATOMIC_STORE(&s_leftover.pending, kept);
    const bool listed = s_leftover.dir_fd >= 0;
    NorvIpc_LockGive(&s_leftover.lock);
    if (!listed) {
        NORV_IPC_LOG_WARN(
            "%s: Cannot list this process's descriptors; %u socket(s) NNG keeps of "
            "stopped listeners stay open",
            "NorvIpc_Listen", f.n);
    } else if (closed != 0) {
        NORV_IPC_LOG_INFO("%s: Closed %u descriptor(s) that NNG kept of %d stopped listener(s)",
                          "NorvIpc_Listen", closed, due_n);
    }
    free(f.inos);
    free(f.of);
    return closed;
}
