/*
 * velm_ipc_undelivered.c - the "not delivered" answers of a deaf listener's unread requests (see
 * nng15_defences/velm_ipc_undelivered.h). Runs on the thread that closes the listener, just before
 * the drain; no state of its own beyond the test hook.
 *
 * The transports' frames: ipc:// sends a type byte 1 and a 64-bit big-endian length before each
 * message, tcp:// the length alone. A req0 request's message starts with its 32-bit request id
 * (top bit set), which the answer carries back, then the record.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_records.h"
#include "nng15_defences/velm_ipc_drain.h"
#include "nng15_defences/velm_ipc_undelivered.h"

/* Peers of the listener's pipes looked at, and connections read, at most. */
#define UNDELIVERED_PIPES 64
#define UNDELIVERED_CONNS 256
/* How long the connections are watched for a request that may still come, or for their peer to
 * let go, at most: as long as the drain waits after. */
#define UNDELIVERED_LINGER_MS NORV_IPC_DRAIN_MAX_MS
/* The request id, then a record of at most the largest request a client builds. */
#define UNDELIVERED_MAX_MSG (4u + NORV_IPC_HEADER_SIZE + NORV_IPC_MAX_MSG_BUF_LEN)

#ifdef NORV_IPC_TEST_HOOKS
void (*NorvIpc_UndeliveredLooked)(void) = NULL;
#endif

typedef struct {
    const NorvIpc_ListenerId* id;
    /* the peers of the listener's pipes: processes (ipc://) or addresses (tcp://) */
    unsigned n_peers;
    int pids[UNDELIVERED_PIPES];
    nng_sockaddr addrs[UNDELIVERED_PIPES];
    bool peers_complete; /* every pipe's peer is known */
    unsigned n;
    uint32_t inos[UNDELIVERED_CONNS];
    const unsigned* pipes_added;
    unsigned added_before;
    uint8_t* buf; /* one frame */
    unsigned answered;
    unsigned waiting; /* connections of this pass that may still bring a request of ours */
} Scan;

static void Visit(const NorvIpc_SockInfo* info, void* ctx) {
    Scan* s = (Scan*)ctx;
    if (s->n < UNDELIVERED_CONNS && NorvIpc_AcceptedBy(s->id, info, false)) {
        s->inos[s->n++] = info->ino;
    }
}

/* True when the connection fd may be a pipe of the socket: its peer is one of a pipe's. */
static bool PeerOfAPipe(const Scan* s, int fd) {
    if (!s->peers_complete) {
        return true;
    }
    if (s->id->is_unix) {
        struct ucred cred;
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            return true;
        }
        for (unsigned i = 0; i < s->n_peers; ++i) {
            if (s->pids[i] == (int)cred.pid) {
                return true;
            }
        }
        return false;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    if (getpeername(fd, (struct sockaddr*)&peer, &len) != 0) {
        return true;
    }
    for (unsigned i = 0; i < s->n_peers; ++i) {
        const nng_sockaddr* a = &s->addrs[i];
        if (peer.ss_family == AF_INET && a->s_family == NNG_AF_INET) {
            const struct sockaddr_in* in = (const struct sockaddr_in*)&peer;
            if (in->sin_port == a->s_in.sa_port && in->sin_addr.s_addr == a->s_in.sa_addr) {
                return true;
            }
        } else if (peer.ss_family == AF_INET6 && a->s_family == NNG_AF_INET6) {
            const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)&peer;
            if (in6->sin6_port == a->s_in6.sa_port &&
                memcmp(&in6->sin6_addr, a->s_in6.sa_addr, 16) == 0) {
                return true;
            }
        } else {
            return true; /* an address not compared: maybe */
        }
    }
    return false;
}

/* A frame's head that is the start of a peer's SP greeting: NNG has yet to read it, and a request
 * may be behind. */
static bool GreetingAhead(const uint8_t* h) {
    static const uint8_t sp[3] = {0, 'S', 'P'};
    return memcmp(h, sp, sizeof(sp)) == 0;
}

/* Takes the frames queued at the start of the connection fd off it while each is a whole marked
 * request, answering each. A connection that may still bring one (nothing queued yet, a frame not
 * all there, a greeting NNG has yet to read) is counted as waiting. */
