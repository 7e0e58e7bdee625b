// Fuzzes the command dispatcher, NorvIpcSvc_MessageHandler, over a table of handlers registered
// once (with the table's recursive mutex made as NorvIpcSvc_Start makes it). Input:
//   byte 0   the command (low eight bits, as on the wire)
//   byte 1   bit 0: no ret_buf_len; bit 1: no ret_buf; bit 2: a null input buffer with the
//            payload's length; bit 3: the command is the next four bytes (any 32-bit value);
//            bit 4: before the call, put an access rule on the command's low six bits (one that
//            names this process's uid and gid); bit 5: before the call, take that rule off
//   the rest the request payload
// Rules stay in place from one input to the next.
//
// Properties: argument errors, commands above 63, commands under a rule (a direct call carries
// no credentials, so no rule admits it) and commands without a handler never reach a handler and
// come back with the documented status and cleared out-values; a registered command without a
// rule reaches exactly its handler once with the request as given and with cleared out-values,
// and its handler finds no caller; each handler's status and answer come back unchanged, except
// that an OK with an empty answer but a buffer becomes an error; every answer buffer is the
// caller's to free (LeakSanitizer).
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/fuzz_check.hpp"
#include "support/ipc_wire_calls.h"
#include "velm_ipc_mutex.h"
#include "velm_ipc_svc.h"

namespace {

struct Call {
    int count;
    NorvIpc_Command cmd;
    std::uint32_t len;
    const std::uint8_t* in;
};
Call gCall;

void note_call(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
               std::uint32_t* retLen, std::uint8_t** retBuf) {
    ++gCall.count;
    gCall.cmd = cmd;
    gCall.len = len;
    gCall.in = in;
    VELM_FUZZ_CHECK(*retLen == 0 && *retBuf == nullptr);  // out-values arrive cleared
    NorvIpc_Caller caller{};
    VELM_FUZZ_CHECK(NorvIpcSvc_GetCaller(&caller) == NORV_STATUS_NOT_FOUND);  // no connection
    if (len != 0) {
        VELM_FUZZ_CHECK(in != nullptr);
        volatile std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < len; ++i) {
            sum = static_cast<std::uint8_t>(sum + in[i]);  // the whole request is readable
        }
    }
}

void answer(const std::string& text, std::uint32_t* retLen, std::uint8_t** retBuf) {
    if (text.empty()) {
        return;
    }
    *retBuf = static_cast<std::uint8_t*>(std::malloc(text.size()));
    std::memcpy(*retBuf, text.data(), text.size());
    *retLen = static_cast<std::uint32_t>(text.size());
}

// Answers with the request itself.
norv_statusCode_t echo(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
                       std::uint32_t* retLen, std::uint8_t** retBuf) {
    note_call(cmd, len, in, retLen, retBuf);
    answer(std::string(reinterpret_cast<const char*>(in), in == nullptr ? 0 : len), retLen, retBuf);
    return NORV_STATUS_OK;
}
norv_statusCode_t silent(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
                         std::uint32_t* retLen, std::uint8_t** retBuf) {
    note_call(cmd, len, in, retLen, retBuf);
    return NORV_STATUS_OK;
}
// Fails, with an explanation the client gets back.
norv_statusCode_t refuse(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
                         std::uint32_t* retLen, std::uint8_t** retBuf) {
    note_call(cmd, len, in, retLen, retBuf);
    answer("refused", retLen, retBuf);
    return NORV_STATUS_NOT_SUPPORTED;
}
// Breaks the contract: OK, length 0, but a buffer.
norv_statusCode_t sloppy(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
                         std::uint32_t* retLen, std::uint8_t** retBuf) {
    note_call(cmd, len, in, retLen, retBuf);
    *retBuf = static_cast<std::uint8_t*>(std::malloc(1));
    return NORV_STATUS_OK;
}
// Status and answer length chosen by the request: payload[0] picks the status, payload[1] the
// number of answer bytes.
const norv_statusCode_t kStatuses[] = {NORV_STATUS_OK, NORV_STATUS_ERROR,
                                       NORV_STATUS_INVALID_PARAMETER, NORV_STATUS_TIMEOUT,
                                       NORV_STATUS_IPC_ECLOSED};
norv_statusCode_t scripted(NorvIpc_Command cmd, std::uint32_t len, const std::uint8_t* in,
                           std::uint32_t* retLen, std::uint8_t** retBuf) {
    note_call(cmd, len, in, retLen, retBuf);
    const std::size_t pick = len > 0 ? in[0] % (sizeof kStatuses / sizeof kStatuses[0]) : 0;
    answer(std::string(len > 1 ? in[1] : 0, 'a'), retLen, retBuf);
    return kStatuses[pick];
}

struct Entry {
    NorvIpc_Command cmd;
    NorvIpcSvc_CommandHandler handler;
};
const Entry kTable[] = {
    {NORV_IPC_SVC_SYNC_CMD_START, echo},
    {NORV_IPC_SVC_SYNC_SEND_MQTT_MSG_TO_PROXY, silent},
    {NORV_IPC_SVC_STOP_EVENT_GENERATOR, refuse},
    {NORV_IPC_SVC_ASYNC_CMD_START, echo},
    {NORV_IPC_SVC_TEST_CMD, scripted},
    {NORV_IPC_SVC_TEST_CMD_1, sloppy},
    {NORV_IPC_SVC_MAX_CMD, echo},
};

// The commands that have a rule now (mirrors the library's rule table).
std::bitset<NORV_IPC_SVC_MAX_CMD + 1> gRestricted;

