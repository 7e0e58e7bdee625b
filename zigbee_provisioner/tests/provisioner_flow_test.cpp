// velmora-zigbee-provisioner as a black box: the built program runs against the simulated
// middleware, configured through its environment, and is judged by its output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "log_test_support.hpp"
#include "velm_test/other_user.hpp"
#include "velm_test/private_run_lock.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using velm_test::scaled;
using velm_test::Subprocess;

const std::string kMacA = "00112233AABBCCDD";
const std::string kCodeA = "83FED3407A939723A5C639B26916D505C3B5";
const std::string kMacB = "0011223344556677";
const std::string kCodeB = "11112222333344445555666677778888E405";  // what device B really has
const std::string kWrongCodeB = "111122223333444455556666777788896D14";

// Device B's code with a one-digit typo: the CRC it carries no longer matches (it would be 6D14).
const std::string kBadCrcCodeB = "111122223333444455556666777788890405";
const std::string kBadCrcLineB =
    "install code CRC is 0405, expected 6D14: the code is mistyped or the label's CRC is wrong";

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

const char* const kWaiting = "[ZigBeeProv]: ZigBee radio adapter waiting for device to join.";
const char* const kJoined = "Event: 4\nPayload: \n";

// Replaces every "@DIR@" in text with dir.
std::string InDir(std::string text, const std::string& dir) {
    // Each search starts again at the front, so the loop ends only if dir does not contain the
    // marker itself. The 5 is the length of @DIR@.
    for (std::size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) {
        text.replace(at, 5, dir);
    }
    return text;
}

// One private simulated network per test: state file, devices in range, fast joins, its own
// /run/lock (so that runs of other tests and of the machine never hold the run lock); and the
// auth files an operator might write.
class ProvisionerFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile("devices",
                  "# devices in radio range\n" + kMacA + ":" + kCodeA + "\n" + kMacB + ":" +
                      kCodeB + "\n",
                  0644);
        WriteFile("codes-a", "# hall sensor\n\n" + kMacA + ":" + kCodeA + "\n", 0600);
        WriteFile("codes-a-open", kMacA + ":" + kCodeA + "\n", 0644);
        WriteFile("codes-ab", kMacA + ":" + kCodeA + "\r\n  " + kMacB + ":" + kCodeB + "\n", 0600);
        WriteFile("codes-no-colon",
                  "# two devices\n" + kMacA + ":" + kCodeA + "\n" + kMacB + kCodeB, 0600);
        WriteFile("codes-short-mac", kMacA.substr(1) + ":" + kCodeA + "\n", 0600);
        // The two devices as their labels carry them: a QR code's text and a printed one.
        WriteFile("codes-labels",
                  "Z:" + kMacA + "$I:" + kCodeA + "%G$M:hall sensor\n" + kMacB + " | " +
                      Lower(kCodeB) + "\n",
                  0600);
        // One fault of each kind, and a good device between them.
        WriteFile("codes-faults",
                  "# typed in by hand\n" + kMacB + ":" + kBadCrcCodeB + "\n" + kMacA + ":" +
                      kCodeA + "\n\n" + kMacA + ":" + kCodeA + "\n",
                  0600);
    }

    void WriteFile(const std::string& name, const std::string& text, mode_t mode) const {
        std::ofstream(mDir.file(name)) << text;
        ASSERT_EQ(::chmod(mDir.file(name).c_str(), mode), 0);
    }

    std::vector<std::string> InDir(std::vector<std::string> args) const {
        for (std::string& arg : args) {
            // The leading :: is needed because this member hides the free function of the same
            // name.
            arg = ::InDir(arg, mDir.path().string());
        }
        return args;
    }

    // The test's settings, and the defaults for those it does not give (given twice, which one a
    // program sees depends on who builds its environment: the emulator keeps the last).
    std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
        for (const std::string& setting : {"QUIL_ZB_SIM_STATE=" + mDir.file("state"),
                                           "QUIL_ZB_SIM_DEVICES=" + mDir.file("devices"),
                                           std::string("QUIL_ZB_SIM_JOIN_DELAY_MS=20"),
                                           "QUIL_ZB_SIM_CALL_LOG=" + mDir.file("calls")}) {
            const std::string name = setting.substr(0, setting.find('=') + 1);
            if (std::none_of(extra.begin(), extra.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; })) {
                extra.push_back(setting);
            }
        }
        return extra;
    }

    // The middleware calls one run made, by operation name, oldest first.
    std::vector<std::string> CallsOf(pid_t pid) const {
        std::ifstream in(mDir.file("calls"));
        std::vector<std::string> calls;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string who;
            std::string operation;
            fields >> who >> operation;
            if (who == std::to_string(pid)) {
                calls.push_back(operation);
            }
        }
        return calls;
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
        EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGINT) << run.Err();
        std::smatch id;
        EXPECT_TRUE(std::regex_search(run.Out(), id, std::regex("Node Id is (0x[0-9A-F]{4})")));
        return id.size() > 1 ? id[1].str() : "";
    }

    velm_test::TempDir mDir;
    velm_test::PrivateRunLock mRunLock;
};

TEST_F(ProvisionerFlowTest, ZeroTouchAdmitsOnlyDevicesWithTheirInstallCode) {
    Subprocess run(
        Command({"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacB + ":" + kWrongCodeB}),
        Env());
    ASSERT_TRUE(run.WaitForOutput(kJoined, scaled(10s))) << run.Out() << run.Err();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGINT) << run.Err();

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
    EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGTERM) << run.Err();
    EXPECT_EQ(run.Out().rfind("auth material size: 0\n", 0), 0u);
    EXPECT_NE(run.Out().find("[ZigBeeProv]: Stopped by signal 15, network closed for joining."),
              std::string::npos);
}

TEST_F(ProvisionerFlowTest, RemoveKnownNodeThenItIsUnknown) {
    // The join and both removals are separate processes that share the network through the state
    // file, so the second removal fails because the first one's change was stored there.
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
    bool radioTouched = false;  // the run got as far as starting the radio
};

// GoogleTest calls this when it prints a parameter, which gives the case name in place of the
// bytes of the struct.
void PrintTo(const FailedRun& run, std::ostream* os) {
    *os << run.name;
}

class ProvisionerFailureTest : public ProvisionerFlowTest,
                               public ::testing::WithParamInterface<FailedRun> {};

