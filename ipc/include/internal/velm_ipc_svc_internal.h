/*
 * velm_ipc_svc_internal.h - what the service's sources (the service, the caller check and the two
 * transports) share and nobody else sees: the dispatch gate, who is calling, and how an event
 * reaches each transport.
 */
#ifndef VELM_IPC_SVC_INTERNAL_H
#define VELM_IPC_SVC_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

/* The transport's dispatch gate. Until it is open (and once it is closed again) requests are
 * answered NORV_STATUS_UNINITIALIZED without reaching a handler. NorvIpcSvc_IpcInit opens it at
 * once; NorvIpcSvc_Start opens the transport with NorvIpcSvc_IpcOpen, which leaves it closed, and
 * admits requests after the host's start hook has run, so that none meets a command table still
 * being filled. */
norv_statusCode_t NorvIpcSvc_IpcOpen(NorvIpcSvc_CommandHandler cmd_handler, uint8_t async_parallel);
void NorvIpcSvc_IpcAdmit(void);
/* Closes the gate and returns once no handler runs any more, so it must not be called from a
 * handler. */
void NorvIpcSvc_IpcQuiesce(void);

/* Who is calling (velm_ipc_caller.c). A transport runs its dispatcher through
 * NorvIpcSvc_DispatchFrom with the pipe the request came over, so that the dispatcher and the
 * handler behind it can learn the caller's credentials on the same thread. The dispatcher asks
 * NorvIpcSvc_CallerAdmitted whether the rule of cmd, if any, lets this caller in; a refusal is
 * logged (as op, rate-limited). */
norv_statusCode_t NorvIpcSvc_DispatchFrom(nng_pipe pipe, NorvIpcSvc_CommandHandler dispatcher,
                                          NorvIpc_Command cmd, uint32_t in_buf_len,
                                          const uint8_t* in_buf, uint32_t* ret_buf_len,
                                          uint8_t** ret_buf);
bool NorvIpcSvc_CallerAdmitted(const char* op, NorvIpc_Command cmd);

/* Send one event message and take it over, whatever happens (logged on failure). */
bool NorvIpcSvc_IpcSendEvent(nng_msg* event, uint8_t pub_sock_idx);
void NorvIpcSvc_InprocSendEvent(nng_msg* event);
/* False only when the bus is open and nobody is connected to it: a publisher then need not make
 * the bus its own copy of an event, which the bus would drop. */
bool NorvIpcSvc_InprocBusConnected(void);

#endif /* VELM_IPC_SVC_INTERNAL_H */
