/*
 * velm_ipc_guard_private.h - what the guard's own sources share: the one parser of listener URLs,
 * and the names the guard binds beside a listener's path.
 */
#ifndef VELM_IPC_GUARD_PRIVATE_H
#define VELM_IPC_GUARD_PRIVATE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#include "velm_ipc_common_types.h"

/* A listener's address as its URL names it. */
typedef struct NorvIpc_GuardAddr_t {
    bool is_unix;
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)]; /* ipc:// */
    char host[NORV_IPC_SVC_URL_SIZE]; /* tcp: as written, brackets removed; "" for any */
    uint16_t port;                    /* tcp, host order; 0 when NNG chooses */
    int family;                       /* tcp: AF_INET for tcp4://, AF_INET6 for tcp6://, else 0 */
} NorvIpc_GuardAddr;

/* ipc://path, tcp://host:port, tcp4:// and tcp6://; false for anything else (the guard then
 * leaves the listener alone). */
bool NorvIpc_GuardParseUrl(const char* url, NorvIpc_GuardAddr* a);

/* A name of this process's own beside path (same directory, so that a rename moves the file onto
 * path in one step): "<dir>/.norv-<what>-<pid>-<n>", n counting up. False when it does not fit a
 * unix socket address. */
bool NorvIpc_GuardSideName(const char* path, const char* what, char* out, size_t size);

#ifdef NORV_IPC_TEST_HOOKS
/* Test builds only: when set, the check of an address before listening asks it instead of
 * connecting, and the connect fails with the errno value it returns (0: the connect goes ahead). */
extern int (*NorvIpc_GuardConnectFault)(void);

/* Test builds only: GUARD_ROUND_MS, for the watch threads started from then on (atomic): the
 * rounds of the fallback without arrivals, the retries and the sweeps; tests stretch it. */
extern int NorvIpc_GuardRoundMs;

/* Test builds only: how often a listener that cannot be watched for want of the socket table is
 * reported again and tried anew, in milliseconds (atomic); tests shorten it. */
extern int NorvIpc_GuardBlindRepeatMs;
#endif

#endif /* VELM_IPC_GUARD_PRIVATE_H */
