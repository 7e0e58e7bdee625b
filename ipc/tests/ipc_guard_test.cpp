// The guard against NNG 1.5's listener faults, compiled in with the listener registry: a check
// that cannot run is no deafness. When the kernel's socket table cannot be read (a seam stands in
// for a refused netlink socket), the listener is left as NNG has it: an error naming the kernel
// module it lacks, again at each retry while that lasts, no re-creation, its clients served; the
// guard watches it once the table can be read. A start over an address that is not free takes it
// only when it is known that nothing listens there; a check that is denied says so. A drain waits
// for every connection it shut down until no descriptor holds it any more, over either transport.
// What NNG keeps of a stopped listener is closed though its listening socket is gone, found again
// by a later sweep when one could not reach it, and told apart from another stopped listener's.
// An accept queue that moves on between looks is a slow listener, not a deaf one. A request of the
// library's client that reaches a deaf listener's connection just after the heal's first look is
// still answered "not delivered"; another client's request is left where it is. A deaf listener
// that takes each connection at once, as NNG's does, is healed on the arrival without a round, and
// by the rounds where arrivals cannot be waited for; every arrival at such a listener is reported,
// however many peers connect at once; a watched tcp:// listener's socket is held by no descriptor
// of ours once it is closed, and its port is free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/velm_ipc_listen.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_records.h"
#include "nng15_defences/velm_ipc_arrivals.h"
#include "nng15_defences/velm_ipc_drain.h"
#include "nng15_defences/velm_ipc_guard_private.h"
#include "nng15_defences/velm_ipc_leftover.h"
#include "nng15_defences/velm_ipc_look.h"
#include "nng15_defences/velm_ipc_undelivered.h"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "support/raw_peer.hpp"
#include "velm_test/event_count.hpp"
#include "velm_test/test_support.hpp"

#include <nng/protocol/reqrep0/rep.h>

namespace {

using namespace std::chrono_literals;
using ipc_test::LogRecorder;
using ipc_test::NngSocket;

// The error lines of a test's own doing: where the kernel's socket table cannot be read at all (as
// under qemu-user) every watched listener adds the guard's own line about that, which says
// something of the machine, not of the test.
std::size_t OwnErrors() {
    return LogRecorder::count(ipc_test::Level::err, "") -
           LogRecorder::count(ipc_test::Level::err, "(socket table: ");
}

// 0 when the kernel's socket table can be read here, else why not.
int TableReadError(int family) {
    int nl = -1;
    const int err = NorvIpc_LookSockets(
        &nl, family, [](const NorvIpc_SockInfo*, void*) {}, nullptr);
    NorvIpc_LookClose(&nl);
    return err;
}

// Skips a test that needs the kernel's socket table of the family where it cannot be read.
#define SKIP_WITHOUT_SOCKET_TABLE(family)                                                        \
    if (const int err = TableReadError(family)) {                                                \
        GTEST_SKIP() << "the kernel's socket table cannot be read here: " << std::strerror(err); \
    }

int refused() {
    return EPERM;
}

int denied() {
    return EACCES;
}

// Refuses the socket table while refusing is set: the guard's thread asks it concurrently.
std::atomic<bool> refusing{false};
int refused_while_set() {
    return refusing.load() ? EPERM : 0;
}

struct FaultOff {
    ~FaultOff() {
        NorvIpc_LookFault = nullptr;
        NorvIpc_GuardConnectFault = nullptr;
        __atomic_store_n(&NorvIpc_GuardBlindRepeatMs, 60000, __ATOMIC_RELEASE);
        __atomic_store_n(&NorvIpc_GuardRoundMs, 200, __ATOMIC_RELEASE);
        __atomic_store_n(&NorvIpc_ArrivalsNoRing, 0, __ATOMIC_RELEASE);
        refusing = false;
    }
};

// A request from a new client of url reaches rep and its answer comes back.
void ExpectServed(nng_socket rep, const std::string& url) {
    NngSocket client(NngSocket::Kind::req);
    ASSERT_EQ(client.dial(url), 0);
    ASSERT_EQ(client.send(ipc_test::Bytes{1, 2, 3}), 0);
    nng_msg* msg = nullptr;
    ASSERT_EQ(nng_recvmsg(rep, &msg, 0), 0) << "the client was not served";
    ASSERT_EQ(nng_sendmsg(rep, msg, 0), 0);
    EXPECT_EQ(client.recv().first, 0);
}

// The socket file a unix socket leaves behind when its process is gone: nothing listens there.
ino_t LeaveStaleSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST(GuardTest, ASocketTableThatCannotBeReadLeavesTheListenerAsNngHasIt) {
    velm_test::TempDir dir;
    const std::string url = "ipc://" + dir.file("rep");
    nng_socket rep;
    ASSERT_EQ(nng_rep0_open(&rep), 0);
    nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, static_cast<int>(velm_test::scaled(5s).count()));
    // Refused from the first look on: where the kernel (or qemu-user) really refuses the socket
    // table, the warning comes as the listener starts, and must come once all the same.
    LogRecorder::clear();
    FaultOff off;
    NorvIpc_LookFault = refused;
    ASSERT_EQ(NorvIpc_Listen(rep, url.c_str(), 0), 0);

    NngSocket client(NngSocket::Kind::req);
    ASSERT_EQ(client.dial(url), 0);
    ASSERT_EQ(client.send(ipc_test::Bytes{1, 2, 3}), 0);
    EXPECT_TRUE(LogRecorder::wait_for("Cannot watch the listener", velm_test::scaled(5s)));
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, "the kernel needs the module unix_diag"), 1u)
        << "the error comes as the listener starts";
    nng_msg* msg = nullptr;
    ASSERT_EQ(nng_recvmsg(rep, &msg, 0), 0) << "the client was not served";
    ASSERT_EQ(nng_sendmsg(rep, msg, 0), 0);
    EXPECT_EQ(client.recv().first, 0);

    NorvIpc_Unlisten(rep);
    nng_close(rep);
    EXPECT_FALSE(std::filesystem::exists(dir.file("rep"))) << "the socket file was left behind";
    // Once a minute, so never again within this test.
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, "Cannot watch the listener"), 1u);
    EXPECT_EQ(LogRecorder::count("stopped accepting"), 0u);
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn, "Cannot watch the listener"), 0u);
}

