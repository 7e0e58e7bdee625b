// Command-line check, usage text and event printer of the provisioner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velm_cli.hpp"
#include "velm_test/output_capture.hpp"
#include "velm_test/test_support.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What ValidateArguments makes of the words (without the program name), given mutable copies as
// the kernel hands them to main.
struct Validated {
    // What ValidateArguments returned. The other members are its output arguments, which can be
    // filled even when it refuses: "--mode ZTS" gives ok false with mode "ZTS".
    bool ok = false;
    std::string mode;
    Pairs pairs;
    std::string nodeId;
    RunOptions options;
};

// Builds an argument vector as main would receive it and runs ValidateArguments on it. The words
// live in storage, a local copy, so the mutable pointers never reach into the case's own constant
// strings.
Validated Validate(const std::vector<std::string>& words) {
    // Takes index 0, so the first word of a case lands at argv[1] and the mode, as the second
    // word, at argv[2].
    std::vector<std::string> storage{"velmora-zigbee-provisioner"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // Pointers are taken after storage has reached its final size. Growing the vector later could
    // move the strings and leave argv pointing at freed memory.
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    // Ends the vector with a null pointer, as the language promises for main. It is not counted:
    // the words "--mode", "zts" give an argc of 3 and a vector of 4 entries.
    argv.push_back(nullptr);
    Validated v;
    // The count comes from storage, not from argv, which is one longer because of the null at its
    // end.
    v.ok = ValidateArguments(static_cast<int>(storage.size()), argv.data(), v.mode, v.pairs,
                             v.nodeId, v.options);
    return v;
}

// Quotes each word, so that an empty argument or one with a blank, such as " 1a", can be told
// apart in a failure message.
void PrintArgs(const std::vector<std::string>& args, std::ostream* os) {
    for (const std::string& arg : args) {
        *os << '"' << arg << "\" ";
    }
}

// One command line and what must come of it. No member has a default, so each case spells out all
// five, including what a refused line leaves behind.
struct ValidateCase {
    std::vector<std::string> args;  // without the program name
    bool valid;
    std::string mode;
    Pairs pairs;
    std::string nodeId;
};

// GoogleTest finds this overload by argument-dependent lookup, which is why it stands in the same
// namespace as the case type. Without it a failing case would be shown as raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) {
    PrintArgs(c.args, os);
}

class ValidateArgumentsTest : public ::testing::TestWithParam<ValidateCase> {};

// The positional form: none of the options, none set.
TEST_P(ValidateArgumentsTest, ChecksAndFills) {
    const ValidateCase& c = GetParam();
    // The same checks run for accepted and refused lines, so the cases also fix which outputs are
    // filled before a refusal and which stay empty.
    const Validated v = Validate(c.args);
    EXPECT_EQ(v.ok, c.valid);
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.pairs, c.pairs);
    EXPECT_EQ(v.nodeId, c.nodeId);
    const RunOptions& o = v.options;
    // The optional members count as true once they hold a value, whatever that value is, so a
    // count of 0 would fail here just like a set flag.
    EXPECT_FALSE(o.authFile || o.count || o.timeoutSeconds || o.json || o.fixCrc || o.check);
    EXPECT_EQ(o.problem, "");
}

// Sixteen hex digits here and 36 in the code below. The command-line check does not insist on
// these lengths: the cases also accept "a:b", since the colon alone is looked for at this stage.
// Both must stay above the strings built from them, as objects at namespace scope are initialised
// in order of definition.
const std::string kMac = "0011223344556677";
const std::string kCode = "00112233445566778899AABBCCDDEEFF0011";

// Modes are matched with their letter case, but an unknown word is still stored as the mode. In
// ugs, words after the mode need no colon and yield no pairs. A node id for rm is one to four hex
// digits with an optional 0x or 0X and is kept as typed: "0XfFfF" passes, while "12345" has a
// digit too many. Blanks and signs, which a number parser such as strtoul would skip or accept,
// are refused, and a refused id leaves nodeId empty.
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

