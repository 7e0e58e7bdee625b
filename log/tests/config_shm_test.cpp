// The 200-byte settings record (layout, setters, defaults, segment names) and its shared-memory
// segments (creation mode, contents kept, mapping modes, failures).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "log_test_support.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::ScopedSegment;

// Pins the settings record byte by byte, then checks the shared-memory segments that carry it
// between processes. The record tests set values through the setters and read the raw image back
// at fixed offsets, or write raw bytes and read them through the getters. The segment tests open
// one name several times, through separate mappings, to see what a mapping creates, keeps and
// shares. A record built in the program starts with layout version 1, while a new segment is all
// zero bytes, and several expectations rest on that difference.
template <class T>
T read_at(const void* base, std::size_t offset) {
    T value;
    // Copying the bytes avoids a misaligned or wrongly typed access, since the caller may ask for
    // any offset in the image.
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
    return value;
}

// Each setting is a one-byte "is set" flag followed by its value, with padding where the value
// needs alignment. The trace level has its flag at byte 8 and its value at 12. Programs built
// separately map the same bytes, so a moved offset breaks them even if every getter still works.
TEST(LogConfiguration, LayoutMatchesTheSharedImage) {
    ClearableLogConfiguration c;
    // The numbers differ in every byte, so a swapped, truncated or shifted field shows up in the
    // comparison.
    c.set_config_version(0xA1B2C3D4);
    c.set_trace_level(TraceLevel::warn);
    c.set_flush_level(TraceLevel::err);
    c.set_log_directory("/d");
    c.set_log_rotation_file_num(7);
    c.set_log_rotation_file_bytes(0x1122334455667788ULL);
    c.set_upload_enable(true);
    c.set_upload_period_minutes(9);
    c.set_deletion_archive_after_uploading(true);

    // An assertion rather than an expectation: with another size, the offset reads below could run
    // past the record.
    ASSERT_EQ(sizeof c, 200u);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 0), LOG_CONFIG_SPEC_VERSION);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 4), 0xA1B2C3D4u);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 8), 1);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 12), 2u);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 16), 1);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 20), 1u);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 24), 1);
    // Three bytes are compared, so the terminating NUL of "/d" is checked too. The text starts
    // right after its flag at 24, because characters need no alignment.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&c) + 25, "/d", 3), 0);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 156), 1);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 160), 7u);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 168), 1);
    EXPECT_EQ(read_at<std::uint64_t>(&c, 176), 0x1122334455667788ULL);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 184), 1);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 185), 1);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 188), 1);
    EXPECT_EQ(read_at<std::uint32_t>(&c, 192), 9u);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 196), 1);
    EXPECT_EQ(read_at<std::uint8_t>(&c, 197), 1);
}

// Every byte after the version must be zero, padding included, so the whole image can be compared
// or copied without stray contents.
TEST(LogConfiguration, NewRecordHasOnlyTheLayoutVersion) {
    LogConfiguration c;
    unsigned char bytes[200];
    std::memcpy(bytes, &c, sizeof bytes);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 0), 1u);
    for (std::size_t i = 4; i < sizeof bytes; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// The buffer holds 128 bytes: 127 characters and a terminator. It covers bytes 25 to 152, so the
// NUL of the longest path sits at 25 + 127 = 152.
TEST(LogConfiguration, DirectoryLimitsAndTerminator) {
    ClearableLogConfiguration c;
    c.set_log_directory(std::string(127, 'a'));
    EXPECT_EQ(c.get_log_directory(), std::make_pair(true, std::string(127, 'a')));
    EXPECT_EQ(reinterpret_cast<const char*>(&c)[25 + 127], '\0');

    try {
        // One character more leaves no room for the NUL. The setter must refuse it before touching
        // the record, which the read after the catch block confirms by still finding the 127 'a'
        // characters.
        c.set_log_directory(std::string(128, 'b'));
        FAIL() << "a 128-character directory was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input directory path length is too long");
    }
    EXPECT_EQ(c.get_log_directory(), std::make_pair(true, std::string(127, 'a')));

    // A shorter path leaves the old tail after its terminator; reading stops at the NUL.
    c.set_log_directory("xy");
    EXPECT_EQ(c.get_log_directory().second, "xy");
    // "xy" takes bytes 25 and 26 and its NUL byte 27, so byte 28 still holds an 'a' of the earlier
    // path.
    EXPECT_EQ(reinterpret_cast<const char*>(&c)[25 + 3], 'a');

    // An empty path is a value that has been set, with its flag still true. Clearing is what
    // withdraws the setting.
    c.set_log_directory("");
    EXPECT_EQ(c.get_log_directory(), std::make_pair(true, std::string()));

    c.clear_log_directory();
    EXPECT_FALSE(c.get_log_directory().first);
}

