/*
 * velm_ipc_svc.c - owns the command table (s_cmd_lookup_tbl, s_total_cmd_handler), its mutex and
 * the feature hooks, and runs the service's lifecycle over the in-process bus and the transport.
 *
 * Locking: s_cmd_tbl_mutex (recursive, alive from NorvIpcSvc_Start to NorvIpcSvc_Stop) guards the
 * table; registration, removal, lookup and both hook calls take it, and the hooks may register
 * handlers while it is held. Handlers are returned by the lookup and run without it. The hooks
 * themselves take no lock: they are set and cleared by the host's controlling thread only.
 * The dispatcher asks velm_ipc_caller.c whether a command's access rule admits the caller before
 * it looks the handler up.
 */
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"
#include "velm_ipc_svc.h"

/* Routes each request to the handler registered for its command and brings the service up and down
   around that table. A request enters through NorvIpcSvc_MessageHandler, which NorvIpcSvc_Start
   hands to the transport; it passes the argument checks and the access rule, then the lookup, and
   the handler's answer goes back through the caller's two output pointers. Start opens the
   transport first, lets the start hook fill the table and only then admits requests. Stop goes the
   other way: it quiesces requests before the stop hook runs and empties the table before
   destroying the mutex that guards it. */
NorvIpcSvc_CommandLookupTableItem s_cmd_lookup_tbl[NORV_IPC_SVC_CMD_TBL_SIZE];
/* Slots 0 to s_total_cmd_handler - 1 are in use, without gaps. The count alone tells a used slot
   from a free one, since a zeroed slot reads as command 0, which passes the range check like other
   commands. */
uint8_t s_total_cmd_handler = 0;
NorvIpc_Mutex s_cmd_tbl_mutex;

/* The two hooks are set and cleared as a pair; NULL means no feature is registered. */
static NorvIpcSvc_StartFeatureHandler sStartFeatureSvc = NULL;
static NorvIpcSvc_StopFeatureHandler sStopFeatureSvc = NULL;
/* Set by NorvIpcSvc_Start, cleared by NorvIpcSvc_Stop (the controlling thread only, but a
 * main-thread Start is left by another thread's Stop: atomic). */
static bool s_started = false;

/* On NORV_STATUS_OK the caller holds the table and must leave through ReleaseTable on every path;
   on failure it holds nothing and must not release. */
static norv_statusCode_t AcquireTable(const char* op) {
    NORV_IPC_LOG_DEBUG("%s: Acquire mutex", op);
    norv_statusCode_t status = NorvIpc_LockMutex(&s_cmd_tbl_mutex);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Acquire mutex failed and return %d", op, status);
    }
    return status;
}

/* Gives the mutex back; the result replaces the operation's own when it is a failure. */
static norv_statusCode_t ReleaseTable(const char* op, norv_statusCode_t result) {
    NORV_IPC_LOG_DEBUG("%s: Release mutex", op);
    norv_statusCode_t status = NorvIpc_UnlockMutex(&s_cmd_tbl_mutex);
    /* A failed unlock hides the operation's own result but does not undo its work: a handler just
       registered stays in the table although the caller gets the unlock error. */
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Release mutex failed and return %d", op, status);
        return status;
    }
    return result;
}

/* Appends to the end of the table under the mutex. An entry cannot be replaced or removed singly;
   NorvIpcSvc_DeregisterAllCommandHandler is what empties the table. */