// The node modes: rm by network id or by EUI-64, and list.
struct NodeCase {
    // The members from nodeId on have defaults, so a case can stop after its last interesting
    // value. Values are matched by position: to give a problem line, a case must also write out
    // the members before it.
    std::vector<std::string> args;  // without the program name
    bool valid;
    std::string nodeId = {};
    // Stays empty when the node is named by its network id, and also when the given EUI-64 is
    // refused.
    std::optional<std::array<unsigned char, 8>> eui64 = {};
    bool json = false;
    // The whole expected message. An empty one is also checked, so a line refused without a
    // message, such as "--mode LIST", must not gain one unnoticed.
    std::string problem = {};
};

void PrintTo(const NodeCase& c, std::ostream* os) {
    PrintArgs(c.args, os);
}

class NodeModeTest : public ::testing::TestWithParam<NodeCase> {};

// Compares all outputs on refusal as well. This fixes that a refused node id or EUI-64 is not
// handed on, while --json stays set if it was read before the word that spoils the line.
TEST_P(NodeModeTest, ChecksAndFills) {
    const NodeCase& c = GetParam();
    const Validated v = Validate(c.args);
    EXPECT_EQ(v.ok, c.valid);
    EXPECT_EQ(v.nodeId, c.nodeId);
    // Two empty optionals are equal, and an empty one differs from any address, even one of eight
    // zero bytes.
    EXPECT_EQ(v.options.eui64, c.eui64);
    EXPECT_EQ(v.options.json, c.json);
    EXPECT_EQ(v.options.problem, c.problem);
}

// Bytes in the order they are written: the first two digits of "00112233aabbccdd" become element
// 0. The plain and the colon-separated spelling must both give this array.
const std::array<unsigned char, 8> kEui = {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xDD};
// The message names the node as 0x0000 however it was typed, so "0", "000" and "0x0000" share this
// one text.
const std::string kHubItself =
    "[ZigBeeProv]: Node 0x0000 is the hub's own coordinator; it cannot be removed from its network";
// One text for each kind of malformed EUI-64, whether the length, a digit or the separators are
// wrong.
const std::string kBadEui =
    "[ZigBeeProv]: --eui64 takes an EUI-64: 16 hexadecimal digits, or 8 "
    "pairs of them separated by ':'";

// The EUI-64 cases surround the two accepted spellings: 15 and 17 digits, a dash in place of the
// last colon, colons between groups of four, and 16 characters with a G among them. An accepted
// EUI-64 leaves nodeId empty, so the two ways of naming a node are not mixed.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, NodeModeTest,
    ::testing::Values(
        // Every spelling of node 0x0000 is the coordinator, which must not be asked to leave.
        NodeCase{{"--mode", "rm", "-n", "0"}, false, "", {}, false, kHubItself},
        NodeCase{{"--mode", "rm", "-n", "0x0000"}, false, "", {}, false, kHubItself},
        NodeCase{{"--mode", "rm", "-n", "000"}, false, "", {}, false, kHubItself},
        NodeCase{{"--mode", "rm", "-n", "0x0001"}, true, "0x0001"},
        NodeCase{{"--mode", "rm", "--eui64", "00112233aabbccdd"}, true, "", kEui},
        NodeCase{{"--mode", "rm", "--eui64", "00:11:22:33:AA:bb:CC:DD"}, true, "", kEui},
        NodeCase{{"--mode", "rm", "--eui64", "00112233AABBCCD"}, false, "", {}, false, kBadEui},
        NodeCase{{"--mode", "rm", "--eui64", "00112233AABBCCDDE"}, false, "", {}, false, kBadEui},
        NodeCase{
            {"--mode", "rm", "--eui64", "00:11:22:33:AA:BB:CC-DD"}, false, "", {}, false, kBadEui},
        NodeCase{{"--mode", "rm", "--eui64", "0011:2233:AABB:CCDD"}, false, "", {}, false, kBadEui},
        NodeCase{{"--mode", "rm", "--eui64", "00112233AABBCCDG"}, false, "", {}, false, kBadEui},
        // --eui64 without its value: the word is no node id either.
        NodeCase{{"--mode", "rm", "--eui64"}, false}, NodeCase{{"--mode", "list"}, true},
        NodeCase{{"--mode", "list", "--json"}, true, "", {}, true},
        NodeCase{{"--mode", "list", "--json", "-n"},
                 false,
                 "",
                 {},
                 true,
                 "[ZigBeeProv]: Mode list takes only --json, not -n"},
        NodeCase{{"--mode", "LIST"}, false}));

