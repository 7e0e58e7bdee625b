// A configured service for tests: URLs for one transport in a private directory (or on free tcp
// ports), a feature whose start hook registers the test commands, and a Stop at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

namespace ipc_test {

enum class Transport { ipc, tcp, inproc };

inline const char* transport_name(Transport t) {
    switch (t) {
        case Transport::ipc:
            return "ipc";
        case Transport::tcp:
            return "tcp";
        default:
            return "inproc";
    }
}

constexpr NorvIpc_Command kEcho = NORV_IPC_SVC_TEST_CMD;    // answers its payload
constexpr NorvIpc_Command kFail = NORV_IPC_SVC_TEST_CMD_1;  // fails with the status in bytes 0-1
constexpr NorvIpc_Command kHook = NORV_IPC_SVC_TEST_CMD_2;  // runs gHook

inline std::atomic<int> gEchoCalls{0};
inline std::function<norv_statusCode_t(const Bytes&)> gHook;

inline norv_statusCode_t answer(const Bytes& data, uint32_t* ret_len, uint8_t** ret_buf) {
    if (!data.empty()) {
        *ret_buf = static_cast<uint8_t*>(std::malloc(data.size()));
        std::memcpy(*ret_buf, data.data(), data.size());
        *ret_len = static_cast<uint32_t>(data.size());
    }
    return NORV_STATUS_OK;
}

inline norv_statusCode_t echo_cmd(NorvIpc_Command, uint32_t len, const uint8_t* in,
                                  uint32_t* ret_len, uint8_t** ret_buf) {
    ++gEchoCalls;
    return answer(Bytes(in, in + len), ret_len, ret_buf);
}

inline norv_statusCode_t fail_cmd(NorvIpc_Command, uint32_t len, const uint8_t* in,
                                  uint32_t* ret_len, uint8_t** ret_buf) {
    int status = len >= 2 ? in[0] | (in[1] << 8) : NORV_STATUS_ERROR;
    answer(Bytes{'n', 'o'}, ret_len, ret_buf);
    return static_cast<norv_statusCode_t>(status);
}

inline norv_statusCode_t hook_cmd(NorvIpc_Command, uint32_t len, const uint8_t* in, uint32_t*,
                                  uint8_t**) {
    return gHook ? gHook(Bytes(in, in + len)) : NORV_STATUS_ERROR;
}

inline norv_statusCode_t register_test_commands() {
    norv_statusCode_t st = NorvIpcSvc_RegisterCommandHandler(kEcho, echo_cmd);
    if (st == NORV_STATUS_OK) {
        st = NorvIpcSvc_RegisterCommandHandler(kFail, fail_cmd);
    }
    if (st == NORV_STATUS_OK) {
        st = NorvIpcSvc_RegisterCommandHandler(kHook, hook_cmd);
    }
    return st;
}
inline void no_stop() {}

// A client whose connection is dropped (a listener re-created, a peer over the connection cap)
// comes back after its dialer's back-off, which NNG lets grow to about a second. Keep it short so
// that a wait measures the service, not the client.
inline void quick_reconnect(NngSocket& sock) {
    nng_socket_set_ms(sock.get(), NNG_OPT_RECONNMINT, 10);
    nng_socket_set_ms(sock.get(), NNG_OPT_RECONNMAXT, 10);
}

// One echo over `sock`; "" when answered right within the deadline, else what went wrong.
inline std::string echo_on(NngSocket& sock, std::chrono::milliseconds deadline) {
    const Bytes payload = pattern(32, 3);
    sock.set_recv_timeout(deadline);
    if (sock.send(make_request(kEcho, payload)) != 0) {
        return "cannot send";
    }
    auto [rv, bytes] = sock.recv();
    if (rv != 0) {
        return std::string("no reply: ") + nng_strerror(rv);
    }
    const Reply reply = parse_reply(bytes);
    return reply.status == NORV_STATUS_OK && reply.payload == payload ? "" : "wrong reply";
}

class ServiceFixture {
  public:
    void configure(Transport t, int pubs = 1) {
        mUrls = NorvIpcSvc_Urls{};
        auto url = [&](const std::string& name) {
            switch (t) {
                case Transport::ipc:
                    return "ipc://" + mDir.file(name);
                case Transport::tcp:
                    return "tcp://127.0.0.1:" + std::to_string(free_tcp_port());
                default:
                    return "inproc://" + velm_test::unique_name(name);
            }
        };
        set(mUrls.NORV_IPC_SVC_SYNC_URL, url("sync"));
        set(mUrls.NORV_IPC_SVC_ASYNC_URL, url("async"));
        for (int i = 0; i < pubs && i < NORV_IPC_SVC_MAX_PUB_URLS; ++i) {
            set(mUrls.NORV_IPC_SVC_PUB_URL[i], url("pub" + std::to_string(i)));
        }
        set(mUrls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://" + velm_test::unique_name("bus"));
        NorvIpcSvc_ConfigUrls(&mUrls, static_cast<uint8_t>(pubs));
    }
    static void set(char* field, const std::string& value) {
        ASSERT_LT(value.size(), static_cast<size_t>(NORV_IPC_SVC_URL_SIZE));
        std::strcpy(field, value.c_str());
    }
    norv_statusCode_t start(uint8_t workers = 1) {
        NorvIpcSvc_RegisterFeature(register_test_commands, no_stop);
        return NorvIpcSvc_Start(false, workers);
    }
    ~ServiceFixture() {
        NorvIpcSvc_Stop();
        NorvIpcSvc_ConfigUrls(nullptr, 0);
        gHook = nullptr;
    }

    std::string sync_url() const { return mUrls.NORV_IPC_SVC_SYNC_URL; }
    std::string async_url() const { return mUrls.NORV_IPC_SVC_ASYNC_URL; }
    std::string pub_url(int i) const { return mUrls.NORV_IPC_SVC_PUB_URL[i]; }
    NorvIpcSvc_Urls& urls() { return mUrls; }

  private:
    velm_test::TempDir mDir;
    NorvIpcSvc_Urls mUrls{};
};

}  // namespace ipc_test
