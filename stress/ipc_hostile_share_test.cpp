// Hostile local peers against the service: one user holding every connection place and redialling
// by the thousand does not keep another user's fresh client out, and a peer that never reads its
// answers holds up neither the workers nor the synchronous loop. The figures each attack leaves
// (a good client's latency and throughput, the service's CPU and descriptors) are printed.
//
// Peers of other users run in forked children that switch uid and then make only system calls
// (no allocation, no NNG), on raw Unix sockets speaking the ipc transport's frames.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::Bytes;
using ipc_test::NngSocket;

constexpr uid_t kGreedyUid = 65534;  // nobody
constexpr uid_t kOtherUid = 4242;    // any uid but the greedy one's, root and ours

int64_t now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// In a forked child: closes every descriptor inherited from the service's process but the two it
// keeps (or -1), so that no copy of the service's sockets outlives their close there.
void close_inherited(int keep_a, int keep_b) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    for (int fd = 3; fd < static_cast<int>(files.rlim_cur); ++fd) {
        if (fd != keep_a && fd != keep_b) {
            ::close(fd);
        }
    }
}

// In a forked child: becomes uid (and a group of the same number); false if it could not.
bool become(uid_t uid) {
    return ::setresgid(uid, uid, uid) == 0 && ::setgroups(0, nullptr) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What a child needs, made before the fork: nothing is allocated after it.
struct Dial {
    sockaddr_un addr{};
    Bytes greeting = ipc_test::greeting(ipc_test::kProtoReq0);
    Bytes request;       // a whole request frame
    std::size_t answer;  // bytes of the answer frame's data (request id and record)
};

Dial make_dial(const std::string& url, const Bytes& payload) {
    Dial d;
    EXPECT_TRUE(ipc_test::unix_address(url, d.addr)) << url;
    d.request = ipc_test::request_frame(1, ipc_test::make_request(ipc_test::kEcho, payload));
    d.answer = 4 + NORV_IPC_HEADER_SIZE + payload.size();
    return d;
}

// A child of another user: one fresh client that connects, greets, sends its request and reads the
// answer; it writes the microseconds that took (or -1) to report_fd.
pid_t fresh_client(uid_t uid, const Dial& d, int report_fd) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    close_inherited(report_fd, -1);
    int64_t took = -1;
    if (become(uid)) {
        const int64_t begin = now_us();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        std::uint8_t head[8 + 9];
        std::uint8_t data[256];
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&d.addr), sizeof(d.addr)) == 0 &&
            write_all(fd, d.greeting.data(), d.greeting.size()) &&
            write_all(fd, d.request.data(), d.request.size()) && read_all(fd, head, sizeof(head)) &&
            d.answer <= sizeof(data) && read_all(fd, data, d.answer) &&
            data[4] == ipc_test::kEcho && data[5] == NORV_STATUS_OK) {
            took = now_us() - begin;
        }
    }
    write_all(report_fd, reinterpret_cast<const std::uint8_t*>(&took), sizeof(took));
    ::_exit(0);
}

// A child of the greedy user: `n` connections that each greet and stay; one the service closes is
// dialled again after `redial` (an NNG dialer's reconnect time), until stop_fd reports its end
// (the parent closed it) or `limit` has passed. Writes the number of connections made to
// report_fd.
struct Storm {
    int n;
    std::chrono::milliseconds redial;
    std::chrono::milliseconds limit;
    std::vector<int> fds;
    std::vector<int64_t> due;
    std::vector<pollfd> polls;
    explicit Storm(int count, std::chrono::milliseconds redial_after, std::chrono::milliseconds lim)
        : n(count),
          redial(redial_after),
          limit(lim),
          fds(count, -1),
          due(count, 0),
          polls(count + 1) {}
};