// One command line with options and the expected result. The defaults describe a refused line
// without a message, so an accepted case has to say true explicitly.
struct OptionCase {
    std::vector<std::string> args;  // without the program name
    bool valid = false;
    Pairs pairs = {};
    std::optional<std::string> authFile = {};
    // Index in pairs at which the file's pairs belong, so that devices keep their command-line
    // order. With "a:b" before --auth-file and "c:d" after it, the pairs are a:b and c:d and the
    // index is 1: the file's devices go between them.
    std::size_t authFileAt = 0;
    // Empty means that the option was not given, which is different from a given number. Zero
    // cannot stand for that, because --count 0 is an error.
    std::optional<unsigned long> count = {};
    std::optional<unsigned long> timeout = {};
    bool json = false;
    std::string problem = {};  // the whole line, or empty
    // These two flags follow the problem text, so a case that sets them must first write an empty
    // problem.
    bool fixCrc = false;
    bool check = false;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    PrintArgs(c.args, os);
}

class RunOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// Outputs and message are compared for each line, the option values only for an accepted one.
TEST_P(RunOptionsTest, RecognisedAfterTheMode) {
    const OptionCase& c = GetParam();
    const Validated v = Validate(c.args);
    EXPECT_EQ(v.ok, c.valid);
    EXPECT_EQ(v.pairs, c.pairs);
    const RunOptions& o = v.options;
    EXPECT_EQ(o.problem, c.problem);
    // A refused line may already have had options read, so their values are left open. The case
    // with two bad labels passes --count 1 and does not list it among its expected values.
    if (c.valid) {
        EXPECT_EQ(o.authFile, c.authFile);
        EXPECT_EQ(o.authFileAt, c.authFileAt);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(o.timeoutSeconds, c.timeout);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.fixCrc, c.fixCrc);
        EXPECT_EQ(o.check, c.check);
    }
}

// Needs kMac and kCode to be initialised already, so it must stay below them.
const std::string kPair = kMac + ":" + kCode;
// What kPair must split into: the text before its first colon and the text after it.
const Pairs kOnePair = {{kMac, kCode}};
// Shared by all unusable values of --count: out of range, not a plain number, or given twice.
const std::string kCountRange = "[ZigBeeProv]: --count takes one whole number from 1 to 65535";
// The same rule for --timeout. Both ends of the range are allowed: 31536000 is accepted and
// 31536001 is refused.
const std::string kTimeoutRange =
    "[ZigBeeProv]: --timeout takes one whole number from 1 to 31536000";