TEST(GuardTest, ABlindGuardSaysSoAgainUntilItCanReadTheSocketTable) {
    struct Case {
        const char* name;
        bool tcp;
        const char* module;
    };
    const Case cases[] = {
        {"ipc", false, "the module unix_diag"},
        {"tcp", true, "the modules inet_diag and tcp_diag"},
    };
    int err = TableReadError(AF_UNIX);
    if (err == 0) {
        err = TableReadError(AF_INET);
    }
    if (err != 0) {
        GTEST_SKIP() << "the kernel's socket table cannot be read here, so the guard never "
                        "sees it again: "
                     << std::strerror(err);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velm_test::TempDir dir;
        const std::string url = c.tcp
                                    ? "tcp://127.0.0.1:" + std::to_string(ipc_test::free_tcp_port())
                                    : "ipc://" + dir.file("rep");
        nng_socket rep;
        ASSERT_EQ(nng_rep0_open(&rep), 0);
        nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, static_cast<int>(velm_test::scaled(5s).count()));
        LogRecorder::clear();
        FaultOff off;
        __atomic_store_n(&NorvIpc_GuardBlindRepeatMs, 200, __ATOMIC_RELEASE);
        refusing = true;
        NorvIpc_LookFault = refused_while_set;
        ASSERT_EQ(NorvIpc_Listen(rep, url.c_str(), 0), 0);
        EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, c.module), 1u);
        // Each retry that still cannot read the table says so again.
        EXPECT_TRUE(LogRecorder::wait_for(c.module, velm_test::scaled(10s), 3));
        refusing = false;
        EXPECT_TRUE(LogRecorder::wait_for("The socket table can be read", velm_test::scaled(5s)));
        const std::size_t errors = LogRecorder::count(ipc_test::Level::err, "");
        ExpectServed(rep, url);
        // Watched from then on: looks that succeed, so no error line more.
        EXPECT_FALSE(LogRecorder::wait_for(c.module, 600ms, errors + 1));
        EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, ""), errors);

        NorvIpc_Unlisten(rep);
        nng_close(rep);
    }
}

TEST(GuardTest, AStartOverAnAddressInUseTakesItOnlyWhenNothingIsKnownToListen) {
    struct Case {
        const char* name;
        bool tcp;
        int (*fault)(void);
        int listen_rv;
        const char* warned; /* "": no warning */
    };
    const Case cases[] = {
        {"stale socket file", false, nullptr, 0, ""},
        {"stale socket file, check denied", false, denied, NNG_EADDRINUSE,
         "(Permission denied); not taking the address"},
        {"tcp, check denied", true, denied, 0, "(Permission denied); NNG's own check decides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velm_test::TempDir dir;
        const std::string path = dir.file("rep");
        const std::string url = c.tcp
                                    ? "tcp://127.0.0.1:" + std::to_string(ipc_test::free_tcp_port())
                                    : "ipc://" + path;
        const ino_t stale = c.tcp ? 0 : LeaveStaleSocketFile(path);
        nng_socket rep;
        ASSERT_EQ(nng_rep0_open(&rep), 0);
        nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, static_cast<int>(velm_test::scaled(5s).count()));
        LogRecorder::clear();
        FaultOff off;
        NorvIpc_GuardConnectFault = c.fault;
        EXPECT_EQ(NorvIpc_Listen(rep, url.c_str(), 0), c.listen_rv);
        NorvIpc_GuardConnectFault = nullptr;
        if (c.listen_rv == 0) {
            ExpectServed(rep, url);
        } else {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file at the address was removed";
            EXPECT_EQ(st.st_ino, stale) << "the file at the address was replaced";
        }
        NorvIpc_Unlisten(rep);
        nng_close(rep);
        // (where the kernel's socket table cannot be read, as under qemu-user, the watch adds its
        // own warning: only the check's are counted)
        const bool warns = c.warned[0] != '\0';
        EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn, "Cannot check whether another"),
                  warns ? 1u : 0u);
        if (warns) {
            EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn, c.warned), 1u);
        }
        EXPECT_EQ(OwnErrors(), 0u);
        if (!c.tcp) {  // nothing of ours is left beside the address
            std::size_t files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                files += entry.path() != path ? 1 : 0;
            }
            EXPECT_EQ(files, 0u);
        }
    }
}

// True once the kernel's tcp table (IPv4) shows a connection of this host in SYN-SENT towards
// port; /proc/net/tcp has one line per socket: "sl local rem st ...", addresses as hex "ADDR:PORT".
bool SynSentTo(std::uint16_t port) {
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned state = 0;
        found =
            std::sscanf(line, " %*d: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) == 3 &&
            remote_port == port && state == 0x02;
    }
    std::fclose(f);
    return found;
}