// Every failed run ends by itself with status 1 and says why.
TEST_P(ProvisionerFailureTest, EndsWithStatusOne) {
    const FailedRun& c = GetParam();
    Subprocess run(Command(InDir(c.args)), Env(c.env));
    EXPECT_EQ(run.Wait(scaled(10s)), 1) << run.Out() << run.Err();
    EXPECT_EQ(run.Out().rfind(c.stdoutStart, 0), 0u) << run.Out();
    EXPECT_EQ(run.Err(), ::InDir(c.stderrText, mDir.path().string()));
    EXPECT_EQ(run.Out().find(kWaiting), std::string::npos);
    // The plugin logs every call it makes, its start-up first.
    EXPECT_EQ(run.Out().find("[DARAdedirorereVeva]") != std::string::npos, c.radioTouched)
        << run.Out();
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
        FailedRun{"RemoveUnknownId",
                  {"--mode", "rm", "-n", "0x7777"},
                  {},
                  "Removing node: 0x7777\n",
                  "",
                  true},
        // The coordinator is the hub itself: refused before the radio is touched.
        FailedRun{"RemoveCoordinator",
                  {"--mode", "rm", "-n", "0x0000"},
                  {},
                  kUsage,
                  "[ZigBeeProv]: Node 0x0000 is the hub's own coordinator; it cannot be removed "
                  "from its network\n"},
        FailedRun{"RemoveUnknownEui64",
                  {"--mode", "rm", "--eui64", "0011223344556677"},
                  {},
                  "Removing node with EUI-64 0011223344556677\n",
                  "[ZigBeeProv]: No node with EUI-64 0011223344556677 in the network.\n",
                  true},
        FailedRun{"RemoveCoordinatorByEui64",
                  {"--mode", "rm", "--eui64", "02:00:00:00:00:00:00:01"},
                  {},
                  "Removing node with EUI-64 0200000000000001\n",
                  "[ZigBeeProv]: EUI-64 0200000000000001 is the hub's own coordinator, node "
                  "0x0000; it cannot be removed from its network\n",
                  true},
        FailedRun{"ListMiddlewareDoesNotStart",
                  {"--mode", "list"},
                  {"QUIL_ZB_SIM_FAIL=adapterInit=-25"},
                  "",
                  "[ZigBeeProv]: Failed to initialize ZigBee radio adapter.\n",
                  true},
        FailedRun{"ZtsWithoutDevices",
                  {"--mode", "zts"},
                  {},
                  "auth material size: 0\n",
                  "[ZigBeeProv]: Error happened: 1\n",
                  true},
        FailedRun{"ShortMac",
                  {"--mode", "zts", "--auth", kMacA.substr(1) + ":" + kCodeA},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Device 1 (MAC of 15 characters, command line): MAC address has "
                  "15 characters, needs 16\n"
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"LongInstallCode",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA + "0"},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Device 1 (MAC 00112233AABBCCDD, command line): install code has "
                  "37 characters, needs 36\n"
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"BadHexDigit",
                  {"--mode", "zts", "--auth", "001122334455667G:" + kCodeA},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Device 1 (MAC 001122334455667G, command line): MAC address "
                  "holds a character that is no hex digit\n"
                  "[ZigBeeProv]: Error adding auth material stoul\n"
                  "[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"DuplicateDevice",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacA + ":" + kCodeA},
                  {},
                  "auth material size: 2\n",
                  "[ZigBeeProv]: Device 2 (MAC 00112233AABBCCDD, command line): the same MAC "
                  "address and install code as device 1\n"
                  "[ZigBeeProv]: Error happened: 6\n"},
        // A CRC that does not match is refused before the radio, naming the device, never
        // its code.
        FailedRun{"CrcMismatch",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacB + ":" + kBadCrcCodeB},
                  {},
                  "auth material size: 2\n",
                  "[ZigBeeProv]: Device 2 (MAC 0011223344556677, command line): " + kBadCrcLineB +
                      "\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"CrcOfTheIssueVector",
                  {"--mode", "zts", "--auth", kMacA + ":FFFED3407A939723A5C639B26916D505C3B5"},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Device 1 (MAC 00112233AABBCCDD, command line): install code CRC "
                  "is C3B5, expected EEB1: the code is mistyped or the label's CRC is wrong\n"
                  "[ZigBeeProv]: Error happened: 1\n"},
        // Every fault of the command line and the file, each once, in device order.
        FailedRun{"EveryFaultListedOnce",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA + "0", "--auth-file",
                   "@DIR@/codes-faults", "001122334455667G:" + kCodeA},
                  {},
                  "auth material size: 5\n",
                  "[ZigBeeProv]: Device 1 (MAC 00112233AABBCCDD, command line): install code has "
                  "37 characters, needs 36\n"
                  "[ZigBeeProv]: Device 2 (MAC 0011223344556677, @DIR@/codes-faults line 2): " +
                      kBadCrcLineB +
                      "\n"
                      "[ZigBeeProv]: Device 4 (MAC 00112233AABBCCDD, @DIR@/codes-faults line 5): "
                      "the same MAC address and install code as device 3\n"
                      "[ZigBeeProv]: Device 5 (MAC 001122334455667G, command line): MAC address "
                      "holds a character that is no hex digit\n"
                      "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                      "install code must be 36 characters.\n"
                      "[ZigBeeProv]: Error adding auth material stoul\n"
                      "[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"BadLabelOnTheCommandLine",
                  {"--mode", "zts", "--auth", "Z:" + kMacA + "$I" + kCodeA},
                  {},
                  kUsage,
                  "[ZigBeeProv]: Command-line device 1: code label needs one Z: field (EUI-64) and "
                  "one I: field (install code), has 1 and 0\n"},
        // Mistyped and misplaced options: the usage text, then the word.
        FailedRun{"UnknownOption",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, "--jsn"},
                  {},
                  kUsage,
                  "[ZigBeeProv]: Unknown option for mode zts: --jsn\n"},
        FailedRun{"UnknownOptionInUgs",
                  {"--mode", "ugs", "--timeuot", "5"},
                  {},
                  kUsage,
                  "[ZigBeeProv]: Unknown option for mode ugs: --timeuot\n"},
        FailedRun{"OptionBeforeTheMode",
                  {"--count", "--mode", "ugs"},
                  {},
                  kUsage,
                  "[ZigBeeProv]: Misplaced option --count: options go after --mode and the mode\n"},
        // Endless input stops at the byte limit, before the radio.
        FailedRun{"AuthFileWithoutEnd",
                  {"--mode", "zts", "--auth-file", "/dev/zero"},
                  {},
                  "",
                  "[ZigBeeProv]: Warning: auth file /dev/zero has mode 0666: other users may read "
                  "or change the install codes (chmod 600 it)\n"
                  "[ZigBeeProv]: Auth file /dev/zero is larger than 16777216 bytes, the most a run "
                  "reads\n"},
        FailedRun{"MiddlewareDoesNotStart",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_FAIL=adapterInit=-25"},
                  "auth material size: 0\n",
                  kFailedInit,
                  true},
        FailedRun{"AdapterOnIsNotReady",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_ADAPTER_STATE=1"},
                  "auth material size: 0\n",
                  kFailedInit,
                  true},
        FailedRun{"ZeroTouchRefused",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA},
                  {"QUIL_ZB_SIM_FAIL=networkZtsEnable=-1"},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Error happened: 1\n",
                  true},
        FailedRun{"PermitJoinRefused",
                  {"--mode", "ugs"},
                  {"QUIL_ZB_SIM_FAIL=networkStartPermitJoin=-15"},
                  "auth material size: 0\n",
                  "[ZigBeeProv]: Error happened: 1\n",
                  true},
        // An unusable option value: the usage text, and on standard error which option.
        FailedRun{"CountOutOfRange",
                  {"--mode", "ugs", "--count", "0"},
                  {},
                  kUsage,
                  "[ZigBeeProv]: --count takes one whole number from 1 to 65535\n"},
        // Auth files fail before the radio is touched, naming a bad line by number only.
        FailedRun{"AuthFileMissing",
                  {"--mode", "zts", "--auth-file", "@DIR@/missing"},
                  {},
                  "",
                  "[ZigBeeProv]: Cannot read auth file @DIR@/missing: No such file or directory\n"},
        FailedRun{"AuthFileLineWithoutColon",
                  {"--mode", "zts", "--auth-file", "@DIR@/codes-no-colon"},
                  {},
                  "",
                  "[ZigBeeProv]: Auth file @DIR@/codes-no-colon line 3: no ':' between MAC "
                  "address and install code\n"},
        // The file's pairs get the checks and messages of command-line pairs.
        FailedRun{"AuthFileShortMac",
                  {"--mode", "zts", "--auth-file", "@DIR@/codes-short-mac"},
                  {},
                  "auth material size: 1\n",
                  "[ZigBeeProv]: Device 1 (MAC of 15 characters, @DIR@/codes-short-mac line 1): "
                  "MAC address has 15 characters, needs 16\n"
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.\n[ZigBeeProv]: Error happened: 1\n"},
        FailedRun{"AuthFileDuplicatesCommandLine",
                  {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, "--auth-file", "@DIR@/codes-a"},
                  {},
                  "auth material size: 2\n",
                  "[ZigBeeProv]: Device 2 (MAC 00112233AABBCCDD, @DIR@/codes-a line 3): the same "
                  "MAC address and install code as device 1\n"
                  "[ZigBeeProv]: Error happened: 6\n"}),
    [](const ::testing::TestParamInfo<FailedRun>& param_info) {
        return std::string(param_info.param.name);
    });

