// Who is calling: the credentials a handler sees and the per-command access rules, over real
// connections. This process's own requests carry its uid; a second user is a norv-ipc client run
// through setpriv as velm_test::OTHER_UID (those cases need root and a native build).
// The library keeps process-wide state, so these tests run one after another in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "support/service_fixture.hpp"
#include "velm_test/other_user.hpp"
#include "velm_test/subprocess.hpp"

namespace {

using namespace ipc_test;
using std::chrono::seconds;
using velm_test::scaled;

const auto kMyUid = static_cast<std::uint32_t>(::geteuid());
const auto kMyGid = static_cast<std::uint32_t>(::getegid());
const std::uint32_t kNotMe = kMyUid + 1;

// What the last kHook handler saw.
std::mutex gSeenLock;
std::optional<NorvIpc_Caller> gSeen;

norv_statusCode_t record_caller(const Bytes&) {
    NorvIpc_Caller caller{};
    const norv_statusCode_t status = NorvIpcSvc_GetCaller(&caller);
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen = caller;
    return status;
}

NorvIpc_Caller seen() {
    std::lock_guard<std::mutex> lock(gSeenLock);
    return gSeen.value_or(NorvIpc_Caller{-2, -2, -2});
}

class CallerTest : public ::testing::Test, public ServiceFixture {
  protected:
    void SetUp() override {
        LogRecorder::clear();
        gEchoCalls = 0;
        gSeen.reset();
        gHook = record_caller;
    }
    void TearDown() override {
        // Rules outlive a stop: leave none for the next test.
        for (NorvIpc_Command cmd : {kEcho, kFail, kHook}) {
            NorvIpcSvc_OpenCommand(cmd);
        }
        NorvIpcSvc_SetSocketFileMode(0);
    }

    // The service on ipc:// with socket files any user may connect to.
    void start_open_to_all() {
        configure(Transport::ipc);
        std::filesystem::permissions(std::filesystem::path(sync_url().substr(6)).parent_path(),
                                     std::filesystem::perms(0755));
        NorvIpcSvc_SetSocketFileMode(0666);
        ASSERT_EQ(start(2), NORV_STATUS_OK);
    }

    // norv-ipc as OTHER_UID (primary group OTHER_GID): the answer's status, or -1 when there was
    // no answer. The client's pid goes to *pid.
    int call_as_other_user(const std::string& url, NorvIpc_Command cmd, pid_t* pid = nullptr) {
        if (!mStaged) {
            mStaged =
                velm_test::stage_for_other_user(mStageDir.path(), NORV_IPC_CLI_PATH,
                                                {NORV_IPC_LIBRARY_PATH, NORV_LOG_C_LIBRARY_PATH});
        }
        velm_test::Subprocess client(
            velm_test::as_other_user(
                {mStaged->path, "call", url, std::to_string(static_cast<int>(cmd)), "--text", "x"},
                false),
            {mStaged->libraryPath});
        if (pid != nullptr) {
            *pid = client.Pid();
        }
        if (client.Wait(scaled(seconds(20))) != 0) {
            ADD_FAILURE() << client.Out() << client.Err();
            return -1;
        }
        const std::string& out = client.Out();
        const auto at = out.find("status: ");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 8));
    }

    velm_test::TempDir mStageDir;
    std::optional<velm_test::StagedProgram> mStaged;
};

#define SKIP_UNLESS_OTHER_USER_POSSIBLE()                           \
    do {                                                            \
        const std::string why = velm_test::can_run_as_other_user(); \
        if (!why.empty()) {                                         \
            GTEST_SKIP() << why;                                    \
        }                                                           \
    } while (0)

std::size_t refusal_warnings(NorvIpc_Command cmd, std::int64_t uid) {
    return LogRecorder::count(Level::warn, "Command " + std::to_string(static_cast<int>(cmd)) +
                                               " refused to uid " + std::to_string(uid) + " (pid");
}

