// The C logging facade on a real default-type logger: console lines as written, the level test
// before formatting, long messages, empty handles and many threads. Each test's logger has its own
// name and pins its level in its own settings segment, so the global settings do not matter.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/c_wrapper/velm_log_c_wrapper.h"
#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;

// The logger's individual settings segment, removed afterwards.
class LevelSegment {
  public:
    // The fresh configuration has to be assigned first, as it would overwrite the version and
    // levels set after it. mName must stay declared before mShm, because mShm is opened by that
    // name.
    LevelSegment(const std::string& loggerName, TraceLevel level)
        : mName(assemble_shm_individual_config_name(loggerName)),
          mShm(mName, std::ios_base::in | std::ios_base::out, static_cast<IpcPermMode>(0660)) {
        mShm.get_data() = ClearableLogConfiguration{};
        mShm.get_data().refresh_spec_version();
        mShm.get_data().set_trace_level(level);
        mShm.get_data().set_flush_level(TraceLevel::off);
    }
    // Runs before mShm is destroyed: shm_unlink removes only the name, and an existing mapping
    // stays valid until it is unmapped.
    ~LevelSegment() { ::shm_unlink(mName.c_str()); }

  private:
    std::string mName;
    IpcSharedMemory<ClearableLogConfiguration> mShm;
};

// Members are built before SetUp runs, so the segment with level debug is in place when the logger
// is created; mLevel needs mName, so their order matters too. TearDown releases the logger before
// the segment goes with the fixture. googletest builds a new fixture for each test, and TearDown
// also runs after a failed ASSERT, when mHandle may be null.
class FacadeTest : public ::testing::Test {
  protected:
    void SetUp() override { mHandle = velmlog_c_create_default_type_logger(mName.c_str()); }
    void TearDown() override { velmlog_c_unref_logger(mHandle); }

    // getline drops the newline and adds no empty entry after a final one: "a\n\n" gives "a" and
    // "".
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    std::string mName = velm_test::unique_name("FacadeTest");
    LevelSegment mLevel{mName, TraceLevel::debug};
    LoggerHandle mHandle = nullptr;
};