// A tcp:// address whose connect gets no answer at all says nothing of who listens there: a
// listener of a moment ago can drop every connection until it is closed (one of ours does so
// while NNG closes it). Here a listener of the test's own drops the check's connection and is
// closed while the check still waits for an answer; the start then goes on to NNG's own bind,
// which takes the port, and serves. (It was refused as "served by another listener".)
TEST(GuardTest, AConnectThatGetsNoAnswerIsNoListener) {
    const auto port = static_cast<std::uint16_t>(ipc_test::free_tcp_port());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    int dropping = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dropping, 0);
    const int one = 1;
    ::setsockopt(dropping, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dropping, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(dropping, 8), 0);
    sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    const sock_fprog prog{1, drop_all};
    ASSERT_EQ(::setsockopt(dropping, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0);

    // Closed once the check's connection waits for an answer that will not come.
    bool seen = false;
    std::thread closer([&] {
        const auto deadline = std::chrono::steady_clock::now() + velm_test::scaled(5s);
        while (!(seen = SynSentTo(port)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ::close(dropping);
    });
    nng_socket rep;
    ASSERT_EQ(nng_rep0_open(&rep), 0);
    nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, static_cast<int>(velm_test::scaled(5s).count()));
    LogRecorder::clear();
    const int rv = NorvIpc_Listen(rep, url.c_str(), 0);
    closer.join();
    ASSERT_TRUE(seen) << "the check made no connection";
    ASSERT_EQ(rv, 0) << nng_strerror(rv);
    ExpectServed(rep, url);
    NorvIpc_Unlisten(rep);
    nng_close(rep);
    // (the connect is retried about a second after the first try: if that came before the check
    // gave up, the port was already free and nobody listened; otherwise the check says why it
    // could not tell)
    EXPECT_LE(LogRecorder::count(ipc_test::Level::warn,
                                 "(Connection timed out); NNG's own check decides"),
              1u);
    EXPECT_EQ(OwnErrors(), 0u);
}

// A unix listening socket of the test's own standing in for a deaf listener NNG has closed, and
// the connections it accepted, held as NNG holds those it never finishes with.
class StoppedListener {
  public:
    StoppedListener() {
        mAddr.sun_family = AF_UNIX;
        std::snprintf(mAddr.sun_path, sizeof(mAddr.sun_path), "%s", mDir.file("rep").c_str());
        mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(mListener, reinterpret_cast<const sockaddr*>(&mAddr), sizeof(mAddr)), 0);
        EXPECT_EQ(::listen(mListener, 4), 0);
        struct stat st {};
        EXPECT_EQ(::stat(mAddr.sun_path, &st), 0);
        id.is_unix = true;
        id.vfs_ino = static_cast<uint32_t>(st.st_ino);
        EXPECT_EQ(::fstat(mListener, &st), 0);
        id.listen_ino = static_cast<uint32_t>(st.st_ino);
    }
    ~StoppedListener() {
        StopListening();
        for (const int fd : mPeers) {
            ::close(fd);
        }
    }
    // A peer's end of a new connection, left in the accept queue; flags go to its socket (as
    // SOCK_NONBLOCK). Closed with the listener.
    int Arrive(int flags) {
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&mAddr), sizeof(mAddr)), 0);
        mPeers.push_back(peer);
        return peer;
    }
    // A peer's end of a new connection; *held is the listener's end.
    int Connect(int* held) {
        const int peer = Arrive(0);
        *held = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(*held, 0);
        return peer;
    }
    std::string path() const { return mAddr.sun_path; }
    int listener() const { return mListener; }
    // The listening socket goes, its connections stay.
    void StopListening() {
        if (mListener >= 0) {
            ::close(mListener);
            mListener = -1;
        }
    }
    NorvIpc_ListenerId id{};

  private:
    velm_test::TempDir mDir;
    sockaddr_un mAddr{};
    int mListener = -1;
    std::vector<int> mPeers;
};

// The peer's connection is closed at the other end; false while it is open.
bool LetGo(int peer) {
    char byte = 0;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

unsigned NoPipes(const NorvIpc_PipeCount_t*, int, int, uint32_t*, unsigned) {
    return 0;
}

// A listener of the test's own as the registry hands it to the guard: no pipe ever.
NorvIpc_GuardListener Pipeless() {
    static const unsigned none = 0;
    static const int some_pipes = 0;
    NorvIpc_GuardListener l{};
    l.pipes_added = &none;
    l.pipes_open = &none;
    l.pipes = reinterpret_cast<const NorvIpc_PipeCount_t*>(&some_pipes);
    l.pipes_of_listener = NoPipes;
    return l;
}

// A listener of the test's own on url (kept by the caller) as the registry hands it to the guard
// in slot: no pipe ever, a cap of 32, re-created by recreate.
NorvIpc_GuardListener Watched(int slot, const std::string& url, int (*recreate)(int, unsigned)) {
    static const unsigned cap = 32;
    NorvIpc_GuardListener watched = Pipeless();
    watched.slot = slot;
    watched.url = url.c_str();
    watched.peer_proto = 0x31;
    watched.max_pipes = &cap;
    watched.recreate = recreate;
    return watched;
}

// Remembers l as a closed deaf listener, with the connections noted of it before.
void Remember(const StoppedListener& l, NorvIpc_LeftoverConns* noted) {
    const NorvIpc_GuardListener guard = Pipeless();
    ASSERT_TRUE(NorvIpc_LeftoverAdd(&l.id, &guard, noted));
}

// The sweeps at `at` (the watch thread's clock, given: no waiting for it): the first only starts
// the quiet time without pipes that a leftover needs.
unsigned SweepAt(int64_t at) {
    int nl = -1;
    const unsigned closed = NorvIpc_LeftoverSweep(&nl, at);
    NorvIpc_LookClose(&nl);
    return closed;
}

// NNG can let go of a stopped listener's listening socket and keep a connection of it. The
// connections noted as it was closed are its own, found by their socket inodes: the sweep closes
// them though the listening socket is gone. One accepted after the note is not proven the
// listener's (its file's inode may be another file's by then) and is left alone.
TEST(GuardTest, ALeftoverConnectionIsClosedAfterItsListeningSocketIsGone) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    StoppedListener l;
    int noted_fd = -1;
    int later_fd = -1;
    const int noted_peer = l.Connect(&noted_fd);
    NorvIpc_LeftoverConns noted{};
    NorvIpc_LeftoverNote(&l.id, &noted);
    ASSERT_EQ(noted.n, 1u);
    const int later_peer = l.Connect(&later_fd);
    l.StopListening();
    Remember(l, &noted);
    EXPECT_EQ(noted.n, 0u) << "the note was not taken over";

    const int64_t due = NorvIpc_NowMs() + NORV_IPC_LEFTOVER_MS;
    EXPECT_EQ(SweepAt(due), 0u) << "swept before its pipes were gone long enough";
    EXPECT_FALSE(LetGo(noted_peer));
    EXPECT_EQ(SweepAt(due + NORV_IPC_LEFTOVER_MS), 1u);
    EXPECT_TRUE(LetGo(noted_peer)) << "the noted connection stayed open";
    EXPECT_FALSE(LetGo(later_peer)) << "a connection not proven the listener's was closed";
    ::close(later_fd);
}