// Every install code the tests use, as text in either case.
bool HoldsInstallCode(const std::string& text) {
    for (std::string code : {kCodeA, kCodeB, kWrongCodeB}) {
        if (text.find(code) != std::string::npos) {
            return true;
        }
        for (char& c : code) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (text.find(code) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The number in devices serves twice: it is the size printed at the start and the number joined at
// the end, so a case passes only if every pair is read and every device joins.
struct AuthFileRun {
    const char* name;
    std::vector<std::string> args;  // after --mode zts; @DIR@ is the test's directory
    std::string stdinFile;          // empty: none
    std::size_t devices;            // pairs handed to the radio
    std::string stderrText;
};

void PrintTo(const AuthFileRun& run, std::ostream* os) {
    *os << run.name;
}

class ProvisionerAuthFileTest : public ProvisionerFlowTest,
                                public ::testing::WithParamInterface<AuthFileRun> {};

// Devices from a file or standard input join like command-line ones; --count ends the run. The
// codes appear in no output.
TEST_P(ProvisionerAuthFileTest, AdmitsTheFilesDevices) {
    const AuthFileRun& c = GetParam();
    std::vector<std::string> args = {"--mode", "zts"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case's arguments come after --mode zts. A stdinFile such as codes-a is a name inside
    // mDir, and an empty one is passed on as an empty path.
    Subprocess run(Command(InDir(args)), Env(), c.stdinFile.empty() ? "" : mDir.file(c.stdinFile));
    EXPECT_EQ(run.Wait(scaled(10s)), 0) << run.Out() << run.Err();
    EXPECT_EQ(run.Out().rfind("auth material size: " + std::to_string(c.devices) + "\n", 0), 0u)
        << run.Out();
    EXPECT_NE(run.Out().find("[ZigBeeProv]: Stopped at --count, " + std::to_string(c.devices) +
                             " joined, network closed for joining."),
              std::string::npos)
        << run.Out();
    EXPECT_EQ(run.Err(), ::InDir(c.stderrText, mDir.path().string()));
    EXPECT_NE(State().find(kMacA), std::string::npos) << State();
    EXPECT_FALSE(HoldsInstallCode(run.Out() + run.Err()));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProvisionerAuthFileTest,
    ::testing::Values(
        AuthFileRun{"File", {"--auth-file", "@DIR@/codes-a", "--count", "1"}, "", 1, ""},
        AuthFileRun{"StandardInput", {"--count", "1", "--auth-file", "-"}, "codes-a", 1, ""},
        AuthFileRun{
            "FileAndCommandLine",
            {"--auth", kMacB + ":" + kCodeB, "--auth-file", "@DIR@/codes-a", "--count", "2"},
            "",
            2,
            ""},
        AuthFileRun{"TwoDevicesCrLf", {"--auth-file", "@DIR@/codes-ab", "--count", "2"}, "", 2, ""},
        AuthFileRun{"Labels", {"--auth-file", "@DIR@/codes-labels", "--count", "2"}, "", 2, ""},
        AuthFileRun{"LabelsOnTheCommandLine",
                    {"--auth", "Z:" + kMacA + "$I:" + kCodeA, kMacB + "|" + kCodeB, "--count", "2"},
                    "",
                    2,
                    ""},
        // --fix-crc mends device B's label CRC, says so once, and B joins with its real code.
        AuthFileRun{"FixCrc",
                    {"--fix-crc", "--auth", kMacA + ":" + kCodeA,
                     kMacB + ":" + kCodeB.substr(0, 32) + "0000", "--count", "2"},
                    "",
                    2,
                    "[ZigBeeProv]: Warning: Device 2 (MAC 0011223344556677, command line): install "
                    "code CRC 0000 replaced by E405 (--fix-crc)\n"},
        // Readable by others: one warning, and the run goes on.
        AuthFileRun{"OpenToOthers",
                    {"--auth-file", "@DIR@/codes-a-open", "--count", "1"},
                    "",
                    1,
                    "[ZigBeeProv]: Warning: auth file @DIR@/codes-a-open has mode 0644: other "
                    "users may read or change the install codes (chmod 600 it)\n"}),
    [](const ::testing::TestParamInfo<AuthFileRun>& param_info) {
        return std::string(param_info.param.name);
    });

// The daemon's queue, made by the test, and every record the provisioner sends to it. CTest
// gives the test its own queue namespace; where a daemon's queue exists already it is skipped.
class DaemonQueueReader {
  public:
    // Making the queue can throw std::runtime_error, which the test turns into a skip. The thread
    // starts in the constructor so that the queue is emptied while the provisioner is still
    // writing to it.
    DaemonQueueReader()
        : mQueue(Velmora::Log::Daemon::VELM_LOG_DAEMON_MQ_NAME, 10, 8192),
          mThread([this] { Drain(); }) {}
    // A std::thread destroyed while joinable ends the program, so the thread is joined here even
    // if the test left early.
    ~DaemonQueueReader() { Stop(); }

    // Every record sent so far, once the sender has gone.
    std::vector<std::string> Records() {
        // The join comes first: after it no other thread touches mRecords, so no lock is needed.
        // Nothing is collected after this call, so the provisioner must have exited before it.
        Stop();
        return mRecords;
    }

  private:
    void Drain() {
        std::string record;
        // The wait only bounds how late the stop flag is seen; records are taken as they come.
        while (!mStop.load()) {
            if (mQueue.receive(record, 100)) {
                mRecords.push_back(record);
            }
        }
        // A record may arrive between the last timed receive and the stop flag. This pass, with a
        // wait of 0, takes what is left until a receive finds nothing.
        while (mQueue.receive(record, 0)) {
            mRecords.push_back(record);
        }
    }
    void Stop() {
        // Runs once from Records() and again from the destructor; joinable() is false the second
        // time, so the join is not repeated.
        mStop.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    velm_log_test::ScopedQueue mQueue;
    std::atomic<bool> mStop{false};
    std::vector<std::string> mRecords;
    // Declared last because members are constructed in order of declaration: Drain() starts at
    // once and uses mQueue, mStop and mRecords, which must exist by then.
    std::thread mThread;
};

// Linux gives the arguments here separated by NUL bytes, so a search works within one argument.
// The process must still be running when this is called.
std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ProvisionerFlowTest, InstallCodesFromAFileStayOutOfProcessListOutputAndLogRecords) {
    std::optional<DaemonQueueReader> daemon;
    try {
        daemon.emplace();
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << e.what() << ": the log daemon's queue exists here";
    }
    Subprocess run(Command({"--mode", "zts", "--auth-file", mDir.file("codes-ab")}), Env());
    ASSERT_TRUE(run.WaitForOutput("EUID: 00:11:22:33:44:55:66:77", scaled(10s))) << run.Out();
    ASSERT_TRUE(run.WaitForOutput("EUID: 00:11:22:33:AA:BB:CC:DD", scaled(10s))) << run.Out();
    const std::string commandLine = CommandLineOf(run.Pid());
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGINT) << run.Err();

    EXPECT_NE(commandLine.find("codes-ab"), std::string::npos) << commandLine;
    EXPECT_FALSE(HoldsInstallCode(commandLine)) << commandLine;
    EXPECT_FALSE(HoldsInstallCode(run.Out() + run.Err()));
    const std::vector<std::string> records = daemon->Records();
    std::size_t adding = 0;
    for (const std::string& record : records) {
        EXPECT_FALSE(HoldsInstallCode(record)) << record;
        adding += record.find("[ZigBeeProv]: Adding auth material") != std::string::npos;
    }
    EXPECT_EQ(adding, 2u) << records.size() << " records";
}

// The status is part of the case because a run that closes the network in order can still report
// that it missed its count. The args go to Command() as they are, so @DIR@ would not be replaced
// here.
struct ScriptedRun {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string closeLine;  // how the run says it stopped
};

void PrintTo(const ScriptedRun& run, std::ostream* os) {
    *os << run.name;
}

class ProvisionerScriptedTest : public ProvisionerFlowTest,
                                public ::testing::WithParamInterface<ScriptedRun> {};

// --count and --timeout end the run by themselves and close the network as a signal does.
TEST_P(ProvisionerScriptedTest, ClosesTheNetworkAndExits) {
    const ScriptedRun& c = GetParam();
    Subprocess run(Command(c.args), Env());
    EXPECT_EQ(run.Wait(scaled(10s)), c.status) << run.Out() << run.Err();
    EXPECT_NE(run.Out().find(kWaiting), std::string::npos) << run.Out();
    EXPECT_NE(run.Out().find("[ZigBeeProv]: Set network mode VELM_SMARTHOME_NETWORK_CLOSED"),
              std::string::npos);
    EXPECT_NE(run.Out().find(c.closeLine), std::string::npos) << run.Out();
    EXPECT_EQ(run.Err(), "");
}

// In UserGuidedCount the 600 s limit lies far beyond the wait for exit, so --count has to end the
// run. A timeout gives 0 when no count was asked for and 3 when fewer devices joined than --count
// wanted. The expected timeout lines end at the comma, so the number joined is left open.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProvisionerScriptedTest,
    ::testing::Values(
        ScriptedRun{"ZeroTouchCount",
                    {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, "--count", "1"},
                    0,
                    "[ZigBeeProv]: Stopped at --count, 1 joined, network closed for joining."},
        ScriptedRun{"UserGuidedCount",
                    {"--mode", "ugs", "--count", "2", "--timeout", "600"},
                    0,
                    "[ZigBeeProv]: Stopped at --count, 2 joined, network closed for joining."},
        ScriptedRun{"TimeoutWithoutCount",
                    {"--mode", "ugs", "--timeout", "1"},
                    0,
                    "[ZigBeeProv]: Stopped at --timeout 1 s, "},
        // B's install code is wrong, so only A can join: the time runs out first.
        ScriptedRun{"TimeoutBeforeCount",
                    {"--mode", "zts", "--auth", kMacA + ":" + kCodeA, kMacB + ":" + kWrongCodeB,
                     "--count", "2", "--timeout", "1"},
                    3,
                    "[ZigBeeProv]: Stopped at --timeout 1 s, "}),
    [](const ::testing::TestParamInfo<ScriptedRun>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(ProvisionerFlowTest, JsonLinesOnStandardOutputEverythingElseOnStandardError) {
    // With --json, standard output carries one JSON object a line, and the console text that other
    // runs print there goes to standard error.
    Subprocess run(
        Command({"--mode", "zts", "--json", "--auth-file", mDir.file("codes-ab"), "--count", "2"}),
        Env());
    ASSERT_EQ(run.Wait(scaled(10s)), 0) << run.Out() << run.Err();

    std::vector<nlohmann::json> events;
    std::istringstream lines(run.Out());
    for (std::string line; std::getline(lines, line);) {
        // accept() reports bad JSON without throwing, so a stray console line fails the test with
        // its text shown before parse() is reached.
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        events.push_back(nlohmann::json::parse(line));
    }
    // One open, two joined and one closed event make 4. The ASSERT guards the fixed indexes below.
    ASSERT_EQ(events.size(), 4u) << run.Out();
    EXPECT_EQ(events[0], nlohmann::json({{"event", "open"}, {"mode", "zts"}}));
    // A set, because the two devices may join in either order.
    std::set<std::string> euis;
    for (const nlohmann::json& joined : {events[1], events[2]}) {
        EXPECT_EQ(joined.at("event"), "joined");
        euis.insert(joined.at("eui64").get<std::string>());
        // The id as the console log gives it, and as --mode rm -n takes it.
        const std::string id = joined.at("node_id").get<std::string>();
        EXPECT_TRUE(std::regex_match(id, std::regex("0x[0-9A-F]{4}"))) << id;
        EXPECT_NE(run.Err().find("Node Id is " + id), std::string::npos) << run.Err();
    }
    EXPECT_EQ(euis, (std::set<std::string>{kMacA, kMacB}));
    EXPECT_EQ(events[3], nlohmann::json({{"event", "closed"}, {"reason", "count"}, {"joined", 2}}));

    EXPECT_EQ(run.Err().rfind("auth material size: 2\n", 0), 0u) << run.Err();
    EXPECT_NE(run.Err().find(kWaiting), std::string::npos);
    EXPECT_NE(run.Err().find("[DARAdedirorereVeva][INFO] [ZigBeeProv]: Getting status"),
              std::string::npos);
    EXPECT_NE(run.Err().find(kJoined), std::string::npos);
}

// With --json, standard output holds JSON lines only, from the first line on: a bad command
// line's usage text and its reason go to standard error.
TEST_F(ProvisionerFlowTest, BadCommandLineWithJsonLeavesStandardOutputEmpty) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--mode", "zts", "--json", "--jsn"}, "[ZigBeeProv]: Unknown option for mode zts: --jsn"},
        {{"--json", "--mode", "zts"},
         "[ZigBeeProv]: Misplaced option --json: options go after --mode and the mode"},
        {{"--mode", "ugs", "--count", "0", "--json"},
         "[ZigBeeProv]: --count takes one whole number from 1 to 65535"},
        {{"--mode", "ZTS", "--json"}, ""},
    };
    for (const auto& c : cases) {
        Subprocess run(Command(c.args), Env());
        EXPECT_EQ(run.Wait(scaled(10s)), 1) << c.args[0];
        EXPECT_EQ(run.Out(), "");
        EXPECT_EQ(run.Err().rfind(kUsage, 0), 0u) << run.Err();
        EXPECT_NE(run.Err().find("Example: velmora-zigbee-provisioner"), std::string::npos);
        if (!c.line.empty()) {
            EXPECT_NE(run.Err().find("\n" + c.line + "\n"), std::string::npos) << run.Err();
        }
    }
}

// --check: a verdict per device, exit 0 only when all pass; the radio is never started, so the
// simulated network has no state file afterwards.
TEST_F(ProvisionerFlowTest, CheckGivesAVerdictPerDeviceWithoutTheRadio) {
    Subprocess failing(Command(InDir({"--mode", "zts", "--check", "--auth", kMacB + ":" + kCodeB,
                                      "--auth-file", "@DIR@/codes-faults"})),
                       Env());
    EXPECT_EQ(failing.Wait(scaled(10s)), 1) << failing.Out() << failing.Err();
    const std::string dir = mDir.path().string();
    EXPECT_EQ(failing.Out(),
              "auth material size: 4\n"
              "[ZigBeeProv]: Device 1 (MAC 0011223344556677, command line): pass\n"
              "[ZigBeeProv]: Device 2 (MAC 0011223344556677, " +
                  dir + "/codes-faults line 2): fail: " + kBadCrcLineB +
                  "\n"
                  "[ZigBeeProv]: Device 3 (MAC 00112233AABBCCDD, " +
                  dir +
                  "/codes-faults line 3): pass\n"
                  "[ZigBeeProv]: Device 4 (MAC 00112233AABBCCDD, " +
                  dir +
                  "/codes-faults line 5): fail: the same MAC address and install code as device "
                  "3\n"
                  "[ZigBeeProv]: Checked 4 devices: 2 pass, 2 fail\n");
    EXPECT_EQ(failing.Err(), "");

    // The same EUI-64 with two codes passes, with a warning; as JSON, one object a device.
    Subprocess passing(Command({"--mode", "zts", "--check", "--json", "--auth",
                                kMacA + ":" + kCodeA, kMacA + ":" + kCodeB}),
                       Env());
    EXPECT_EQ(passing.Wait(scaled(10s)), 0) << passing.Out() << passing.Err();
    std::vector<nlohmann::json> lines;
    std::istringstream out(passing.Out());
    for (std::string line; std::getline(out, line);) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 3u) << passing.Out();
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"event":"device","device":1,
        "mac":"00112233AABBCCDD","origin":"command line","verdict":"pass","problems":[],
        "warnings":[]})"));
    EXPECT_EQ(lines[1].at("verdict"), "pass");
    EXPECT_EQ(lines[1].at("warnings"),
              nlohmann::json::array({"the same MAC address as device 1 with another install "
                                     "code: both go to the radio"}));
    EXPECT_EQ(lines[2],
              nlohmann::json::parse(R"({"event":"checked","devices":2,"passed":2,"failed":0})"));
    EXPECT_EQ(passing.Err(), "auth material size: 2\n");

    // No device at all: a zts run would not open.
    Subprocess none(Command({"--mode", "zts", "--check"}), Env());
    EXPECT_EQ(none.Wait(scaled(10s)), 1);
    EXPECT_EQ(none.Err(), "[ZigBeeProv]: No device given: a zts run would not open\n");

    const std::string all = failing.Out() + passing.Out() + passing.Err() + none.Out();
    EXPECT_EQ(all.find("[DARAdedirorereVeva]"), std::string::npos) << all;
    EXPECT_FALSE(HoldsInstallCode(all));
    EXPECT_FALSE(std::filesystem::exists(mDir.file("state")));
}