norv_statusCode_t NorvIpcSvc_RegisterCommandHandler(NorvIpc_Command cmd,
                                                    NorvIpcSvc_CommandHandler handler) {
    static const char* const op = "NorvIpcSvc_RegisterCommandHandler";
    if (handler == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid parameter - handler is NULL", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* The unsigned cast lets one comparison cover both ends: a command of -1 becomes 4294967295
       and is refused as too large. */
    if ((uint32_t)cmd > NORV_IPC_SVC_MAX_CMD) {
        NORV_IPC_LOG_ERR("%s: Invalid command %d. Must not be greater than %d", op, (int)cmd,
                         NORV_IPC_SVC_MAX_CMD);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    norv_statusCode_t status = AcquireTable(op);
    if (status != NORV_STATUS_OK) {
        return status;
    }
    /* Checked before the search for duplicates, so with a full table even a command that is
       already registered gets NORV_STATUS_NO_MEMORY, not NORV_STATUS_ALREADY_EXISTS. */
    if (s_total_cmd_handler > NORV_IPC_SVC_CMD_TBL_SIZE - 1) {
        NORV_IPC_LOG_ERR("%s: Command table full. Max handlers: %d", op, NORV_IPC_SVC_CMD_TBL_SIZE);
        return ReleaseTable(op, NORV_STATUS_NO_MEMORY);
    }
    /* Keeps each command in the table at most once; the first registration stays in force and the
       lookup can stop at its first match. */
    for (int i = 0; i < s_total_cmd_handler; ++i) {
        if (s_cmd_lookup_tbl[i].cmd == cmd) {
            NORV_IPC_LOG_ERR("%s: Command %d already registered", op, (int)cmd);
            return ReleaseTable(op, NORV_STATUS_ALREADY_EXISTS);
        }
    }
    s_cmd_lookup_tbl[s_total_cmd_handler].cmd = cmd;
    s_cmd_lookup_tbl[s_total_cmd_handler].handler = handler;
    ++s_total_cmd_handler;
    NORV_IPC_LOG_INFO("%s: Successfully registered handler for command %d. Total handlers: %d", op,
                      (int)cmd, s_total_cmd_handler);
    return ReleaseTable(op, NORV_STATUS_OK);
}

void NorvIpcSvc_DeregisterAllCommandHandler(void) {
    static const char* const op = "NorvIpcSvc_DeregisterAllCommandHandler";
    if (AcquireTable(op) != NORV_STATUS_OK) {
        return;
    }
    memset(s_cmd_lookup_tbl, 0, sizeof(s_cmd_lookup_tbl));
    s_total_cmd_handler = 0;
    NORV_IPC_LOG_INFO("%s: Successfully deregistered all command handlers", op);
    (void)ReleaseTable(op, NORV_STATUS_OK);
}

/* NULL stands for every failure alike: command out of range, mutex not taken or not given back,
   empty table, or no entry. The log tells them apart, the return value does not. */
NorvIpcSvc_CommandHandler NorvIpcSvc_FindCommandHandler(NorvIpc_Command cmd) {
    static const char* const op = "NorvIpcSvc_FindCommandHandler";
    if ((uint32_t)cmd > NORV_IPC_SVC_MAX_CMD) {
        NORV_IPC_LOG_ERR("%s: Invalid command %d. Must not be greater than %d", op, (int)cmd,
                         NORV_IPC_SVC_MAX_CMD);
        return NULL;
    }
    if (AcquireTable(op) != NORV_STATUS_OK) {
        return NULL;
    }
    NorvIpcSvc_CommandHandler handler = NULL;
    if (s_total_cmd_handler == 0) {
        NORV_IPC_LOG_WARN("%s: Command table is empty", op);
    } else {
        for (int i = 0; i < s_total_cmd_handler; ++i) {
            if (s_cmd_lookup_tbl[i].cmd == cmd) {
                handler = s_cmd_lookup_tbl[i].handler;
                break;
            }
        }
        if (handler != NULL) {
            NORV_IPC_LOG_DEBUG("%s: Found handler for command %d", op, (int)cmd);
        } else {
            NORV_IPC_LOG_WARN("%s: No handler found for command %d", op, (int)cmd);
        }
    }
    /* A handler that was found is still withheld when the mutex could not be given back. */
    if (ReleaseTable(op, NORV_STATUS_OK) != NORV_STATUS_OK) {
        return NULL;
    }
    return handler;
}

/* Both output pointers are required and are emptied before the remaining checks, so a request
   refused before its handler runs leaves length 0 and a NULL buffer. */
norv_statusCode_t NorvIpcSvc_MessageHandler(NorvIpc_Command cmd, uint32_t in_buf_len,
                                            const uint8_t* in_buf, uint32_t* ret_buf_len,
                                            uint8_t** ret_buf) {
    static const char* const op = "NorvIpcSvc_MessageHandler";
    if (ret_buf_len == NULL || ret_buf == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid parameters - ret_buf_len or ret_buf is NULL", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    *ret_buf_len = 0;
    *ret_buf = NULL;
    if ((uint32_t)cmd > NORV_IPC_SVC_MAX_CMD) {
        NORV_IPC_LOG_ERR("%s: Invalid command %d. Must not be greater than %d", op, (int)cmd,
                         NORV_IPC_SVC_MAX_CMD);
        return NORV_STATUS_ERROR;
    }
    /* A NULL input is accepted with length 0, so a handler must expect in_buf to be NULL for a
       command without payload. */
    if (in_buf_len != 0 && in_buf == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid input buffer - NULL with non-zero length %d", op,
                         (int)in_buf_len);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* Asked before the lookup, so a caller the rule refuses gets the same answer whether or not
       the command has a handler. */
    if (!NorvIpcSvc_CallerAdmitted(op, cmd)) {
        return NORV_STATUS_PERMISSION_DENIED;
    }
    NORV_IPC_LOG_DEBUG("%s: Processing command %d, input buffer length %d", op, (int)cmd,
                       (int)in_buf_len);
    /* The pointer is used after the table has been released, so clearing the table does not stop a
       handler already fetched. NorvIpcSvc_Stop therefore quiesces the transport before it clears
       anything. */
    NorvIpcSvc_CommandHandler handler = NorvIpcSvc_FindCommandHandler(cmd);
    if (handler == NULL) {
        NORV_IPC_LOG_ERR("%s: No handler found for command %d", op, (int)cmd);
        return NORV_STATUS_ERROR;
    }
    norv_statusCode_t status = handler(cmd, in_buf_len, in_buf, ret_buf_len, ret_buf);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Command %d processing failed with status %d", op, (int)cmd, status);
        return status;
    }
    /* An empty answer must be length 0 together with a NULL buffer; length 0 with a buffer turns
       the handler's success into an error. */
    if (*ret_buf_len == 0 && *ret_buf != NULL) {
        NORV_IPC_LOG_ERR("%s: Handler returned zero length with non-NULL buffer", op);
        NORV_IPC_LOG_ERR("%s: Command %d processing failed with status %d", op, (int)cmd,
                         NORV_STATUS_ERROR);
        return NORV_STATUS_ERROR;
    }
    NORV_IPC_LOG_DEBUG("%s: Command %d processed successfully, return buffer length %d", op,
                       (int)cmd, (int)*ret_buf_len);
    return NORV_STATUS_OK;
}

norv_statusCode_t NorvIpcSvc_RegisterFeature(NorvIpcSvc_StartFeatureHandler start_svc,
                                             NorvIpcSvc_StopFeatureHandler stop_svc) {
    static const char* const op = "NorvIpcSvc_RegisterFeature";
    if (start_svc == NULL || stop_svc == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid parameter - start_svc or stop_svc is NULL", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (sStartFeatureSvc != NULL || sStopFeatureSvc != NULL) {
        NORV_IPC_LOG_WARN(
            "%s: Feature services already registered, overwriting the existing registration", op);
    }
    sStartFeatureSvc = start_svc;
    sStopFeatureSvc = stop_svc;
    NORV_IPC_LOG_INFO("%s: Successfully registered feature services", op);
    return NORV_STATUS_OK;
}

void NorvIpcSvc_DeregisterFeature(void) {
    sStartFeatureSvc = NULL;
    sStopFeatureSvc = NULL;
    NORV_IPC_LOG_INFO("%s: Successfully deregistered feature services",
                      "NorvIpcSvc_DeregisterFeature");
}

/* Runs the start hook with the table mutex held, which works because the mutex is recursive: a
   hook that registers a handler takes it a second time on the same thread and gives back only that
   inner hold. Lookups from other threads wait until the hook returns. */
norv_statusCode_t NorvIpcSvc_StartFeature(void) {
    static const char* const op = "IpcSvcStartFeature";
    norv_statusCode_t status = AcquireTable(op);
    if (status != NORV_STATUS_OK) {
        return status;
    }
    if (sStartFeatureSvc == NULL) {
        NORV_IPC_LOG_ERR("%s: No feature handler registered", op);
        return ReleaseTable(op, NORV_STATUS_NO_MEMORY);
    }
    NORV_IPC_LOG_INFO("%s: Starting feature services", op);
    status = sStartFeatureSvc();
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Feature start failed with status %d", op, status);
        return ReleaseTable(op, status);
    }
    NORV_IPC_LOG_INFO("%s: Feature services started successfully", op);
    return ReleaseTable(op, NORV_STATUS_OK);
}

void NorvIpcSvc_StopFeature(void) {
    static const char* const op = "IpcSvcStopFeature";
    if (AcquireTable(op) != NORV_STATUS_OK) {
        return;
    }
    /* A missing hook is only logged, so NorvIpcSvc_Stop can go on after a run that had no feature. */
    if (sStopFeatureSvc == NULL) {
        NORV_IPC_LOG_ERR("%s: No feature handler registered", op);
    } else {
        NORV_IPC_LOG_INFO("%s: Stopping feature services", op);
        sStopFeatureSvc();
        NORV_IPC_LOG_INFO("%s: Feature services stopped successfully", op);
    }
    (void)ReleaseTable(op, NORV_STATUS_OK);
}

norv_statusCode_t NorvIpcSvc_Start(bool use_main_thread, uint8_t async_parallel) {
    static const char* const op = "NorvIpcSvc_Start";
    bool expected = false;
    /* Of two concurrent calls just one changes false to true; the other returns before touching
       the mutex or the transport. The flag stays set when a later step fails, so another Start is
       refused until NorvIpcSvc_Stop has run. */
    if (!NORV_IPC_ATOMIC_CAS(&s_started, &expected, true)) {
        NORV_IPC_LOG_ERR("%s: Already started; NorvIpcSvc_Stop comes first", op);
        return NORV_STATUS_ALREADY_INITIALIZED;
    }
    /* A mutex that already exists is accepted and used as it is. */
    norv_statusCode_t status = NorvIpc_CreateMutex(NORV_IPC_MUTEX_FLAG_RECURSIVE, &s_cmd_tbl_mutex);
    if (status != NORV_STATUS_OK && status != NORV_STATUS_ALREADY_INITIALIZED) {
        return status;
    }
    NORV_IPC_LOG_INFO("Starting NorvIpcSvc with use_main_thread=%d, async_parallel=%u\n",
                      use_main_thread ? 1 : 0, (unsigned)async_parallel);

    status = NorvIpcSvc_InprocInit();
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("Failed to initialize inproc communication: %d\n", status);
        goto failed;
    }
    /* Must precede the start hook's run but not admit requests yet: a command arriving before its
       handler is registered would be answered with an error. */
    status = NorvIpcSvc_IpcOpen(NorvIpcSvc_MessageHandler, async_parallel);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("Failed to initialize IPC for clients: %d", status);
        goto failed;
    }
    /* Kept apart from status because a missing or failing feature does not fail the start; the
       service goes on with whatever handlers are registered. */
    norv_statusCode_t feature_status = NorvIpcSvc_StartFeature();
    if (feature_status != NORV_STATUS_OK) {
        NORV_IPC_LOG_WARN("Failed to start full features: %d", feature_status);
    }
    NorvIpcSvc_IpcAdmit(); /* the start hook has filled the command table */
    /* With use_main_thread set, this call keeps the thread until another thread calls
       NorvIpcSvc_Stop, so the lines below it then run only after that. */
    status = NorvIpcSvc_IpcStart(use_main_thread);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("Failed to start IPC service: %d", status);
        goto failed;
    }
    NORV_IPC_LOG_INFO("%s: Completed successfully", op);
    return NORV_STATUS_OK;

