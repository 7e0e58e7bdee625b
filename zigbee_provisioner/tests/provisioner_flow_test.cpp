// velmora-zigbee-provisioner as a black box: the built program runs against the simulated
// middleware, configured through its environment, and is judged by its output and exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "velm_test/other_user.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using velm_test::scaled;
using velm_test::Subprocess;

const std::string kMacA = "00112233AABBCCDD";
const std::string kCodeA = "83FED3407A939723A5C639B26916D505C3B5";
const std::string kMacB = "0011223344556677";
const std::string kCodeB = "11112222333344445555666677778888AAAA";  // what device B really has
const std::string kWrongCodeB = "11112222333344445555666677778888AAAB";

const char* const kWaiting = "[ZigBeeProv]: ZigBee radio adapter waiting for device to join.";
const char* const kJoined = "Event: 4\nPayload: \n";

// One private simulated network per test: state file, devices in range, fast joins.
class ProvisionerFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream devices(mDir.file("devices"));
        devices << "# devices in radio range\n"
                << kMacA << ":" << kCodeA << "\n"
                << kMacB << ":" << kCodeB << "\n";
    }

    std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
        extra.push_back("QUIL_ZB_SIM_STATE=" + mDir.file("state"));
        extra.push_back("QUIL_ZB_SIM_DEVICES=" + mDir.file("devices"));
        extra.push_back("QUIL_ZB_SIM_JOIN_DELAY_MS=20");
        return extra;
    }

    static std::vector<std::string> Command(std::vector<std::string> args) {
        args.insert(args.begin(), VELM_PROVISIONER_BIN);
        return args;
    }

    std::string State() const {
        std::ifstream in(mDir.file("state"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Joins device A in a zts run stopped with SIGINT; returns the node id it got ("0x1A2B").
    std::string JoinDeviceA() {
        Subprocess run(Command({"--mode", "zts", "--auth", kMacA + ":" + kCodeA}), Env());
        EXPECT_TRUE(run.WaitForOutput(kJoined, scaled(10s))) << run.Out() << run.Err();
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(scaled(10s)), 0) << run.Err();
        std::smatch id;
        EXPECT_TRUE(std::regex_search(run.Out(), id, std::regex("Node Id is (0x[0-9A-F]{4})")));
        return id.size() > 1 ? id[1].str() : "";
    }

    velm_test::TempDir mDir;
};

TEST_F(ProvisionerFlowTest, ZeroTouchAdmitsOnlyDevicesWithTheirInstallCode) {
    Subprocess run(
        Command({"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacB + ":" + kWrongCodeB}),
        Env());
    ASSERT_TRUE(run.WaitForOutput(kJoined, scaled(10s))) << run.Out() << run.Err();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(scaled(10s)), 0) << run.Err();

    const std::string& out = run.Out();
    EXPECT_EQ(out.rfind("auth material size: 2\n", 0), 0u) << out;
    EXPECT_NE(out.find(kWaiting), std::string::npos);
    EXPECT_NE(out.find("[ZigBeeLib]: EUID: 00:11:22:33:AA:BB:CC:DD"), std::string::npos) << out;
    EXPECT_NE(out.find("[ZigBeeProv]: Stopped by signal 2, network closed for joining."),
              std::string::npos);
    EXPECT_NE(out.find("[ZigBeeProv]: Set network mode VELM_SMARTHOME_NETWORK_CLOSED"),
              std::string::npos);
    EXPECT_EQ(run.Err(), "");
    // Only A is in the network: B's install code did not match the allow list.
    EXPECT_NE(State().find("00112233AABBCCDD"), std::string::npos) << State();
    EXPECT_EQ(State().find("0011223344556677"), std::string::npos) << State();
}

TEST_F(ProvisionerFlowTest, UserGuidedJoinAdmitsEveryDeviceInRangeUntilTerminated) {
    Subprocess run(Command({"--mode", "ugs", "--auth", "ignored:words"}), Env());
    ASSERT_TRUE(run.WaitForOutput("EUID: 00:11:22:33:44:55:66:77", scaled(10s))) << run.Out();
    ASSERT_TRUE(run.WaitForOutput("EUID: 00:11:22:33:AA:BB:CC:DD", scaled(10s))) << run.Out();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(scaled(10s)), 0) << run.Err();
    EXPECT_EQ(run.Out().rfind("auth material size: 0\n", 0), 0u);
    EXPECT_NE(run.Out().find("[ZigBeeProv]: Stopped by signal 15, network closed for joining."),
              std::string::npos);
}

TEST_F(ProvisionerFlowTest, RemoveKnownNodeThenItIsUnknown) {
    const std::string id = JoinDeviceA();
    ASSERT_FALSE(id.empty());

    Subprocess rm(Command({"--mode", "rm", "-n", id}), Env());
    EXPECT_EQ(rm.Wait(scaled(10s)), 0) << rm.Out() << rm.Err();
    EXPECT_EQ(rm.Out().rfind("Removing node: " + id + "\n", 0), 0u) << rm.Out();
    EXPECT_EQ(State().find("00112233AABBCCDD"), std::string::npos) << State();

    Subprocess again(Command({"--mode", "rm", "-n", id}), Env());
    EXPECT_EQ(again.Wait(scaled(10s)), 1);
    EXPECT_NE(again.Out().find("[ZigBeeProv]: Error failed to get node by index with error"),
              std::string::npos)
        << again.Out();
}

struct FailedRun {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stdoutStart;
    std::string stderrText;
};

void PrintTo(const FailedRun& run, std::ostream* os) {
    *os << run.name;
}

class ProvisionerFailureTest : public ProvisionerFlowTest,
                               public ::testing::WithParamInterface<FailedRun> {};

// Every failed run ends by itself with status 1 and says why.
TEST_P(ProvisionerFailureTest, EndsWithStatusOne) {
    const FailedRun& c = GetParam();
    Subprocess run(Command(c.args), Env(c.env));
    EXPECT_EQ(run.Wait(scaled(10s)), 1) << run.Out() << run.Err();
    EXPECT_EQ(run.Out().rfind(c.stdoutStart, 0), 0u) << run.Out();
    EXPECT_EQ(run.Err(), c.stderrText);
    EXPECT_EQ(run.Out().find(kWaiting), std::string::npos);
}

const std::string kUsage = "Usage: velmora-zigbee-provisioner --mode";
const std::string kFailedInit =
    "[ZigBeeProv]: Failed to initialize ZigBee radio adapter.\n"
    "[ZigBeeProv]: Error happened: 1\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, ProvisionerFailureTest,
    ::testing::Values(
        FailedRun{"NoArguments", {}, {}, kUsage, ""},
        FailedRun{"UpperCaseMode", {"--mode", "ZTS"}, {}, kUsage, ""},
        FailedRun{"DeviceWithoutColon", {"--mode", "zts", "--auth", kMacA}, {}, kUsage, ""},
        FailedRun{"RemoveWithoutId", {"--mode", "rm", "-n"}, {}, kUsage, ""},
        FailedRun{"RemoveMalformedId", {"--mode", "rm", "-n", "zz"}, {}, kUsage, ""},
        FailedRun{"RemoveIdAbove16Bits", {"--mode", "rm", "-n", "12345"}, {}, kUsage, ""},
        FailedRun{
            "RemoveUnknownId", {"--mode", "rm", "-n", "0x7777"}, {}, "Removing node: 0x7777\n", ""},
        FailedRun{"ZtsWithoutDevices",
                  {"--mode", "zts"},
                  {},
                  "auth material size: 0\n",
                  "[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"ShortMac",
                  {"--mode", "zts", "--auth", kMacA.substr(1) + ":" + kCodeA},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"LongInstallCode",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA + "0"},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"BadHexDigit",
                  {"--mode", "zts", "--auth", "001122334455667G:" + kCodeA},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Error adding auth material stoul\n"
                  "[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"DuplicateDevice",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacA + ":" + kCodeA},
                  {},
                  "auth material size: 2\n",
                  "[ZigBeeProv]: Error happened: 6\n"},
        FailedRun{"MiddlewareDoesNotStart",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_FAIL=adapterInit=-25"},
                  "auth material size: 0\n",
                  kFailedInit},
        FailedRun{"AdapterOnIsNotReady",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_ADAPTER_STATE=1"},
                  "auth material size: 0\n",
                  kFailedInit},
        FailedRun{"ZeroTouchRefused",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA},
                  {"QUIL_ZB_SIM_FAIL=networkZtsEnable=-1"},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"PermitJoinRefused",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_FAIL=networkStartPermitJoin=-15"},
                  "auth material size: 0\n",
                  "[ZigBeeProv]: Error happened: 1\n"}),
    [](const ::testing::TestParamInfo<FailedRun>& param_info) {
        return std::string(param_info.param.name);
    });