static void AnswerConnection(int fd, uint32_t ino, void* ctx) {
    (void)ino;
    Scan* s = (Scan*)ctx;
    if (NORV_IPC_ATOMIC_LOAD(s->pipes_added) != s->added_before) {
        ++s->waiting; /* looked at again, with the new pipe's peer */
        return;
    }
    if (PeerOfAPipe(s, fd)) {
        return;
    }
    const size_t head = s->id->is_unix ? 9u : 8u;
    for (;;) {
        uint8_t h[9];
        const ssize_t got = recv(fd, h, head, MSG_PEEK | MSG_DONTWAIT);
        if (got != (ssize_t)head) {
            /* Nothing queued yet, or part of a frame: a request of ours may still come. EOF: the
             * peer has let go. */
            s->waiting += got != 0 ? 1u : 0u;
            return;
        }
        if (GreetingAhead(h)) {
            ++s->waiting;
            return;
        }
        if (s->id->is_unix && h[0] != 1) {
            return; /* a frame that is not ours */
        }
        uint64_t len = 0;
        for (size_t i = head - 8; i < head; ++i) {
            len = (len << 8) | h[i];
        }
        if (len < 4u + NORV_IPC_HEADER_SIZE || len > UNDELIVERED_MAX_MSG) {
            return;
        }
        const size_t whole = head + (size_t)len;
        if (recv(fd, s->buf, whole, MSG_PEEK | MSG_DONTWAIT) != (ssize_t)whole) {
            ++s->waiting;
            return; /* not all there yet */
        }
        const uint8_t* msg = s->buf + head;
        const uint8_t* record = msg + 4;
        NorvIpc_Record req;
        if ((msg[0] & 0x80u) == 0 || record[1] != NORV_IPC_REQUEST_RESENDABLE ||
            NorvIpc_DecodeIpcRequest(record, (size_t)len - 4u, &req) != NORV_IPC_RECORD_OK) {
            return;
        }
        /* Ours from here: no one else reads this connection. */
        if (recv(fd, s->buf, whole, MSG_DONTWAIT) != (ssize_t)whole) {
            return;
        }
        uint8_t answer[9 + 4 + NORV_IPC_NOT_DELIVERED_SIZE];
        size_t at = 0;
        if (s->id->is_unix) {
            answer[at++] = 1;
        }
        const uint64_t answer_len = 4u + NORV_IPC_NOT_DELIVERED_SIZE;
        for (int shift = 56; shift >= 0; shift -= 8) {
            answer[at++] = (uint8_t)(answer_len >> shift);
        }
        memcpy(answer + at, msg, 4);
        at += 4;
        NorvIpc_BuildNotDelivered(record, answer + at);
        at += NORV_IPC_NOT_DELIVERED_SIZE;
        if (send(fd, answer, at, MSG_DONTWAIT | MSG_NOSIGNAL) != (ssize_t)at) {
            return;
        }
        ++s->answered;
    }
}

/* One pass over the listener's connections that cannot be pipes: false when none could be read
 * (the pipes' peers or the socket table not known). */
static bool AnswerPass(Scan* s, const NorvIpc_GuardListener* l, const NorvIpc_ListenerId* id) {
    s->n = 0;
    s->n_peers = 0;
    s->waiting = 0;
    s->added_before = NORV_IPC_ATOMIC_LOAD(l->pipes_added);
    uint32_t ids[UNDELIVERED_PIPES];
    const unsigned pipes = l->pipes_of_listener(l->pipes, l->sock_id, nng_listener_id(l->listener),
                                                ids, UNDELIVERED_PIPES);
    s->peers_complete = pipes <= UNDELIVERED_PIPES;
    for (unsigned i = 0; i < pipes && i < UNDELIVERED_PIPES && s->peers_complete; ++i) {
        nng_pipe p = NNG_PIPE_INITIALIZER;
        p.id = ids[i];
        const int rv = id->is_unix ? nng_pipe_get_int(p, NNG_OPT_IPC_PEER_PID, &s->pids[s->n_peers])
                                   : nng_pipe_get_addr(p, NNG_OPT_REMADDR, &s->addrs[s->n_peers]);
        /* a pipe gone meanwhile has no peer to compare; any other failure leaves it unknown */
        if (rv == 0) {
            ++s->n_peers;
        } else if (rv != NNG_ENOENT && rv != NNG_ECLOSED) {
            s->peers_complete = false;
        }
    }
    int nl = -1;
    const bool read = s->peers_complete &&
                      NorvIpc_LookSockets(&nl, id->is_unix ? AF_UNIX : id->family, Visit, s) == 0 &&
                      NorvIpc_ForOwnSockets(s->inos, s->n, AnswerConnection, s) == 0;
    NorvIpc_LookClose(&nl);
    return read;
}

unsigned NorvIpc_AnswerUndelivered(const NorvIpc_GuardListener* l, const NorvIpc_ListenerId* id) {
    Scan* s = (Scan*)calloc(1, sizeof(*s));
    if (s == NULL || (s->buf = (uint8_t*)malloc(9u + UNDELIVERED_MAX_MSG)) == NULL) {
        free(s);
        return 0;
    }
    s->id = id;
    s->pipes_added = l->pipes_added;
    /* A client whose connection came up just before the look sends its request when it will: one
     * that lands after the look and before the drain's shutdown would be lost unread. So the
     * connections are looked at again until none may still bring a request of ours (each of our
     * clients closes its connection once answered), bounded; the pipes' peers are taken anew at
     * each pass, as the successor listener takes pipes meanwhile. This also has an answered
     * client close its connection itself before the drain shuts it down. A shutdown right after
     * the answer has the client's NNG close the connection on that end-of-file while the client
     * sends the request again; the client's own close then returns at once (another thread is
     * closing the pipe) and NNG can still put the request on it: the call failed. A request sent
     * again on it within the bound is answered again. */
    const int64_t deadline = NorvIpc_NowMs() + UNDELIVERED_LINGER_MS;
    long pause_us = NORV_IPC_DRAIN_PAUSE_US;
    bool read = AnswerPass(s, l, id);
#ifdef NORV_IPC_TEST_HOOKS
    void (*const looked)(void) = NORV_IPC_ATOMIC_LOAD(&NorvIpc_UndeliveredLooked);
    if (read && looked != NULL) {
        looked();
    }
#endif
    while (read && s->waiting > 0 && NorvIpc_NowMs() < deadline) {
        NorvIpc_DrainPause(&pause_us);
        read = AnswerPass(s, l, id);
    }
    const unsigned answered = s->answered;
    free(s->buf);
    free(s);
    return answered;
}