// Another process may leave a buffer with no terminator or flag bytes other than 0/1.
TEST(LogConfiguration, ToleratesAnyBytesFromAnotherWriter) {
    ClearableLogConfiguration c;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&c);
    // Fills all 128 bytes, leaving no NUL. The getter must stop at the end of the buffer by itself
    // and return 128 characters, not run on into the fields behind it.
    std::memset(raw + 25, 'z', 128);
    // A flag byte other than 0 counts as set, so 7 here and 2 below both read as true.
    raw[24] = 7;
    raw[8] = 2;
    // Far above the named levels. The shared read must hand the number back unchanged, without
    // clamping or rejecting it.
    const std::uint32_t level = 0xFFFFFFF0u;
    std::memcpy(raw + 12, &level, 4);
    EXPECT_EQ(c.get_log_directory(), std::make_pair(true, std::string(128, 'z')));
    auto shared = c.read_shared_trace_level();
    EXPECT_TRUE(shared.first);
    EXPECT_EQ(static_cast<std::uint32_t>(shared.second), level);
    EXPECT_TRUE(c.get_trace_level().first);
}

TEST(LogConfiguration, ClearWithdrawsEachSetting) {
    ClearableLogConfiguration c = {};
    // Starts from the defaults, where all these settings are set, so a false flag afterwards can
    // come only from the clear calls. The cast assigns the base part, as the defaults come as a
    // plain LogConfiguration.
    static_cast<LogConfiguration&>(c) = assemble_local_default_config();
    c.clear_trace_level();
    c.clear_flush_level();
    c.clear_log_rotation_file_num();
    c.clear_log_rotation_file_bytes();
    c.clear_deletion_archive_after_uploading();
    c.clear_upload_enable();
    c.clear_upload_period_minutes();
    EXPECT_FALSE(c.get_trace_level().first);
    EXPECT_FALSE(c.get_flush_level().first);
    EXPECT_FALSE(c.get_log_rotation_file_num().first);
    EXPECT_FALSE(c.get_log_rotation_file_bytes().first);
    EXPECT_FALSE(c.get_deletion_archive_after_uploading().first);
    EXPECT_FALSE(c.get_upload_enable().first);
    EXPECT_FALSE(c.get_upload_period_minutes().first);
    EXPECT_EQ(c.get_spec_version(), LOG_CONFIG_SPEC_VERSION);
    EXPECT_EQ(c.get_config_version(), 1u);  // clearing is not a content version change
}

TEST(LogConfiguration, LocalDefaultsAndSegmentNames) {
    const LogConfiguration d = assemble_local_default_config();
    EXPECT_EQ(d.get_spec_version(), 1u);
    EXPECT_EQ(d.get_config_version(), 1u);
    EXPECT_EQ(d.get_trace_level(), std::make_pair(true, TraceLevel::debug));
    EXPECT_EQ(d.get_flush_level(), std::make_pair(true, TraceLevel::off));
    EXPECT_EQ(d.get_log_directory(), std::make_pair(true, std::string("/var/log/kestnorv")));
    EXPECT_EQ(d.get_log_rotation_file_num(), std::make_pair(true, 40u));
    EXPECT_EQ(d.get_log_rotation_file_bytes(), std::make_pair(true, std::uint64_t{128000}));
    EXPECT_EQ(d.get_deletion_archive_after_uploading(), std::make_pair(true, true));
    EXPECT_EQ(d.get_upload_enable(), std::make_pair(true, false));
    EXPECT_EQ(d.get_upload_period_minutes(), std::make_pair(true, 5u));

    EXPECT_EQ(assemble_shm_global_config_name(), "velm_log_config");
    // Equal addresses show that each call returns a reference to one lasting string, so callers
    // may keep it.
    EXPECT_EQ(&assemble_shm_global_config_name(), &assemble_shm_global_config_name());
    EXPECT_EQ(assemble_shm_individual_config_name("DARAdedirorereVeva"),
              "velm_log_config_DARAdedirorereVeva");
    // An empty logger name is not mapped to the global segment: the trailing underscore keeps the
    // two names apart.
    EXPECT_EQ(assemble_shm_individual_config_name(""), "velm_log_config_");
}

