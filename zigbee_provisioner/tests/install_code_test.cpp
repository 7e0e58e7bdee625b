// Install-code CRC, code labels, the device-list check and bounded auth-file reading.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velm_auth_file.hpp"
#include "velm_install_code.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::DARAdedirorereVeva::Zigbee::InstallCode;
using Form = DeviceText::Form;

// Sixteen digits with letters among them, so that lower-case spellings of the same address can be
// tried.
const std::string kMac = "00112233AABBCCDD";
const std::string kCode = "83FED3407A939723A5C639B26916D505C3B5";        // CRC 0xB5C3, stored C3B5
// The first byte is changed from 83 to FF while the old CRC stays at the end. This is what a
// typing mistake looks like: right length, hex digits throughout, wrong check value.
const std::string kBadCrcCode = "FFFED3407A939723A5C639B26916D505C3B5";  // its CRC is EEB1
// A second code whose CRC is right. It ends in E405, low byte first, which stands for the CRC
// 0x05E4.
const std::string kOtherCode = "11112222333344445555666677778888E405";

// Copies the characters as bytes, without reading them as hex digits.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(Crc16X25Test, MatchesTheKnownVectors) {
    const std::vector<std::uint8_t> check = Bytes("123456789");
    // The usual check value of this CRC variant, taken over the nine ASCII digits.
    EXPECT_EQ(Crc16X25(check.data(), check.size()), 0x906E);
    // The first 16 bytes of kCode. The CRC covers these alone, and the last two bytes of the code
    // store the result.
    const std::uint8_t key[16] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23,
                                  0xA5, 0xC6, 0x39, 0xB2, 0x69, 0x16, 0xD5, 0x05};
    EXPECT_EQ(Crc16X25(key, sizeof key), 0xB5C3);
    // The text form puts the low byte first, as install codes store it: 0xB5C3 becomes C3 and then
    // B5.
    EXPECT_EQ(CrcText(0xB5C3), "C3B5");
    std::uint8_t typo[16];
    std::copy(std::begin(key), std::end(key), typo);
    // Gives the same 16 bytes as kBadCrcCode, so EEB1 is also the value that the device check
    // reports as expected for that code.
    typo[0] = 0xFF;
    EXPECT_EQ(CrcText(Crc16X25(typo, sizeof typo)), "EEB1");
    EXPECT_EQ(Crc16X25(nullptr, 0), 0x0000);  // 0xFFFF xor 0xFFFF
}

// One device text and the parts it must split into. Mac and code default to empty, which is what a
// text without separator or a bad label must yield.
struct SplitCase {
    const char* name;
    std::string text;
    Form form;
    std::string mac = {};
    std::string code = {};
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitDeviceTextTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDeviceTextTest, TakesPairsAndLabels) {
    const SplitCase& c = GetParam();
    const DeviceText device = SplitDeviceText(c.text);
    EXPECT_EQ(device.form, c.form);
    EXPECT_EQ(device.mac, c.mac);
    EXPECT_EQ(device.code, c.code);
    // A refused label says why, and never with its text.
    EXPECT_EQ(device.problem.empty(), c.form != Form::BadLabel) << device.problem;
    // Messages may end up in logs, so the first eight digits of the code must not show up in them.
    if (!device.problem.empty()) {
        EXPECT_EQ(device.problem.find(kCode.substr(0, 8)), std::string::npos) << device.problem;
    }
}