pid_t storm(Storm& s, const Dial& d, int stop_fd, int report_fd) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    close_inherited(stop_fd, report_fd);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int64_t connects = 0;
    if (become(kGreedyUid)) {
        const int64_t end = now_us() + s.limit.count() * 1000;
        bool stop = false;
        while (!stop && now_us() < end) {
            const int64_t now = now_us();
            for (int i = 0; i < s.n; ++i) {
                if (s.fds[i] >= 0 || now < s.due[i]) {
                    continue;
                }
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&d.addr), sizeof(d.addr)) !=
                        0 ||
                    ::write(fd, d.greeting.data(), d.greeting.size()) !=
                        static_cast<ssize_t>(d.greeting.size())) {
                    ::close(fd);
                    s.due[i] = now + s.redial.count() * 1000;
                    continue;
                }
                s.fds[i] = fd;
                ++connects;
            }
            for (int i = 0; i < s.n; ++i) {
                s.polls[i] = pollfd{s.fds[i], POLLIN, 0};
            }
            s.polls[s.n] = pollfd{stop_fd, POLLIN, 0};
            if (::poll(s.polls.data(), s.polls.size(), 5) < 0) {
                break;
            }
            stop = s.polls[s.n].revents != 0;
            for (int i = 0; i < s.n; ++i) {
                if (s.polls[i].revents == 0) {
                    continue;
                }
                std::uint8_t sink[64];
                const ssize_t got = ::read(s.fds[i], sink, sizeof(sink));
                if (got == 0 || (got < 0 && errno != EAGAIN)) {  // closed by the service
                    ::close(s.fds[i]);
                    s.fds[i] = -1;
                    s.due[i] = now_us() + s.redial.count() * 1000;
                }
            }
        }
    }
    write_all(report_fd, reinterpret_cast<const std::uint8_t*>(&connects), sizeof(connects));
    ::_exit(0);
}

