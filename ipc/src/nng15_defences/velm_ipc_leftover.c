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
 * Which sockets are the stopped listener's is proven in one of two ways. Its connections carry its
 * socket file's inode, but that number can go to another file once every socket of the listener is
 * gone; while its listening socket is in the same dump of the table the number is still taken, so
 * every socket carrying it is the listener's. That does not last: NNG may let go of the listening
 * socket and keep a connection. So the connections are also recorded by their own socket inodes
 * while the listening socket is certainly there (as the listener is closed), and a recorded socket
 * that still carries the listener's file is the same socket: a socket's inode number is not given
 * out again while it lives. A sweep that found something of a listener open looks again later, a
 * few times with a growing interval, for what NNG let go of only after it.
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
/* Sweeps of one leftover at most; each after the last one found something of it open, twice the
 * interval before it later. */
#define LEFTOVER_TRIES 4

typedef struct {
    NorvIpc_ListenerId id;
    const struct NorvIpc_PipeCount_t* pipes;
    unsigned (*pipes_of_listener)(const struct NorvIpc_PipeCount_t*, int, int, uint32_t*, unsigned);
    int sock_id;
    int listener_id;
    int64_t closed_at;
    int64_t pipes_gone_at; /* since when the listener has had no counted pipe (0: it has one) */
    NorvIpc_LeftoverConns conns; /* its connections' socket inodes, proven its own (sorted) */
    int tries;                   /* sweeps so far */
    int64_t next_at;             /* the next sweep's time, after the first */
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

static int CompareIno(const void* a, const void* b) {
    const uint32_t x = *(const uint32_t*)a;
    const uint32_t y = *(const uint32_t*)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

static bool Recorded(const NorvIpc_LeftoverConns* c, uint32_t ino) {
    return c->n != 0 && bsearch(&ino, c->inos, c->n, sizeof(ino), CompareIno) != NULL;
}

/* Adds count inodes to c, keeping it sorted and each inode once; false when memory ran out (c is
 * as it was). */
static bool Merge(NorvIpc_LeftoverConns* c, const uint32_t* inos, unsigned count) {
    if (count == 0) {
        return true;
    }
    uint32_t* grown = (uint32_t*)realloc(c->inos, (c->n + count) * sizeof(*grown));
    if (grown == NULL) {
        return false;
    }
    memcpy(grown + c->n, inos, count * sizeof(*inos));
    qsort(grown, c->n + count, sizeof(*grown), CompareIno);
    unsigned n = 0;
    for (unsigned i = 0; i < c->n + count; ++i) {
        if (n == 0 || grown[n - 1] != grown[i]) {
            grown[n++] = grown[i];
        }
    }
    c->inos = grown;
    c->n = n;
    return true;
}

void NorvIpc_LeftoverConnsFree(NorvIpc_LeftoverConns* c) {
    free(c->inos);
    c->inos = NULL;
    c->n = 0;
}

/* What one dump found of one listener: its connections, and whether its listening socket was in
 * the same dump (only then are they proven its own). */
typedef struct {
    const NorvIpc_ListenerId* id;
    bool listening;
    bool short_of_memory;
    NorvIpc_LeftoverConns found;
    unsigned room;
} Noting;

static void NoteVisit(const NorvIpc_SockInfo* info, void* ctx) {
    Noting* n = (Noting*)ctx;
    if (info->state == NORV_IPC_SOCK_LISTEN && info->ino == n->id->listen_ino) {
        n->listening = true;
        return;
    }
    if (!NorvIpc_AcceptedBy(n->id, info, true) || n->short_of_memory) {
        return;
    }
    if (n->found.n == n->room) {
        const unsigned room = n->room != 0 ? 2u * n->room : 64u;
        uint32_t* grown = (uint32_t*)realloc(n->found.inos, room * sizeof(*grown));
        if (grown == NULL) {
            n->short_of_memory = true;
            return;
        }
        n->found.inos = grown;
        n->room = room;
    }
    n->found.inos[n->found.n++] = info->ino;
}

void NorvIpc_LeftoverNote(const NorvIpc_ListenerId* id, NorvIpc_LeftoverConns* c) {
    if (!id->is_unix || id->vfs_ino == 0 || id->listen_ino == 0) {
        return;
    }
    Noting n = {.id = id};
    int nl = -1;
    const int err = NorvIpc_LookSockets(&nl, AF_UNIX, NoteVisit, &n);
    NorvIpc_LookClose(&nl);
    /* A short record only leaves more to the listening socket's proof, as before. */
    if (err == 0 && n.listening) {
        (void)Merge(c, n.found.inos, n.found.n);
    }
    NorvIpc_LeftoverConnsFree(&n.found);
}

bool NorvIpc_LeftoverAdd(const NorvIpc_ListenerId* id, const NorvIpc_GuardListener* l,
                         NorvIpc_LeftoverConns* noted) {
    if (!id->is_unix || id->vfs_ino == 0 || id->listen_ino == 0 || l->pipes == NULL) {
        NorvIpc_LeftoverConnsFree(noted);
        return true;
    }
    /* What the close itself accepted from the queue is recorded too, while the listening socket
     * is still there. */
    NorvIpc_LeftoverNote(id, noted);
    NorvIpc_LockTake(&s_leftover.lock);
    OpenDir();
    int n = s_leftover.pending;
    /* Full: one that has had its first sweep makes room (what it still had open then was closed).
     */
    for (int i = 0; i < n && n == LEFTOVER_MAX; ++i) {
        if (s_leftover.list[i].tries > 0) {
            NorvIpc_LeftoverConnsFree(&s_leftover.list[i].conns);
            memmove(&s_leftover.list[i], &s_leftover.list[i + 1],
                    (size_t)(n - i - 1) * sizeof(s_leftover.list[0]));
            --n;
        }
    }
    if (n < LEFTOVER_MAX) {
        s_leftover.list[n] = (Leftover){.id = *id,
                                        .pipes = l->pipes,
                                        .pipes_of_listener = l->pipes_of_listener,
                                        .sock_id = l->sock_id,
                                        .listener_id = nng_listener_id(l->listener),
                                        .closed_at = NorvIpc_NowMs(),
                                        .conns = *noted};
        *noted = (NorvIpc_LeftoverConns){0};
        NORV_IPC_ATOMIC_STORE(&s_leftover.pending, n + 1);
    }
    NorvIpc_LockGive(&s_leftover.lock);
    NorvIpc_LeftoverConnsFree(noted);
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
 * leftover's connections count only when its listening socket is in the same dump, or when they
 * are recorded as its own. */
typedef struct {
    const Leftover* due;
    int due_n;
    bool listening[LEFTOVER_MAX]; /* the due leftover's listening socket is still there */
    uint32_t* inos;
    int* of;       /* beside inos: the due leftover it belongs to (-1: not known yet) */
    uint32_t* vfs; /* beside inos: a connection's file inode */
    unsigned n;
    unsigned room;
} Found;

static bool Grow(Found* f) {
    const unsigned room = f->room != 0 ? 2u * f->room : 256u;
    uint32_t* inos = (uint32_t*)realloc(f->inos, room * sizeof(*inos));
    if (inos != NULL) {
        f->inos = inos;
    }
    int* of = (int*)realloc(f->of, room * sizeof(*of));
    if (of != NULL) {
        f->of = of;
    }
    uint32_t* vfs = (uint32_t*)realloc(f->vfs, room * sizeof(*vfs));
    if (vfs != NULL) {
        f->vfs = vfs;
    }
    if (inos == NULL || of == NULL || vfs == NULL) {
        return false; /* the rest waits for a later sweep */
    }
    f->room = room;
    return true;
}

/* Which leftover a connection belongs to is settled once the whole dump is in (KeepHeld): two
 * due ones can carry the same file inode, the older one's file having been freed. */
static void Collect(const NorvIpc_SockInfo* info, void* ctx) {
    Found* f = (Found*)ctx;
    for (int i = 0; i < f->due_n; ++i) {
        const NorvIpc_ListenerId* id = &f->due[i].id;
        const bool listening = info->state == NORV_IPC_SOCK_LISTEN && info->ino == id->listen_ino;
        if (!listening && !NorvIpc_AcceptedBy(id, info, true)) {
            continue;
        }
        f->listening[i] = f->listening[i] || listening;
        if (f->n == f->room && !Grow(f)) {
            return;
        }
        f->of[f->n] = listening ? i : -1;
        f->vfs[f->n] = info->vfs_ino;
        f->inos[f->n++] = info->ino;
        return;
    }
}

/* The due leftover the connection is proven to belong to: recorded as its own, or carrying the
 * file of one whose listening socket was seen; -1 for none. */
static int Owner(const Found* f, uint32_t ino, uint32_t vfs) {
    for (int i = 0; i < f->due_n; ++i) {
        if (f->due[i].id.vfs_ino == vfs && Recorded(&f->due[i].conns, ino)) {
            return i;
        }
    }
    for (int i = 0; i < f->due_n; ++i) {
        if (f->due[i].id.vfs_ino == vfs && f->listening[i]) {
            return i;
        }
    }
    return -1;
}

/* Keeps only the sockets proven to be due leftovers'. */
static void KeepHeld(Found* f) {
    unsigned kept = 0;
    for (unsigned i = 0; i < f->n; ++i) {
        const int of = f->of[i] >= 0 ? f->of[i] : Owner(f, f->inos[i], f->vfs[i]);
        if (of >= 0) {
            f->of[kept] = of;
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

/* Records the connections of f that belong to the due leftover `which` as l's own; true when
 * there was any (the listening socket is not one). Called with the lock held. */
static bool ProveFound(Leftover* l, const Found* f, int which) {
    uint32_t* mine = (uint32_t*)malloc((f->n + 1) * sizeof(*mine));
    unsigned n = 0;
    for (unsigned k = 0; k < f->n && mine != NULL; ++k) {
        if (f->of[k] == which && f->inos[k] != l->id.listen_ino) {
            mine[n++] = f->inos[k];
        }
    }
    /* Short of memory the record stays as it was: the next look still finds what it names. */
    if (mine != NULL) {
        (void)Merge(&l->conns, mine, n);
    }
    free(mine);
    return n != 0 || mine == NULL;
}

/* Whether leftover l is due for a sweep at now_ms; moves on its record of the pipes. Called with
 * the lock held. */
static bool Due(Leftover* l, int64_t now_ms) {
    if (l->pipes_of_listener(l->pipes, l->sock_id, l->listener_id, NULL, 0) != 0) {
        l->pipes_gone_at = 0;
    } else if (l->pipes_gone_at == 0) {
        l->pipes_gone_at = now_ms;
    }
    if (l->pipes_gone_at == 0) {
        return false;
    }
    if (l->tries > 0) {
        return now_ms >= l->next_at;
    }
    return now_ms - l->closed_at >= NORV_IPC_LEFTOVER_MS &&
           now_ms - l->pipes_gone_at >= NORV_IPC_LEFTOVER_MS;
}

static void FreeDue(Leftover* due, int due_n) {
    for (int i = 0; i < due_n; ++i) {
        NorvIpc_LeftoverConnsFree(&due[i].conns);
    }
}

unsigned NorvIpc_LeftoverSweep(int* nl, int64_t now_ms) {
    Leftover due[LEFTOVER_MAX];
    int due_n = 0;
    NorvIpc_LockTake(&s_leftover.lock);
    for (int i = 0; i < s_leftover.pending; ++i) {
        if (Due(&s_leftover.list[i], now_ms)) {
            /* The record is copied: an Add may drop the entry while the sweep runs unlocked. */
            Leftover* d = &due[due_n++];
            *d = s_leftover.list[i];
            d->conns = (NorvIpc_LeftoverConns){0};
            (void)Merge(&d->conns, s_leftover.list[i].conns.inos, s_leftover.list[i].conns.n);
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
        free(f.vfs);
        FreeDue(due, due_n);
        return 0; /* tried again at the next sweep */
    }
    KeepHeld(&f);
    NorvIpc_LockTake(&s_leftover.lock);
    OpenDir();
    const unsigned closed = CloseListed(&f);
    /* A due one that had something open is looked at again, with what was proven its own now
     * recorded (its listening socket is gone from then on); the others are forgotten. The list
     * may have grown meanwhile; entries keep their order. */
    int kept = 0;
    for (int i = 0; i < s_leftover.pending; ++i) {
        Leftover* l = &s_leftover.list[i];
        int was = -1;
        for (int j = 0; j < due_n && was < 0; ++j) {
            was = l->id.listen_ino == due[j].id.listen_ino ? j : -1;
        }
        bool keep = was < 0;
        if (!keep && ++l->tries < LEFTOVER_TRIES) {
            keep = ProveFound(l, &f, was);
            l->next_at = now_ms + ((int64_t)NORV_IPC_LEFTOVER_MS << l->tries);
        }
        if (keep) {
            s_leftover.list[kept++] = *l;
        } else {
            NorvIpc_LeftoverConnsFree(&l->conns);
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
    free(f.vfs);
    FreeDue(due, due_n);
    return closed;
}