// Two stopped listeners due in one sweep can carry the same file inode (the older one's file was
// freed and its number given to the newer one's): a connection recorded as the newer one's is
// closed as its own, not taken for the older one's and left open as unproven.
TEST(GuardTest, LeftoversOfTwoListenersOfOneFileInodeAreToldApart) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    StoppedListener newer;
    int held = -1;
    const int peer = newer.Connect(&held);
    NorvIpc_LeftoverConns noted{};
    NorvIpc_LeftoverNote(&newer.id, &noted);
    newer.StopListening();
    // The older one: the same file inode, a listening socket long gone, nothing recorded.
    StoppedListener older;
    older.StopListening();
    older.id.vfs_ino = newer.id.vfs_ino;
    NorvIpc_LeftoverConns none{};
    Remember(older, &none);
    Remember(newer, &noted);

    const int64_t due = NorvIpc_NowMs() + NORV_IPC_LEFTOVER_MS;
    EXPECT_EQ(SweepAt(due), 0u);
    EXPECT_EQ(SweepAt(due + NORV_IPC_LEFTOVER_MS), 1u);
    EXPECT_TRUE(LetGo(peer)) << "the newer listener's connection stayed open";
}

// One byte carrying one descriptor over a unix socket.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof(space);
    }
};

// Puts fd in flight over the unix socket `via`; false on failure.
bool PassFd(int via, int fd) {
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(fd));
    return ::sendmsg(via, &m.msg, 0) == 1;
}

// The descriptor PassFd sent over `via`, or -1.
int TakeFd(int via) {
    FdMessage m;
    const cmsghdr* c =
        ::recvmsg(via, &m.msg, MSG_CMSG_CLOEXEC) == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    int fd = -1;
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
    }
    return fd;
}

// A noted connection the sweep cannot reach in the process's descriptors (here: in flight over a
// socket pair, as a descriptor between two hands) is looked for again later and closed then.
TEST(GuardTest, ALeftoverConnectionOutOfReachAtOneSweepIsClosedByALaterOne) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    StoppedListener l;
    int held = -1;
    const int peer = l.Connect(&held);
    NorvIpc_LeftoverConns noted{};
    NorvIpc_LeftoverNote(&l.id, &noted);
    l.StopListening();
    Remember(l, &noted);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(PassFd(pair[0], held));
    ::close(held);

    int64_t at = NorvIpc_NowMs() + NORV_IPC_LEFTOVER_MS;
    EXPECT_EQ(SweepAt(at), 0u);
    at += NORV_IPC_LEFTOVER_MS;
    EXPECT_EQ(SweepAt(at), 0u);
    EXPECT_FALSE(LetGo(peer));

    const int back = TakeFd(pair[1]);
    ASSERT_GE(back, 0);
    EXPECT_EQ(SweepAt(at + 1), 0u) << "looked again before its interval";
    EXPECT_FALSE(LetGo(peer));
    EXPECT_EQ(SweepAt(at + 2 * NORV_IPC_LEFTOVER_MS), 1u);
    EXPECT_TRUE(LetGo(peer)) << "the connection stayed open after the later sweep";
    ::close(pair[0]);
    ::close(pair[1]);
}

// A listener of the test's own, watched by the guard, whose accept queue never empties: before each
// look at the socket table (the look's fault hook, on the guard's thread) it takes its oldest
// waiting connection, when accepting, and a new peer arrives. No pipe is ever added.
struct BusyQueue {
    StoppedListener l;
    bool accepting = false;
    velm_test::EventCount looks;
    velm_test::EventCount recreates;

    void arrive() { l.Arrive(SOCK_NONBLOCK); }
    int listener() const { return l.listener(); }
};
BusyQueue* busy_queue = nullptr;

int MoveTheQueue() {
    if (busy_queue->accepting) {
        const int taken = ::accept4(busy_queue->listener(), nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) {
            ::close(taken);
        }
        busy_queue->arrive();
    }
    busy_queue->looks.add();
    return 0;
}

int CountRecreate(int, unsigned) {
    busy_queue->recreates.add();
    return NNG_EAGAIN; /* as a busy registry: looked at again */
}

