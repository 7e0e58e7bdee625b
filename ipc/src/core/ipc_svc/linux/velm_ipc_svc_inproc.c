/*
 * velm_ipc_svc_inproc.c - owns the in-process event bus socket and the listener thread body.
 *
 * Listeners wait with a receive time-out, so a cleared run flag takes effect within one time-out
 * even when no event comes, and a listener whose bus has been closed (the bus generation moved on)
 * ends instead of waiting for ever. Listener threads are joinable: Destroy joins the thread (within
 * one time-out plus the handler in progress, and the bounded close of the listener's socket), after
 * which the record is the caller's again; Create refuses a record whose thread Destroy has not
 * joined.
 */
#include <stdint.h>

#include "internal/velm_ipc_listen.h"
#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_records.h"
#include "internal/velm_ipc_svc_internal.h"
#include "internal/velm_ipc_utils_internal.h"
#include "velm_ipc_nng.h"
#include "velm_ipc_svc_inproc.h"
#include "velm_ipc_utils.h"

#define NORV_IPC_LISTENER_RECV_TIMEOUT_MS 200

/* The bus, one record. Init and deinit (the host's controlling thread) open and close the socket;
 * publishers and listener threads read the other two fields atomically. */
static struct {
    nng_socket sock;
    unsigned generation;         /* bumped each time the bus is closed */
    const unsigned* connections; /* the bus's connection count while it is open, else NULL */
} s_bus = {.sock = NNG_SOCKET_INITIALIZER};

norv_statusCode_t NorvIpcSvc_InprocInit(void) {
    static const char* const op = "norvIpcSvc_inprocPubInit";
    NORV_IPC_LOG_DEBUG("%s\n", "NorvIpcSvc_InprocInit");
    NORV_IPC_LOG_DEBUG("%s\n", op);
    const NorvIpcSvc_Urls* urls = NORV_IPC_ATOMIC_LOAD(&g_ipc_urls);
    if (urls == NULL) {
        NORV_IPC_LOG_ERR("%s: IPC URL configuration is NULL\n", op);
        return NORV_STATUS_ERROR;
    }
    if (NorvIpcSvc_CheckUrls(op, true) != NORV_STATUS_OK) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    int rv = nng_pub0_open(&s_bus.sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s failed with nng_pub0_open - %d\n", op, rv);
        s_bus.sock = (nng_socket)NNG_SOCKET_INITIALIZER;
        return NORV_STATUS_ERROR;
    }
    rv = NorvIpc_Listen(s_bus.sock, urls->NORV_IPC_SVC_INPROC_PUB_URL, 0);
    if (rv != 0) {
        /* The socket stays open until NorvIpcSvc_InprocDeinit. */
        NORV_IPC_LOG_ERR("%s failed with nng_listen - %d\n", op, rv);
        NORV_IPC_LOG_URL_ERR(op, "listen on", urls->NORV_IPC_SVC_INPROC_PUB_URL, rv);
        return NORV_STATUS_ERROR;
    }
    NORV_IPC_ATOMIC_STORE(&s_bus.connections, NorvIpc_ListenConnections(s_bus.sock));
    return NORV_STATUS_OK;
}

void NorvIpcSvc_InprocDeinit(void) {
    NORV_IPC_LOG_DEBUG("%s\n", "NorvIpcSvc_InprocDeinit");
    NORV_IPC_ATOMIC_STORE(&s_bus.connections, (const unsigned*)NULL);
    if (nng_socket_id(s_bus.sock) > 0) {
        NorvIpc_Unlisten(s_bus.sock);
        (void)NorvIpc_CloseSocket(s_bus.sock);
    }
    s_bus.sock = (nng_socket)NNG_SOCKET_INITIALIZER;
    NORV_IPC_ATOMIC_ADD(&s_bus.generation, 1u);
}

bool NorvIpcSvc_InprocBusConnected(void) {
    const unsigned* count = NORV_IPC_ATOMIC_LOAD(&s_bus.connections);
    return count == NULL || NORV_IPC_ATOMIC_LOAD(count) != 0;
}

void NorvIpcSvc_InprocSendEvent(nng_msg* event) {
    if (nng_sendmsg(s_bus.sock, event, 0) != 0) {
        NORV_IPC_LOG_ERR("%s failed in nng_send\n", "NorvIpcSvc_InprocPublishEvent");
        nng_msg_free(event);
    }
}

void NorvIpcSvc_InprocPublishEvent(NorvIpc_EventId event_id, const uint8_t* data,
                                   uint32_t data_len) {
    static const char* const op = "NorvIpcSvc_InprocPublishEvent";
    NORV_IPC_LOG_DEBUG("%s event %d\n", op, (int)event_id);
    nng_msg* event = NorvIpc_BuildEventMsg(event_id, data, data_len);
    if (event == NULL) {
        NORV_IPC_LOG_ERR("%s event built NULL\n", op);
        return;
    }
    NorvIpcSvc_InprocSendEvent(event);
}

/* Closes a listener's socket within the bounded close's time, so that Destroy's join stays
 * bounded even when NNG cannot finish the close. */
static void CloseListenerSocket(const char* op, nng_socket sock) {
    if (NorvIpc_CloseSocket(sock) == NNG_ETIMEDOUT) {
        (void)NorvIpc_ReportCloseStuck(op);
    }
}

