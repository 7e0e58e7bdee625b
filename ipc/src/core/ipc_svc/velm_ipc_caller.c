/*
 * velm_ipc_caller.c - owns who is calling: the credentials of the request a thread is serving
 * (read from the connection the request came over) and the per-command access rules the
 * dispatcher checks before a handler runs.
 *
 * Locking: the request being served is thread-local (the transport sets it around its dispatcher
 * call; handlers run on that thread), and so is the small credential cache behind it. s_rules.lock
 * (a plain lock, static, so rules may be set before NorvIpcSvc_Start and after Stop) guards the
 * rule lists and the table of recent refusal warnings. The request path of a command without a
 * rule reads one atomic word and takes no lock; a command with a rule takes the lock for the
 * membership test only.
 */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"
#include "velm_ipc_svc.h"

_Static_assert(sizeof(NorvIpc_Caller) == 24 && offsetof(NorvIpc_Caller, gid) == 8 &&
                   offsetof(NorvIpc_Caller, pid) == 16,
               "NorvIpc_Caller is part of the public ABI");
_Static_assert(NORV_IPC_SVC_MAX_CMD < 64, "one bit per command in s_rules.restricted");

/* Asking NNG for a pipe's credentials costs microseconds per value, several times what a rule
 * check may add to a round trip, so each serving thread remembers the last few connections'. A
 * pipe id comes back only after NNG has handed out 2^31 others; the bound keeps a remembered id
 * far younger than that could take. */
#define CALLER_CACHE_MS 1000
#define CALLER_CACHE_SLOTS 4

/* Refusals of one command to one uid are logged at most this often. */
#define REFUSAL_LOG_INTERVAL_MS 60000
/* (command, uid) pairs whose last warning is remembered; when all are recent, further pairs are
 * not logged until one ages out, so the log stays bounded whatever the peers do. */
#define REFUSAL_LOG_SLOTS 128

static const NorvIpc_Caller kNoCaller = {-1, -1, -1};

typedef struct {
    bool active;   /* a transport is dispatching a request on this thread */
    bool resolved; /* caller holds the credentials of pipe */
    nng_pipe pipe;
    NorvIpc_Caller caller;
} ServedRequest;

static _Thread_local ServedRequest t_request;
static _Thread_local struct {
    struct {
        uint32_t pipe_id; /* 0: empty */
        int64_t at_ms;
        NorvIpc_Caller caller;
    } slot[CALLER_CACHE_SLOTS];
    unsigned next; /* the slot a new connection takes */
} t_cache;

typedef struct {
    uint32_t* uids;
    size_t n_uids;
    uint32_t* gids;
    size_t n_gids;
} Rule;

static struct {
    NorvIpc_Lock lock;
    uint64_t restricted; /* atomic: bit cmd is set while cmd has a rule */
    Rule rule[NORV_IPC_SVC_MAX_CMD + 1];
    struct {
        bool used;
        NorvIpc_Command cmd;
        int64_t uid;
        int64_t at_ms;
    } warned[REFUSAL_LOG_SLOTS];
} s_rules = {.lock = NORV_IPC_LOCK_INITIALIZER};

static int64_t PipeCredential(nng_pipe pipe, const char* option) {
    uint64_t value = 0;
    if (nng_pipe_get_uint64(pipe, option, &value) != 0 || value > (uint64_t)INT64_MAX) {
        return -1;
    }
    return (int64_t)value;
}

/* This thread's remembered credentials of pipe id, if they are young enough. */
static bool CachedCaller(uint32_t id, NorvIpc_Caller* out) {
    const int64_t now = NorvIpc_NowMs();
    for (int i = 0; i < CALLER_CACHE_SLOTS; ++i) {
        if (t_cache.slot[i].pipe_id == id && now - t_cache.slot[i].at_ms < CALLER_CACHE_MS) {
            *out = t_cache.slot[i].caller;
            return true;
        }
    }
    return false;
}

