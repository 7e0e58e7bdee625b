// Fuzzes the check of an incoming IPC request record, the one function both the synchronous and
// the asynchronous socket decode requests with. Input: the bytes of one received message.
//
// Properties: the verdict follows from the size and the header alone (below 8 bytes: too short;
// otherwise accepted exactly when the size is 8 + buf_len); the decoded header matches the bytes;
// an accepted payload lies inside the message (every byte is read under AddressSanitizer); and
// the response builder, given the decoded request back, writes the same record with zero pads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nng/nng.h>

#include "internal/velm_ipc_records.h"
#include "support/fuzz_check.hpp"
#include "support/ipc_wire_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NorvIpc_Record req;
    std::memset(&req, 0xA5, sizeof req);
    VELM_FUZZ_CHECK(NorvIpc_DecodeIpcRequest(nullptr, size, &req) == NORV_IPC_RECORD_NULL);
    VELM_FUZZ_CHECK(req.buf_len == 0 && req.payload == nullptr && req.expected_size == 0);

    // An exact-size copy: a read one byte past the message is an AddressSanitizer report.
    std::vector<std::uint8_t> message(data, data + size);
    const std::uint8_t* body =
        message.empty() ? reinterpret_cast<const std::uint8_t*>("") : message.data();
    std::memset(&req, 0xA5, sizeof req);
    const NorvIpc_RecordCheck verdict = NorvIpc_DecodeIpcRequest(body, size, &req);

    if (size < NORV_IPC_HEADER_SIZE) {
        VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_TOO_SHORT);
        NorvIpc_Record zero;
        std::memset(&zero, 0, sizeof zero);
        VELM_FUZZ_CHECK(std::memcmp(&req, &zero, sizeof req) == 0);
        return 0;
    }
    const std::uint32_t bufLen =
        static_cast<std::uint32_t>(body[4]) | static_cast<std::uint32_t>(body[5]) << 8 |
        static_cast<std::uint32_t>(body[6]) << 16 | static_cast<std::uint32_t>(body[7]) << 24;
    VELM_FUZZ_CHECK(velm_fuzz_request_cmd(&req) == body[0]);
    VELM_FUZZ_CHECK(req.buf_len == bufLen);
    VELM_FUZZ_CHECK(req.expected_size == std::uint64_t{8} + bufLen);
    if (size != std::uint64_t{8} + bufLen) {
        VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_SIZE_MISMATCH);
        VELM_FUZZ_CHECK(req.payload == nullptr);
        return 0;
    }
    VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_OK);
    if (bufLen == 0) {
        VELM_FUZZ_CHECK(req.payload == nullptr);
    } else {
        VELM_FUZZ_CHECK(req.payload == body + NORV_IPC_HEADER_SIZE);
    }

    // The answer path builds records the same way: the decoded request, rebuilt, is the message
    // with its two pad bytes cleared (the status byte is carried as given).
    NorvIpc_IpcMessage* rebuilt = velm_fuzz_rebuild_request(&req, body[1]);
    if (bufLen > NORV_IPC_MAX_MSG_BUF_LEN) {
        VELM_FUZZ_CHECK(rebuilt == nullptr);
        return 0;
    }
    VELM_FUZZ_CHECK(rebuilt != nullptr);
    std::vector<std::uint8_t> expected(message);
    expected[2] = 0;
    expected[3] = 0;
    VELM_FUZZ_CHECK(std::memcmp(rebuilt, expected.data(), size) == 0);
    nng_free(rebuilt, size);
    return 0;
}