// The device limit counts the command line and the file together; at the limit a run opens.
TEST_F(ProvisionerFlowTest, DeviceLimitHoldsForFileAndCommandLineTogether) {
    std::string text;
    for (unsigned long i = 0; i < 65535; ++i) {
        text += fmt::format("{:016X}:{}\n", i + 1, kCodeA);
    }
    WriteFile("codes-full", text, 0600);
    Subprocess full(Command({"--mode", "zts", "--check", "--auth-file", mDir.file("codes-full")}),
                    Env());
    EXPECT_EQ(full.Wait(scaled(20s)), 0) << full.Err();
    EXPECT_NE(full.Out().find("[ZigBeeProv]: Checked 65535 devices: 65535 pass, 0 fail"),
              std::string::npos);

    Subprocess over(Command({"--mode", "zts", "--auth-file", mDir.file("codes-full"), "--auth",
                             kMacA + ":" + kCodeA}),
                    Env());
    EXPECT_EQ(over.Wait(scaled(20s)), 1);
    EXPECT_EQ(over.Out(), "auth material size: 65536\n");
    EXPECT_EQ(over.Err(),
              "[ZigBeeProv]: More than 65535 devices given, the most a run takes\n"
              "[ZigBeeProv]: Error happened: 1\n");
}

// SIGINT and SIGTERM end a run that still waits for its auth file (a pipe that never ends),
// before anything of the radio is started.
TEST_F(ProvisionerFlowTest, SignalEndsARunStillReadingItsAuthFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string fifo = mDir.file("codes-fifo-" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Subprocess run(Command({"--mode", "zts", "--auth-file", fifo}), Env());
        // Opening the write end returns once the program has opened the read end; its read
        // then waits for more. Should it never open, the test's own reader releases the open.
        auto writer = std::async(std::launch::async,
                                 [&] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
        if (writer.wait_for(scaled(10s)) != std::future_status::ready) {
            const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ::close(writer.get());
            ::close(release);
            FAIL() << "the program did not open its auth file: " << run.Err();
        }
        const int fd = writer.get();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "# more to come\n", 15), 15);
        run.Signal(signal);
        EXPECT_EQ(run.Wait(scaled(10s)), 128 + signal) << run.Out() << run.Err();
        EXPECT_EQ(run.Out(), "");
        ::close(fd);
    }
    EXPECT_FALSE(std::filesystem::exists(mDir.file("state")));
}