static void* event_listener_thread_start(void* arg) {
    static const char* const op = "event_listener_thread_start";
    NORV_IPC_LOG_INFO("%s enter\n", op);
    NorvIpc_ThreadInfo* info = (NorvIpc_ThreadInfo*)arg;
    if (info == NULL) {
        NORV_IPC_LOG_INFO("%s arg is NULL\n", op);
        return NULL;
    }
    NorvIpc_EventHandler handler = (NorvIpc_EventHandler)info->start_arg;

    nng_socket sock;
    int rv = nng_sub0_open(&sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s failed with nng_sub0_open - %d\n", op, rv);
        return NULL;
    }
    rv = nng_socket_set(sock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s failed with nng_setopt - %d\n", op, rv);
        CloseListenerSocket(op, sock);
        return NULL;
    }
    (void)nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, NORV_IPC_LISTENER_RECV_TIMEOUT_MS);
    /* Read before dialling: a bus closed after this point is noticed at the next time-out. */
    const unsigned generation = NORV_IPC_ATOMIC_LOAD(&s_bus.generation);
    const NorvIpcSvc_Urls* urls = NORV_IPC_ATOMIC_LOAD(&g_ipc_urls);
    rv = urls != NULL ? nng_dial(sock, urls->NORV_IPC_SVC_INPROC_PUB_URL, NULL, 0) : NNG_EINVAL;
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s failed with nng_dial - %d\n", op, rv);
        NORV_IPC_LOG_URL_ERR(op, "dial", urls != NULL ? urls->NORV_IPC_SVC_INPROC_PUB_URL : NULL,
                             rv);
        CloseListenerSocket(op, sock);
        return NULL;
    }
    NORV_IPC_LOG_DEBUG("%s attached to %s\n", op, urls->NORV_IPC_SVC_INPROC_PUB_URL);

    while (NORV_IPC_ATOMIC_LOAD(&info->is_running)) {
        void* buf = NULL;
        size_t size = 0;
        rv = nng_recv(sock, &buf, &size, NNG_FLAG_ALLOC);
        if (rv == 0) {
            if (buf == NULL) {
                NORV_IPC_LOG_ERR("%s nng buf NULL\n", op);
                continue;
            }
            if (size == 0) {
                NORV_IPC_LOG_ERR("%s nng sz 0\n", op);
                nng_free(buf, size);
                continue;
            }
            /* Never read past what arrived, whatever the sender wrote in the header. */
            NorvIpc_Record event;
            if (NorvIpc_DecodeIpcEvent(buf, size, &event) != NORV_IPC_RECORD_OK) {
                NORV_IPC_LOG_ERR("%s nng sz %zu does not match the event record\n", op, size);
                nng_free(buf, size);
                continue;
            }
            if (handler != NULL) {
                handler(event.id, event.payload, event.buf_len, NULL);
            }
            nng_free(buf, size);
        } else if (rv == NNG_ETIMEDOUT) {
            /* Our own time-out: the moment to look at the run flag and at the bus. */
            NORV_IPC_LOG_DEBUG("%s nng_recv failed with NNG_ETIMEDOUT", op);
            if (NORV_IPC_ATOMIC_LOAD(&s_bus.generation) != generation) {
                NORV_IPC_LOG_INFO("%s bus closed\n", op);
                break;
            }
        } else {
            NORV_IPC_LOG_ERR("%s failed with nng_recv - %d\n", op, rv);
            break;
        }
    }
    CloseListenerSocket(op, sock);
    NORV_IPC_LOG_INFO("%s exit\n", op);
    return NULL;
}

norv_statusCode_t NorvIpcSvc_CreateInternalEventListener(NorvIpc_EventHandler event_handler,
                                                         NorvIpc_ThreadInfo* listener_hdl) {
    static const char* const op = "NorvIpcSvc_CreateInternalEventListener";
    if (listener_hdl == NULL || event_handler == NULL) {
        NORV_IPC_LOG_ERR("%s NULL ptr passed in\n", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* A record whose thread has not been joined by Destroy still belongs to that thread. */
    if (listener_hdl->thread_hdl != NULL) {
        NORV_IPC_LOG_ERR("%s listener record still in use; destroy it first\n", op);
        return NORV_STATUS_ALREADY_EXISTS;
    }
    listener_hdl->start_arg = (void*)event_handler;
    NORV_IPC_ATOMIC_STORE(&listener_hdl->is_running, true);
    NorvIpc_Thread thread;
    if (NorvIpc_ThreadStart(&thread, event_listener_thread_start, listener_hdl) != 0) {
        NORV_IPC_ATOMIC_STORE(&listener_hdl->is_running, false);
        return NORV_STATUS_ERROR;
    }
    listener_hdl->thread_hdl = (void*)(uintptr_t)thread;
    return NORV_STATUS_OK;
}

void NorvIpcSvc_DestroyInternalEventListener(NorvIpc_ThreadInfo* listener_hdl) {
    static const char* const op = "NorvIpcSvc_DestroyInternalEventListener";
    if (listener_hdl == NULL) {
        NORV_IPC_LOG_ERR("%s NULL ptr passed in\n", op);
        return;
    }
    NorvIpc_CancelThread(listener_hdl);
    if (listener_hdl->thread_hdl == NULL) {
        return;
    }
    NorvIpc_Thread thread = (NorvIpc_Thread)(uintptr_t)listener_hdl->thread_hdl;
    if (NorvIpc_ThreadIsSelf(thread)) {
        /* From the listener's own handler: it ends after this event; nobody joins it. */
        NorvIpc_ThreadDetach(thread);
    } else {
        NorvIpc_ThreadJoin(&thread);
    }
    listener_hdl->thread_hdl = NULL;
}