// A listener whose accept queue is never empty at a look but moves on between looks is slow (as
// NNG is when the process is short of CPU), not deaf: it is left alone, while one whose queue
// stands still is re-created.
TEST(GuardTest, AnAcceptQueueThatMovesOnIsNoDeafness) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    FaultOff off;
    for (const bool accepting : {true, false}) {
        SCOPED_TRACE(accepting ? "moving queue" : "queue standing still");
        BusyQueue q;
        q.accepting = accepting;
        for (int i = 0; i < 3; ++i) {
            q.arrive();
        }
        busy_queue = &q;
        NorvIpc_LookFault = MoveTheQueue;
        const std::string url = "ipc://" + q.l.path();
        const NorvIpc_GuardListener watched = Watched(15, url, CountRecreate);
        NorvIpc_GuardListenerStarted(&watched);
        if (accepting) {
            // a deaf verdict takes two looks 100 ms apart: fifteen give it seven chances
            EXPECT_TRUE(q.looks.wait_for(15, velm_test::scaled(10s)));
            EXPECT_EQ(q.recreates.get(), 0) << "a listener that accepts was taken for deaf";
        } else {
            EXPECT_TRUE(q.recreates.wait_for(1, velm_test::scaled(5s)))
                << "a listener that accepts nobody was not re-created";
        }
        NorvIpc_GuardListenerClosed(15, true);
        NorvIpc_LookFault = nullptr;
        busy_queue = nullptr;
    }
}

// A listening socket of our own standing in for NNG's, with one connection accepted and held, as
// NNG holds a connection it has not finished with. The drain shuts it down and must then wait for
// its descriptor: closing the listener while NNG still works on such a connection is what NNG 1.5
// can strand it in. A tcp connection leaves ESTABLISHED the moment it is shut down, so a drain
// that looked for established connections only found none left and let the close go at once.
TEST(GuardTest, ADrainWaitsForTheConnectionsItShutDownWhileADescriptorHoldsThem) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_INET);
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        velm_test::TempDir dir;
        const std::string path = dir.file("rep");
        NorvIpc_ListenerId id{};
        sockaddr_storage addr{};
        socklen_t addr_len = 0;
        const int listener = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        if (tcp) {
            auto* in = reinterpret_cast<sockaddr_in*>(&addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr_len = sizeof(*in);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
            ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
            id.family = AF_INET;
            std::memcpy(id.local, &in->sin_addr, 4);
            id.port = ntohs(in->sin_port);
        } else {
            auto* un = reinterpret_cast<sockaddr_un*>(&addr);
            un->sun_family = AF_UNIX;
            std::snprintf(un->sun_path, sizeof(un->sun_path), "%s", path.c_str());
            addr_len = sizeof(*un);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
            struct stat file {};
            ASSERT_EQ(::stat(path.c_str(), &file), 0);
            id.is_unix = true;
            id.vfs_ino = static_cast<uint32_t>(file.st_ino);
        }
        ASSERT_EQ(::listen(listener, 4), 0);
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        struct stat st {};
        ASSERT_EQ(::fstat(listener, &st), 0);
        id.listen_ino = static_cast<uint32_t>(st.st_ino);
        const int peer = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), addr_len), 0);
        const int held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(held, 0);

        const std::string url =
            tcp ? "tcp://127.0.0.1:" + std::to_string(id.port) : "ipc://" + path;
        LogRecorder::clear();
        NorvIpc_Drain drain;
        NorvIpc_DrainBegin(&drain, &id, 0, url.c_str(), true, false);
        char byte = 0;
        EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the peer's connection was not shut down";
        EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn,
                                     "1 connection(s) of " + url + " still open after"),
                  1u)
            << "the drain did not wait for the connection it shut down";
        ::close(listener);
        ::close(held);
        NorvIpc_DrainEnd(&drain);
        ::close(peer);
        EXPECT_EQ(OwnErrors(), 0u);
    }
}

