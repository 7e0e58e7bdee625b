/*
 * velm_ipc_look.h - one look at the kernel's table of sockets (NETLINK_SOCK_DIAG), and finding
 * one of this process's own socket descriptors by inode. The guard's only ways of seeing sockets:
 * nothing here connects, reads or writes on a socket.
 */
#ifndef VELM_IPC_LOOK_H
#define VELM_IPC_LOOK_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* Socket states as the kernel reports them (those of TCP, for unix sockets too). */
#define NORV_IPC_SOCK_ESTABLISHED 1u
#define NORV_IPC_SOCK_LISTEN 10u

/* Waiting connections named per listening socket. */
#define NORV_IPC_LOOK_PENDING 8

/* One stream socket of the table. */
typedef struct NorvIpc_SockInfo_t {
    int family; /* AF_UNIX, AF_INET or AF_INET6 */
    unsigned state;
    uint32_t ino;
    /* A listening socket: connections waiting in its accept queue; any other: bytes unread. */
    uint32_t rqueue;
    /* A listening socket: its backlog; any other: what it sent that the peer has not taken yet
     * (unix: the memory those bytes hold, tcp: bytes not acknowledged). */
    uint32_t wqueue;
    uint32_t vfs_ino; /* unix: inode of the file it is bound to (an accepted one: its listener's) */
    /* shut down by either side: unix, for reading or writing; tcp, in a state past a FIN
     * (the state then is not NORV_IPC_SOCK_ESTABLISHED) */
    bool shut_down;
    uint8_t local[16]; /* tcp: local address, network order (4 bytes for AF_INET) */
    uint16_t port;     /* tcp: local port, host order */
    /* A listening unix socket: the first connections waiting in its accept queue, oldest first,
     * each named by its peer's socket inode (0: a peer that has gone); pending_n of them (0 when
     * the queue is empty or the kernel does not name them). */
    unsigned pending_n;
    uint32_t pending[NORV_IPC_LOOK_PENDING];
} NorvIpc_SockInfo;

/* What NNG bound for one listener, recorded when it started. */
typedef struct NorvIpc_ListenerId_t {
    bool is_unix;
    uint32_t listen_ino; /* the listening socket */
    uint32_t vfs_ino;    /* unix: its socket file */
    int family;          /* tcp: AF_INET or AF_INET6, and the local address and port */
    uint8_t local[16];
    uint16_t port;
    bool wildcard; /* tcp: bound to the wildcard address */
} NorvIpc_ListenerId;

/* True when info is a connection the listener accepted: a unix socket carrying the listener's
 * file, or a tcp socket on the listener's exact address; open both ways (a connection either side
 * has shut down is how a removed pipe or a gone peer looks until NNG closes it) unless
 * shut_down_too. */
bool NorvIpc_AcceptedBy(const NorvIpc_ListenerId* id, const NorvIpc_SockInfo* info,
                        bool shut_down_too);

typedef void (*NorvIpc_SockVisit)(const NorvIpc_SockInfo* info, void* ctx);

#ifdef NORV_IPC_TEST_HOOKS
/* Test builds only: when set, each dump first asks it, and fails with the errno value it returns
 * (0: the dump goes ahead). */
extern int (*NorvIpc_LookFault)(void);
#endif

/* Calls visit for each listening and each connected stream socket of the family (AF_UNIX,
 * AF_INET, AF_INET6) in one dump over the netlink socket *nl, opened first if it is -1 and kept
 * for the next dumps. 0, or the errno value when the table cannot be read. */
int NorvIpc_LookSockets(int* nl, int family, NorvIpc_SockVisit visit, void* ctx);
/* Closes *nl (if open) and sets it to -1. */
void NorvIpc_LookClose(int* nl);

/* Calls act once for each of this process's descriptors of the sockets with the inodes given, on
 * a duplicate (close-on-exec) checked after duplication and closed after the call. Only the names
 * in /proc/self/fd are read to find them; nothing else is duplicated. 0, or the errno value when
 * the descriptors cannot be listed. */
typedef void (*NorvIpc_OwnSocketAct)(int fd, uint32_t ino, void* ctx);
int NorvIpc_ForOwnSockets(const uint32_t* inos, unsigned count, NorvIpc_OwnSocketAct act,
                          void* ctx);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_LOOK_H */