// Limits are tried from both sides: --count takes 1 and 65535 but not 0 or 65536. The value
// 99999999999999999999 does not fit into 64 bits, so a parser that wraps around on overflow could
// take it for a valid number. Giving --count twice is an error even with equal values. Where a
// refused line lists pairs, those are the devices accepted along with the bad word; a value like
// kPair after --count is not among them.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RunOptionsTest,
    ::testing::Values(
        OptionCase{{"--mode", "zts", "--auth-file", "codes"}, true, {}, "codes", 0},
        OptionCase{{"--mode", "zts", "--auth-file", "-"}, true, {}, "-", 0},
        // The file's pairs go where the option stands; "--auth" may follow the options.
        OptionCase{{"--mode", "zts", "--auth", "a:b", "--auth-file", "f:g", "c:d"},
                   true,
                   {{"a", "b"}, {"c", "d"}},
                   "f:g",
                   1},
        OptionCase{{"--mode", "zts", "--auth-file", "f", "--auth", "a:b"}, true, {{"a", "b"}}, "f"},
        OptionCase{{"--mode", "zts", "--json", kPair}, true, kOnePair, {}, 0, {}, {}, true},
        OptionCase{{"--mode", "zts", "--auth", kPair, "--count", "1", "--timeout", "30"},
                   true,
                   kOnePair,
                   {},
                   0,
                   1,
                   30},
        OptionCase{{"--mode", "ugs", "--json", "--count", "65535", "--timeout", "31536000", "x"},
                   true,
                   {},
                   {},
                   0,
                   65535,
                   31536000,
                   true},
        // In "rm" the words after the node id stay ignored.
        OptionCase{{"--mode", "rm", "-n", "1a", "--json", "--count", "x"}, true},
        // Unusable options: the usage text and one line saying which.
        OptionCase{{"--mode", "zts", "--auth-file"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --auth-file needs a value"},
        OptionCase{{"--mode", "zts", "--auth-file", "a", "--auth-file", "b"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --auth-file takes one file name (or - for standard input)"},
        OptionCase{{"--mode", "zts", "--auth-file", ""},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --auth-file takes one file name (or - for standard input)"},
        OptionCase{{"--mode", "ugs", "--auth-file", "codes"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --auth-file is for mode zts only"},
        OptionCase{{"--mode", "ugs", "--count", "0"}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{
            {"--mode", "ugs", "--count", "65536"}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{
            {"--mode", "ugs", "--count", "+1"}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{
            {"--mode", "ugs", "--count", " 1"}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{
            {"--mode", "ugs", "--count", "1s"}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{{"--mode", "ugs", "--count", "99999999999999999999"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   kCountRange},
        OptionCase{{"--mode", "ugs", "--count", "2", "--count", "2"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   kCountRange},
        OptionCase{
            {"--mode", "ugs", "--timeout", ""}, false, {}, {}, 0, {}, {}, false, kTimeoutRange},
        OptionCase{{"--mode", "ugs", "--timeout", "31536001"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   kTimeoutRange},
        // A value never counts as a device, and a device word still needs its colon.
        OptionCase{
            {"--mode", "zts", "--count", kPair}, false, {}, {}, 0, {}, {}, false, kCountRange},
        OptionCase{{"--mode", "zts", "--auth", "--count", "2", "nocolon"}, false},
        // Checking and mending install codes: zts only.
        OptionCase{{"--mode", "zts", "--fix-crc", "--auth", kPair, "--check"},
                   true,
                   kOnePair,
                   {},
                   0,
                   {},
                   {},
                   false,
                   "",
                   true,
                   true},
        OptionCase{{"--mode", "ugs", "--check"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --check is for mode zts only"},
        OptionCase{{"--mode", "ugs", "--fix-crc"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: --fix-crc is for mode zts only"},
        // Code labels stand where pairs do, the Zigbee form split at its fields, not its colons.
        OptionCase{
            {"--mode", "zts", "--auth", "Z:" + kMac + "$I:" + kCode + "%G", kMac + "|" + kCode},
            true,
            {{kMac, kCode}, {kMac, kCode}}},
        // Bad labels are named by place only, every one, after the rest was read.
        OptionCase{
            {"--mode", "zts", "--auth", kPair, "Z:" + kMac, kMac + "||" + kCode, "--count", "1"},
            false,
            kOnePair,
            {},
            0,
            {},
            {},
            false,
            "[ZigBeeProv]: Command-line device 2: code label needs one Z: field (EUI-64) "
            "and one I: field (install code), has 1 and 0\n"
            "[ZigBeeProv]: Command-line device 3: code label has more than one '|'"},
        // A mistyped option is named, not taken for a device or dropped; a device word that
        // starts with a dash but holds a ':' stays a device (its check refuses it later).
        OptionCase{{"--mode", "zts", "--auth", kPair, "--jsn"},
                   false,
                   kOnePair,
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Unknown option for mode zts: --jsn"},
        OptionCase{{"--mode", "zts", "-a", kPair},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Unknown option for mode zts: -a"},
        OptionCase{{"--mode", "zts", "--auth", "-x:y"}, true, {{"-x", "y"}}},
        OptionCase{{"--mode", "ugs", "--jsn"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Unknown option for mode ugs: --jsn"},
        OptionCase{{"--mode", "zts", "-n", kPair},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Unknown option for mode zts: -n"},
        // The positional form's flag words stay ignored in ugs, as does "-" (no option).
        OptionCase{{"--mode", "ugs", "--auth", "-n", "-", "x"}, true},
        // An option before the mode would be lost at the positional places.
        OptionCase{{"--json", "--mode", "ugs"},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Misplaced option --json: options go after --mode and the mode"},
        OptionCase{{"--count", "zts", kPair},
                   false,
                   {},
                   {},
                   0,
                   {},
                   {},
                   false,
                   "[ZigBeeProv]: Misplaced option --count: options go after --mode and the "
                   "mode"}));

// An auth file as an operator writes it, and what the program takes from it.
struct AuthFileCase {
    // Also serves as the test's name suffix, so it must be unique in the list and consist of
    // letters, digits and underscores.
    const char* name;
    std::string text;
    Pairs pairs;
    // Holds the word FILE where the message names its source. The test puts the path or "standard
    // input" there, so one expected text serves both ways of reading. A non-empty text without
    // FILE would make the replacement throw.
    std::string error;  // empty, or the whole line
};

// Prints the case name alone, which keeps a multi-line file text out of the test listing.
void PrintTo(const AuthFileCase& c, std::ostream* os) {
    *os << c.name;
}

class AuthFileTest : public ::testing::TestWithParam<AuthFileCase> {};

// Joins messages with line breaks and none at the end. An empty list gives an empty string, so it
// compares equal to a case that expects no error.
std::string Lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += (all.empty() ? "" : "\n") + line;
    }
    return all;
}

// The same text from a file and from standard input; a bad line is named by number only.
TEST_P(AuthFileTest, ReadsPairsFromFileAndStandardInput) {
    const AuthFileCase& c = GetParam();
    velm_test::TempDir dir;
    const std::string path = dir.file("codes");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before it is read below.
    std::ofstream(path) << c.text;
    // The mode a new file gets depends on the umask. Without this call, bits for group or others
    // could remain and bring up the warning that is expected to be absent below.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // ReadAuthFile takes a stream in any case but is given a real path here. The name "-" further
    // down is what makes it read the stream.
    std::istringstream unused;

    const AuthFile fromFile = ReadAuthFile(path, unused);
    EXPECT_EQ(fromFile.pairs, c.pairs);
    EXPECT_EQ(fromFile.warning, "");
    std::string error = c.error;
    // An empty expectation has no FILE in it: find would return npos and replace would throw
    // std::out_of_range.
    if (!error.empty()) {
        error.replace(error.find("FILE"), 4, path);
    }
    EXPECT_EQ(Lines(fromFile.errors), error);

    std::istringstream input(c.text);
    const AuthFile fromInput = ReadAuthFile("-", input);
    EXPECT_EQ(fromInput.pairs, c.pairs);
    // Starts again from the case's text, because the copy already has the path in place of FILE.
    error = c.error;
    if (!error.empty()) {
        error.replace(error.find("FILE"), 4, "standard input");
    }
    EXPECT_EQ(Lines(fromInput.errors), error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AuthFileTest,
    ::testing::Values(
        AuthFileCase{"Empty", "", {}, ""},
        AuthFileCase{"CommentsBlankLinesAndWhiteSpace",
                     "# hall sensors\n\n   \t\n  " + kPair + " \r\n\t# " + kPair + "\na:b:c",
                     {{kMac, kCode}, {"a", "b:c"}},
                     ""},
        // Checked like command-line pairs later on: only the colon is needed here.
        AuthFileCase{"ShortPairIsKept", "a:b\n", {{"a", "b"}}, ""},
        AuthFileCase{"LineWithoutColon",
                     kPair + "\n\n" + kMac + kCode + "\n",
                     {},
                     "[ZigBeeProv]: Auth file FILE line 3: no ':' between MAC address and install "
                     "code"}),
    [](const ::testing::TestParamInfo<AuthFileCase>& param_info) {
        // Names the tests after their cases instead of numbering them.
        return std::string(param_info.param.name);
    });

// The warning does not stop the reading: for each mode the pair is returned and no error is
// reported.
TEST(AuthFileAccessTest, WarnsWhenOthersMayReadOrWrite) {
    velm_test::TempDir dir;
    const std::string path = dir.file("codes");
    std::ofstream(path) << kPair << "\n";
    std::istringstream unused;
    // 0600 and 0400 are private to the owner. The others open the file to group or others, for
    // reading, writing or both.
    for (const mode_t mode : {0600, 0400, 0640, 0604, 0620, 0602, 0666}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const AuthFile file = ReadAuthFile(path, unused);
        EXPECT_EQ(file.pairs, kOnePair) << std::oct << mode;
        EXPECT_TRUE(file.errors.empty());
        // The mask keeps the bits of group and others: 0640 leaves 040 and must warn, while 0400
        // leaves 0.
        if ((mode & 077) == 0) {
            EXPECT_EQ(file.warning, "") << std::oct << mode;
        } else {
            std::ostringstream text;
            // std::oct prints no prefix, so the 0 in the text supplies it and 0640 appears as
            // "mode 0640".
            text << "[ZigBeeProv]: Warning: auth file " << path << " has mode 0" << std::oct << mode
                 << ": other users may read or change the install codes (chmod 600 it)";
            EXPECT_EQ(file.warning, text.str());
        }
    }
}

// The two files fail differently, and each message has to carry the system's own reason.
TEST(AuthFileAccessTest, UnreadableFileIsAnErrorWithTheReason) {
    velm_test::TempDir dir;
    std::istringstream unused;
    const AuthFile missing = ReadAuthFile(dir.file("missing"), unused);
    EXPECT_EQ(Lines(missing.errors), "[ZigBeeProv]: Cannot read auth file " + dir.file("missing") +
                                         ": No such file or directory");
    // Linux lets a directory be opened for reading and fails the read itself with EISDIR, so a
    // successful open does not yet mean a readable file.
    const AuthFile directory = ReadAuthFile(dir.path().string(), unused);
    EXPECT_EQ(Lines(directory.errors),
              "[ZigBeeProv]: Cannot read auth file " + dir.path().string() + ": Is a directory");
    EXPECT_TRUE(missing.pairs.empty() && directory.pairs.empty());
}

// The text is compared as a whole, down to the last line break, so a change to the usage text has
// to be made here as well.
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

// An empty payload and a null one must stay distinguishable: the first prints the label with
// nothing behind it, the second a sentence of its own.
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
        // Made anew in each round, so that the text compared belongs to one call.
        velm_test::OutputCapture capture;
        // The callback takes a plain char pointer, while the cases hold string literals. The cast
        // is valid as long as the callback just reads, since writing to a literal is undefined
        // behaviour.
        MockCallback(c.event, const_cast<char*>(c.payload));
        EXPECT_EQ(capture.text(), c.expected);
    }
}

}  // namespace
