/*
 * velm_ipc_listen.c - owns the listener registry (s_listen): every listener of the library, its
 * connection count and cap, its largest message and its socket file's mode (see
 * internal/velm_ipc_listen.h).
 *
 * Locking: s_listen.lock guards the registry entries and the permissions. Registration, removal
 * and re-creation of a listener happen under it; the guard (internal/velm_ipc_nng15_defences.h) is
 * told of each start and close under it, and asks for a re-creation through ListenRecreate, handed
 * over with each listener, without holding a lock of its own; that call only tries the lock, since
 * the controlling thread may hold it while it waits for the guard's thread to end.
 */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "internal/velm_ipc_listen.h"
#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"

/* Sync, async, seven publish sockets and the bus, with room to spare. */
#define NORV_IPC_LISTEN_MAX 16

typedef struct NorvIpc_ListenEntry_t {
    nng_socket sock;
    nng_listener listener; /* id 0 while a re-creation keeps failing */
    char url[NORV_IPC_SVC_URL_SIZE];
    size_t recv_max;
    uint16_t peer_proto;      /* the protocol a peer of the socket greets with */
    NorvIpc_PipeCount* pipes; /* in s_pipes */
    unsigned generation;      /* moves on at every registration, so a re-creation asked for late is
                                 recognised */
    bool in_use;
    bool failing; /* the last re-creation failed (logged once) */
    bool placed;  /* the listener was bound beside its path and moved onto it (the guard's) */
} NorvIpc_ListenEntry;

static struct {
    NorvIpc_Lock lock;
    unsigned generation;
    int permissions;
    NorvIpc_ListenEntry entries[NORV_IPC_LISTEN_MAX];
} s_listen = {.lock = NORV_IPC_LOCK_INITIALIZER};

/* The connection count of each entry's socket (internal/velm_ipc_pipes.h). Apart from the
 * entries, so that a pipe event that comes late only ever meets a count. */
static NorvIpc_PipeCount s_pipes[NORV_IPC_LISTEN_MAX];
/* Connections a socket keeps at once; a peer over it is closed as it arrives. */
static unsigned s_max_pipes = NORV_IPC_LISTEN_DEFAULT_MAX_PIPES;

static bool IsIpcUrl(const char* url) {
    return strncmp(url, "ipc://", 6) == 0;
}

/* The uid the kernel reported for the pipe's peer; -1 where the transport has none. */
static int64_t PeerUid(nng_pipe pipe) {
    uint64_t uid = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0 || uid > (uint64_t)INT64_MAX) {
        return -1;
    }
    return (int64_t)uid;
}

/* NNG runs this on its own threads as each connection arrives (PRE), once it is in use (POST) and
 * once it is gone (REM_POST); a newcomer over the cap is closed in PRE, or another user's
 * connection is closed to make room for it (internal/velm_ipc_pipes.h). */
static void PipeEvent(nng_pipe pipe, nng_pipe_ev ev, void* arg) {
    NorvIpc_PipeCount* count = (NorvIpc_PipeCount*)arg;
    const int sock_id = nng_socket_id(nng_pipe_socket(pipe));
    const unsigned max = NORV_IPC_ATOMIC_LOAD(&s_max_pipes);
    const int listener_id = nng_listener_id(nng_pipe_listener(pipe));
    bool let_in = true;
    if (ev == NNG_PIPE_EV_ADD_PRE) {
        uint32_t evict = 0;
        let_in = NorvIpc_PipeCountArrive(count, sock_id, (uint32_t)nng_pipe_id(pipe), listener_id,
                                         PeerUid(pipe), max, &evict);
        if (evict != 0) {
            const nng_pipe victim = {.id = evict};
            nng_pipe_close(victim);
        }
    } else {
        let_in = NorvIpc_PipeCountEventOf(count, sock_id, (uint32_t)nng_pipe_id(pipe), listener_id,
                                          ev, max);
    }
    if (!let_in) {
        nng_pipe_close(pipe);
    }
}