int64_t read_report(int fd) {
    int64_t value = -1;
    if (!read_all(fd, reinterpret_cast<std::uint8_t*>(&value), sizeof(value))) {
        return -1;
    }
    return value;
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

double cpu_seconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

std::string echo_as_self(const std::string& url) {
    NngSocket sock(NngSocket::Kind::req);
    ipc_test::quick_reconnect(sock);
    if (sock.dial(url) != 0) {
        return "cannot dial";
    }
    return ipc_test::echo_on(sock, velm_test::scaled(5s));
}

class HostileTest : public ::testing::Test, public ipc_test::ServiceFixture {
  protected:
    void TearDown() override {
        NorvIpcSvc_SetSendTimeout(NORV_IPC_SVC_DEFAULT_SEND_TIMEOUT_MS);
        NorvIpcSvc_SetMaxConnections(32);
        NorvIpcSvc_SetSocketFileMode(0);
    }
    // An ipc:// service whose socket files any user may connect to.
    void start_open_to_all(uint8_t workers) {
        NorvIpcSvc_SetSocketFileMode(0666);
        configure(ipc_test::Transport::ipc);
        ::chmod(std::filesystem::path(sync_url().substr(6)).parent_path().c_str(), 0755);
        ASSERT_EQ(start(workers), NORV_STATUS_OK);
    }
};

// One user takes every place on both reply sockets and keeps 2,000 connections redialling as NNG
// dialers do; fresh clients of another user are each served within a second all the same.
// Before the places were shared between users, every one of them was turned away.
TEST_F(HostileTest, AUserHoldingEveryPlaceDoesNotKeepAnotherUserOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run peers under other users";
    }
    start_open_to_all(2);
    const long kStorm = stress::scaled_count(2000, 500);
    constexpr int kFresh = 5;
    const Bytes payload = ipc_test::pattern(32, 9);

    struct Target {
        std::string name;
        std::string url;
    };
    for (const Target& target : {Target{"async", async_url()}, Target{"sync", sync_url()}}) {
        SCOPED_TRACE(target.name);
        const Dial dial = make_dial(target.url, payload);
        const std::uint64_t full_before = stress::CountingLog::count({"Too many connections"});
        int stop[2];
        int report[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        Storm s(static_cast<int>(kStorm), 100ms, velm_test::scaled(60s));
        const pid_t greedy = storm(s, dial, stop[0], report[1]);
        ::close(stop[0]);
        // The greedy user has every place once the service starts turning its newcomers away.
        const bool full = stress::CountingLog::wait_for({"Too many connections"}, full_before + 1,
                                                        velm_test::scaled(10s));
        EXPECT_TRUE(full) << "the storm never filled the socket";

        const double cpu_begin = cpu_seconds();
        const int64_t wall_begin = now_us();
        std::vector<int64_t> took;
        // Fresh clients one after the other for two seconds (at least kFresh of them), over
        // which the service's CPU is measured too.
        for (int i = 0; full && (i < kFresh || now_us() - wall_begin < 2000000) && i < 1000; ++i) {
            int answer[2];
            ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
            const pid_t client = fresh_client(kOtherUid, dial, answer[1]);
            ::close(answer[1]);
            took.push_back(read_report(answer[0]));
            ::close(answer[0]);
            reap(client);
        }
        const std::size_t fds_in_storm = velm_test::open_fd_count();
        const double cpu =
            (cpu_seconds() - cpu_begin) / (static_cast<double>(now_us() - wall_begin) / 1e6);

        ::close(stop[1]);
        const int64_t connects = read_report(report[0]);
        ::close(report[0]);
        ::close(report[1]);
        reap(greedy);

        const int64_t worst = took.empty() ? -1 : *std::max_element(took.begin(), took.end());
        for (std::size_t i = 0; i < took.size(); ++i) {
            EXPECT_GE(took[i], 0) << "fresh client " << i << " of uid " << kOtherUid
                                  << " was not served";
            EXPECT_LT(took[i], std::chrono::microseconds(velm_test::scaled(1s)).count())
                << "fresh client " << i;
        }
        std::printf(
            "[ hostile ] %s: %ld redialling connections of uid %u (%lld connects): %d fresh "
            "clients of uid %u served, worst in %.1f ms; service CPU %.2f cores, %zu descriptors "
            "open\n",
            target.name.c_str(), kStorm, kGreedyUid, static_cast<long long>(connects),
            static_cast<int>(took.size()), kOtherUid, static_cast<double>(worst) / 1000.0, cpu,
            fds_in_storm);
        EXPECT_EQ(echo_as_self(target.url), "") << "the service serves on after the storm";
    }
}

// A peer that greets, sends its requests and then never reads: the answers pile up towards it.
// One that could not connect counts as closed.
class DeafPeer {
  public:
    explicit DeafPeer(const std::string& url) {
        sockaddr_un addr{};
        if (!ipc_test::unix_address(url, addr)) {
            return;
        }
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{0, 200000};
        ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        const timeval greeting_limit{2, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &greeting_limit, sizeof(greeting_limit));
        // It takes the service's greeting (leaving before it makes NNG 1.5's listener deaf), and
        // nothing after.
        std::uint8_t hello[8];
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            !read_all(mFd, hello, sizeof(hello))) {
            close();
        }
    }
    ~DeafPeer() { close(); }
    bool ok() const { return mFd >= 0; }
    DeafPeer(const DeafPeer&) = delete;
    DeafPeer& operator=(const DeafPeer&) = delete;
    // Best effort, within the send time-out above.
    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (mFd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // True once the service has closed the connection, seen without reading anything.
    bool closed_within(std::chrono::milliseconds timeout) {
        pollfd pfd{mFd, POLLRDHUP, 0};
        return mFd < 0 || (::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0 &&
                           (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
    }
    void close() {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

  private:
    int mFd = -1;
};

struct Throughput {
    int calls = 0;
    int failed = 0;
    std::chrono::microseconds worst{0};
};

// A good client's echoes, one after the other, for `window`.
Throughput good_client(const std::string& url, std::chrono::milliseconds window) {
    Throughput t;
    NngSocket sock(NngSocket::Kind::req);
    if (sock.dial(url) != 0) {
        t.failed = 1;
        return t;
    }
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        const auto begin = std::chrono::steady_clock::now();
        const bool ok = ipc_test::echo_on(sock, velm_test::scaled(10s)).empty();
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - begin);
        t.worst = std::max(t.worst, took);
        ++(ok ? t.calls : t.failed);
    }
    return t;
}

// Deaf peers one after the other on url until `stop`: each sends `requests` large requests, never
// reads, and goes after a while (before the send time-out would close it); then the next one.
void deaf_peers(const std::string& url, int requests, const std::atomic<bool>& stop,
                std::atomic<int>& rounds) {
    const Bytes big = ipc_test::make_request(ipc_test::kEcho, ipc_test::pattern(256 * 1024, 5));
    std::uint32_t id = 1;
    for (int round = 0; round < 10000 && !stop; ++round) {
        DeafPeer peer(url);
        peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
        for (int i = 0; i < requests && !stop; ++i) {
            peer.send(ipc_test::request_frame(id++, big));
        }
        for (int wait = 0; wait < 10 && !stop && !peer.closed_within(20ms); ++wait) {
        }
        rounds += !stop;
    }
}

// A peer that pipelines large requests and never reads their answers, again and again, holds up
// neither the one worker nor the synchronous loop: a good client keeps its throughput and its
// latency. Before, each answer over the first waited for the send time-out in the worker (or the
// loop): a good client's throughput fell some 25 times, its worst latency was 5 s.
TEST_F(HostileTest, APeerThatNeverReadsCostsAGoodClientNothing) {
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    const auto window = velm_test::scaled(1500ms);
    struct Target {
        std::string name;
        std::string url;
    };
    for (const Target& target : {Target{"async", async_url()}, Target{"sync", sync_url()}}) {
        SCOPED_TRACE(target.name);
        const Throughput alone = good_client(target.url, window);
        const std::size_t fds_before = stress::settled_fd_count();
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::thread deaf([&] { deaf_peers(target.url, 16, stop, rounds); });
        const Throughput beside = good_client(target.url, window);
        stop = true;
        deaf.join();

        const double ratio = alone.calls > 0 ? static_cast<double>(beside.calls) / alone.calls : 0;
        std::printf(
            "[ hostile ] %s: a good client alone %d calls in %lld ms (worst %.1f ms), beside a "
            "peer that never reads %d calls (worst %.1f ms, %d failed): %.2f of its throughput; "
            "%d peers that never read\n",
            target.name.c_str(), alone.calls, static_cast<long long>(window.count()),
            alone.worst.count() / 1000.0, beside.calls, beside.worst.count() / 1000.0,
            beside.failed, ratio, rounds.load());
        EXPECT_EQ(beside.failed, 0);
        EXPECT_GT(rounds.load(), 0);
        EXPECT_EQ(stress::fds_back_to(fds_before, velm_test::scaled(5s)), "")
            << "connections of the peers that never read were not freed";
        // The goals are 0.9 and 100 ms; the bounds keep a wide margin for loaded machines (the
        // two windows are measured apart) and still fail the old 25-fold drop and 5 s waits.
        EXPECT_GE(ratio, 0.3);
        EXPECT_LT(beside.worst, velm_test::scaled(500ms));
    }
}

// The other side of the above: one client that has many calls in flight over its one
// connection, and reads every answer, is not taken for a peer that never reads. Its answers wait
// for each other on the connection, parked, and each is delivered. Before, every answer over the
// eighth waiting was dropped and its call timed out.
TEST_F(HostileTest, AClientWithManyCallsInFlightOnOneConnectionLosesNone) {
    configure(ipc_test::Transport::ipc);
    constexpr int kThreads = 16;
    ASSERT_EQ(start(kThreads), NORV_STATUS_OK);
    const Bytes payload = ipc_test::pattern(64 * 1024, 3);
    for (const std::string& url : {async_url(), sync_url()}) {
        SCOPED_TRACE(url);
        NorvIpcClient* client = nullptr;
        ASSERT_EQ(NorvIpcClient_Open(url.c_str(), &client), NORV_STATUS_OK);
        NorvIpcClient_SetTimeout(client, static_cast<int32_t>(velm_test::scaled(5s).count()));
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    std::uint8_t status = 0xFF;
                    std::uint8_t* answer = nullptr;
                    std::uint32_t len = 0;
                    const norv_statusCode_t rv = NorvIpcClient_Call(
                        client, ipc_test::kEcho, payload.data(),
                        static_cast<std::uint32_t>(payload.size()), &status, &answer, &len);
                    failed += rv != NORV_STATUS_OK || status != 0 || len != payload.size() ||
                              std::memcmp(answer, payload.data(), len) != 0;
                    NorvIpcClient_FreeAnswer(answer);
                }
            });
        }
        for (std::thread& t : callers) {
            t.join();
        }
        NorvIpcClient_Close(client);
        EXPECT_EQ(failed.load(), 0) << "calls lost, of " << kThreads * 20;
    }
}

