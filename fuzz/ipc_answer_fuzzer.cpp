// Fuzzes the check of a received answer, the one function the client decodes answers with. Input:
// one byte naming the request's command, then the bytes of the received message.
//
// Properties: the verdict follows from the size and the header alone (below 8 bytes: too short;
// then a size other than 8 + buf_len, computed without wrapping; then a first byte other than the
// command's low eight bits; then a payload above 1 MiB); the decoded header matches the bytes; the
// message is left as it was; only an accepted answer has a payload, which lies inside the message
// and ends where it ends (every byte is read under AddressSanitizer); and the message builder,
// given the accepted answer back, writes the same record with zero pads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nng/nng.h>

#include "internal/velm_ipc_records.h"
#include "support/fuzz_check.hpp"
#include "velm_ipc_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto cmd = static_cast<NorvIpc_Command>(data[0] & 0x3F);
    ++data;
    --size;
    NorvIpc_Record out;
    NorvIpc_Record zero;
    std::memset(&zero, 0, sizeof zero);
    std::memset(&out, 0xA5, sizeof out);
    VELM_FUZZ_CHECK(NorvIpc_DecodeIpcAnswer(nullptr, size, cmd, &out) == NORV_IPC_RECORD_NULL);
    VELM_FUZZ_CHECK(std::memcmp(&out, &zero, sizeof out) == 0);

    // An exact-size copy: a read one byte past the message is an AddressSanitizer report.
    std::vector<std::uint8_t> message(data, data + size);
    const std::uint8_t* body =
        message.empty() ? reinterpret_cast<const std::uint8_t*>("") : message.data();
    std::memset(&out, 0xA5, sizeof out);
    const NorvIpc_RecordCheck verdict = NorvIpc_DecodeIpcAnswer(body, size, cmd, &out);
    VELM_FUZZ_CHECK(size == 0 || std::memcmp(message.data(), data, size) == 0);

    if (size < NORV_IPC_HEADER_SIZE) {
        VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_TOO_SHORT);
        VELM_FUZZ_CHECK(std::memcmp(&out, &zero, sizeof out) == 0);
        return 0;
    }
    const std::uint32_t bufLen =
        static_cast<std::uint32_t>(body[4]) | static_cast<std::uint32_t>(body[5]) << 8 |
        static_cast<std::uint32_t>(body[6]) << 16 | static_cast<std::uint32_t>(body[7]) << 24;
    const std::uint64_t expectedSize = std::uint64_t{8} + bufLen;
    VELM_FUZZ_CHECK(out.id == body[0]);
    VELM_FUZZ_CHECK(out.buf_len == bufLen);
    VELM_FUZZ_CHECK(out.expected_size == expectedSize);
    NorvIpc_RecordCheck expected = NORV_IPC_RECORD_OK;
    if (size != expectedSize) {
        expected = NORV_IPC_RECORD_SIZE_MISMATCH;
    } else if (body[0] != static_cast<std::uint8_t>(cmd)) {
        expected = NORV_IPC_RECORD_WRONG_COMMAND;
    } else if (bufLen > NORV_IPC_MAX_MSG_BUF_LEN) {
        expected = NORV_IPC_RECORD_TOO_LARGE;
    }
    VELM_FUZZ_CHECK(verdict == expected);
    if (verdict != NORV_IPC_RECORD_OK) {
        VELM_FUZZ_CHECK(out.payload == nullptr);
        return 0;
    }
    VELM_FUZZ_CHECK(out.status == body[1]);
    if (bufLen == 0) {
        VELM_FUZZ_CHECK(out.payload == nullptr);
    } else {
        VELM_FUZZ_CHECK(out.payload == body + NORV_IPC_HEADER_SIZE);
        VELM_FUZZ_CHECK(out.payload + out.buf_len == body + size);
    }

    // Services build answers the same way: the accepted answer, rebuilt (which reads every payload
    // byte, as a caller copying it does), is the message with its two pad bytes cleared.
    NorvIpc_IpcMessage* rebuilt = NorvIpc_BuildIpcMessage(
        cmd, static_cast<norv_statusCode_t>(out.status), out.payload, out.buf_len);
    VELM_FUZZ_CHECK(rebuilt != nullptr);
    std::vector<std::uint8_t> expectedRecord(message);
    expectedRecord[2] = 0;
    expectedRecord[3] = 0;
    VELM_FUZZ_CHECK(std::memcmp(rebuilt, expectedRecord.data(), size) == 0);
    nng_free(rebuilt, size);
    return 0;
}
