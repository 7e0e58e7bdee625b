// Fuzzes the check of a received event record, the one function the in-process listener decodes
// events with. Input: the bytes of one received message.
//
// Properties: the verdict follows from the size and the header alone (below 8 bytes: too short;
// otherwise accepted exactly when the size is 8 + buf_len, computed without wrapping); the decoded
// header matches the bytes; the message is left as it was; an accepted payload lies inside the
// message and ends where it ends (every byte is read under AddressSanitizer); and the event
// builder, given the decoded event back, writes the same record with zero pads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nng/nng.h>

#include "internal/velm_ipc_records.h"
#include "support/fuzz_check.hpp"
#include "velm_ipc_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NorvIpc_Record ev;
    NorvIpc_Record zero;
    std::memset(&zero, 0, sizeof zero);
    std::memset(&ev, 0xA5, sizeof ev);
    VELM_FUZZ_CHECK(NorvIpc_DecodeIpcEvent(nullptr, size, &ev) == NORV_IPC_RECORD_NULL);
    VELM_FUZZ_CHECK(std::memcmp(&ev, &zero, sizeof ev) == 0);

    // An exact-size copy: a read one byte past the message is an AddressSanitizer report.
    std::vector<std::uint8_t> message(data, data + size);
    const std::uint8_t* body =
        message.empty() ? reinterpret_cast<const std::uint8_t*>("") : message.data();
    std::memset(&ev, 0xA5, sizeof ev);
    const NorvIpc_RecordCheck verdict = NorvIpc_DecodeIpcEvent(body, size, &ev);
    VELM_FUZZ_CHECK(size == 0 || std::memcmp(message.data(), data, size) == 0);

    if (size < NORV_IPC_HEADER_SIZE) {
        VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_TOO_SHORT);
        VELM_FUZZ_CHECK(std::memcmp(&ev, &zero, sizeof ev) == 0);
        return 0;
    }
    const std::uint32_t bufLen =
        static_cast<std::uint32_t>(body[4]) | static_cast<std::uint32_t>(body[5]) << 8 |
        static_cast<std::uint32_t>(body[6]) << 16 | static_cast<std::uint32_t>(body[7]) << 24;
    const std::uint64_t expectedSize = std::uint64_t{8} + bufLen;
    VELM_FUZZ_CHECK(static_cast<unsigned>(ev.id) == body[0]);
    VELM_FUZZ_CHECK(ev.buf_len == bufLen);
    VELM_FUZZ_CHECK(ev.expected_size == expectedSize);
    if (size != expectedSize) {
        VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_SIZE_MISMATCH);
        VELM_FUZZ_CHECK(ev.payload == nullptr);
        return 0;
    }
    VELM_FUZZ_CHECK(verdict == NORV_IPC_RECORD_OK);
    if (bufLen == 0) {
        VELM_FUZZ_CHECK(ev.payload == nullptr);
    } else {
        VELM_FUZZ_CHECK(ev.payload == body + NORV_IPC_HEADER_SIZE);
        VELM_FUZZ_CHECK(ev.payload + ev.buf_len == body + size);
    }

    // Publishers build records the same way: the decoded event, rebuilt (which reads every payload
    // byte, as a handler may), is the message with its three pad bytes cleared.
    NorvIpc_IpcEvent* rebuilt =
        NorvIpc_BuildIpcEvent(static_cast<NorvIpc_EventId>(ev.id), ev.payload, ev.buf_len);
    VELM_FUZZ_CHECK(rebuilt != nullptr);
    std::vector<std::uint8_t> expected(message);
    expected[1] = 0;
    expected[2] = 0;
    expected[3] = 0;
    VELM_FUZZ_CHECK(std::memcmp(rebuilt, expected.data(), size) == 0);
    nng_free(rebuilt, size);
    return 0;
}