// Bits 4 and 5 of the flags byte.
void change_rules(std::uint32_t cmd, std::uint8_t flags) {
    const auto target = static_cast<NorvIpc_Command>(cmd & NORV_IPC_SVC_MAX_CMD);
    if ((flags & 16) != 0) {
        const std::uint32_t uids[] = {0, static_cast<std::uint32_t>(::geteuid())};
        const auto gid = static_cast<std::uint32_t>(::getegid());
        VELM_FUZZ_CHECK(NorvIpcSvc_RestrictCommand(target, uids, 2, &gid, 1) == NORV_STATUS_OK);
        gRestricted.set(target);
    }
    if ((flags & 32) != 0) {
        VELM_FUZZ_CHECK(NorvIpcSvc_OpenCommand(target) == NORV_STATUS_OK);
        gRestricted.reset(target);
    }
}

NorvIpcSvc_CommandHandler registered(std::uint32_t cmd) {
    for (const Entry& e : kTable) {
        if (static_cast<std::uint32_t>(e.cmd) == cmd) {
            return e.handler;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VELM_FUZZ_CHECK(NorvIpc_CreateMutex(NORV_IPC_MUTEX_FLAG_RECURSIVE, &s_cmd_tbl_mutex) ==
                    NORV_STATUS_OK);
    for (const Entry& e : kTable) {
        VELM_FUZZ_CHECK(NorvIpcSvc_RegisterCommandHandler(e.cmd, e.handler) == NORV_STATUS_OK);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::uint32_t cmd = data[0];
    const std::uint8_t flags = data[1];
    std::size_t at = 2;
    if ((flags & 8) != 0) {
        if (size < 6) {
            return 0;
        }
        std::memcpy(&cmd, data + 2, 4);
        at = 6;
    }
    // An exact-size copy of the payload, so a read past it is an AddressSanitizer report.
    const std::size_t len = size - at;
    std::uint8_t* payload = len != 0 ? static_cast<std::uint8_t*>(std::malloc(len)) : nullptr;
    if (len != 0) {
        std::memcpy(payload, data + at, len);
    }
    const bool nullIn = (flags & 4) != 0;
    const std::uint8_t* in = nullIn ? nullptr : payload;

    std::uint32_t retLen = 0xDEAD;
    std::uint8_t* retBuf = reinterpret_cast<std::uint8_t*>(&retLen);  // must be overwritten
    std::uint32_t* retLenArg = (flags & 1) != 0 ? nullptr : &retLen;
    std::uint8_t** retBufArg = (flags & 2) != 0 ? nullptr : &retBuf;
    gCall = Call{};
    change_rules(cmd, flags);

    const norv_statusCode_t status =
        velm_fuzz_dispatch(cmd, static_cast<std::uint32_t>(len), in, retLenArg, retBufArg);

    const NorvIpcSvc_CommandHandler handler = registered(cmd);
    if (retLenArg == nullptr || retBufArg == nullptr) {
        VELM_FUZZ_CHECK(status == NORV_STATUS_INVALID_PARAMETER);
        VELM_FUZZ_CHECK(gCall.count == 0);
        std::free(payload);
        return 0;
    }
    const bool restricted = cmd <= NORV_IPC_SVC_MAX_CMD && gRestricted.test(cmd);
    if (cmd > NORV_IPC_SVC_MAX_CMD || (nullIn && len != 0) || restricted || handler == nullptr) {
        const norv_statusCode_t expected = cmd > NORV_IPC_SVC_MAX_CMD ? NORV_STATUS_ERROR
                                           : (nullIn && len != 0) ? NORV_STATUS_INVALID_PARAMETER
                                           : restricted           ? NORV_STATUS_PERMISSION_DENIED
                                                                  : NORV_STATUS_ERROR;
        VELM_FUZZ_CHECK(status == expected);
        VELM_FUZZ_CHECK(gCall.count == 0);
        VELM_FUZZ_CHECK(retLen == 0 && retBuf == nullptr);
        std::free(payload);
        return 0;
    }

    VELM_FUZZ_CHECK(gCall.count == 1);
    VELM_FUZZ_CHECK(static_cast<std::uint32_t>(gCall.cmd) == cmd);
    VELM_FUZZ_CHECK(gCall.len == len && gCall.in == in);
    const std::string got(reinterpret_cast<const char*>(retBuf), retBuf == nullptr ? 0 : retLen);
    if (handler == echo) {
        VELM_FUZZ_CHECK(status == NORV_STATUS_OK);
        VELM_FUZZ_CHECK(got == std::string(reinterpret_cast<const char*>(in), len));
        VELM_FUZZ_CHECK((retBuf == nullptr) == (len == 0));
    } else if (handler == silent) {
        VELM_FUZZ_CHECK(status == NORV_STATUS_OK && retLen == 0 && retBuf == nullptr);
    } else if (handler == refuse) {
        VELM_FUZZ_CHECK(status == NORV_STATUS_NOT_SUPPORTED && got == "refused");
    } else if (handler == sloppy) {
        VELM_FUZZ_CHECK(status == NORV_STATUS_ERROR && retLen == 0 && retBuf != nullptr);
    } else {
        const std::size_t pick = len > 0 ? in[0] % (sizeof kStatuses / sizeof kStatuses[0]) : 0;
        VELM_FUZZ_CHECK(status == kStatuses[pick]);
        VELM_FUZZ_CHECK(got == std::string(len > 1 ? in[1] : 0, 'a'));
    }
    std::free(retBuf);
    std::free(payload);
    return 0;
}