// A state file the simulated middleware must not read (a FIFO, a device, an oversized file)
// neither stalls the start nor is replaced: the run opens, SIGINT closes it as usual.
TEST_F(ProvisionerFlowTest, UnreadableStateFileDoesNotStallTheStart) {
    const std::string fifo = mDir.file("state-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = mDir.file("state-big");
    { std::ofstream(big) << "quil-zb-sim-state 1\n"; }
    std::filesystem::resize_file(big, std::uintmax_t{1} << 30);  // sparse: costs no space
    std::vector<std::string> paths = {fifo, big};
    // A private zero device: never the system's own, should the file be written after all.
    const std::string zero = mDir.file("state-zero");
    if (::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        paths.push_back(zero);
    }
    for (const std::string& path : paths) {
        std::vector<std::string> env = Env();
        for (std::string& variable : env) {
            if (variable.rfind("QUIL_ZB_SIM_STATE=", 0) == 0) {
                variable = "QUIL_ZB_SIM_STATE=" + path;
            }
        }
        Subprocess run(Command({"--mode", "ugs"}), env);
        ASSERT_TRUE(run.WaitForOutput(kWaiting, scaled(10s))) << path << run.Out() << run.Err();
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGINT) << run.Err();
        EXPECT_NE(run.Err().find("quil_zb_sim: " + path), std::string::npos) << run.Err();
        EXPECT_NE(run.Err().find("not read and not written; the network is not saved"),
                  std::string::npos);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_FALSE(S_ISREG(status.st_mode) && path != big) << path;
    }
    EXPECT_EQ(std::filesystem::file_size(big), std::uintmax_t{1} << 30);
}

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
    // The order matters, as the expected warnings are put together from this list and compared
    // with the whole of standard error.
    std::vector<std::string> leftOut;  // segments it says it goes without
};