// n bytes from fd within timeout; fewer when the connection ends or the time is up.
ipc_test::Bytes ReadBytes(int fd, std::size_t n, std::chrono::milliseconds timeout) {
    ipc_test::Bytes out(n);
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t r = ::recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// What the first look's hook does to the deaf listener's connection: the client's request comes
// (peer), or the listener's NNG reads the greeting in front of it at last (held).
struct LateArrival {
    int fd = -1;
    std::size_t take = 0;  // bytes the listener reads off its end
    ipc_test::Bytes send;  // bytes the client sends
};
LateArrival* late_arrival = nullptr;

void ArriveLate() {
    if (late_arrival == nullptr) {
        return;
    }
    if (late_arrival->take > 0) {
        ipc_test::Bytes taken(late_arrival->take);
        EXPECT_EQ(::recv(late_arrival->fd, taken.data(), taken.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(taken.size()));
    }
    if (!late_arrival->send.empty()) {
        EXPECT_EQ(::send(late_arrival->fd, late_arrival->send.data(), late_arrival->send.size(),
                         MSG_NOSIGNAL),
                  static_cast<ssize_t>(late_arrival->send.size()));
    }
}

// A deaf listener's connection (a listening socket of our own standing in for NNG's, its accepted
// end held unread as the deaf listener holds it) whose client's request is there before the
// heal's first look, arrives just after it (the client's connection came up just before), or
// waits behind the client's greeting until the listener's NNG reads that: each request of the
// library's client is answered "not delivered", so that it goes again on a listener that serves;
// the client closes the connection on that answer. Another client's request is never read, and a
// client that sends nothing is left as it is.
TEST(GuardTest, AClientsRequestThatReachesADeafListenerAtItsHealIsAnsweredNotDelivered) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    using ipc_test::Bytes;
    const Bytes record = ipc_test::make_record(7, NORV_IPC_REQUEST_RESENDABLE, Bytes{'a', 'b'});
    const Bytes ours = ipc_test::request_frame(0x1234, record);
    const Bytes foreign = ipc_test::request_frame(0x1234, ipc_test::make_request(7, Bytes{'a'}));
    const Bytes greeting = ipc_test::greeting(ipc_test::kProtoReq0);
    struct Case {
        const char* name;
        Bytes before;             // sent by the client before the heal
        bool after_look;          // the client's request comes only after the first look
        bool greeting_read_late;  // it waits behind a greeting read only after the first look
        unsigned answered;
    };
    const Case cases[] = {
        {"our request before the look", ours, false, false, 1},
        {"our request after the first look", {}, true, false, 1},
        {"our request behind a greeting read after the first look", {}, false, true, 1},
        {"another client's request", foreign, false, false, 0},
        {"nothing sent", {}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoppedListener l;
        int held = -1;
        const int peer = l.Connect(&held);
        ASSERT_GE(held, 0);
        Bytes before = c.before;
        LateArrival late;
        if (c.greeting_read_late) {
            before = greeting;
            before.insert(before.end(), ours.begin(), ours.end());
            late = LateArrival{held, greeting.size(), {}};
        } else if (c.after_look) {
            late = LateArrival{peer, 0, ours};
        }
        if (!before.empty()) {
            ASSERT_EQ(::send(peer, before.data(), before.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(before.size()));
        }
        late_arrival = &late;
        NorvIpc_UndeliveredLooked = ArriveLate;
        NorvIpc_GuardListener deaf = Pipeless();
        deaf.peer_proto = ipc_test::kProtoReq0;
        auto answering =
            std::async(std::launch::async, [&] { return NorvIpc_AnswerUndelivered(&deaf, &l.id); });
        if (c.answered > 0) {
            const std::size_t size = 9 + 4 + NORV_IPC_NOT_DELIVERED_SIZE;
            const Bytes answer = ReadBytes(peer, size, velm_test::scaled(5s));
            EXPECT_EQ(answer.size(), size) << "the request was not answered";
            if (answer.size() == size) {
                EXPECT_EQ(Bytes(answer.begin() + 9, answer.begin() + 13),
                          Bytes(ours.begin() + 9, ours.begin() + 13))
                    << "not the request's id";
                EXPECT_TRUE(NorvIpc_IsNotDelivered(answer.data() + 13, NORV_IPC_NOT_DELIVERED_SIZE,
                                                   record.data()));
            }
            ::shutdown(peer, SHUT_RDWR);  // what the client does on that answer
        }
        EXPECT_EQ(answering.get(), c.answered);
        NorvIpc_UndeliveredLooked = nullptr;
        late_arrival = nullptr;
        if (c.answered == 0) {
            // left as it was: what the client sent is still queued, unread
            Bytes queued(before.size() + 1);
            EXPECT_EQ(::recv(held, queued.data(), queued.size(), MSG_PEEK | MSG_DONTWAIT),
                      before.empty() ? -1 : static_cast<ssize_t>(before.size()));
            EXPECT_FALSE(LetGo(peer));
        }
        ::close(held);
    }
}

// A listener of the test's own standing in for a deaf NNG one: a thread takes each connection off
// the accept queue as soon as epoll reports it, as NNG's poller does, and holds it; no pipe is
// ever added. Only an arrival tells the guard to look.
class DeafListener {
  public:
    DeafListener() {
        mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        mStop = ::eventfd(0, EFD_CLOEXEC);
        EXPECT_EQ(::fcntl(l.listener(), F_SETFL, O_NONBLOCK), 0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l.listener();
        EXPECT_EQ(::epoll_ctl(mEpoll, EPOLL_CTL_ADD, l.listener(), &ev), 0);
        ev.data.fd = mStop;
        EXPECT_EQ(::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mStop, &ev), 0);
        mThread = std::thread([this] { Accept(); });
    }
    ~DeafListener() {
        const uint64_t one = 1;
        EXPECT_EQ(::write(mStop, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        mThread.join();
        for (const int fd : mHeld) {
            ::close(fd);
        }
        ::close(mEpoll);
        ::close(mStop);
    }
    // A peer arrives; true once the listener has taken its connection.
    bool Arrive() {
        l.Arrive(0);
        return mTaken.wait_for(++mArrived, velm_test::scaled(5s));
    }
    StoppedListener l;

  private:
    void Accept() {
        for (;;) {
            epoll_event ev{};
            const int n = ::epoll_wait(mEpoll, &ev, 1, -1);
            if (n < 0 && errno != EINTR) {
                return;  // it would fail at once for ever: the test's waits fail instead
            }
            if (n != 1) {
                continue;
            }
            if (ev.data.fd == mStop) {
                return;
            }
            int fd;
            while ((fd = ::accept4(l.listener(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                mHeld.push_back(fd);
                mTaken.add();
            }
        }
    }
    int mEpoll = -1;
    int mStop = -1;
    long mArrived = 0;
    std::vector<int> mHeld; /* the accept thread's until it is joined */
    velm_test::EventCount mTaken;
    std::thread mThread;
};

// The looks of the guard's thread (a listener's start looks at the table too, on the caller's).
const std::thread::id test_thread = std::this_thread::get_id();
velm_test::EventCount thread_looks;
velm_test::EventCount deaf_recreates;

int CountThreadLook() {
    if (std::this_thread::get_id() != test_thread) {
        thread_looks.add();
    }
    return 0;
}

int CountDeafRecreate(int, unsigned) {
    deaf_recreates.add();
    return NNG_EAGAIN; /* as a busy registry: looked at again */
}

// True when this kernel lets the process wait for arrivals.
bool ArrivalsHere() {
    NorvIpc_Lock lock = NORV_IPC_LOCK_INITIALIZER;
    NorvIpc_Cond cond = NORV_IPC_COND_INITIALIZER;
    NorvIpc_Arrivals a;
    NorvIpc_LockTake(&lock);
    NorvIpc_ArrivalsInit(&a, &cond, 200, 1000);
    NorvIpc_ArrivalsOpen(&a);
    const bool on = NorvIpc_ArrivalsOn(&a);
    NorvIpc_ArrivalsClose(&a);
    NorvIpc_LockGive(&lock);
    return on;
}

// A deaf listener is re-created after the first arrival, with no round in sight: the rounds are
// stretched to ten minutes, so only the arrival can have woken the guard. Where arrivals cannot be
// waited for (switched off here, as a seccomp policy or an old kernel would), the guard says so and
// looks at every round, which heals it too.
TEST(GuardTest, ADeafListenerIsHealedOnTheArrivalOrByTheRoundsWithoutArrivals) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    struct Case {
        const char* name;
        bool arrivals;
        int round_ms;
    };
    for (const Case& c : {Case{"rounds, arrivals switched off", false, 200},
                          Case{"arrivals, no round for ten minutes", true, 600000}}) {
        SCOPED_TRACE(c.name);
        if (c.arrivals && !ArrivalsHere()) {
            GTEST_SKIP() << "io_uring cannot be had here";
        }
        FaultOff off;
        LogRecorder::clear();
        __atomic_store_n(&NorvIpc_ArrivalsNoRing, c.arrivals ? 0 : 1, __ATOMIC_RELEASE);
        __atomic_store_n(&NorvIpc_GuardRoundMs, c.round_ms, __ATOMIC_RELEASE);
        DeafListener deaf;
        const long looks_before = thread_looks.get();
        const long recreates_before = deaf_recreates.get();
        NorvIpc_LookFault = CountThreadLook;
        const std::string url = "ipc://" + deaf.l.path();
        const NorvIpc_GuardListener watched = Watched(14, url, CountDeafRecreate);
        NorvIpc_GuardListenerStarted(&watched);
        // The thread's first look, which finds it settled (no connection yet): from then on it is
        // looked at only after an arrival (or at a round).
        ASSERT_TRUE(thread_looks.wait_for(looks_before + 1, velm_test::scaled(5s)));
        ASSERT_TRUE(deaf.Arrive());
        EXPECT_TRUE(deaf_recreates.wait_for(recreates_before + 1, velm_test::scaled(5s)))
            << "the deaf listener was not re-created";
        NorvIpc_GuardListenerClosed(14, true);
        NorvIpc_LookFault = nullptr;
        if (!c.arrivals) {
            EXPECT_TRUE(
                LogRecorder::wait_for("arrivals cannot be waited for", velm_test::scaled(5s)))
                << "the fallback was not said";
        }
    }
}

// The inode of the listening tcp socket on port (0: none).
uint32_t ListeningOn(uint16_t port) {
    struct Find {
        uint16_t port;
        uint32_t ino;
    } find{port, 0};
    int nl = -1;
    EXPECT_EQ(NorvIpc_LookSockets(
                  &nl, AF_INET,
                  [](const NorvIpc_SockInfo* info, void* ctx) {
                      Find* f = static_cast<Find*>(ctx);
                      if (info->state == NORV_IPC_SOCK_LISTEN && info->port == f->port) {
                          f->ino = info->ino;
                      }
                  },
                  &find),
              0);
    NorvIpc_LookClose(&nl);
    return find.ino;
}

// How many of this process's descriptors are of the socket ino.
unsigned DescriptorsOf(uint32_t ino) {
    unsigned n = 0;
    EXPECT_EQ(NorvIpc_ForOwnSockets(
                  &ino, 1, [](int, uint32_t, void* ctx) { ++*static_cast<unsigned*>(ctx); }, &n),
              0);
    return n;
}

// The guard's poll and its duplicate hold a watched listening socket open: both must be gone as
// the listener is closed (NNG shuts its socket down, so its port is free, but a descriptor of ours
// would keep the socket itself for as long as the guard runs), and the port is free for a
// listener started again on it. Another listener keeps the guard's thread (and all it holds)
// alive meanwhile. With the waiter on and off.
TEST(GuardTest, AClosedTcpListenersSocketIsHeldByNothingAndItsPortIsFree) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_INET);
    for (const bool arrivals : {true, false}) {
        SCOPED_TRACE(arrivals ? "arrivals" : "rounds");
        FaultOff off;
        __atomic_store_n(&NorvIpc_ArrivalsNoRing, arrivals ? 0 : 1, __ATOMIC_RELEASE);
        const int port = ipc_test::free_tcp_port();
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        velm_test::TempDir dir;
        // set while no guard thread runs: the thread reads it without a lock
        NorvIpc_LookFault = CountThreadLook;
        nng_socket other;
        ASSERT_EQ(nng_rep0_open(&other), 0);
        ASSERT_EQ(NorvIpc_Listen(other, ("ipc://" + dir.file("other")).c_str(), 0), 0);
        nng_socket rep;
        ASSERT_EQ(nng_rep0_open(&rep), 0);
        nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, static_cast<int>(velm_test::scaled(5s).count()));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const long looks = thread_looks.get();
            ASSERT_EQ(NorvIpc_Listen(rep, url.c_str(), 0), 0) << "the port was still taken";
            // the thread's first look, before which its poll is armed
            ASSERT_TRUE(thread_looks.wait_for(looks + 1, velm_test::scaled(5s)));
            ExpectServed(rep, url);
            const uint32_t ino = ListeningOn(static_cast<uint16_t>(port));
            ASSERT_NE(ino, 0u);
            NorvIpc_Unlisten(rep);
            // NNG may let go of its own descriptor a moment after the close
            EXPECT_TRUE(velm_test::wait_until([ino] { return DescriptorsOf(ino) == 0; },
                                              velm_test::scaled(5s)))
                << "the closed listening socket is still held";
        }
        nng_close(rep);
        NorvIpc_Unlisten(other);
        nng_close(other);
        NorvIpc_LookFault = nullptr;
    }
}

// Whether a newcomer's connect to the closing listener's address succeeds, tried while its unread
// requests are being answered (the answering's hook).
std::function<bool()> newcomer_connects;
std::optional<bool> newcomer_connected;
void TryNewcomer() {
    newcomer_connected = newcomer_connects();
}

// A request/reply listener closed to be re-created on its own address stops taking connections
// before its unread requests are answered "not delivered": the client dials again at once, and a
// connection that reached the old listener then would go with its drain. One whose successor
// already holds its path is left as it is. Over ipc:// (a listener of the test's own) and tcp://
// (NNG's).
TEST(GuardTest, AListenerClosedToBeRecreatedRefusesNewcomersWhileItsRequestsAreAnswered) {
    SKIP_WITHOUT_SOCKET_TABLE(AF_UNIX);
    SKIP_WITHOUT_SOCKET_TABLE(AF_INET);
    struct Case {
        const char* name;
        bool tcp;
        NorvIpc_GuardClose why;
        bool refused;
    };
    for (const Case& c :
         {Case{"ipc://, re-created", false, NORV_IPC_GUARD_RECREATE, true},
          Case{"tcp://, re-created", true, NORV_IPC_GUARD_RECREATE, true},
          Case{"ipc://, successor placed first", false, NORV_IPC_GUARD_REPLACED, false}}) {
        SCOPED_TRACE(c.name);
        FaultOff off;
        StoppedListener unix_listener;
        std::string url = "ipc://" + unix_listener.path();
        nng_socket rep = NNG_SOCKET_INITIALIZER;
        nng_listener nng_l = NNG_LISTENER_INITIALIZER;
        const uint16_t port = static_cast<uint16_t>(ipc_test::free_tcp_port());
        if (c.tcp) {
            url = "tcp://127.0.0.1:" + std::to_string(port);
            ASSERT_EQ(nng_rep0_open(&rep), 0);
            ASSERT_EQ(nng_listen(rep, url.c_str(), &nng_l, 0), 0);
        }
        newcomer_connects = [&] {
            const int peer = ::socket(c.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            std::snprintf(un.sun_path, sizeof(un.sun_path), "%s", unix_listener.path().c_str());
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok =
                c.tcp ? ::connect(peer, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0
                      : ::connect(peer, reinterpret_cast<const sockaddr*>(&un), sizeof(un)) == 0;
            ::close(peer);
            return ok;
        };
        newcomer_connected.reset();
        NorvIpc_GuardListener watched = Watched(13, url, CountDeafRecreate);
        watched.peer_proto = ipc_test::kProtoReq0;
        watched.listener = nng_l;
        NorvIpc_GuardListenerStarted(&watched);
        EXPECT_TRUE(newcomer_connects()) << "not listening to begin with";
        NorvIpc_UndeliveredLooked = TryNewcomer;
        NorvIpc_GuardListenerClosing(13, c.why);
        NorvIpc_UndeliveredLooked = nullptr;
        ASSERT_TRUE(newcomer_connected.has_value()) << "the requests were not looked for";
        EXPECT_EQ(*newcomer_connected, !c.refused) << "a newcomer reached the closing listener";
        NorvIpc_GuardListenerClosed(13, true);
        if (c.tcp) {
            nng_close(rep);
        }
    }
}

// Every connection that arrives at a listener whose connections another thread takes at once (as
// NNG's poller does) is reported, or comes before the next re-arming, with nothing but arrivals to
// wake the waiter: peers connecting at the same moments from several threads, each until the
// waiter has been round after its connect. A wait that checks readiness again before it reports,
// or merges wake-ups (epoll, a multishot poll), misses some of them.
TEST(GuardTest, EveryArrivalAtAListenerThatAcceptsAtOnceIsReported) {
    if (!ArrivalsHere()) {
        GTEST_SKIP() << "io_uring cannot be had here";
    }
    DeafListener listener;
    NorvIpc_Lock lock = NORV_IPC_LOCK_INITIALIZER;
    NorvIpc_Cond cond = NORV_IPC_COND_INITIALIZER;
    velm_test::EventCount armed;
    std::atomic<long> rounds{0}; /* re-armed after an arrival */
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        NorvIpc_Arrivals a;
        NorvIpc_LockTake(&lock);
        NorvIpc_ArrivalsInit(&a, &cond, 600000, 600000);
        NorvIpc_ArrivalsOpen(&a);
        NorvIpc_ArrivalsArm(&a, 0, listener.l.id.listen_ino, nullptr);
        armed.add(); /* an arrival before this would be the first look's to see */
        while (!stop.load()) {
            unsigned rounds_due = 0;
            bool paths = false;
            if ((NorvIpc_ArrivalsWait(&a, &lock, 20, &rounds_due, &paths) & 1u) != 0) {
                NorvIpc_ArrivalsArm(&a, 0, listener.l.id.listen_ino, nullptr);
                ++rounds; /* what a look now finds covers every arrival until here */
            }
        }
        NorvIpc_ArrivalsClose(&a);
        NorvIpc_LockGive(&lock);
    });
    EXPECT_TRUE(armed.wait_for(1, velm_test::scaled(5s)));
    constexpr int kPeers = 4;
    constexpr int kConnects = 150; /* the listener holds every connection it takes */
    std::atomic<int> unreported{0};
    std::vector<std::thread> peers;
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(listener.l.listener(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    for (int p = 0; p < kPeers; ++p) {
        peers.emplace_back([&] {
            for (int i = 0; i < kConnects && unreported.load() == 0; ++i) {
                const long before = rounds.load();
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
                    ++unreported;
                } else {
                    // spun, not slept: the peers must keep connecting at the same moments
                    const auto until = std::chrono::steady_clock::now() + velm_test::scaled(5s);
                    while (rounds.load() <= before && std::chrono::steady_clock::now() < until) {
                        std::this_thread::yield();
                    }
                    unreported += rounds.load() <= before ? 1 : 0;
                }
                ::close(fd);
            }
        });
    }
    for (std::thread& t : peers) {
        t.join();
    }
    stop = true;
    waiter.join();
    EXPECT_EQ(unreported.load(), 0) << "an arrival was not reported";
}

}  // namespace