/* The checks before listening on url; 0 when it may go ahead, with the URL to bind. */
static int CheckAddress(const char* url, uint16_t peer_proto, char* bind_url, size_t bind_size) {
    struct stat st;
    if (IsIpcUrl(url) && lstat(url + 6, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        NORV_IPC_LOG_ERR("%s: %s names an existing file that is not a socket; not listening",
                         "NorvIpc_Listen", url);
        return NNG_EADDRINUSE;
    }
    return NorvIpc_GuardListenerStarting(url, peer_proto, bind_url, bind_size);
}

/* Creates and starts a listener for the entry at its address: *l, and *placed when it was bound
 * beside its ipc:// path and moved onto it. Called with s_listen.lock held. */
static int OpenListener(NorvIpc_ListenEntry* e, nng_listener* l, bool* placed) {
    char bind_url[NORV_IPC_GUARD_BIND_URL_SIZE];
    int rv = CheckAddress(e->url, e->peer_proto, bind_url, sizeof(bind_url));
    if (rv != 0) {
        return rv;
    }
    if ((rv = nng_listener_create(l, e->sock, bind_url)) != 0) {
        return rv;
    }
    *placed = strcmp(bind_url, e->url) != 0;
    if ((e->recv_max == 0 ||
         (rv = nng_listener_set_size(*l, NNG_OPT_RECVMAXSZ, e->recv_max)) == 0) &&
        (s_listen.permissions == 0 || !IsIpcUrl(e->url) ||
         (rv = nng_listener_set_int(*l, NNG_OPT_IPC_PERMISSIONS, s_listen.permissions)) == 0) &&
        (rv = nng_listener_start(*l, 0)) == 0 && *placed) {
        rv = NorvIpc_GuardListenerPlace((int)(e - s_listen.entries), e->url, bind_url,
                                        e->peer_proto);
    }
    if (rv != 0) {
        nng_listener_close(*l); /* unlinks the name it was bound at */
    }
    return rv;
}

static int ListenRecreate(int slot, unsigned generation);

/* Makes l the entry's listener and has the guard watch it. Called with s_listen.lock held. */
static void Adopt(NorvIpc_ListenEntry* e, nng_listener l, bool placed) {
    e->listener = l;
    e->placed = placed;
    const NorvIpc_GuardListener watched = {.slot = (int)(e - s_listen.entries),
                                           .generation = e->generation,
                                           .listener = l,
                                           .url = e->url,
                                           .peer_proto = e->peer_proto,
                                           .pipes_added = &e->pipes->added,
                                           .pipes_open = &e->pipes->open,
                                           .max_pipes = &s_max_pipes,
                                           .pipes = e->pipes,
                                           .sock_id = nng_socket_id(e->sock),
                                           .placed = placed,
                                           .recreate = ListenRecreate,
                                           .pipes_of_listener = NorvIpc_PipeCountOfListener};
    NorvIpc_GuardListenerStarted(&watched);
}

/* Creates and starts the entry's listener. Called with s_listen.lock held. */
static int StartListener(NorvIpc_ListenEntry* e) {
    nng_listener l;
    bool placed = false;
    const int rv = OpenListener(e, &l, &placed);
    if (rv == 0) {
        Adopt(e, l, placed);
    }
    return rv;
}

/* Closes the entry's listener, telling the guard before and after. Called with s_listen.lock
 * held. */
static void CloseListener(NorvIpc_ListenEntry* e, NorvIpc_GuardClose why) {
    const int slot = (int)(e - s_listen.entries);
    if (nng_listener_id(e->listener) > 0) {
        NorvIpc_GuardListenerClosing(slot, why);
        nng_listener_close(e->listener);
    }
    e->listener = (nng_listener)NNG_LISTENER_INITIALIZER;
    NorvIpc_GuardListenerClosed(slot, why == NORV_IPC_GUARD_GIVE_UP);
}

/* Replaces the entry's listener. One that was moved onto its path has its successor started and
 * moved there first, so that the path names a listener of ours throughout; if that fails, the old
 * one is kept for the next try, unless the process is out of descriptors: the deaf listener and
 * what NNG keeps of it may be what holds them, and keeping it would keep the service from ever
 * listening again, so it is closed and its successor started once descriptors are free (the
 * guard asks again). Any other is closed first and re-created on the freed address. Called with
 * s_listen.lock held. */
static int Recreate(NorvIpc_ListenEntry* e) {
    if (!e->placed || nng_listener_id(e->listener) <= 0) {
        CloseListener(e, NORV_IPC_GUARD_RECREATE);
        return StartListener(e);
    }
    nng_listener l;
    bool placed = false;
    int rv = OpenListener(e, &l, &placed);
    if (rv == 0) {
        CloseListener(e, NORV_IPC_GUARD_REPLACED);
        Adopt(e, l, placed);
    } else if (rv == NNG_ENOFILES) {
        NORV_IPC_LOG_ERR(
            "%s: Out of descriptors re-creating the listener on %s; closing it, and "
            "listening again once descriptors are free",
            "NorvIpc_Listen", e->url);
        CloseListener(e, NORV_IPC_GUARD_RECREATE);
        rv = StartListener(e);
    }
    return rv;
}

/* The guard's way back in: closes and re-creates the slot's listener if it still has that
 * generation (NorvIpc_GuardListener.recreate). */
static int ListenRecreate(int slot, unsigned generation) {
    static const char* const op = "NorvIpc_Listen";
    if (slot < 0 || slot >= NORV_IPC_LISTEN_MAX) {
        return NNG_EINVAL;
    }
    /* The controlling thread may hold the lock while it waits for the guard's thread to end. */
    if (!NorvIpc_LockTry(&s_listen.lock)) {
        return NNG_EAGAIN;
    }
    NorvIpc_ListenEntry* e = &s_listen.entries[slot];
    int rv = 0;
    if (e->in_use && e->generation == generation) {
        rv = Recreate(e);
        if (rv == 0) {
            NORV_IPC_LOG_INFO("%s: The listener on %s stopped accepting; re-created it", op,
                              e->url);
            e->failing = false;
        } else if (!e->failing) {
            NORV_IPC_LOG_ERR("%s: Failed to re-create the listener on %s - %d (%s)", op, e->url, rv,
                             nng_strerror(rv));
            e->failing = true;
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
    return rv;
}

int NorvIpc_Listen(nng_socket sock, const char* url, size_t recv_max) {
    int peer = 0;
    int rv = nng_socket_get_int(sock, NNG_OPT_PEER, &peer);
    if (rv != 0) {
        return rv;
    }
    NorvIpc_LockTake(&s_listen.lock);
    NorvIpc_ListenEntry* e = NULL;
    int index = 0;
    for (; index < NORV_IPC_LISTEN_MAX && e == NULL; ++index) {
        if (!s_listen.entries[index].in_use) {
            e = &s_listen.entries[index];
        }
    }
    if (e == NULL) {
        NorvIpc_LockGive(&s_listen.lock);
        return NNG_ENOMEM;
    }
    memset(e, 0, sizeof(*e));
    e->sock = sock;
    snprintf(e->url, sizeof(e->url), "%s", url);
    e->recv_max = recv_max;
    e->peer_proto = (uint16_t)peer;
    e->pipes = &s_pipes[index - 1];
    NorvIpc_PipeCountReset(e->pipes, nng_socket_id(sock));
    e->generation = ++s_listen.generation;
    if ((rv = nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, PipeEvent, e->pipes)) == 0 &&
        (rv = nng_pipe_notify(sock, NNG_PIPE_EV_ADD_POST, PipeEvent, e->pipes)) == 0 &&
        (rv = nng_pipe_notify(sock, NNG_PIPE_EV_REM_POST, PipeEvent, e->pipes)) == 0) {
        rv = StartListener(e);
    }
    e->in_use = rv == 0;
    NorvIpc_LockGive(&s_listen.lock);
    return rv;
}

void NorvIpc_Unlisten(nng_socket sock) {
    NorvIpc_LockTake(&s_listen.lock);
    for (int i = 0; i < NORV_IPC_LISTEN_MAX; ++i) {
        NorvIpc_ListenEntry* e = &s_listen.entries[i];
        if (e->in_use && nng_socket_id(e->sock) == nng_socket_id(sock)) {
            CloseListener(e, NORV_IPC_GUARD_GIVE_UP);
            memset(e, 0, sizeof(*e));
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
}

const unsigned* NorvIpc_ListenConnections(nng_socket sock) {
    const unsigned* count = NULL;
    NorvIpc_LockTake(&s_listen.lock);
    for (int i = 0; i < NORV_IPC_LISTEN_MAX && count == NULL; ++i) {
        const NorvIpc_ListenEntry* e = &s_listen.entries[i];
        if (e->in_use && nng_socket_id(e->sock) == nng_socket_id(sock)) {
            count = &e->pipes->open;
        }
    }
    NorvIpc_LockGive(&s_listen.lock);
    return count;
}

void NorvIpc_SetMaxPipes(unsigned max) {
    NORV_IPC_ATOMIC_STORE(&s_max_pipes, max);
}

void NorvIpc_SetListenPermissions(int mode) {
    NorvIpc_LockTake(&s_listen.lock);
    s_listen.permissions = mode;
    NorvIpc_LockGive(&s_listen.lock);
}
