/* See ipc_wire_calls.c. */
#ifndef VELM_FUZZ_IPC_WIRE_CALLS_H
#define VELM_FUZZ_IPC_WIRE_CALLS_H

#include <stdint.h>

#include "internal/velm_ipc_records.h"
#include "velm_ipc_common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The decoded command as the number it holds. */
uint32_t velm_fuzz_request_cmd(const NorvIpc_Record* req);
/* NorvIpc_BuildIpcMessage of the decoded request, with `status` in the status byte. */
NorvIpc_IpcMessage* velm_fuzz_rebuild_request(const NorvIpc_Record* req, uint8_t status);
/* NorvIpcSvc_MessageHandler with any 32-bit command. */
norv_statusCode_t velm_fuzz_dispatch(uint32_t cmd, uint32_t in_buf_len, const uint8_t* in_buf,
                                     uint32_t* ret_buf_len, uint8_t** ret_buf);

#ifdef __cplusplus
}
#endif

#endif