failed:
    /* Nothing is undone here; the steps that succeeded stay in place until NorvIpcSvc_Stop tears
       them down. */
    NORV_IPC_LOG_ERR("%s: Failed with status: %d, must call NorvIpcSvc_Stop to cleanup", op,
                     status);
    return status;
}

norv_statusCode_t NorvIpcSvc_Stop(void) {
    NORV_IPC_LOG_INFO("Stopping NorvIpcSvc");
    /* No handler runs from here on: the stop hook may free what handlers use. */
    NorvIpcSvc_IpcQuiesce();
    /* Must come before NorvIpcSvc_DeregisterFeature, which clears the pointer called here. As the
       hooks are dropped on each Stop, the host has to register them again before the next Start if
       it wants the feature back. */
    NorvIpcSvc_StopFeature();
    NorvIpcSvc_DeregisterFeature();
    NorvIpcSvc_InprocDeinit();
    NorvIpcSvc_IpcDeinit();
    /* Takes the table mutex, so it has to run before the mutex is destroyed. */
    NorvIpcSvc_DeregisterAllCommandHandler();
    norv_statusCode_t status = NorvIpc_DestroyMutex(&s_cmd_tbl_mutex);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_WARN("Failed to delete mutex: %d", status);
    }
    /* Cleared only after the teardown above, so a Start arriving in the middle of it is refused
       instead of sharing half-closed state. */
    NORV_IPC_ATOMIC_STORE(&s_started, false);
    /* A stuck close outranks the mutex result: the caller gets NORV_STATUS_TIMEOUT even if
       destroying the mutex failed too. The started flag is already cleared by then. */
    if (NorvIpc_ReportCloseStuck("NorvIpcSvc_Stop")) {
        return NORV_STATUS_TIMEOUT;
    }
    NORV_IPC_LOG_INFO("NorvIpcSvc stopped");
    return status;
}

/* NorvIpcSvc_PublishEvent lives with the transport, which builds the event once for both. */
