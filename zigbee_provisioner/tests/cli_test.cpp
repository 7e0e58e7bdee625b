// Command-line check, usage text and event printer of the provisioner.
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "velm_cli.hpp"
#include "velm_test/output_capture.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ValidateCase {
    std::vector<std::string> args;  // without the program name
    bool valid;
    std::string mode;
    Pairs pairs;
    std::string nodeId;
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
    for (const std::string& arg : c.args) {
        *os << '"' << arg << "\" ";
    }
}

class ValidateArgumentsTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateArgumentsTest, ChecksAndFills) {
    const ValidateCase& c = GetParam();
    std::vector<std::string> storage{"velmora-zigbee-provisioner"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    std::string mode, nodeId;
    Pairs pairs;
    EXPECT_EQ(ValidateArguments(static_cast<int>(storage.size()), argv.data(), mode, pairs, nodeId),
              c.valid);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(nodeId, c.nodeId);
}

const std::string kMac = "0011223344556677";
const std::string kCode = "00112233445566778899AABBCCDDEEFF0011";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ValidateArgumentsTest,
    ::testing::Values(
        ValidateCase{{}, false, "", {}, ""}, ValidateCase{{"--mode"}, false, "", {}, ""},
        ValidateCase{{"--mode", "ZTS"}, false, "ZTS", {}, ""},
        ValidateCase{{"--mode", "remove"}, false, "remove", {}, ""},
        ValidateCase{{"--mode", "zts"}, true, "zts", {}, ""},
        ValidateCase{{"--mode", "zts", "--auth"}, true, "zts", {}, ""},
        // The flag words at positions 1 and 3 are not compared.
        ValidateCase{{"x", "zts", "y", kMac + ":" + kCode}, true, "zts", {{kMac, kCode}}, ""},
        // Split at the first colon: the install code keeps the second.
        ValidateCase{{"--mode", "zts", "--auth", "a:b", "c:d:e"},
                     true,
                     "zts",
                     {{"a", "b"}, {"c", "d:e"}},
                     ""},
        // A device without colon spoils the line; pairs before it stay filled.
        ValidateCase{
            {"--mode", "zts", "--auth", "a:b", "nocolon", "c:d"}, false, "zts", {{"a", "b"}}, ""},
        ValidateCase{{"--mode", "ugs"}, true, "ugs", {}, ""},
        ValidateCase{{"--mode", "ugs", "--auth", "a:b", "junk"}, true, "ugs", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "1a"}, true, "rm", {}, "1a"},
        ValidateCase{{"--mode", "rm", "-n", "0x1A"}, true, "rm", {}, "0x1A"},
        ValidateCase{{"--mode", "rm", "-n", "0XfFfF"}, true, "rm", {}, "0XfFfF"},
        ValidateCase{{"--mode", "rm", "-n", "0"}, true, "rm", {}, "0"},
        // No node id at all: nothing past the argument vector is read.
        ValidateCase{{"--mode", "rm", "-n"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm"}, false, "rm", {}, ""},
        // Ids that are no 16-bit hex number would remove the coordinator or another node.
        ValidateCase{{"--mode", "rm", "-n", ""}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "0x"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "xyz"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "12345"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "0x12345"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", " 1a"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "1a "}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "+1"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "-1"}, false, "rm", {}, ""},
        ValidateCase{{"--mode", "rm", "-n", "1g"}, false, "rm", {}, ""}));

TEST(PrintHelpTest, WritesTheFiveUsageLines) {
    velm_test::OutputCapture capture;
    PrintHelp();
    EXPECT_EQ(capture.text(),
              "Usage: velmora-zigbee-provisioner --mode [zts|ugs|rm] [--auth [key1:value1] "
              "[key2:value2] ...] [-n node_id]\n"
              "  --mode : Specify the mode. It must be either 'zts', 'ugs', 'rm'\n"
              "  --auth : Specify authentication materials as pairs of mac_address:install_code. "
              "Needed for zts mode\n"
              "  --n : Specify a node id to remove from the network. Needed for rm mode\n"
              "Example: velmora-zigbee-provisioner --mode zts --auth key1:value1 key2:value2\n");
}

TEST(MockCallbackTest, PrintsEventAndPayload) {
    struct Case {
        int event;
        const char* payload;
        const char* expected;
    } cases[] = {
        {4, "", "Event: 4\nPayload: \n"},
        {3, nullptr, "Event: 3\nPayload is null.\n"},
        {17, "text", "Event: 17\nPayload: text\n"},
    };
    for (const Case& c : cases) {
        velm_test::OutputCapture capture;
        MockCallback(c.event, const_cast<char*>(c.payload));
        EXPECT_EQ(capture.text(), c.expected);
    }
}

}  // namespace
