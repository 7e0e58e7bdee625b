// The simulator's text inputs: devices file, node table file, QUIL_ZB_SIM_FAIL.
#include "sim_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <velm_test/test_support.hpp>

namespace quil_sim::detail {
namespace {

// These tests feed text and files to the simulator's parsers and file helpers and check both what
// is accepted and what is reported. The parsers for devices and forced results keep good entries
// and collect one error per bad one, whereas the state parser is all or nothing and gives no value
// for a text with any of the defects tried here. Formatting a state and parsing it back must give
// the same network. The file helpers replace a file whole when writing and refuse odd or oversized
// files when reading.
TEST(DevicesFile, KeepsGoodLinesAndNamesEachBadOne) {
    const std::string text =
        "# devices near the hub\n"
        "0011223344556677:00112233445566778899AABBCCDDEEFF0011\n"
        "\n"
        "  8899aabbccddeeff:ffeeddccbbaa99887766554433221100ffee  # trailing comment\r\n"
        "0011223344556677\n"                                          // no install code
        "001122334455667:00112233445566778899AABBCCDDEEFF0011\n"      // 15 digits
        "0011223344556677:00112233445566778899AABBCCDDEEFF00\n"       // 34 digits
        "00112233445566GG:00112233445566778899AABBCCDDEEFF0011\n"     // not hex
        "0011223344556677:00112233445566778899AABBCCDDEEFF0011 x\n";  // extra text
    DeviceList list = parse_devices(text);

    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[0].eui, (Eui64{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_EQ(list.devices[0].install_code[0], 0x00);
    // An install code is 18 bytes, written as 36 digits, so index 17 is the last byte and shows
    // that the whole code was read.
    EXPECT_EQ(list.devices[0].install_code[17], 0x11);
    EXPECT_EQ(list.devices[1].eui, (Eui64{0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(list.devices[1].install_code[0], 0xFF);
    EXPECT_EQ(list.devices[1].install_code[17], 0xEE);

    ASSERT_EQ(list.errors.size(), 5u);
    for (std::size_t i = 0; i < list.errors.size(); ++i) {
        // The bad lines are 5 to 9 of the text, so error i must start with the number 5 + i.
        // Comment and blank lines therefore count towards line numbers, and errors keep the order
        // of the text.
        EXPECT_EQ(list.errors[i].rfind("line " + std::to_string(5 + i) + ":", 0), 0u)
            << list.errors[i];
    }
}

TEST(StateFile, RoundTripsTheNetwork) {
    NetworkState state;
    // The values differ from one another and are not round, so swapped or dropped fields would
    // show up after the round trip.
    state.formed = false;
    state.channel = 25;
    state.panid = 0xBEEF;
    state.extended_panid = 0x0123456789ABCDEFull;
    state.nodes.push_back(Node{0x1A2B, Eui64{1, 2, 3, 4, 5, 6, 7, 8}, QUIL_ZB_NODE_TYPE_ROUTER});
    state.nodes.push_back(
        Node{0xFFF7, Eui64{9, 9, 9, 9, 9, 9, 9, 9}, QUIL_ZB_NODE_TYPE_SLEEPY_END_DEVICE});

    auto back = parse_state(format_state(state));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->formed, false);
    EXPECT_EQ(back->channel, 25);
    EXPECT_EQ(back->panid, 0xBEEF);
    EXPECT_EQ(back->extended_panid, 0x0123456789ABCDEFull);
    // Two nodes were pushed but three come back, because the coordinator is always the first entry
    // of the table. The pushed nodes follow it in their order.
    ASSERT_EQ(back->nodes.size(), 3u);
    EXPECT_EQ(back->nodes[0].id, kCoordinatorId);
    EXPECT_EQ(back->nodes[0].eui, kCoordinatorEui);
    EXPECT_EQ(back->nodes[1].id, 0x1A2B);
    EXPECT_EQ(back->nodes[1].eui, (Eui64{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(back->nodes[1].type, QUIL_ZB_NODE_TYPE_ROUTER);
    EXPECT_EQ(back->nodes[2].id, 0xFFF7);
}

TEST(StateFile, RefusesAnythingItDidNotWrite) {
    const std::string good = format_state(NetworkState{});
    const std::string head = "quil-zb-sim-state 1\n";
    const std::string net = "network formed=1 channel=15 panid=1A62 extpanid=0000000000000001\n";
    const std::string coordinator = "node 0000 0200000000000001 0\n";
    ASSERT_TRUE(parse_state(good).has_value());
    // The handwritten pieces must parse when joined unchanged. Otherwise the cases below could be
    // refused for a mistake in these strings and not for the defect they name.
    ASSERT_TRUE(parse_state(head + net + coordinator).has_value());

    // Each case spoils one thing. The binary text is built with an explicit length of 7 because
    // its first byte is NUL, which would otherwise end the string at once.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"binary", std::string("\x00\xff\x13quil", 7)},
        {"no magic", net + coordinator},
        {"truncated", good.substr(0, good.size() / 2)},
        {"no coordinator", head + net},
        {"node before network", head + coordinator + net},
        {"coordinator not first", head + net + "node 1234 1111111111111111 2\n" + coordinator},
        {"duplicate id",
         head + net + coordinator + "node 1234 1111111111111111 2\nnode 1234 2222222222222222 2\n"},
        {"duplicate EUI",
         head + net + coordinator + "node 1234 1111111111111111 2\nnode 4321 1111111111111111 2\n"},
        {"second coordinator", head + net + coordinator + "node 1234 1111111111111111 0\n"},
        {"bad type", head + net + coordinator + "node 1234 1111111111111111 7\n"},
        {"short id", head + net + coordinator + "node 123 1111111111111111 2\n"},
        {"bad channel",
         head + "network formed=1 channel=99 panid=1A62 extpanid=0000000000000001\n" + coordinator},
        {"unknown line", head + net + coordinator + "hello\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(parse_state(text).has_value()) << name;
    }
}

TEST(StateFile, IsReplacedAtomicallyAndPrivately) {
    velm_test::TempDir dir;
    const std::string path = dir.file("state");
    // The writer returns an empty string on success and a message on failure. The second write
    // goes to an existing path and must replace its content, not add to it.
    ASSERT_EQ(write_file_atomically(path, "one"), "");
    ASSERT_EQ(write_file_atomically(path, "two"), "");
    EXPECT_EQ(read_file(path).value_or(""), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anybody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file itself is left: no temporary beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // The writer does not create missing parent directories, and the reader gives no value for an
    // absent file.
    EXPECT_NE(write_file_atomically(dir.file("missing/dir/state"), "x"), "");
    EXPECT_FALSE(read_file(dir.file("absent")).has_value());
}

// A FIFO, a device or an oversized file as a state or devices file: refused at once, never
// waited on or read to its end.
TEST(StateFile, ReadsOnlyBoundedRegularFiles) {
    velm_test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Nobody opens the other end of this FIFO, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.file("big");
    ASSERT_EQ(write_file_atomically(big, "12345"), "");
    // An empty refused text means that the read must succeed. The last two cases put the limit on
    // either side of the 5-byte file: 4 refuses it and 5 accepts it, so the limit is inclusive.
    struct Case {
        std::string path;
        std::size_t max;
        std::string refused;
    } cases[] = {
        {fifo, kMaxFileBytes, "not a regular file"},
        {"/dev/zero", kMaxFileBytes, "not a regular file"},
        {big, 4, "larger than 4 bytes"},
        {big, 5, ""},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a message from one case cannot pass for the result of
        // the next.
        std::string refused;
        const auto text = read_file(c.path, c.max, &refused);
        EXPECT_EQ(refused, c.refused) << c.path;
        EXPECT_EQ(text.has_value(), c.refused.empty()) << c.path;
    }
    EXPECT_EQ(read_file(big, 5).value_or(""), "12345");
}

TEST(FailSpec, ParsesPairsAndSkipsBadItems) {
    // Spaces around an item and the empty item between two commas are tolerated without an error.
    // A leading plus sign is accepted, and the largest 32-bit value still fits.
    FailSpec spec = parse_fail_spec(
        "networkZtsEnable=-1, adapterInit=-25,,zclFillHeader=+7,adapterGetState=2147483647,"
        "quilZb_adapterInit=-1,bogus=-1,adapterReset,adapterReset=x,adapterReset=-2147483649");
    EXPECT_EQ(spec.results, (std::map<std::string, std::int32_t>{{"networkZtsEnable", -1},
                                                                 {"adapterInit", -25},
                                                                 {"zclFillHeader", 7},
                                                                 {"adapterGetState", INT32_MAX}}));
    // The five errors are the name with the quilZb_ prefix, the unknown name, the item without a
    // value, the value that is not a number, and -2147483649, which is one below the 32-bit range.
    EXPECT_EQ(spec.errors.size(), 5u);
    EXPECT_TRUE(parse_fail_spec("").results.empty());
    // This count has to change together with the list of operations that can be forced.
    EXPECT_EQ(operation_names().size(), 39u);
}

TEST(FailSpec, ForcesFromTheNthCall) {
    FailSpec spec = parse_fail_spec(
        "networkStartPermitJoin=-1@3, networkZtsEnable=-2@1,adapterInit=-3@0,adapterReset=-4@x");
    // The items with @0 and @x are dropped whole: call numbers start at 1, and a bad number does
    // not fall back to forcing from the first call.
    EXPECT_EQ(spec.results, (std::map<std::string, std::int32_t>{{"networkStartPermitJoin", -1},
                                                                 {"networkZtsEnable", -2}}));
    // @1 is the plain form: forced from the first call.
    EXPECT_EQ(spec.from_call,
              (std::map<std::string, std::uint64_t>{{"networkStartPermitJoin", 3}}));
    EXPECT_EQ(spec.errors.size(), 2u);
}

}  // namespace
}  // namespace quil_sim::detail