TEST_F(FacadeTest, EachLevelIsOneConsoleLineWithoutTheTrailingNewline) {
    ASSERT_NE(mHandle, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(velmlog_c_logger_handle_log_err(mHandle, "%s: failed %d", "op", 7), 0);
    EXPECT_EQ(velmlog_c_logger_handle_log_warn(mHandle, "%s\n", "warned"), 0);
    EXPECT_EQ(velmlog_c_logger_handle_log_info(mHandle, "two newlines\n\n"), 0);
    EXPECT_EQ(velmlog_c_logger_handle_log_debug(mHandle, "%u %zu %x", 1u, std::size_t{2}, 255u), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto got = lines(out);
    // Four calls give five lines: err, warn and debug one each, info two. It has to be an ASSERT
    // because the indexing below needs all five.
    ASSERT_EQ(got.size(), 5u) << out;
    const std::string tag = "][" + mName + "][";
    EXPECT_NE(got[0].find(tag + "ERROR] op: failed 7"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(tag + "WARN] warned"), std::string::npos) << got[1];
    // The find above would also accept extra text after the word; this pins it to the end of the
    // line.
    EXPECT_TRUE(got[1].size() >= 6 && got[1].compare(got[1].size() - 6, 6, "warned") == 0);
    // Only one newline is dropped: the second stays, as an empty line.
    EXPECT_NE(got[2].find(tag + "INFO] two newlines"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "");
    EXPECT_NE(got[4].find(tag + "DEBUG] 1 2 ff"), std::string::npos) << got[4];
}

TEST_F(FacadeTest, LongMessagesAreNotTruncated) {
    ASSERT_NE(mHandle, nullptr);
    std::string big(100000, 'x');
    big.back() = 'E';
    testing::internal::CaptureStdout();
    EXPECT_EQ(velmlog_c_logger_handle_log_info(mHandle, "<%s>", big.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The search needs the 99999 x, the E, the closing bracket and the newline in one piece, so a
    // cut or a split anywhere in the message makes it fail.
    EXPECT_NE(out.find("<" + big + ">\n"), std::string::npos);
}

TEST(FacadeLevelTest, ARejectedRecordIsNeverFormatted) {
    const std::string name = velm_test::unique_name("FacadeLevel");
    LevelSegment level(name, TraceLevel::err);
    LoggerHandle handle = velmlog_c_create_default_type_logger(name.c_str());
    ASSERT_NE(handle, nullptr);
    testing::internal::CaptureStdout();
    // Formatting this argument would read from address 1: only a level test done before any
    // formatting gets past it.
    EXPECT_EQ(velmlog_c_logger_handle_log_debug(handle, "%s", reinterpret_cast<const char*>(1)), 0);
    EXPECT_EQ(velmlog_c_logger_handle_log_info(handle, "%s", reinterpret_cast<const char*>(1)), 0);
    // The two rejected calls also return 0, so the result does not tell whether a line was
    // written. This line shows that the logger does write what passes the level.
    EXPECT_EQ(velmlog_c_logger_handle_log_err(handle, "%s", "kept"), 0);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] kept\n"), std::string::npos);
    EXPECT_EQ(out.find("DEBUG"), std::string::npos);
    velmlog_c_unref_logger(handle);
}

TEST(FacadeHandleTest, EmptyHandlesAreAccepted) {
    EXPECT_EQ(velmlog_c_create_default_type_logger(nullptr), nullptr);
    // Success is 1 for this call but 0 for the logging calls, so 0 here reports the null handle,
    // as -1 does below.
    EXPECT_EQ(velmlog_c_set_default_logger(nullptr), 0);
    velmlog_c_unref_logger(nullptr);
    EXPECT_EQ(velmlog_c_logger_handle_log_err(nullptr, "%d", 1), -1);
    EXPECT_EQ(velmlog_c_logger_handle_log_warn(nullptr, "%d", 1), -1);
    EXPECT_EQ(velmlog_c_logger_handle_log_info(nullptr, "%d", 1), -1);
    EXPECT_EQ(velmlog_c_logger_handle_log_debug(nullptr, "%d", 1), -1);
}

TEST_F(FacadeTest, BecomesTheDefaultAndHandlesAreIndependent) {
    ASSERT_NE(mHandle, nullptr);
    EXPECT_EQ(velmlog_c_set_default_logger(mHandle), 1);
    LoggerHandle second = velmlog_c_create_default_type_logger(mName.c_str());
    ASSERT_NE(second, nullptr);
    // Releases only the second handle; the logger of the same name has to stay usable through
    // mHandle, which the message below checks.
    velmlog_c_unref_logger(second);
    testing::internal::CaptureStdout();
    EXPECT_EQ(velmlog_c_logger_handle_log_info(mHandle, "still here"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still here"), std::string::npos);
}

TEST_F(FacadeTest, ManyThreadsLogWholeLines) {
    ASSERT_NE(mHandle, nullptr);
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                velmlog_c_logger_handle_log_info(mHandle, "thread %d message %d end\n", t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The threads are joined before the capture is read, so all 8 * 100 = 800 messages have been
    // logged by now.
    const auto got = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> per_thread(kThreads, 0);
    for (const auto& line : got) {
        int t = -1;
        int i = -1;
        const auto pos = line.find("] thread ");
        ASSERT_NE(pos, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + pos, "] thread %d message %d end", &t, &i), 2) << line;
        // A garbled number would otherwise index outside per_thread.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ++per_thread[t];
        // sscanf returns 2 once both numbers are read, whether or not "end" follows, so the tail
        // needs a check of its own.
        EXPECT_EQ(line.compare(line.size() - 4, 4, " end"), 0) << line;
    }
    // The total of 800 alone would not show a line lost from one thread and doubled in another;
    // the counts per thread do.
    for (int n : per_thread) {
        EXPECT_EQ(n, kEach);
    }
}

}  // namespace