/* The credentials of the request this thread serves, read on first use. */
static const NorvIpc_Caller* CurrentCaller(void) {
    if (!t_request.active) {
        return &kNoCaller;
    }
    if (!t_request.resolved) {
        t_request.caller = kNoCaller;
        const int id = nng_pipe_id(t_request.pipe);
        if (id > 0 && !CachedCaller((uint32_t)id, &t_request.caller)) {
            t_request.caller.uid = PipeCredential(t_request.pipe, NNG_OPT_IPC_PEER_UID);
            t_request.caller.gid = PipeCredential(t_request.pipe, NNG_OPT_IPC_PEER_GID);
            t_request.caller.pid = PipeCredential(t_request.pipe, NNG_OPT_IPC_PEER_PID);
            const unsigned i = t_cache.next++ % CALLER_CACHE_SLOTS;
            t_cache.slot[i].pipe_id = (uint32_t)id;
            t_cache.slot[i].at_ms = NorvIpc_NowMs();
            t_cache.slot[i].caller = t_request.caller;
        }
        t_request.resolved = true;
    }
    return &t_request.caller;
}

norv_statusCode_t NorvIpcSvc_DispatchFrom(nng_pipe pipe, NorvIpcSvc_CommandHandler dispatcher,
                                          NorvIpc_Command cmd, uint32_t in_buf_len,
                                          const uint8_t* in_buf, uint32_t* ret_buf_len,
                                          uint8_t** ret_buf) {
    const ServedRequest outer = t_request;
    t_request = (ServedRequest){.active = true, .pipe = pipe};
    const norv_statusCode_t status = dispatcher(cmd, in_buf_len, in_buf, ret_buf_len, ret_buf);
    t_request = outer;
    return status;
}

