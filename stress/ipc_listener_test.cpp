// Listeners that heal: every listening URL of the service (sync, async, publish) keeps taking new
// clients after local peers that vanish before, inside or right after the greeting, and after a
// second listener's failed attempt on the same address (NNG's "address in use" probe). NNG 1.5.2
// leaves its ipc listener deaf after the first kind; the library must notice and re-create it.
// Clients connected before a re-creation are reconnected by NNG and still get their answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "nng_guard.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

// NNG 1.5.2 never frees a listener it has made deaf, nor the connections that listener holds (the
// cases below make listeners deaf on purpose), and it loses a message queued on a connection that
// a Stop closes under it (ipc_cycles_test.cpp, clients sending through the stops): this
// executable's leak check leaves NNG's own allocations out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libnng.so\n";
}

namespace {

using namespace std::chrono_literals;
using ipc_test::Bytes;
using ipc_test::echo_on;
using ipc_test::greeting;
using ipc_test::NngSocket;
using ipc_test::quick_reconnect;
using ipc_test::RawPeer;
using Clock = std::chrono::steady_clock;

enum class Role { sync, async, pub };

struct Target {
    Role role;
    const char* name;
};
constexpr Target kTargets[] = {{Role::sync, "sync"}, {Role::async, "async"}, {Role::pub, "pub"}};

std::string url_of(const ipc_test::ServiceFixture& svc, Role role) {
    switch (role) {
        case Role::sync:
            return svc.sync_url();
        case Role::async:
            return svc.async_url();
        default:
            return svc.pub_url(0);
    }
}

// The protocol a client of `role` greets with.
std::uint16_t client_proto(Role role) {
    return role == Role::pub ? ipc_test::kProtoSub0 : ipc_test::kProtoReq0;
}

// A brand-new client of `role` is served within `deadline`: "" or what went wrong.
std::string new_client_served(const ipc_test::ServiceFixture& svc, Role role,
                              std::chrono::milliseconds deadline) {
    const std::string url = url_of(svc, role);
    if (role != Role::pub) {
        NngSocket sock(NngSocket::Kind::req);
        quick_reconnect(sock);
        if (sock.dial(url) != 0) {
            return url + ": cannot dial";
        }
        const std::string wrong = echo_on(sock, deadline);
        return wrong.empty() ? "" : url + ": " + wrong;
    }
    NngSocket sub(NngSocket::Kind::sub);
    quick_reconnect(sub);
    if (sub.dial(url) != 0) {
        return url + ": cannot dial";
    }
    sub.set_recv_timeout(10ms);
    const std::uint8_t data[] = {1, 2, 3};
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_GENERATOR_TEST, data, sizeof(data), 0);
        if (sub.recv().first == 0) {
            return "";
        }
    }
    return url + ": no event reached a new subscriber";
}

// The library's log line for each listener it re-creates.
const std::vector<std::string> kRecreated = {"stopped accepting"};

// The ways a local process upsets a listener.
enum class Upset {
    gone_before_greeting,
    gone_inside_greeting,
    gone_after_greeting,
    second_listener
};
struct UpsetCase {
    Upset upset;
    const char* name;
};
constexpr UpsetCase kUpsets[] = {
    {Upset::gone_before_greeting, "peer gone before the greeting"},
    {Upset::gone_inside_greeting, "peer gone inside the greeting"},
    {Upset::gone_after_greeting, "peer gone right after the greeting"},
    {Upset::second_listener, "a second listener on the same address"},
};

void upset(const std::string& url, Role role, Upset how) {
    for (int i = 0; i < 5; ++i) {
        if (how == Upset::second_listener) {
            NngSocket other(role == Role::pub ? NngSocket::Kind::pub : NngSocket::Kind::rep);
            EXPECT_EQ(other.listen(url), NNG_EADDRINUSE);
            continue;
        }
        RawPeer peer(url);
        ASSERT_TRUE(peer.ok());
        if (how == Upset::gone_inside_greeting) {
            peer.send(Bytes{0, 'S', 'P'});
        } else if (how == Upset::gone_after_greeting) {
            peer.await_greeting(velm_test::scaled(2s));
            peer.send(greeting(client_proto(role)));
        }
    }
}