// The cases fix which form wins when several separators occur. A '|' inside another field does not
// end a Zigbee label, and a '|' outranks a ':', so "00:11|" plus a code is a pipe label with the
// address "00:11". Text that starts with "Z:" but has no code is a bad label, not a pair named Z.
// Labels lose the white space around their parts while a pair keeps it, and letter case is passed
// on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Forms, SplitDeviceTextTest,
    ::testing::Values(
        // The positional pair: split at the first ':', nothing trimmed.
        SplitCase{"Pair", kMac + ":" + kCode, Form::Pair, kMac, kCode},
        SplitCase{"PairKeepsSecondColon", "a:b:c", Form::Pair, "a", "b:c"},
        SplitCase{"PairKeepsBlanks", " a : b", Form::Pair, " a ", " b"},
        SplitCase{"NoSeparator", kMac + kCode, Form::NoSeparator},
        SplitCase{"Empty", "", Form::NoSeparator},
        // Zigbee 3.0 labels: fields in any order, others ignored whatever they hold.
        SplitCase{"Zigbee", "Z:" + kMac + "$I:" + kCode, Form::ZigbeeLabel, kMac, kCode},
        SplitCase{"ZigbeeFieldsAround", "D:SensorA%M:1234$Z:" + kMac + "$I:" + kCode + "%G$P:AB12",
                  Form::ZigbeeLabel, kMac, kCode},
        SplitCase{"ZigbeeCodeFirst", "I:" + kCode + "$Z:" + kMac, Form::ZigbeeLabel, kMac, kCode},
        SplitCase{"ZigbeeSeparatorsInsideOtherFields",
                  "Z:" + kMac + "$D:a:b|c$I:" + kCode + "$M:x|y:z", Form::ZigbeeLabel, kMac, kCode},
        SplitCase{"ZigbeeLowerCase", "z:" + kMac + "$i:" + kCode, Form::ZigbeeLabel, kMac, kCode},
        SplitCase{"ZigbeeWhiteSpace", " \tZ: " + kMac + " $ I:" + kCode + "\r\n", Form::ZigbeeLabel,
                  kMac, kCode},
        SplitCase{"ZigbeeWithoutCode", "Z:" + kMac, Form::BadLabel},
        SplitCase{"ZigbeeWithoutEui", "M:1234$I:" + kCode, Form::BadLabel},
        SplitCase{"ZigbeeTwoCodes", "Z:" + kMac + "$I:" + kCode + "$I:" + kCode, Form::BadLabel},
        SplitCase{"ZigbeeTagNeedsItsColon", "Z" + kMac + "$I" + kCode, Form::BadLabel},
        // "<EUI64>|<code>".
        SplitCase{"Pipe", kMac + "|" + kCode, Form::PipeLabel, kMac, kCode},
        SplitCase{"PipeWhiteSpace", "  " + kMac + " | " + kCode + " ", Form::PipeLabel, kMac,
                  kCode},
        SplitCase{"PipeLowerCase", "00112233aabbccdd|83fed3407a939723a5c639b26916d505c3b5",
                  Form::PipeLabel, "00112233aabbccdd", "83fed3407a939723a5c639b26916d505c3b5"},
        SplitCase{"PipeWithColonInside", "00:11|" + kCode, Form::PipeLabel, "00:11", kCode},
        SplitCase{"PipeTwice", kMac + "|" + kCode + "|x", Form::BadLabel}),
    [](const ::testing::TestParamInfo<SplitCase>& param_info) {
        // The name becomes part of the test name, so it must be unique and free of blanks and
        // punctuation.
        return std::string(param_info.param.name);
    });

// A device list and its expected report. The problems and warnings run parallel to the devices and
// are read by the same index, so both need one entry per device, empty where nothing is expected.
struct CheckCase {
    const char* name;
    std::vector<DeviceEntry> devices;
    bool fixCrc;
    // Per device: its problems and warnings, joined by " | ".
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    // Expected flags for the whole list: whether a wrong length, a character that is no hex digit,
    // or nothing but duplicates was found. The last one stays false when no device failed.
    bool anyLength = false;
    bool anyHex = false;
    bool onlyDuplicates = false;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins with " | ", so the order of the messages for one device is checked too.
std::string Join(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) {
        all += (all.empty() ? "" : " | ") + text;
    }
    return all;
}

class CheckDevicesTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckDevicesTest, NamesEveryProblemOnce) {
    const CheckCase& c = GetParam();
    const CheckReport report = CheckDevices(c.devices, c.fixCrc);
    // These two checks stop the test on failure, because the loop below indexes the report by the
    // positions of the input list.
    ASSERT_FALSE(report.tooMany);
    ASSERT_EQ(report.devices.size(), c.devices.size());
    // Counted anew from the verdicts. It counts devices and not messages: one with both lengths
    // wrong has two problems but adds 1.
    std::size_t failed = 0;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
        const DeviceVerdict& verdict = report.devices[i];
        EXPECT_EQ(Join(verdict.problems), c.problems[i]) << "device " << i + 1;
        EXPECT_EQ(Join(verdict.warnings), c.warnings[i]) << "device " << i + 1;
        failed += verdict.problems.empty() ? 0 : 1;
        // No verdict text holds a key: the codes' first digits appear nowhere.
        const std::string& code = c.devices[i].code;
        for (const std::string& text : verdict.problems) {
            // Codes shorter than six characters are passed over. An empty one would yield an empty
            // search text, which find locates at position 0 of any message, and the check would
            // fail without reason.
            EXPECT_TRUE(code.size() < 6 || text.find(code.substr(0, 6)) == std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(report.failed, failed);
    EXPECT_EQ(report.anyLength, c.anyLength);
    EXPECT_EQ(report.anyHex, c.anyHex);
    EXPECT_EQ(report.onlyDuplicates, c.onlyDuplicates);
}

// Both values are in stored order, low byte first, so they can be compared with the last four
// characters on the label.
const std::string kCrcWrong =
    "install code CRC is C3B5, expected EEB1: the code is mistyped or the label's CRC is wrong";
const std::string kMacB = "0011223344556677";

// A CRC is reported for a code with the right length and digits; one of 37 characters gets the
// length message alone. The code with a leading '+' has 36 characters, so it is the digit check
// that must catch it. A refused entry does not count as an earlier device: in the list of all
// problem kinds, device 5 shares its address with the refused device 2 and gets no warning. With
// fixCrc, a code that is already right draws no warning.
INSTANTIATE_TEST_SUITE_P(
    Lists, CheckDevicesTest,
    ::testing::Values(
        CheckCase{"ValidInEitherCase",
                  {{kMac, kCode, "command line"},
                   {"0011223344556677", "11112222333344445555666677778888e405", "f line 2"}},
                  false,
                  {"", ""},
                  {"", ""}},
        CheckCase{
            "EveryKindOfProblemListed",
            {{kMac.substr(1), kCode, "command line"},
             {kMac, kCode + "0", "command line"},
             {"001122334455667G", kCode, "f line 1"},
             {kMacB, kBadCrcCode, "f line 2"},
             {kMac, kCode, "f line 3"}},
            false,
            {"MAC address has 15 characters, needs 16", "install code has 37 characters, needs 36",
             "MAC address holds a character that is no hex digit", kCrcWrong, ""},
            {"", "", "", "", ""},
            true,
            true},
        CheckCase{"BothLengthsWrong",
                  {{"", "", "command line"}},
                  false,
                  {"MAC address has 0 characters, needs 16 | install code has 0 characters, "
                   "needs 36"},
                  {""},
                  true},
        CheckCase{"NonHexInCodeAndSign",
                  {{kMac, "+3FED3407A939723A5C639B26916D505C3B5", "command line"},
                   {kMac, kCode.substr(0, 35) + " ", "command line"}},
                  false,
                  {"install code holds a character that is no hex digit",
                   "install code holds a character that is no hex digit"},
                  {"", ""},
                  false,
                  true},
        CheckCase{"FixCrcRecomputesWithOneWarning",
                  {{kMac, kBadCrcCode, "command line"}, {kMacB, kOtherCode, "command line"}},
                  true,
                  {"", ""},
                  {"install code CRC C3B5 replaced by EEB1 (--fix-crc)", ""}},
        // The same device twice (letter case does not make it another) keeps the radio's
        // duplicate status; the same EUI-64 with another code is two devices, with a warning.
        CheckCase{"Duplicates",
                  {{kMac, kCode, "command line"},
                   {kMacB, kOtherCode, "command line"},
                   {"00112233aabbccdd", "83fed3407a939723a5c639b26916d505c3b5", "f line 7"},
                   {kMacB, kCode, "f line 8"}},
                  false,
                  {"", "", "the same MAC address and install code as device 1", ""},
                  {"", "", "",
                   "the same MAC address as device 2 with another install code: both "
                   "go to the radio"},
                  false,
                  false,
                  true},
        // A code fixed by --fix-crc is the code compared.
        CheckCase{"DuplicateAfterFix",
                  {{kMac, "FFFED3407A939723A5C639B26916D505EEB1", "command line"},
                   {kMac, kBadCrcCode, "command line"}},
                  true,
                  {"", "the same MAC address and install code as device 1"},
                  {"", "install code CRC C3B5 replaced by EEB1 (--fix-crc)"},
                  false,
                  false,
                  true}),
    [](const ::testing::TestParamInfo<CheckCase>& param_info) {
        return std::string(param_info.param.name);
    });

// The first 32 digits are kept and the last four change from C3B5 to EEB1.
TEST(CheckDevicesTest, FixedCodeCarriesTheRightCrc) {
    const CheckReport report = CheckDevices({{kMac, kBadCrcCode, "command line"}}, true);
    ASSERT_EQ(report.devices.size(), 1u);
    EXPECT_EQ(report.devices[0].code, "FFFED3407A939723A5C639B26916D505EEB1");
    EXPECT_EQ(report.failed, 0u);
    // The fixed code passes unchanged.
    const CheckReport again = CheckDevices({{kMac, report.devices[0].code, "x"}}, false);
    // Checked without the fix flag this time, so the corrected code has to pass by its own CRC.
    EXPECT_EQ(again.failed, 0u);
    EXPECT_TRUE(again.devices[0].warnings.empty());
}

TEST(CheckDevicesTest, LimitsTheDeviceCount) {
    // Fills the list with copies of one device. They are all well formed, which leaves being a
    // duplicate as the sole reason for a failure.
    std::vector<DeviceEntry> devices(kMaxDevices, DeviceEntry{kMac, kCode, "x"});
    const CheckReport atLimit = CheckDevices(devices, false);
    EXPECT_FALSE(atLimit.tooMany);
    EXPECT_EQ(atLimit.failed, kMaxDevices - 1);  // all but the first are duplicates
    EXPECT_TRUE(atLimit.onlyDuplicates);
    // One device beyond the limit. Appending an element of the same vector is allowed even if it
    // has to reallocate.
    devices.push_back(devices.front());
    const CheckReport over = CheckDevices(devices, false);
    // Above the limit there are no verdicts at all, so a caller has to look at tooMany before it
    // indexes the devices.
    EXPECT_TRUE(over.tooMany);
    EXPECT_TRUE(over.devices.empty());
}

// The address is printed when it looks like one. Otherwise its length stands in, which keeps a
// code entered in the wrong place out of the output.
TEST(DeviceNameTest, NamesPlaceOriginAndOnlyAMacLengthText) {
    EXPECT_EQ(DeviceName(3, {kMac, kCode, "codes line 4"}),
              "Device 3 (MAC 00112233AABBCCDD, codes line 4)");
    // Swapped texts: the "MAC" is an install code and stays unprinted.
    EXPECT_EQ(DeviceName(1, {kCode, kMac, "command line"}),
              "Device 1 (MAC of 36 characters, command line)");
    // Twelve digits, a line break and three digits make 16 characters, so the length alone would
    // pass. The text still stays unprinted and cannot break the message into two lines.
    EXPECT_EQ(DeviceName(2, {"00112233AABB\nCDD", kCode, "command line"}),
              "Device 2 (MAC of 16 characters, command line)");
}

// An auth file's text, read from a file and from standard input alike.
AuthFile ReadText(const velm_test::TempDir& dir, const std::string& text, bool fromStdin) {
    if (fromStdin) {
        std::istringstream input(text);
        return ReadAuthFile("-", input);
    }
    // Calls that share a directory use the same file again, and truncating drops the text of the
    // call before.
    const std::string path = dir.file("codes");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    std::istringstream unused;
    return ReadAuthFile(path, unused);
}

TEST(AuthFileLimitsTest, ReadsUpToTheByteLimitAndNoFurther) {
    velm_test::TempDir dir;
    // 16 digits, a colon, 36 digits and a line break: 54 bytes.
    const std::string line = kMac + ":" + kCode + "\n";
    // One device, then comment lines up to exactly the limit.
    std::string text = line + "#";
    // Leaves room for the line break added next, which brings the text to exactly the limit. All
    // of the filling is one long comment line.
    text.resize(kMaxAuthFileBytes - 1, 'x');
    text += '\n';
    for (const bool fromStdin : {false, true}) {
        const AuthFile atLimit = ReadText(dir, text, fromStdin);
        EXPECT_TRUE(atLimit.errors.empty()) << fromStdin;
        EXPECT_EQ(atLimit.pairs.size(), 1u);
        // The extra byte is a blank line that holds no device, so size alone is the reason for the
        // refusal.
        const AuthFile over = ReadText(dir, text + "\n", fromStdin);
        ASSERT_EQ(over.errors.size(), 1u);
        EXPECT_NE(over.errors[0].find("is larger than 16777216 bytes, the most a run reads"),
                  std::string::npos)
            << over.errors[0];
        // The device on the first line had been within the limit, yet an oversized source yields
        // nothing.
        EXPECT_TRUE(over.pairs.empty());
    }
}

TEST(AuthFileLimitsTest, EndlessInputStopsAtTheLimit) {
    std::istringstream unused;
    // This device file never ends and contains no line break, so neither waiting for the end nor
    // for a complete line would stop the reading. The bytes have to be counted while they arrive.
    const AuthFile zero = ReadAuthFile("/dev/zero", unused);
    ASSERT_EQ(zero.errors.size(), 1u);
    EXPECT_EQ(zero.errors[0],
              "[ZigBeeProv]: Auth file /dev/zero is larger than 16777216 bytes, "
              "the most a run reads");
}

TEST(AuthFileLimitsTest, StopsAtTheDeviceLimit) {
    velm_test::TempDir dir;
    std::string text;
    // Runs one round more than the limit, and each round adds one device line and one comment
    // line.
    for (std::size_t i = 0; i <= kMaxDevices; ++i) {
        text += "a:b\n# comment lines do not count\n";
    }
    const AuthFile over = ReadText(dir, text, false);
    ASSERT_EQ(over.errors.size(), 1u);
    EXPECT_EQ(over.errors[0], "[ZigBeeProv]: Auth file " + dir.file("codes") +
                                  " holds more than 65535 devices, the most a run takes");
    // Takes off the last round again, leaving exactly the allowed number of devices. The literal
    // must match the one in the loop, or the cut would fall inside a line.
    text.resize(text.size() - std::string("a:b\n# comment lines do not count\n").size());
    const AuthFile atLimit = ReadText(dir, text, true);
    EXPECT_TRUE(atLimit.errors.empty());
    EXPECT_EQ(atLimit.pairs.size(), kMaxDevices);
    EXPECT_EQ(atLimit.lines.back(), 2 * kMaxDevices - 1);
}

TEST(AuthFileLabelsTest, TakesLabelsAndNamesEveryBadLineOnce) {
    velm_test::TempDir dir;
    // Gives eight lines: a comment, a Zigbee label, a blank line, a pipe label, a text without
    // separator, a label without code, a good pair and a label with two bars.
    const std::string text = "# labels as scanned\nZ:" + kMac + "$I:" + kCode + "%G\n\n" + kMac +
                             "|" + kCode + "\n" + kMac + kCode + "\nZ:" + kMac + "\n" + kMac + ":" +
                             kCode + "\nx|y|z\n";
    const AuthFile good = ReadText(dir, text.substr(0, text.find(kMac + kCode)), false);
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.pairs, (AuthPairs{{kMac, kCode}, {kMac, kCode}}));
    // Line numbers run parallel to the pairs and count from 1, with comment and blank lines
    // included.
    EXPECT_EQ(good.lines, (std::vector<unsigned long>{2, 4}));

    const AuthFile bad = ReadText(dir, text, true);
    // Reading goes on after a bad line, so all three are reported in one pass and in file order.
    EXPECT_EQ(bad.errors,
              (std::vector<std::string>{
                  "[ZigBeeProv]: Auth file standard input line 5: no ':' between MAC address and "
                  "install code",
                  "[ZigBeeProv]: Auth file standard input line 6: code label needs one Z: field "
                  "(EUI-64) and one I: field (install code), has 1 and 0",
                  "[ZigBeeProv]: Auth file standard input line 8: code label has more than one "
                  "'|'"}));
    EXPECT_TRUE(bad.pairs.empty() && bad.lines.empty());
}

}  // namespace
