/*
 * The harnesses' calls that take a command straight off the wire. In C an enumeration object may
 * hold any value of its integer type, as a client's request can; C++ may not load such a value, so
 * the harnesses (C++) pass the raw number through here.
 */
#include <stdint.h>

#include "internal/velm_ipc_records.h"
#include "support/ipc_wire_calls.h"
#include "velm_ipc_svc.h"
#include "velm_ipc_utils.h"

uint32_t velm_fuzz_request_cmd(const NorvIpc_Record* req) {
    return (uint32_t)req->id;
}

NorvIpc_IpcMessage* velm_fuzz_rebuild_request(const NorvIpc_Record* req, uint8_t status) {
    return NorvIpc_BuildIpcMessage(req->id, (norv_statusCode_t)status, req->payload, req->buf_len);
}

norv_statusCode_t velm_fuzz_dispatch(uint32_t cmd, uint32_t in_buf_len, const uint8_t* in_buf,
                                     uint32_t* ret_buf_len, uint8_t** ret_buf) {
    return NorvIpcSvc_MessageHandler((NorvIpc_Command)cmd, in_buf_len, in_buf, ret_buf_len,
                                     ret_buf);
}