// Each test gets a fresh unique name, so leftovers or parallel runs cannot supply a segment that
// already exists. The tear-down has to unlink it, because destroying the mapping object leaves the
// segment in place.
class SharedMemoryTest : public ::testing::Test {
  protected:
    void TearDown() override { ::shm_unlink(mName.c_str()); }
    std::string mName = velm_test::unique_name("velm_log_shm_test");
};

TEST_F(SharedMemoryTest, CreatesAZeroSegmentWithExactModeUnderRestrictiveUmask) {
    // This mask would cut a requested 0660 down to 0600 at creation. Finding 0660 below proves
    // that the constructor gets the exact mode in spite of the mask.
    const mode_t oldMask = ::umask(077);
    {
        IpcSharedMemory<ClearableLogConfiguration> shm(mName, std::ios_base::in,
                                                       static_cast<IpcPermMode>(0660));
        ::umask(oldMask);
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/shm/" + mName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_size, 200);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&shm.get_data());
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
        // No constructor has run on the mapped bytes, so the version is 0 and marks a segment
        // nobody has written yet.
        EXPECT_EQ(shm.get_data().read_shared_spec_version(), 0u);
    }
    ::umask(oldMask);
    struct stat st {};
    EXPECT_EQ(::stat(("/dev/shm/" + mName).c_str(), &st), 0) << "the segment must outlive us";
}

TEST_F(SharedMemoryTest, ExistingSegmentKeepsContentsAndModeAndIsShared) {
    {
        // Created with 0600 on purpose. The later openings ask for 0660, and the last check shows
        // that this applies at creation only.
        IpcSharedMemory<ClearableLogConfiguration> writer(
            mName, std::ios_base::in | std::ios_base::out, static_cast<IpcPermMode>(0600));
        writer.get_data().set_trace_level(TraceLevel::warn);
        // Setting a level leaves the layout version of a new segment at 0, so the writer stamps it
        // separately.
        writer.get_data().refresh_spec_version();
    }
    IpcSharedMemory<ClearableLogConfiguration> reader(mName, std::ios_base::in,
                                                      static_cast<IpcPermMode>(0660));
    IpcSharedMemory<ClearableLogConfiguration> writer(mName, std::ios_base::out,
                                                      static_cast<IpcPermMode>(0660));
    EXPECT_EQ(reader.get_data().get_trace_level(), std::make_pair(true, TraceLevel::warn));
    writer.get_data().set_trace_level(TraceLevel::err);  // seen at once through the other map
    EXPECT_EQ(reader.get_data().read_shared_trace_level(), std::make_pair(true, TraceLevel::err));
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + mName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SharedMemoryTest, FailureLeavesNoDescriptorAndNamesTheSegment) {
    // Counted before the attempt, so that a descriptor left open on the error path shows as a
    // difference at the end.
    const std::size_t fds = velm_test::open_fd_count();
    const std::string bad = "velm/bad";  // a slash inside the name is refused by shm_open
    try {
        IpcSharedMemory<ClearableLogConfiguration> shm(bad, std::ios_base::in,
                                                       static_cast<IpcPermMode>(0660));
        FAIL() << "constructed on an invalid name";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        // A search limited to position 0 is a "starts with" test. The system's own reason follows
        // the prefix and is left unchecked, as its wording may vary.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create shared memory velm/bad: ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(velm_test::open_fd_count(), fds);
}

}  // namespace