void PrintTo(const SettingsAccess& c, std::ostream* os) {
    *os << c.name;
}

class ProvisionerOtherUserTest : public ProvisionerFlowTest,
                                 public ::testing::WithParamInterface<SettingsAccess> {
  protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, and the guards are made only after
        // this check, so a skipped case constructs none.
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
        // Opened for reading and writing with mode 0660 to store the configuration; the mode and
        // group of the case are set last, once the content is in place.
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
    // The log gives the id in decimal: 0x1234 = 4096 + 512 + 48 + 4 = 4660.
    const char* const info = "[INFO] [ZigBeeProv]: Removing node 4660";

    // Root's run is the reference: its status is what the other user's run must give, and the
    // missing info line shows that the err level of the provisioner's own segment wins over the
    // global info level.
    Subprocess root(Command(args), Env());
    const int rootStatus = root.Wait(scaled(10s));
    EXPECT_EQ(rootStatus, 1) << root.Out() << root.Err();  // 0x1234 is not in the network
    EXPECT_EQ(root.Out().find(info), std::string::npos) << root.Out();
    EXPECT_EQ(root.Err(), "");

    // The simulated network's files, and the program with the simulated middleware.
    const auto staged = velm_test::stage_for_other_user(mDir.path(), VELM_PROVISIONER_BIN,
                                                        {VELM_QUIL_LIBRARY_PATH});
    // The staged path takes the place of the one that Command() would put in front, and the
    // library path goes in as an extra environment entry.
    std::vector<std::string> otherArgs = args;
    otherArgs.insert(otherArgs.begin(), staged.path);
    Subprocess other(velm_test::as_other_user(otherArgs, c.sharedGroup), Env({staged.libraryPath}));
    EXPECT_EQ(other.Wait(scaled(10s)), rootStatus) << other.Out() << other.Err();
    EXPECT_EQ(other.Out().rfind("Removing node: 0x1234\n", 0), 0u) << other.Out();
    // Comparing the two booleans checks both directions: the line must be there when infoLogged is
    // set and missing when it is not.
    EXPECT_EQ(other.Out().find(info) != std::string::npos, c.infoLogged) << other.Out();
    std::string expectedErr;
    for (const std::string& segment : c.leftOut) {
        expectedErr += "velm-log: log settings segment " + segment +
                       " left out (Failed to open shared memory " + segment +
                       ": Permission denied); levels come from the other settings\n";
    }
    EXPECT_EQ(other.Err(), expectedErr);
}

// With 0644, or 0640 and the shared group, the provisioner's own segment can be read and its err
// level drops the info line. With 0600 it cannot: the info line appears, with the global segment
// readable in OwnClosedGlobalReadable and with neither segment in OwnerOnly.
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

// ---- how a joining run ends: every way closes the network first ----

// A joining mode with --json, and the middleware calls that open and close its network.
struct JoiningMode {
    const char* name;
    std::vector<std::string> args;
    const char* opening;
    const char* closing;
};

const std::vector<JoiningMode>& JoiningModes() {
    static const std::vector<JoiningMode> modes = {
        {"zts",
         {"--mode", "zts", "--json", "--auth", kMacA + ":" + kCodeA},
         "networkZtsEnable",
         "networkZtsDisable"},
        {"ugs", {"--mode", "ugs", "--json"}, "networkStartPermitJoin", "networkStopPermitJoin"}};
    return modes;
}

const char* const kOpenEvent = "{\"event\":\"open\"";

// The run opened its network, closed it afterwards and did not open it again.
void ExpectClosedAfterOpening(const std::vector<std::string>& calls, const JoiningMode& mode) {
    const auto opened = std::find(calls.begin(), calls.end(), mode.opening);
    ASSERT_NE(opened, calls.end()) << mode.name;
    const auto closed = std::find(opened, calls.end(), mode.closing);
    ASSERT_NE(closed, calls.end()) << mode.name << ": the network was left open";
    EXPECT_EQ(std::find(closed, calls.end(), mode.opening), calls.end()) << mode.name;
}

// The last JSON line of standard output.
nlohmann::json LastEvent(const std::string& out) {
    std::istringstream lines(out);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        last = line;
    }
    return nlohmann::json::accept(last) ? nlohmann::json::parse(last) : nlohmann::json();
}

struct StopSignal {
    int number;
    std::string name;
};

void PrintTo(const StopSignal& s, std::ostream* os) {
    *os << s.name;
}

