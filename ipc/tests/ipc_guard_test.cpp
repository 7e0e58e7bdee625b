// The guard against NNG 1.5's listener faults, compiled in with the listener registry: a check
// that cannot run is no deafness. When the kernel's socket table cannot be read (a seam stands in
// for a refused netlink socket), the listener is left as NNG has it: one warning, no re-creation,
// its clients served. A start over an address that is not free takes it only when it is known
// that nothing listens there; a check that is denied says so.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "guard/velm_ipc_guard_private.h"
#include "guard/velm_ipc_look.h"
#include "internal/velm_ipc_listen.h"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "velm_test/test_support.hpp"

#include <nng/protocol/reqrep0/rep.h>

namespace {

using namespace std::chrono_literals;
using ipc_test::LogRecorder;
using ipc_test::NngSocket;

int refused() {
    return EPERM;
}

int denied() {
    return EACCES;
}

struct FaultOff {
    ~FaultOff() {
        NorvIpc_LookFault = nullptr;
        NorvIpc_GuardConnectFault = nullptr;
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
    nng_msg* msg = nullptr;
    ASSERT_EQ(nng_recvmsg(rep, &msg, 0), 0) << "the client was not served";
    ASSERT_EQ(nng_sendmsg(rep, msg, 0), 0);
    EXPECT_EQ(client.recv().first, 0);

    NorvIpc_Unlisten(rep);
    nng_close(rep);
    EXPECT_FALSE(std::filesystem::exists(dir.file("rep"))) << "the socket file was left behind";
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn, "Cannot watch the listener"), 1u);
    EXPECT_EQ(LogRecorder::count("stopped accepting"), 0u);
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, ""), 0u);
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
        EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, ""), 0u);
        if (!c.tcp) {  // nothing of ours is left beside the address
            std::size_t files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                files += entry.path() != path ? 1 : 0;
            }
            EXPECT_EQ(files, 0u);
        }
    }
}

}  // namespace
