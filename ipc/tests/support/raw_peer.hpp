// A bare Unix-socket peer of an ipc:// endpoint (or a bare TCP peer of a tcp://127.0.0.1 one), for
// clients that break off a connection at any point of the exchange: before, inside or after the
// greeting, or inside a message frame; and a bare ipc:// listener, for services that answer what
// no NNG socket would (or could without meeting NNG's own faults).
//
// The frames are the ipc transport's: an 8-byte greeting (0, 'S', 'P', 0, protocol number, two
// zero bytes; the tcp transport's is the same), then per message a type byte 1 and a 64-bit
// big-endian length before the data (tcp has no type byte); a request's data starts with the
// 32-bit request id (top bit set).
//
// A peer that goes before the service has written its own greeting makes the ipc listener of NNG
// 1.5.2 stop accepting until the library re-creates it (ipc_listener_test.cpp); the load test's
// vanishing peers wait for that greeting first, so that its clients are never dropped by a
// re-creation.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ipc_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kProtoReq0 = 0x30;
constexpr std::uint16_t kProtoRep0 = 0x31;
constexpr std::uint16_t kProtoPub0 = 0x20;
constexpr std::uint16_t kProtoSub0 = 0x21;

inline Bytes greeting(std::uint16_t protocol) {
    return Bytes{0,
                 'S',
                 'P',
                 0,
                 static_cast<std::uint8_t>(protocol >> 8),
                 static_cast<std::uint8_t>(protocol & 0xff),
                 0,
                 0};
}

// Frame header of one message of `length` bytes.
inline Bytes frame_header(std::uint64_t length) {
    Bytes out{1};
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    return out;
}

// A whole request frame: request id, then the record.
inline Bytes request_frame(std::uint32_t request_id, const Bytes& record) {
    Bytes data{static_cast<std::uint8_t>(0x80 | (request_id >> 24)),
               static_cast<std::uint8_t>(request_id >> 16),
               static_cast<std::uint8_t>(request_id >> 8), static_cast<std::uint8_t>(request_id)};
    data.insert(data.end(), record.begin(), record.end());
    Bytes out = frame_header(data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The unix socket address of an "ipc://<path>" URL; false when the path does not fit one.
inline bool unix_address(const std::string& url, sockaddr_un& addr) {
    const std::string path = url.substr(std::strlen("ipc://"));
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Owns one connected socket; closing is idempotent.
class RawPeer {
  public:
    // `url` is "ipc://<path>" or "tcp://<IPv4 address>:<port>".
    explicit RawPeer(const std::string& url) {
        if (url.rfind("tcp://", 0) == 0) {
            connect_tcp(url.substr(std::strlen("tcp://")));
            return;
        }
        sockaddr_un addr;
        if (!unix_address(url, addr)) {
            return;
        }
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close();
        }
    }
    // Takes an accepted connection (or -1).
    explicit RawPeer(int fd) : mFd(fd) {}
    ~RawPeer() { close(); }
    RawPeer(RawPeer&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    RawPeer& operator=(RawPeer&&) = delete;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return mFd >= 0; }
    // Reads the other side's greeting, within `timeout`; false if it did not come whole.
    bool await_greeting(std::chrono::milliseconds timeout) {
        std::uint8_t hello[8];
        return recv_exact(hello, sizeof(hello), timeout) && hello[1] == 'S' && hello[2] == 'P';
    }
    // The data of the next ipc:// message frame (a request: its id, then the record), read within
    // `timeout` each; empty if it did not come whole.
    Bytes read_frame(std::chrono::milliseconds timeout) {
        std::uint8_t header[9];
        if (!recv_exact(header, sizeof(header), timeout) || header[0] != 1) {
            return {};
        }
        std::uint64_t length = 0;
        for (std::size_t i = 1; i < sizeof(header); ++i) {
            length = (length << 8) | header[i];
        }
        Bytes data(length);
        return recv_exact(data.data(), data.size(), timeout) ? data : Bytes{};
    }
    // True when the service closes the connection within `timeout` (what it sends before is read
    // and dropped); false when the connection is still open then.
    bool closed_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t sink[256];
        while (mFd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{mFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
                return false;
            }
            const ssize_t n = ::recv(mFd, sink, sizeof(sink), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        return true;
    }
    // True when bytes from the service arrive within `timeout` (they are read and dropped).
    bool receives_within(std::chrono::milliseconds timeout) {
        pollfd pfd{mFd, POLLIN, 0};
        std::uint8_t sink[256];
        return mFd >= 0 && ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0 &&
               ::recv(mFd, sink, sizeof(sink), MSG_DONTWAIT) > 0;
    }
    // Bounds each send(): a service that stops reading cannot hold the peer for ever.
    void set_send_timeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (mFd >= 0) {
            ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
    }
    // Best effort: the service may already have dropped the connection (no SIGPIPE then). True
    // when every byte went.
    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (mFd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return mFd >= 0;
    }
    void close() {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

  private:
    bool recv_exact(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (mFd < 0 || ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
            return false;
        }
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(mFd, out + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    void connect_tcp(const std::string& host_port) {
        const std::size_t colon = host_port.rfind(':');
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (colon == std::string::npos ||
            ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
            return;
        }
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close();
        }
    }

    int mFd = -1;
};

// A listening Unix socket at an ipc:// path (its file removed with it), or a TCP one at
// "tcp://127.0.0.1:0" on a free port (url() names it), accepting one connection at a time.
class RawListener {
  public:
    explicit RawListener(const std::string& url) : mUrl(url) {
        if (url.rfind("tcp://", 0) == 0) {
            listen_tcp();
            return;
        }
        sockaddr_un addr;
        if (!unix_address(url, addr)) {
            return;
        }
        mPath = addr.sun_path;
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mFd >= 0 && (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                         ::listen(mFd, 8) != 0)) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~RawListener() {
        if (mFd >= 0) {
            ::close(mFd);
            if (!mPath.empty()) {
                ::unlink(mPath.c_str());
            }
        }
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool ok() const { return mFd >= 0; }
    // The URL a client dials: the one given, or for tcp:// the port taken.
    const std::string& url() const { return mUrl; }
    // The next connection, within `timeout` (a peer that is not ok() when none came).
    RawPeer accept(std::chrono::milliseconds timeout) {
        pollfd pfd{mFd, POLLIN, 0};
        if (mFd < 0 || ::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
            return RawPeer(-1);
        }
        return RawPeer(::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    void listen_tcp() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mFd >= 0 && (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                         ::listen(mFd, 8) != 0 ||
                         ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
            ::close(mFd);
            mFd = -1;
            return;
        }
        mUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }

    std::string mUrl;
    std::string mPath;
    int mFd = -1;
};

}  // namespace ipc_test