// Those an operator, a terminal, a supervisor or a timer sends; a real-time one for the family.
std::vector<StopSignal> StopSignals() {
    return {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},          {SIGQUIT, "SIGQUIT"},
            {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},        {SIGUSR2, "SIGUSR2"},
            {SIGALRM, "SIGALRM"}, {SIGRTMIN + 2, "SIGRTMIN+2"}};
}

class ProvisionerSignalTest : public ProvisionerFlowTest,
                              public ::testing::WithParamInterface<StopSignal> {};

TEST_P(ProvisionerSignalTest, ClosesTheNetworkThenEndsWithTheSignalsStatus) {
    const StopSignal& sig = GetParam();
    for (const JoiningMode& mode : JoiningModes()) {
        SCOPED_TRACE(mode.name);
        Subprocess run(Command(mode.args), Env());
        ASSERT_TRUE(run.WaitForOutput(kOpenEvent, scaled(10s))) << run.Out() << run.Err();
        run.Signal(sig.number);
        EXPECT_EQ(run.Wait(scaled(10s)), 128 + sig.number) << run.Err();
        ExpectClosedAfterOpening(CallsOf(run.Pid()), mode);
        const nlohmann::json closed = LastEvent(run.Out());
        EXPECT_EQ(closed.value("event", ""), "closed") << run.Out();
        EXPECT_EQ(closed.value("reason", ""), "signal");
        EXPECT_EQ(closed.value("signal", ""), sig.name);
        EXPECT_NE(run.Err().find("[ZigBeeProv]: Stopped by signal " + std::to_string(sig.number) +
                                 ", network closed for joining."),
                  std::string::npos)
            << run.Err();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ProvisionerSignalTest, ::testing::ValuesIn(StopSignals()),
                         [](const ::testing::TestParamInfo<StopSignal>& param_info) {
                             std::string name = param_info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '+'), name.end());
                             return name;
                         });

// Ignored at start (nohup, a shell's background job) they stay ignored: the run goes on, and
// only the signal it does not ignore ends it. SIGPIPE is ignored in every run.
TEST_F(ProvisionerFlowTest, SignalsIgnoredAtStartStayIgnored) {
    const JoiningMode& mode = JoiningModes()[1];
    Subprocess run(Command(mode.args), Env(), "", {SIGHUP, SIGINT});
    ASSERT_TRUE(run.WaitForOutput(kOpenEvent, scaled(10s))) << run.Err();
    // Pending together, the lowest-numbered would be taken first: HUP, had it been caught.
    for (const int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        run.Signal(sig);
    }
    EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGTERM) << run.Err();
    ExpectClosedAfterOpening(CallsOf(run.Pid()), mode);
}

// A second signal while the network closes waits: the close (slow here, half a second in the
// middleware) is not cut short, and the run ends by the first signal.
TEST_F(ProvisionerFlowTest, SecondSignalDoesNotCutTheCloseShort) {
    const JoiningMode& mode = JoiningModes()[0];
    Subprocess run(Command(mode.args), Env({"QUIL_ZB_SIM_DELAY_MS=networkZtsDisable=500"}));
    ASSERT_TRUE(run.WaitForOutput(kOpenEvent, scaled(10s))) << run.Err();
    run.Signal(SIGTERM);
    ASSERT_TRUE(run.WaitForError("Set network mode VELM_SMARTHOME_NETWORK_CLOSED", scaled(10s)))
        << run.Err();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(scaled(10s)), 128 + SIGTERM) << run.Err();
    const std::vector<std::string> calls = CallsOf(run.Pid());
    ExpectClosedAfterOpening(calls, mode);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), mode.closing), 1);
    EXPECT_NE(run.Err().find("[ZigBeeProv]: Stopped by signal 15, network closed for joining."),
              std::string::npos)
        << run.Err();
}

// A reader that goes away (`... | head -1`) ends the run with status 1 after the close, with
// --json and without.
TEST_F(ProvisionerFlowTest, StandardOutputThatFailsEndsTheRunAfterTheClose) {
    for (const JoiningMode& mode : JoiningModes()) {
        for (const bool json : {true, false}) {
            SCOPED_TRACE(std::string(mode.name) + (json ? " --json" : ""));
            std::vector<std::string> args = mode.args;
            if (!json) {
                args.erase(std::find(args.begin(), args.end(), "--json"));
            }
            Subprocess run(Command(args), Env());
            ASSERT_TRUE(run.WaitForOutput(json ? kOpenEvent : kWaiting, scaled(10s))) << run.Err();
            run.CloseOutput();
            EXPECT_EQ(run.Wait(scaled(10s)), 1) << run.Err();
            ExpectClosedAfterOpening(CallsOf(run.Pid()), mode);
            EXPECT_NE(run.Err().find("[ZigBeeProv]: Stopped as standard output failed (Broken "
                                     "pipe), network closed for joining."),
                      std::string::npos)
                << run.Err();
        }
    }
}

// ---- permit-join kept open for as long as the run waits ----

// Each opening lasts 1.5 s here, and the devices join 3 s after the first: only a renewed
// opening admits them.
TEST_F(ProvisionerFlowTest, PermitJoinIsRenewedWhileTheRunWaits) {
    Subprocess run(Command({"--mode", "ugs", "--count", "2", "--timeout", "60"}),
                   Env({"QUIL_ZB_SIM_PERMIT_JOIN_MS=1500", "QUIL_ZB_SIM_JOIN_DELAY_MS=3000",
                        "VELM_PROVISIONER_RENEW_MS=250"}));
    EXPECT_EQ(run.Wait(scaled(20s)), 0) << run.Out() << run.Err();
    EXPECT_NE(run.Out().find("[ZigBeeProv]: Stopped at --count, 2 joined, network closed for "
                             "joining."),
              std::string::npos)
        << run.Out();
    const std::vector<std::string> calls = CallsOf(run.Pid());
    EXPECT_GE(std::count(calls.begin(), calls.end(), "networkStartPermitJoin"), 3);
    ExpectClosedAfterOpening(calls, JoiningModes()[1]);
}

TEST_F(ProvisionerFlowTest, FailedRenewalEndsTheRunAfterTheClose) {
    Subprocess run(
        Command({"--mode", "ugs", "--json"}),
        Env({"QUIL_ZB_SIM_FAIL=networkStartPermitJoin=-15@2", "VELM_PROVISIONER_RENEW_MS=200"}));
    EXPECT_EQ(run.Wait(scaled(10s)), 1) << run.Out() << run.Err();
    EXPECT_EQ(CallsOf(run.Pid()),
              (std::vector<std::string>{"adapterInit", "networkRegisterEventHandler",
                                        "adapterGetState", "networkStartPermitJoin",
                                        "networkStartPermitJoin", "networkStopPermitJoin"}));
    EXPECT_EQ(LastEvent(run.Out()).value("reason", ""), "renewal") << run.Out();
    EXPECT_NE(run.Err().find("[ZigBeeProv]: Stopped as renewing permit-join failed, network "
                             "closed for joining."),
              std::string::npos)
        << run.Err();
}