// A peer that sends requests whose answers it never reads: the first answer stays in the
// connection, the next waits for the send time-out off the one worker (the loop), which serves
// another client meanwhile; then the connection is closed, with one error line.
TEST_F(HostileTest, APeerThatNeverReadsIsClosedAfterTheSendTimeoutOnceLogged) {
    NorvIpcSvc_SetSendTimeout(200);
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    const Bytes big = ipc_test::make_request(ipc_test::kEcho, ipc_test::pattern(1 << 20, 7));
    for (const std::string& url : {async_url(), sync_url()}) {
        SCOPED_TRACE(url);
        const std::uint64_t lines_before =
            stress::CountingLog::count({"Failed to send response", "nng_ctx_send failed"});
        DeafPeer peer(url);
        peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
        for (std::uint32_t id = 1; id <= 4; ++id) {
            peer.send(ipc_test::request_frame(id, big));
        }
        // Meanwhile the one worker (the loop) serves others at once.
        EXPECT_EQ(echo_as_self(url), "");
        EXPECT_TRUE(
            stress::CountingLog::wait_for({"Failed to send response", "nng_ctx_send failed"},
                                          lines_before + 1, velm_test::scaled(3s)))
            << "no answer to the peer that never reads timed out";
        EXPECT_TRUE(peer.closed_within(velm_test::scaled(3s)))
            << "the connection of the peer that never reads stayed open";
        EXPECT_EQ(echo_as_self(url), "");
        EXPECT_FALSE(
            stress::CountingLog::wait_for({"Failed to send response", "nng_ctx_send failed"},
                                          lines_before + 2, velm_test::scaled(600ms)))
            << "more than one line for one connection";
    }
}

}  // namespace
