// The guard against NNG 1.5's listener faults, compiled in with the listener registry: a check
// that cannot run is no deafness. When the kernel's socket table cannot be read (a seam stands in
// for a refused netlink socket), the listener is left as NNG has it: one warning, no re-creation,
// its clients served.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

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

struct FaultOff {
    ~FaultOff() { NorvIpc_LookFault = nullptr; }
};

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
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::warn, "Cannot watch the listener"), 1u);
    EXPECT_EQ(LogRecorder::count("stopped accepting"), 0u);
    EXPECT_EQ(LogRecorder::count(ipc_test::Level::err, ""), 0u);
}

}  // namespace