TEST(IpcListener, EveryListenerServesNewClientsWithinASecondAfterPeersUpsetIt) {
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::ServiceFixture svc;
    svc.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    // Connected before any upset: NNG reconnects them if their listener is re-created.
    NngSocket early_sync(NngSocket::Kind::req);
    NngSocket early_async(NngSocket::Kind::req);
    ASSERT_EQ(early_sync.dial(svc.sync_url()), 0);
    ASSERT_EQ(early_async.dial(svc.async_url()), 0);
    ASSERT_EQ(echo_on(early_sync, velm_test::scaled(5s)), "");
    ASSERT_EQ(echo_on(early_async, velm_test::scaled(5s)), "");

    const std::uint64_t errors_before = stress::CountingLog::count_level(1);
    for (const UpsetCase& c : kUpsets) {
        for (const Target& t : kTargets) {
            SCOPED_TRACE(std::string(c.name) + " on " + t.name);
            upset(url_of(svc, t.role), t.role, c.upset);
            EXPECT_EQ(new_client_served(svc, t.role, velm_test::scaled(1s)), "");
        }
    }
    EXPECT_EQ(echo_on(early_sync, velm_test::scaled(5s)), "");
    EXPECT_EQ(echo_on(early_async, velm_test::scaled(5s)), "");
    EXPECT_EQ(stress::CountingLog::count_level(1), errors_before)
        << stress::CountingLog::problems();
    std::printf("[ heal ] listeners re-created: %llu\n",
                static_cast<unsigned long long>(stress::CountingLog::count(kRecreated)));
}

// A service on ipc:// whose listeners a test upsets and watches heal.
class IpcHeal : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_NNG_GUARD();
        svc.configure(ipc_test::Transport::ipc);
        ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    }
    ipc_test::ServiceFixture svc;
};

// Peers that reached a listener after it went deaf are let go when it is re-created, each to dial
// again: NNG 1.5.2 never closes a deaf listener's socket, so a peer still queued there (or on a
// connection NNG holds but never serves) would otherwise wait for ever for a greeting or an answer.
TEST_F(IpcHeal, PeersADeafListenerHeldAreLetGoWhenItIsRecreated) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        const std::string url = url_of(svc, t.role);
        // Not every upset leaves the listener deaf: upset it until a heal comes.
        std::vector<std::unique_ptr<RawPeer>> held;
        bool healed = false;
        for (int round = 0; round < 5 && !healed; ++round) {
            const std::uint64_t recreated = stress::CountingLog::count(kRecreated);
            upset(url, t.role, Upset::gone_before_greeting);
            held.clear();
            for (int i = 0; i < 4; ++i) {
                held.push_back(std::make_unique<RawPeer>(url));
                ASSERT_TRUE(held.back()->ok());
                // as a client does: a deaf listener still greets; it never takes the peer in
                held.back()->await_greeting(velm_test::scaled(2s));
                held.back()->send(greeting(client_proto(t.role)));
            }
            healed =
                stress::CountingLog::wait_for(kRecreated, recreated + 1, velm_test::scaled(1s));
        }
        if (!healed) {
            GTEST_SKIP() << "this NNG did not leave the listener deaf: nothing to re-create";
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_TRUE(held[i]->closed_within(velm_test::scaled(1s))) << "peer " << i;
        }
        EXPECT_EQ(new_client_served(svc, t.role, velm_test::scaled(1s)), "");
    }
}

// Peers that connect and stay silent (one that never greets, one that greets and then only
// listens, as a subscriber does) are no deaf listener's: for the half second they stay, no
// listener is re-created and new clients are served beside them.
TEST_F(IpcHeal, SilentPeersAreNoDeafness) {
    const std::uint64_t recreated = stress::CountingLog::count(kRecreated);
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (const Target& t : kTargets) {
        silent.push_back(std::make_unique<RawPeer>(url_of(svc, t.role)));
        silent.push_back(std::make_unique<RawPeer>(url_of(svc, t.role)));
        ASSERT_TRUE(silent.back()->await_greeting(velm_test::scaled(2s)));
        silent.back()->send(greeting(client_proto(t.role)));
    }
    EXPECT_FALSE(stress::CountingLog::wait_for(kRecreated, recreated + 1, 500ms))
        << "a listener was re-created for peers that only kept quiet";
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(new_client_served(svc, t.role, velm_test::scaled(1s)), "");
    }
    EXPECT_EQ(stress::CountingLog::count(kRecreated), recreated);
}

