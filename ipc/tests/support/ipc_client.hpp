// Client side of the IPC wire protocol for tests: move-only owners of NNG sockets, request and
// event records, and a tcp port nobody listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"
#include "velm_test/test_support.hpp"

#include <nng/protocol/reqrep0/req.h>

namespace ipc_test {

using Bytes = std::vector<std::uint8_t>;

// Owns one NNG socket; closing is idempotent and never throws.
class NngSocket {
  public:
    enum class Kind { req, sub, pub, rep };
    explicit NngSocket(Kind kind) {
        int rv = 0;
        switch (kind) {
            case Kind::req:
                rv = nng_req0_open(&mSock);
                break;
            case Kind::sub:
                rv = nng_sub0_open(&mSock);
                if (rv == 0) {
                    rv = nng_socket_set(mSock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
                }
                break;
            case Kind::pub:
                rv = nng_pub0_open(&mSock);
                break;
            case Kind::rep:
                rv = nng_rep0_open(&mSock);
                break;
        }
        mOpen = rv == 0;
        if (mOpen) {
            // Replies may carry 1 MiB of payload plus the header.
            nng_socket_set_size(mSock, NNG_OPT_RECVMAXSZ, 2u << 20);
            const auto timeout =
                static_cast<nng_duration>(velm_test::scaled(std::chrono::seconds(5)).count());
            nng_socket_set_ms(mSock, NNG_OPT_RECVTIMEO, timeout);
            nng_socket_set_ms(mSock, NNG_OPT_SENDTIMEO, timeout);
        }
    }
    ~NngSocket() { close(); }
    NngSocket(NngSocket&& other) noexcept
        : mSock(other.mSock), mOpen(std::exchange(other.mOpen, false)) {}
    NngSocket& operator=(NngSocket&& other) noexcept {
        if (this != &other) {
            close();
            mSock = other.mSock;
            mOpen = std::exchange(other.mOpen, false);
        }
        return *this;
    }
    NngSocket(const NngSocket&) = delete;
    NngSocket& operator=(const NngSocket&) = delete;

    bool ok() const { return mOpen; }
    nng_socket get() const { return mSock; }
    void close() noexcept {
        if (mOpen) {
            nng_close(mSock);
            mOpen = false;
        }
    }
    // Non-blocking: the socket keeps trying until the other side listens, and a send waits
    // (within the time-outs) for the connection.
    int dial(const std::string& url) {
        return nng_dial(mSock, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
    }
    int listen(const std::string& url) { return nng_listen(mSock, url.c_str(), nullptr, 0); }
    void set_recv_timeout(std::chrono::milliseconds timeout) {
        nng_socket_set_ms(mSock, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(timeout.count()));
    }
    int send(const Bytes& bytes) {
        return nng_send(mSock, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0);
    }
    // The next message, or the NNG error.
    std::pair<int, Bytes> recv() {
        void* buf = nullptr;
        size_t size = 0;
        int rv = nng_recv(mSock, &buf, &size, NNG_FLAG_ALLOC);
        Bytes out;
        if (rv == 0) {
            out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
            nng_free(buf, size);
        }
        return {rv, std::move(out)};
    }

  private:
    nng_socket mSock = NNG_SOCKET_INITIALIZER;
    bool mOpen = false;
};

// Header fields plus payload of one record (request/response or event: same 8-byte shape).
inline Bytes make_record(std::uint8_t first, std::uint8_t second, const Bytes& payload) {
    Bytes out(8 + payload.size(), 0);
    out[0] = first;
    out[1] = second;
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::memcpy(out.data() + 4, &len, sizeof(len));
    if (!payload.empty()) {
        std::memcpy(out.data() + 8, payload.data(), payload.size());
    }
    return out;
}
inline Bytes make_request(std::uint8_t cmd, const Bytes& payload) {
    return make_record(cmd, 0, payload);
}

struct Reply {
    int rv = -1;  // NNG result of the exchange
    std::uint8_t cmd = 0;
    std::uint8_t status = 0;
    std::uint32_t buf_len = 0;
    Bytes payload;
};

inline Reply parse_reply(const Bytes& bytes) {
    Reply r;
    r.rv = bytes.size() >= 8 ? 0 : NNG_EPROTO;
    if (r.rv == 0) {
        r.cmd = bytes[0];
        r.status = bytes[1];
        std::memcpy(&r.buf_len, bytes.data() + 4, 4);
        r.payload.assign(bytes.begin() + 8, bytes.end());
    }
    return r;
}

// One request on a new req0 socket.
inline Reply call(const std::string& url, std::uint8_t cmd, const Bytes& payload) {
    NngSocket sock(NngSocket::Kind::req);
    Reply r;
    if ((r.rv = sock.dial(url)) != 0 || (r.rv = sock.send(make_request(cmd, payload))) != 0) {
        return r;
    }
    auto [rv, bytes] = sock.recv();
    if (rv != 0) {
        r.rv = rv;
        return r;
    }
    return parse_reply(bytes);
}

inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    // Appended rather than written by index: GCC 12 at -O3 sees a zero-sized region in the
    // indexed form (a false stringop-overflow).
    Bytes out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(seed + i * 31u));
    }
    return out;
}

// A tcp port on 127.0.0.1 that was free a moment ago (the kernel's choice).
inline int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace ipc_test