norv_statusCode_t NorvIpcSvc_GetCaller(NorvIpc_Caller* caller) {
    if (caller == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid parameter - caller is NULL", "NorvIpcSvc_GetCaller");
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (!t_request.active) {
        return NORV_STATUS_NOT_FOUND;
    }
    *caller = *CurrentCaller();
    return NORV_STATUS_OK;
}

static bool ListHas(const uint32_t* list, size_t n, int64_t id) {
    for (size_t i = 0; i < n; ++i) {
        if ((int64_t)list[i] == id) {
            return true;
        }
    }
    return false;
}

/* True when this (cmd, uid) was not warned about within the interval; then it counts as warned
 * now. Called with the lock held. */
static bool RefusalWorthLogging(NorvIpc_Command cmd, int64_t uid, int64_t now) {
    int free_slot = -1;
    for (int i = 0; i < REFUSAL_LOG_SLOTS; ++i) {
        if (s_rules.warned[i].used && now - s_rules.warned[i].at_ms >= REFUSAL_LOG_INTERVAL_MS) {
            s_rules.warned[i].used = false;
        }
        if (!s_rules.warned[i].used) {
            if (free_slot < 0) {
                free_slot = i;
            }
        } else if (s_rules.warned[i].cmd == cmd && s_rules.warned[i].uid == uid) {
            return false;
        }
    }
    if (free_slot < 0) {
        return false;
    }
    s_rules.warned[free_slot].used = true;
    s_rules.warned[free_slot].cmd = cmd;
    s_rules.warned[free_slot].uid = uid;
    s_rules.warned[free_slot].at_ms = now;
    return true;
}

bool NorvIpcSvc_CallerAdmitted(const char* op, NorvIpc_Command cmd) {
    if ((uint32_t)cmd > NORV_IPC_SVC_MAX_CMD ||
        (NORV_IPC_ATOMIC_LOAD(&s_rules.restricted) & ((uint64_t)1u << cmd)) == 0) {
        return true;
    }
    /* Read before the lock: the first request of a connection asks NNG. */
    const NorvIpc_Caller* caller = CurrentCaller();
    NorvIpc_LockTake(&s_rules.lock);
    const Rule* rule = &s_rules.rule[cmd];
    /* The bit may have been cleared meanwhile: the rule in force now decides. */
    bool admitted = (NORV_IPC_ATOMIC_LOAD(&s_rules.restricted) & ((uint64_t)1u << cmd)) == 0;
    if (!admitted && caller->uid >= 0) {
        admitted = ListHas(rule->uids, rule->n_uids, caller->uid) ||
                   (caller->gid >= 0 && ListHas(rule->gids, rule->n_gids, caller->gid));
    }
    const bool log = !admitted && RefusalWorthLogging(cmd, caller->uid, NorvIpc_NowMs());
    NorvIpc_LockGive(&s_rules.lock);
    if (log) {
        NORV_IPC_LOG_WARN("%s: Command %d refused to uid %" PRId64 " (pid %" PRId64
                          "): not allowed by its rule",
                          op, (int)cmd, caller->uid, caller->pid);
    }
    return admitted;
}

/* Puts `rule` in force for cmd (NULL: none) and frees the one it replaces. */
static void SwapRule(NorvIpc_Command cmd, const Rule* rule) {
    NorvIpc_LockTake(&s_rules.lock);
    const Rule old = s_rules.rule[cmd];
    if (rule != NULL) {
        s_rules.rule[cmd] = *rule;
        (void)NORV_IPC_ATOMIC_OR(&s_rules.restricted, (uint64_t)1u << cmd);
    } else {
        memset(&s_rules.rule[cmd], 0, sizeof(s_rules.rule[cmd]));
        (void)NORV_IPC_ATOMIC_AND(&s_rules.restricted, ~((uint64_t)1u << cmd));
    }
    NorvIpc_LockGive(&s_rules.lock);
    free(old.uids);
    free(old.gids);
}

/* A private copy of an id list; false when memory runs out. */
static bool CopyIds(const uint32_t* ids, size_t n, uint32_t** out) {
    *out = NULL;
    if (n == 0) {
        return true;
    }
    *out = (uint32_t*)malloc(n * sizeof(uint32_t));
    if (*out == NULL) {
        return false;
    }
    memcpy(*out, ids, n * sizeof(uint32_t));
    return true;
}

static bool CommandValid(const char* op, NorvIpc_Command cmd) {
    if ((uint32_t)cmd > NORV_IPC_SVC_MAX_CMD) {
        NORV_IPC_LOG_ERR("%s: Invalid command %d. Must not be greater than %d", op, (int)cmd,
                         NORV_IPC_SVC_MAX_CMD);
        return false;
    }
    return true;
}

norv_statusCode_t NorvIpcSvc_RestrictCommand(NorvIpc_Command cmd, const uint32_t* uids,
                                             size_t n_uids, const uint32_t* gids, size_t n_gids) {
    static const char* const op = "NorvIpcSvc_RestrictCommand";
    if (!CommandValid(op, cmd)) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if ((uids == NULL && n_uids != 0) || (gids == NULL && n_gids != 0) ||
        n_uids > SIZE_MAX / sizeof(uint32_t) || n_gids > SIZE_MAX / sizeof(uint32_t)) {
        NORV_IPC_LOG_ERR("%s: Invalid parameter - id list NULL or too long", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    Rule rule = {.n_uids = n_uids, .n_gids = n_gids};
    if (!CopyIds(uids, n_uids, &rule.uids) || !CopyIds(gids, n_gids, &rule.gids)) {
        free(rule.uids);
        NORV_IPC_LOG_ERR("%s: Out of memory for the rule of command %d", op, (int)cmd);
        return NORV_STATUS_NO_MEMORY;
    }
    SwapRule(cmd, &rule);
    NORV_IPC_LOG_INFO("%s: Command %d now restricted to %zu uids and %zu gids", op, (int)cmd,
                      n_uids, n_gids);
    return NORV_STATUS_OK;
}

norv_statusCode_t NorvIpcSvc_OpenCommand(NorvIpc_Command cmd) {
    static const char* const op = "NorvIpcSvc_OpenCommand";
    if (!CommandValid(op, cmd)) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    SwapRule(cmd, NULL);
    NORV_IPC_LOG_INFO("%s: Command %d open to every caller", op, (int)cmd);
    return NORV_STATUS_OK;
}
