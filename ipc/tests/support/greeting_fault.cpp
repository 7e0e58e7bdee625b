// See greeting_fault.hpp.
#include "support/greeting_fault.hpp"
#include "support/raw_peer.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ipc_test {
namespace {

// Replaces sendmsg for this process so that chosen 8-byte greetings are written only after the
// peer has hung up or two seconds have passed. hold_greetings puts a count per protocol into the
// shared slots, to_hold uses it up as writes match, and sendmsg counts the held writes that fail
// with EPIPE.
struct Held {
    struct Slot {
        std::atomic<std::uint16_t> protocol{0};
        std::atomic<int> left{0};
    } slots[4];
    velm_test::EventCount failed;
};

Held& held() {
    static Held h;
    return h;
}

bool is_greeting_of(const msghdr* msg, std::uint16_t protocol) {
    if (msg == nullptr || msg->msg_iovlen != 1 || msg->msg_iov[0].iov_len != 8) {
        return false;
    }
    const Bytes expected = greeting(protocol);
    return std::memcmp(msg->msg_iov[0].iov_base, expected.data(), expected.size()) == 0;
}

// Whether this write is one to hold back: counts it down.
bool to_hold(const msghdr* msg) {
    for (auto& slot : held().slots) {
        // fetch_sub decides: with one left and two threads here, only one gets a value above 0.
        if (slot.left.load() > 0 && is_greeting_of(msg, slot.protocol.load()) &&
            slot.left.fetch_sub(1) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void hold_greetings(std::uint16_t protocol, int n) {
    for (auto& slot : held().slots) {
        if (slot.protocol == protocol || slot.protocol == 0) {
            slot.left = 0;
            slot.protocol = protocol;
            // Set last, so a thread that sees the new count also sees the new protocol.
            slot.left = n;
            return;
        }
    }
}

velm_test::EventCount& failed_greetings() {
    return held().failed;
}

}  // namespace ipc_test

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using Real = ssize_t (*)(int, const struct msghdr*, int);
    // RTLD_NEXT finds the C library's function; calling sendmsg by name would come back here.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
    if (!ipc_test::to_hold(msg)) {
        return real(fd, msg, flags);
    }
    pollfd hangup{fd, POLLRDHUP, 0};
    (void)::poll(&hangup, 1, 2000);
    const ssize_t rv = real(fd, msg, flags);
    if (rv < 0 && errno == EPIPE) {
        // Counting may change errno, which the caller reads after the -1.
        const int saved = errno;
        ipc_test::failed_greetings().add();
        errno = saved;
    }
    return rv;
}