TEST_F(CallerTest, RuleRefusesOthersHeaderOnlyWithoutRunningTheHandlerAndWarnsOnce) {
    start_open_to_all();
    const Bytes payload = pattern(16);
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &kMyUid, 1, nullptr, 0), NORV_STATUS_OK);
        Reply served = call(url, kEcho, payload);
        EXPECT_EQ(served.status, NORV_STATUS_OK);
        EXPECT_TRUE(served.payload == payload);

        const std::uint32_t others[] = {kNotMe, kNotMe + 1};
        ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, others, 2, nullptr, 0), NORV_STATUS_OK);
        const int callsBefore = gEchoCalls;
        for (int i = 0; i < 20; ++i) {
            Reply refused = call(url, kEcho, payload);
            ASSERT_EQ(refused.rv, 0);
            EXPECT_EQ(refused.cmd, kEcho);
            EXPECT_EQ(refused.status, NORV_STATUS_PERMISSION_DENIED);
            EXPECT_EQ(refused.buf_len, 0u);
            EXPECT_TRUE(refused.payload.empty());
        }
        EXPECT_EQ(gEchoCalls, callsBefore);

        // Other commands are untouched; opening the command serves everyone again.
        EXPECT_EQ(call(url, kFail, Bytes{17, 0}).status, NORV_STATUS_ALREADY_EXISTS);
        ASSERT_EQ(NorvIpcSvc_OpenCommand(kEcho), NORV_STATUS_OK);
        EXPECT_EQ(call(url, kEcho, payload).status, NORV_STATUS_OK);
    }
    // Forty refusals on two sockets, one warning, naming this process.
    EXPECT_EQ(refusal_warnings(kEcho, kMyUid), 1u);
    EXPECT_EQ(LogRecorder::count(Level::warn, "(pid " + std::to_string(::getpid()) + ")"), 1u);
}

TEST_F(CallerTest, RestrictAndOpenCheckTheirArguments) {
    const std::uint32_t id = 1;
    struct Case {
        int cmd;  // not NorvIpc_Command: 64 is outside that enum's range
        const std::uint32_t* uids;
        std::size_t nUids;
        const std::uint32_t* gids;
        std::size_t nGids;
        norv_statusCode_t expected;
    } cases[] = {
        {kEcho, nullptr, 0, nullptr, 0, NORV_STATUS_OK},  // nobody
        {kEcho, &id, 1, &id, 1, NORV_STATUS_OK},
        {NORV_IPC_SVC_MAX_CMD, &id, 1, nullptr, 0, NORV_STATUS_OK},
        {NORV_IPC_SVC_MAX_CMD + 1, &id, 1, nullptr, 0, NORV_STATUS_INVALID_PARAMETER},
        {kEcho, nullptr, 1, nullptr, 0, NORV_STATUS_INVALID_PARAMETER},
        {kEcho, nullptr, 0, nullptr, 2, NORV_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NorvIpcSvc_RestrictCommand(static_cast<NorvIpc_Command>(c.cmd), c.uids, c.nUids,
                                             c.gids, c.nGids),
                  c.expected)
            << c.cmd;
    }
    EXPECT_EQ(NorvIpcSvc_OpenCommand(NORV_IPC_SVC_MAX_CMD), NORV_STATUS_OK);
    EXPECT_EQ(NorvIpcSvc_OpenCommand(static_cast<NorvIpc_Command>(NORV_IPC_SVC_MAX_CMD + 1)),
              NORV_STATUS_INVALID_PARAMETER);
    // Outside a handler there is nobody to ask about.
    NorvIpc_Caller caller{7, 7, 7};
    EXPECT_EQ(NorvIpcSvc_GetCaller(&caller), NORV_STATUS_NOT_FOUND);
    EXPECT_EQ(NorvIpcSvc_GetCaller(nullptr), NORV_STATUS_INVALID_PARAMETER);
    // A direct call of the dispatcher carries no credentials: a rule refuses it.
    ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &kMyUid, 1, &kMyGid, 1), NORV_STATUS_OK);
    std::uint32_t len = 5;
    std::uint8_t* buf = nullptr;
    EXPECT_EQ(NorvIpcSvc_MessageHandler(kEcho, 0, nullptr, &len, &buf),
              NORV_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(CallerTest, HandlerSeesThisProcessOnBothSockets) {
    start_open_to_all();
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        gSeen.reset();
        ASSERT_EQ(call(url, kHook, {}).status, NORV_STATUS_OK);
        const NorvIpc_Caller c = seen();
        EXPECT_EQ(c.uid, static_cast<std::int64_t>(kMyUid));
        EXPECT_EQ(c.gid, static_cast<std::int64_t>(kMyGid));
        EXPECT_EQ(c.pid, static_cast<std::int64_t>(::getpid()));
    }
}

class CallerTransportTest : public CallerTest, public ::testing::WithParamInterface<Transport> {};