// A re-created listener takes its address over from the deaf one without ever leaving it free:
// another process's listener on the same path (which binds at once where nothing is, and takes a
// path whose socket refuses connections for stale) must find it in use at every moment of the
// heal. The contender only binds, never connects: a connection closed before the greeting would
// upset the listener itself. Stop then frees every path.
TEST_F(IpcHeal, TheAddressIsNeverFreeWhileAListenerIsRecreated) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        const std::string url = url_of(svc, t.role);
        const std::string path = url.substr(std::strlen("ipc://"));
        std::atomic<bool> stop{false};
        std::atomic<unsigned> free_seen{0};
        std::thread contender([&] {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
            while (!stop.load()) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
                    ++free_seen;  // let it go again at once: the heal goes on
                    ::unlink(path.c_str());
                }
                ::close(fd);
            }
        });
        // Not every upset leaves the listener deaf: upset it until it has been healed 3 times.
        unsigned heals = 0;
        for (int round = 0; round < 20 && heals < 3; ++round) {
            const std::uint64_t recreated = stress::CountingLog::count(kRecreated);
            upset(url, t.role, Upset::gone_before_greeting);
            // the heal starts when a newcomer is not served
            EXPECT_EQ(new_client_served(svc, t.role, velm_test::scaled(1s)), "");
            heals +=
                stress::CountingLog::wait_for(kRecreated, recreated + 1, velm_test::scaled(200ms));
        }
        stop = true;
        contender.join();
        EXPECT_EQ(free_seen.load(), 0u) << "another listener could have bound " << path;
        if (heals == 0) {
            GTEST_SKIP() << "this NNG did not leave the listener deaf: nothing to re-create";
        }
    }
    // Stop gives every path up and leaves nothing of the heals behind.
    const std::filesystem::path dir = std::filesystem::path(svc.sync_url().substr(6)).parent_path();
    NorvIpcSvc_Stop();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " file(s) left, the first " << left.front();
}