// The provisioner run by another user (a service with its own uid) against log settings that
// root owns: it obeys the settings it may read, goes without those it may not (saying so on
// standard error) and does its job with the same exit status as when root runs it. Root's
// settings: the provisioner's own segment err (so its info records are dropped), the global
// segment info. CTest runs these cases alone: they change the global segment for a moment.
struct SettingsAccess {
    const char* name;
    mode_t ownMode;
    mode_t globalMode;
    bool sharedGroup;  // the segments belong to the shared group, and the provisioner is in it
    bool infoLogged;   // the provisioner's info records reach its console
    std::vector<std::string> leftOut;  // segments it says it goes without
};

void PrintTo(const SettingsAccess& c, std::ostream* os) {
    *os << c.name;
}

class ProvisionerOtherUserTest : public ProvisionerFlowTest,
                                 public ::testing::WithParamInterface<SettingsAccess> {
  protected:
    void SetUp() override {
        const std::string why = velm_test::can_run_as_other_user();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ProvisionerFlowTest::SetUp();
        mOwnGuard.emplace(mOwn);
        mGlobalGuard.emplace(mGlobal);
    }

    static void WriteTraceLevel(const std::string& segment, Velmora::Log::TraceLevel level,
                                mode_t mode, gid_t group) {
        using namespace Velmora::Log;
        IpcSharedMemory<ClearableLogConfiguration> shm(
            segment, std::ios_base::in | std::ios_base::out, static_cast<IpcPermMode>(0660));
        shm.get_data() = ClearableLogConfiguration{};
        shm.get_data().refresh_spec_version();
        shm.get_data().set_trace_level(level);
        velm_test::set_segment_access(segment, mode, group);
    }

    const std::string mOwn =
        Velmora::Log::assemble_shm_individual_config_name("DARAdedirorereVeva");
    const std::string mGlobal = Velmora::Log::assemble_shm_global_config_name();
    std::optional<velm_test::SegmentGuard> mOwnGuard;
    std::optional<velm_test::SegmentGuard> mGlobalGuard;
};