// tcp:// and inproc:// carry no credentials: the handler sees -1, any rule refuses.
TEST_P(CallerTransportTest, WithoutCredentialsEveryRuleRefuses) {
    configure(GetParam());
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(call(url, kHook, {}).status, NORV_STATUS_OK);
        const NorvIpc_Caller c = seen();
        EXPECT_EQ(c.uid, -1);
        EXPECT_EQ(c.gid, -1);
        EXPECT_EQ(c.pid, -1);

        ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &kMyUid, 1, &kMyGid, 1), NORV_STATUS_OK);
        EXPECT_EQ(call(url, kEcho, {1}).status, NORV_STATUS_PERMISSION_DENIED);
        ASSERT_EQ(NorvIpcSvc_OpenCommand(kEcho), NORV_STATUS_OK);
        EXPECT_EQ(call(url, kEcho, {1}).status, NORV_STATUS_OK);
    }
    EXPECT_EQ(refusal_warnings(kEcho, -1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CallerTransportTest,
                         ::testing::Values(Transport::tcp, Transport::inproc),
                         [](const auto& param_info) { return transport_name(param_info.param); });

// One client calls without pause while the rule flips; every request is answered by the rule in
// force when it was dispatched: served (the handler ran) or refused (it did not), nothing else,
// and a change is in force for the first request after it returns.
TEST_F(CallerTest, RuleChangedWhileAClientKeepsCalling) {
    start_open_to_all();
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::thread client([&] {
        NngSocket sock(NngSocket::Kind::req);
        sock.dial(sync_url());
        const Bytes payload = pattern(8);
        while (!stop) {
            if (sock.send(make_request(kEcho, payload)) != 0) {
                ++wrong;
                continue;
            }
            auto [rv, bytes] = sock.recv();
            const Reply r = parse_reply(bytes);
            if (rv == 0 && r.status == NORV_STATUS_OK && r.payload == payload) {
                ++served;
            } else if (rv == 0 && r.status == NORV_STATUS_PERMISSION_DENIED && r.payload.empty()) {
                ++refused;
            } else {
                ++wrong;
            }
        }
    });
    for (int round = 0; round < 30; ++round) {
        switch (round % 3) {
            case 0:
                ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &kNotMe, 1, nullptr, 0),
                          NORV_STATUS_OK);
                EXPECT_EQ(call(async_url(), kEcho, {1}).status, NORV_STATUS_PERMISSION_DENIED);
                break;
            case 1:
                ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &kNotMe, 1, &kMyGid, 1),
                          NORV_STATUS_OK);
                EXPECT_EQ(call(async_url(), kEcho, {1}).status, NORV_STATUS_OK);
                break;
            default:
                ASSERT_EQ(NorvIpcSvc_OpenCommand(kEcho), NORV_STATUS_OK);
                EXPECT_EQ(call(async_url(), kEcho, {1}).status, NORV_STATUS_OK);
                break;
        }
    }
    stop = true;
    client.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(served + refused, 0);
    // The handler ran for exactly the served requests (plus the 20 served checks above).
    EXPECT_EQ(gEchoCalls, served + 20);
}

TEST_F(CallerTest, AnotherUserIsRefusedByAUidRuleAndSeenByItsHandler) {
    SKIP_UNLESS_OTHER_USER_POSSIBLE();
    start_open_to_all();
    const std::uint32_t root = 0;
    ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, &root, 1, nullptr, 0), NORV_STATUS_OK);
    EXPECT_EQ(call(sync_url(), kEcho, {1}).status, NORV_STATUS_OK);  // root
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(call_as_other_user(url, kEcho), NORV_STATUS_PERMISSION_DENIED);
        }
        pid_t pid = 0;
        ASSERT_EQ(call_as_other_user(url, kHook, &pid), NORV_STATUS_OK);
        const NorvIpc_Caller c = seen();
        EXPECT_EQ(c.uid, velm_test::OTHER_UID);
        EXPECT_EQ(c.gid, velm_test::OTHER_GID);
        EXPECT_EQ(c.pid, pid);
    }
    EXPECT_EQ(gEchoCalls, 1);
    EXPECT_EQ(refusal_warnings(kEcho, velm_test::OTHER_UID), 1u);
}

TEST_F(CallerTest, GidRuleAdmitsTheGroupOnly) {
    SKIP_UNLESS_OTHER_USER_POSSIBLE();
    start_open_to_all();
    const std::uint32_t group = velm_test::OTHER_GID;
    ASSERT_EQ(NorvIpcSvc_RestrictCommand(kEcho, nullptr, 0, &group, 1), NORV_STATUS_OK);
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(call_as_other_user(url, kEcho), NORV_STATUS_OK);
        EXPECT_EQ(call(url, kEcho, {1}).status, NORV_STATUS_PERMISSION_DENIED);  // root's group
    }
    EXPECT_EQ(gEchoCalls, 2);
}

}  // namespace