// A start on an address another listener serves is refused after a whole greeting, so that
// listener keeps accepting (NNG's own probe would have closed on it early); a regular file at a
// socket path is refused and left alone.
TEST(IpcListener, LiveAddressAndRegularFileAreRefused) {
    SKIP_WITHOUT_NNG_GUARD();
    velm_test::TempDir dir;
    const std::string live_url = "ipc://" + dir.file("taken");
    NngSocket other(NngSocket::Kind::rep);
    ASSERT_EQ(other.listen(live_url), 0);
    const std::string plain = dir.file("plain");
    FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me", f);
    std::fclose(f);

    struct Case {
        std::string url;
        const char* logged;
    };
    for (const Case& c : {Case{live_url, "is served by another listener"},
                          Case{"ipc://" + plain, "is not a socket"}}) {
        SCOPED_TRACE(c.url);
        const std::uint64_t before = stress::CountingLog::count({c.logged});
        ipc_test::ServiceFixture svc;
        svc.configure(ipc_test::Transport::ipc);
        ipc_test::ServiceFixture::set(svc.urls().NORV_IPC_SVC_SYNC_URL, c.url);
        EXPECT_NE(svc.start(1), NORV_STATUS_OK);
        EXPECT_EQ(stress::CountingLog::count({c.logged}), before + 1);
    }
    for (int i = 0; i < 3; ++i) {
        NngSocket client(NngSocket::Kind::req);
        ASSERT_EQ(client.dial(live_url), 0);
        ASSERT_EQ(client.send(ipc_test::make_request(ipc_test::kEcho, Bytes{1})), 0);
        other.set_recv_timeout(velm_test::scaled(1s));
        EXPECT_EQ(other.recv().first, 0) << "the other listener stopped accepting";
    }
    struct stat st {};
    ASSERT_EQ(::stat(plain.c_str(), &st), 0) << "the file was deleted";
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace

namespace {

// A host's own sockets beside the service's: a TCP server on the service's port at another local
// address (with a connection it accepted and one still queued), a unix listening socket with a
// queued connection, and a unix client of the service's publish path. A heal of a deaf listener
// and a Stop touch none of them: the accepted connection still carries data both ways, the queued
// ones are still there to accept, and no socket filter was attached; through the heal, the client
// still gets events.
int listen_on(const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd < 0 || ::bind(fd, addr, len) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

int connect_to(const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, addr, len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool has_filter(int fd) {
    socklen_t len = 0;
    return ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &len) == 0 && len != 0;
}

// Takes one queued connection, waiting for it at most `timeout`; -1 if none came.
int accept_one(int listener, std::chrono::milliseconds timeout) {
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool carries(int a, int b) {
    const char out = 'x';
    char in = 0;
    return ::send(a, &out, 1, MSG_NOSIGNAL) == 1 && ::recv(b, &in, 1, 0) == 1 && in == out;
}

}  // namespace

TEST(IpcListener, AHostsOwnSocketsAreNotTouchedByAHealOrAStop) {
    SKIP_WITHOUT_NNG_GUARD();
    const auto port = static_cast<std::uint16_t>(ipc_test::free_tcp_port());
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(port);
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr), 1);
    const int tcp_server = listen_on(reinterpret_cast<sockaddr*>(&other), sizeof(other));
    ASSERT_GE(tcp_server, 0);
    const int tcp_client = connect_to(reinterpret_cast<sockaddr*>(&other), sizeof(other));
    ASSERT_GE(tcp_client, 0);
    const int tcp_accepted = accept_one(tcp_server, velm_test::scaled(2s));
    ASSERT_GE(tcp_accepted, 0);
    const int tcp_queued = connect_to(reinterpret_cast<sockaddr*>(&other), sizeof(other));
    ASSERT_GE(tcp_queued, 0);

    velm_test::TempDir dir;
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    const std::string own_path = dir.file("host.sock");
    std::memcpy(own.sun_path, own_path.c_str(), own_path.size() + 1);
    const int unix_server = listen_on(reinterpret_cast<sockaddr*>(&own), sizeof(own));
    ASSERT_GE(unix_server, 0);
    const int unix_queued = connect_to(reinterpret_cast<sockaddr*>(&own), sizeof(own));
    ASSERT_GE(unix_queued, 0);

    {
        ipc_test::ServiceFixture svc;
        svc.configure(ipc_test::Transport::ipc);
        // The asynchronous socket on the host's port, named by a host name.
        ipc_test::ServiceFixture::set(svc.urls().NORV_IPC_SVC_ASYNC_URL,
                                      "tcp://localhost:" + std::to_string(port));
        ASSERT_EQ(svc.start(2), NORV_STATUS_OK);
        ASSERT_EQ(new_client_served(svc, Role::async, velm_test::scaled(2s)), "");
        RawPeer subscriber(svc.pub_url(0));
        ASSERT_TRUE(subscriber.await_greeting(velm_test::scaled(2s)));
        subscriber.send(greeting(client_proto(Role::pub)));
        auto event_reaches = [&subscriber] {  // published until it is seen: the pipe may be new
            const std::uint8_t data[] = {7};
            const auto end = Clock::now() + velm_test::scaled(2s);
            while (Clock::now() < end) {
                NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_GENERATOR_TEST, data, sizeof(data), 0);
                if (subscriber.receives_within(10ms)) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(event_reaches());
        const std::uint64_t recreated = stress::CountingLog::count(kRecreated);
        for (int round = 0; round < 5; ++round) {
            upset(svc.sync_url(), Role::sync, Upset::gone_before_greeting);
            EXPECT_EQ(new_client_served(svc, Role::sync, velm_test::scaled(1s)), "");
            if (stress::CountingLog::count(kRecreated) > recreated) {
                break;
            }
        }
        EXPECT_TRUE(event_reaches()) << "the heal of another listener cut the host's client off";
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    }

    EXPECT_TRUE(carries(tcp_client, tcp_accepted));
    EXPECT_TRUE(carries(tcp_accepted, tcp_client));
    EXPECT_FALSE(has_filter(tcp_server));
    const int tcp_taken = accept_one(tcp_server, velm_test::scaled(1s));
    EXPECT_GE(tcp_taken, 0) << "the host's queued TCP connection was taken";
    EXPECT_FALSE(has_filter(unix_server));
    const int unix_taken = accept_one(unix_server, velm_test::scaled(1s));
    EXPECT_GE(unix_taken, 0) << "the host's queued unix connection was taken";
    EXPECT_TRUE(carries(unix_queued, unix_taken));
    for (int fd : {tcp_server, tcp_client, tcp_accepted, tcp_queued, tcp_taken, unix_server,
                   unix_queued, unix_taken}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}