TEST_P(ProvisionerOtherUserTest, RemovesWithTheSettingsItMayRead) {
    const SettingsAccess& c = GetParam();
    const gid_t group = c.sharedGroup ? velm_test::SHARED_GID : 0;
    WriteTraceLevel(mOwn, Velmora::Log::TraceLevel::err, c.ownMode, group);
    WriteTraceLevel(mGlobal, Velmora::Log::TraceLevel::info, c.globalMode, group);
    const std::vector<std::string> args = {"--mode", "rm", "-n", "0x1234"};
    const char* const info = "[INFO] [ZigBeeProv]: Removing node 4660";

    Subprocess root(Command(args), Env());
    const int rootStatus = root.Wait(scaled(10s));
    EXPECT_EQ(rootStatus, 1) << root.Out() << root.Err();  // 0x1234 is not in the network
    EXPECT_EQ(root.Out().find(info), std::string::npos) << root.Out();
    EXPECT_EQ(root.Err(), "");

    // The simulated network's files, and the program with the simulated middleware.
    const auto staged = velm_test::stage_for_other_user(mDir.path(), VELM_PROVISIONER_BIN,
                                                        {VELM_QUIL_LIBRARY_PATH});
    std::vector<std::string> otherArgs = args;
    otherArgs.insert(otherArgs.begin(), staged.path);
    Subprocess other(velm_test::as_other_user(otherArgs, c.sharedGroup), Env({staged.libraryPath}));
    EXPECT_EQ(other.Wait(scaled(10s)), rootStatus) << other.Out() << other.Err();
    EXPECT_EQ(other.Out().rfind("Removing node: 0x1234\n", 0), 0u) << other.Out();
    EXPECT_EQ(other.Out().find(info) != std::string::npos, c.infoLogged) << other.Out();
    std::string expectedErr;
    for (const std::string& segment : c.leftOut) {
        expectedErr += "velm-log: log settings segment " + segment +
                       " left out (Failed to open shared memory " + segment +
                       ": Permission denied); levels come from the other settings\n";
    }
    EXPECT_EQ(other.Err(), expectedErr);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ProvisionerOtherUserTest,
    ::testing::Values(SettingsAccess{"WorldReadable", 0644, 0644, false, false, {}},
                      SettingsAccess{
                          "GroupReadableProvisionerInGroup", 0640, 0640, true, false, {}},
                      SettingsAccess{"OwnerOnly",
                                     0600,
                                     0600,
                                     false,
                                     true,
                                     {"velm_log_config", "velm_log_config_DARAdedirorereVeva"}},
                      SettingsAccess{"OwnClosedGlobalReadable",
                                     0600,
                                     0644,
                                     false,
                                     true,
                                     {"velm_log_config_DARAdedirorereVeva"}}),
    [](const ::testing::TestParamInfo<SettingsAccess>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