// ---- one run per radio ----

class ProvisionerLockTest : public ProvisionerFlowTest {
  protected:
    void SetUp() override {
        if (!mRunLock.unavailable().empty()) {
            GTEST_SKIP() << mRunLock.unavailable();
        }
        ProvisionerFlowTest::SetUp();
    }
};

// While one run holds the network open, a run of any mode refuses without touching the radio.
TEST_F(ProvisionerLockTest, SecondRunRefusesBeforeTouchingTheRadio) {
    Subprocess holder(Command({"--mode", "ugs", "--json"}), Env());
    ASSERT_TRUE(holder.WaitForOutput(kOpenEvent, scaled(10s))) << holder.Err();
    const std::string refusal = "[ZigBeeProv]: Another run (pid " + std::to_string(holder.Pid()) +
                                ") holds the radio's lock "
                                "/run/lock/velmora-zigbee-provisioner.lock; not touching the "
                                "radio\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--mode", "zts", "--auth", kMacA + ":" + kCodeA},
                                               {"--mode", "ugs"},
                                               {"--mode", "rm", "-n", "0x1234"},
                                               {"--mode", "rm", "--eui64", kMacA},
                                               {"--mode", "list"}}) {
        SCOPED_TRACE(args[1]);
        Subprocess second(Command(args), Env());
        EXPECT_EQ(second.Wait(scaled(10s)), 1) << second.Out() << second.Err();
        EXPECT_EQ(second.Err(), refusal);
        EXPECT_EQ(CallsOf(second.Pid()), std::vector<std::string>{});
    }
    holder.Signal(SIGTERM);
    EXPECT_EQ(holder.Wait(scaled(10s)), 128 + SIGTERM) << holder.Err();
}

// The kernel drops the lock of a run that was killed: the next run goes ahead.
TEST_F(ProvisionerLockTest, KilledHoldersLockIsFree) {
    Subprocess holder(Command({"--mode", "ugs", "--json"}), Env());
    ASSERT_TRUE(holder.WaitForOutput(kOpenEvent, scaled(10s))) << holder.Err();
    holder.Signal(SIGKILL);
    EXPECT_EQ(holder.Wait(scaled(10s)), 128 + SIGKILL);

    Subprocess next(Command({"--mode", "list"}), Env());
    EXPECT_EQ(next.Wait(scaled(10s)), 0) << next.Out() << next.Err();
    EXPECT_EQ(next.Err(), "");
}

// What another user may plant under the lock's name in the world-writable /run/lock is never
// followed or used, and never sends the run to an unlocked place: the run refuses.
TEST_F(ProvisionerLockTest, PlantedLinkOrFifoRefusesTheRun) {
    if (!velm_test::emulator_prefix().empty()) {
        GTEST_SKIP() << "plants with the host's ln and mkfifo, which the emulator cannot run";
    }
    const std::string lock = "/run/lock/velmora-zigbee-provisioner.lock";
    const std::string target = mDir.file("target");
    for (const std::vector<std::string>& plant : std::vector<std::vector<std::string>>{
             {"/bin/ln", "-s", target, lock}, {"/usr/bin/mkfifo", lock}}) {
        SCOPED_TRACE(plant[0]);
        ASSERT_EQ(Subprocess::Run({"/bin/rm", "-f", lock}, scaled(10s)).status, 0);
        ASSERT_EQ(Subprocess::Run(plant, scaled(10s)).status, 0);
        Subprocess run(Command({"--mode", "list"}),
                       Env({"XDG_RUNTIME_DIR=" + mDir.path().string()}));
        EXPECT_EQ(run.Wait(scaled(10s)), 1) << run.Out() << run.Err();
        EXPECT_EQ(run.Err().rfind("[ZigBeeProv]: Cannot open the run lock " + lock + ": ", 0), 0u)
            << run.Err();
        EXPECT_EQ(CallsOf(run.Pid()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// ---- nodes named without ambiguity ----

TEST_F(ProvisionerFlowTest, ListsNodesAndRemovesThemByEui64OrId) {
    Subprocess join(Command({"--mode", "ugs", "--count", "2"}), Env());
    ASSERT_EQ(join.Wait(scaled(10s)), 0) << join.Out() << join.Err();

    // One "0x1A2B 0011223344556677" line a node, between the console log's lines.
    Subprocess list(Command({"--mode", "list"}), Env());
    ASSERT_EQ(list.Wait(scaled(10s)), 0) << list.Out() << list.Err();
    std::map<std::string, std::string> idOf;
    std::istringstream lines(list.Out());
    for (std::string line; std::getline(lines, line);) {
        std::smatch node;
        if (std::regex_match(line, node, std::regex("(0x[0-9A-F]{4}) ([0-9A-F]{16})"))) {
            idOf[node[2]] = node[1];
        }
    }
    ASSERT_EQ(idOf.size(), 2u) << list.Out();
    ASSERT_EQ(idOf.count(kMacA) + idOf.count(kMacB), 2u) << list.Out();

    // The same with --json: standard output holds the objects only.
    Subprocess json(Command({"--mode", "list", "--json"}), Env());
    ASSERT_EQ(json.Wait(scaled(10s)), 0) << json.Err();
    std::map<std::string, std::string> jsonIdOf;
    std::istringstream objects(json.Out());
    for (std::string line; std::getline(objects, line);) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        const nlohmann::json node = nlohmann::json::parse(line);
        jsonIdOf[node.at("eui64").get<std::string>()] = node.at("node_id").get<std::string>();
        EXPECT_EQ(node.size(), 2u) << line;
    }
    EXPECT_EQ(jsonIdOf, idOf);

    // By EUI-64 (the console log's colon form too), then by id: each names what it asked to
    // leave.
    Subprocess byEui(Command({"--mode", "rm", "--eui64", "00:11:22:33:44:55:66:77"}), Env());
    EXPECT_EQ(byEui.Wait(scaled(10s)), 0) << byEui.Out() << byEui.Err();
    EXPECT_NE(byEui.Out().find("[ZigBeeProv]: Asked node " + idOf[kMacB] + " (EUI-64 " + kMacB +
                               ") to leave."),
              std::string::npos)
        << byEui.Out();
    Subprocess byId(Command({"--mode", "rm", "-n", idOf[kMacA]}), Env());
    EXPECT_EQ(byId.Wait(scaled(10s)), 0) << byId.Out() << byId.Err();
    EXPECT_EQ(byId.Out().rfind("Removing node: " + idOf[kMacA] + "\n", 0), 0u) << byId.Out();
    EXPECT_NE(byId.Out().find("[ZigBeeProv]: Asked node " + idOf[kMacA] + " (EUI-64 " + kMacA +
                              ") to leave."),
              std::string::npos)
        << byId.Out();

    Subprocess empty(Command({"--mode", "list", "--json"}), Env());
    EXPECT_EQ(empty.Wait(scaled(10s)), 0) << empty.Err();
    EXPECT_EQ(empty.Out(), "");
}

}  // namespace
