// Command table, dispatcher and feature hooks, without sockets: the fixture creates the table's
// mutex the way NorvIpcSvc_Start does and empties the table afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_recorder.hpp"
#include "velm_ipc_svc.h"

namespace {

using ipc_test::Level;
using ipc_test::LogRecorder;

// Drives registration, lookup, dispatch and the feature hooks by direct calls, with globals as the
// script. A test sets what the handler shall answer, sends a command through dispatch, and checks
// the status, the answer bytes and the recorded log lines. SetUp resets the handler's script and
// the log before each test, so call and log counts start from zero. The feature counters further
// down are not part of that reset; the test that uses them sets them itself.
int gCalls = 0;
norv_statusCode_t gNextStatus = NORV_STATUS_OK;
std::string gAnswer;      // answered as a malloc'ed buffer when not empty
// Looked at before gAnswer, so it wins even when a text is still set from an earlier step.
bool gAnswerEmptyBuffer;  // answer length 0 with a buffer

// Echoes its input unless gAnswer holds a text, and returns gNextStatus whether or not it hands
// out a buffer, so a test can pair a failure status with an answer.
norv_statusCode_t scripted_handler(NorvIpc_Command, uint32_t in_len, const uint8_t* in,
                                   uint32_t* ret_len, uint8_t** ret_buf) {
    ++gCalls;
    // Checked in the handler because only here is it visible what the dispatcher passes on;
    // dispatch fills both values with junk first, so a dispatcher that did not clear them would
    // show up as this status.
    if (*ret_len != 0 || *ret_buf != nullptr) {
        return NORV_STATUS_BAD_VALUE_MW;  // out-values must arrive cleared
    }
    std::string answer =
        gAnswer.empty() ? std::string(reinterpret_cast<const char*>(in), in_len) : gAnswer;
    // The length stays 0 here, which makes the contradictory pair of no bytes but a buffer.
    if (gAnswerEmptyBuffer) {
        *ret_buf = static_cast<uint8_t*>(std::malloc(1));
        return gNextStatus;
    }
    // An empty answer leaves length 0 and a null buffer, the consistent way to answer nothing.
    if (!answer.empty()) {
        *ret_buf = static_cast<uint8_t*>(std::malloc(answer.size()));
        std::memcpy(*ret_buf, answer.data(), answer.size());
        *ret_len = static_cast<uint32_t>(answer.size());
    }
    return gNextStatus;
}

// A second function address, so that a lookup can tell which of two registrations is in the table.
// It leaves the out-values alone.
norv_statusCode_t other_handler(NorvIpc_Command, uint32_t, const uint8_t*, uint32_t*, uint8_t**) {
    return NORV_STATUS_OK;
}

class CommandTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gCalls = 0;
        gNextStatus = NORV_STATUS_OK;
        gAnswer.clear();
        gAnswerEmptyBuffer = false;
        ASSERT_EQ(NorvIpc_CreateMutex(NORV_IPC_MUTEX_FLAG_RECURSIVE, &s_cmd_tbl_mutex),
                  NORV_STATUS_OK);
        LogRecorder::clear();
    }
    void TearDown() override {
        // The table is emptied while its mutex still exists; the mutex goes last.
        NorvIpcSvc_DeregisterAllCommandHandler();
        NorvIpcSvc_DeregisterFeature();
        NorvIpc_DestroyMutex(&s_cmd_tbl_mutex);
    }

    // had_buffer is kept apart from answer because a buffer of length 0 and no buffer both give an
    // empty string.
    struct Dispatch {
        norv_statusCode_t status;
        std::string answer;
        bool had_buffer;
    };
    // Calls the dispatcher as its caller would, owning the returned buffer: the bytes are copied
    // out, then the buffer is freed whatever the status was.
    static Dispatch dispatch(NorvIpc_Command cmd, const std::string& in) {
        uint32_t len = 0xDEADu;
        // If an early error path left this value in place, had_buffer would be true and the free
        // below would get a pointer that malloc never returned.
        uint8_t* buf = reinterpret_cast<uint8_t*>(0x1);  // must be overwritten
        Dispatch d{};
        d.status =
            NorvIpcSvc_MessageHandler(cmd, static_cast<uint32_t>(in.size()),
                                      reinterpret_cast<const uint8_t*>(in.data()), &len, &buf);
        d.had_buffer = buf != nullptr;
        if (buf != nullptr) {
            d.answer.assign(reinterpret_cast<char*>(buf), len);
        }
        std::free(buf);
        return d;
    }
};

TEST_F(CommandTableTest, RegistrationRules) {
    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_MAX_CMD, scripted_handler),
              NORV_STATUS_OK);
    // 63 is the highest command accepted, so 64 is the first one refused.
    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(static_cast<NorvIpc_Command>(64), other_handler),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        LogRecorder::count(Level::err,
                           "NorvIpcSvc_RegisterCommandHandler: Invalid command 64. Must not be "
                           "greater than 63"),
        1u);
    // The null handler is refused before the command is looked at.
    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(static_cast<NorvIpc_Command>(64), nullptr),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LogRecorder::count(Level::err, "Invalid parameter - handler is NULL"), 1u);

    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_MAX_CMD, other_handler),
              NORV_STATUS_ALREADY_EXISTS);
    EXPECT_EQ(LogRecorder::count(Level::err, "Command 63 already registered"), 1u);
    // The refused duplicate changed nothing: the first handler stays and the count is still 1.
    EXPECT_EQ(NorvIpcSvc_FindCommandHandler(NORV_IPC_SVC_MAX_CMD), scripted_handler);
    EXPECT_EQ(s_total_cmd_handler, 1);

    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_SYNC_CMD_START, other_handler),
              NORV_STATUS_OK);
    // Entries are kept in order of registration, not indexed by command: 63 sits at index 0 and
    // command 0 at index 1.
    EXPECT_EQ(s_cmd_lookup_tbl[1].cmd, NORV_IPC_SVC_SYNC_CMD_START);
    EXPECT_EQ(LogRecorder::count(Level::info,
                                 "Successfully registered handler for command 0. "
                                 "Total handlers: 2"),
              1u);

    // Only the count is raised to 200; two entries are really filled. The command used next is a
    // new one, so the refusal is not that of a duplicate.
    s_total_cmd_handler = NORV_IPC_SVC_CMD_TBL_SIZE;  // a full table
    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_TEST_CMD, other_handler),
              NORV_STATUS_NO_MEMORY);
    EXPECT_EQ(LogRecorder::count(Level::err, "Command table full. Max handlers: 200"), 1u);
}

TEST_F(CommandTableTest, WithoutTheMutexNothingRegistersOrIsFound) {
    ASSERT_EQ(NorvIpc_DestroyMutex(&s_cmd_tbl_mutex), NORV_STATUS_OK);
    EXPECT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_TEST_CMD, scripted_handler),
              NORV_STATUS_UNINITIALIZED);
    EXPECT_EQ(
        LogRecorder::count(Level::err,
                           "NorvIpcSvc_RegisterCommandHandler: Acquire mutex failed and return 7"),
        1u);
    // Dispatch reports the general error here, not the uninitialized status that registration
    // gives.
    EXPECT_EQ(dispatch(NORV_IPC_SVC_TEST_CMD, "x").status, NORV_STATUS_ERROR);
    // Created again so that TearDown finds a mutex to work with.
    ASSERT_EQ(NorvIpc_CreateMutex(NORV_IPC_MUTEX_FLAG_RECURSIVE, &s_cmd_tbl_mutex), NORV_STATUS_OK);
}

TEST_F(CommandTableTest, DispatcherPaths) {
    ASSERT_EQ(NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_TEST_CMD, scripted_handler),
              NORV_STATUS_OK);

    auto ok = dispatch(NORV_IPC_SVC_TEST_CMD, "payload");
    EXPECT_EQ(ok.status, NORV_STATUS_OK);
    EXPECT_EQ(ok.answer, "payload");

    auto out_of_range = dispatch(static_cast<NorvIpc_Command>(64), "x");
    // The dispatcher answers an out-of-range command with the general error, where registration
    // calls it an invalid parameter.
    EXPECT_EQ(out_of_range.status, NORV_STATUS_ERROR);
    EXPECT_FALSE(out_of_range.had_buffer);

    // Drops what the out-of-range dispatch logged, so the counts below belong to command 57 alone.
    LogRecorder::clear();
    auto missing = dispatch(NORV_IPC_SVC_TEST_CMD_1, "x");
    EXPECT_EQ(missing.status, NORV_STATUS_ERROR);
    EXPECT_EQ(LogRecorder::count(Level::warn,
                                 "NorvIpcSvc_FindCommandHandler: No handler found for command 57"),
              1u);
    EXPECT_EQ(LogRecorder::count(Level::err,
                                 "NorvIpcSvc_MessageHandler: No handler found for command 57"),
              1u);

    // A failing handler's status and buffer both come back.
    gNextStatus = NORV_STATUS_BUSY;
    gAnswer = "why";
    auto failed = dispatch(NORV_IPC_SVC_TEST_CMD, "");
    EXPECT_EQ(failed.status, NORV_STATUS_BUSY);
    EXPECT_EQ(failed.answer, "why");
    EXPECT_EQ(LogRecorder::count(Level::err, "Command 56 processing failed with status 4"), 1u);

    // OK with length 0 but a buffer: an error, and the buffer is still handed back to be freed.
    gNextStatus = NORV_STATUS_OK;
    gAnswerEmptyBuffer = true;
    auto zero_with_buffer = dispatch(NORV_IPC_SVC_TEST_CMD, "");
    EXPECT_EQ(zero_with_buffer.status, NORV_STATUS_ERROR);
    EXPECT_TRUE(zero_with_buffer.had_buffer);
    EXPECT_EQ(LogRecorder::count(Level::err, "Handler returned zero length with non-NULL buffer"),
              1u);

    // Three argument errors: a length of 4 without input, no place for the length, no place for
    // the buffer.
    uint32_t len = 0;
    uint8_t* buf = nullptr;
    EXPECT_EQ(NorvIpcSvc_MessageHandler(NORV_IPC_SVC_TEST_CMD, 4, nullptr, &len, &buf),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpcSvc_MessageHandler(NORV_IPC_SVC_TEST_CMD, 0, nullptr, nullptr, &buf),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpcSvc_MessageHandler(NORV_IPC_SVC_TEST_CMD, 0, nullptr, &len, nullptr),
              NORV_STATUS_INVALID_PARAMETER);
    // The echo, the busy answer and the zero-length buffer reached the handler; the unknown
    // commands and the bad arguments did not.
    EXPECT_EQ(gCalls, 3);
}

TEST_F(CommandTableTest, EmptyTableLookupWarnsThatItIsEmpty) {
    EXPECT_EQ(dispatch(NORV_IPC_SVC_TEST_CMD, "").status, NORV_STATUS_ERROR);
    EXPECT_EQ(
        LogRecorder::count(Level::warn, "NorvIpcSvc_FindCommandHandler: Command table is empty"),
        1u);
    EXPECT_EQ(NorvIpcSvc_FindCommandHandler(static_cast<NorvIpc_Command>(200)), nullptr);
}

norv_statusCode_t gStartStatus = NORV_STATUS_OK;
int gFirstStarts = 0, gSecondStarts = 0, gStops = 0;
norv_statusCode_t first_start() {
    ++gFirstStarts;
    return NORV_STATUS_OK;
}
norv_statusCode_t second_start() {
    ++gSecondStarts;
    // Runs with the table's mutex held: registering must not deadlock (recursive mutex).
    norv_statusCode_t st =
        NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_TEST_CMD_2, other_handler);
    // A failed registration takes precedence over the scripted status.
    return st != NORV_STATUS_OK ? st : gStartStatus;
}
void count_stop() {
    ++gStops;
}

TEST_F(CommandTableTest, FeatureHooks) {
    EXPECT_EQ(NorvIpcSvc_StartFeature(), NORV_STATUS_NO_MEMORY);
    EXPECT_EQ(LogRecorder::count(Level::err, "IpcSvcStartFeature: No feature handler registered"),
              1u);
    EXPECT_EQ(NorvIpcSvc_RegisterFeature(nullptr, count_stop), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpcSvc_RegisterFeature(first_start, nullptr), NORV_STATUS_INVALID_PARAMETER);

    // The hooks are counted from here; SetUp does not touch these counters.
    gFirstStarts = gSecondStarts = gStops = 0;
    ASSERT_EQ(NorvIpcSvc_RegisterFeature(first_start, count_stop), NORV_STATUS_OK);
    ASSERT_EQ(NorvIpcSvc_RegisterFeature(second_start, count_stop), NORV_STATUS_OK);
    EXPECT_EQ(LogRecorder::count(Level::warn, "Feature services already registered, overwriting"),
              1u);

    gStartStatus = NORV_STATUS_OK;
    EXPECT_EQ(NorvIpcSvc_StartFeature(), NORV_STATUS_OK);
    // Overwriting replaces the first pair of hooks, so just the second start runs.
    EXPECT_EQ(gFirstStarts, 0);
    EXPECT_EQ(gSecondStarts, 1);
    EXPECT_EQ(NorvIpcSvc_FindCommandHandler(NORV_IPC_SVC_TEST_CMD_2), other_handler);

    // second_start registers its command on each run. Left in the table, the command would be
    // refused as a duplicate, and that status would hide the scripted time-out.
    NorvIpcSvc_DeregisterAllCommandHandler();
    gStartStatus = NORV_STATUS_TIMEOUT;
    EXPECT_EQ(NorvIpcSvc_StartFeature(), NORV_STATUS_TIMEOUT);
    EXPECT_EQ(
        LogRecorder::count(Level::err, "IpcSvcStartFeature: Feature start failed with status 5"),
        1u);

    NorvIpcSvc_StopFeature();
    // One stop in total: neither the overwriting nor the failed start called the stop hook.
    EXPECT_EQ(gStops, 1);
    NorvIpcSvc_DeregisterFeature();
    NorvIpcSvc_StopFeature();
    // With the hooks deregistered, a stop calls nothing and logs an error, so the count stays at
    // 1.
    EXPECT_EQ(gStops, 1);
    EXPECT_EQ(LogRecorder::count(Level::err, "IpcSvcStopFeature: No feature handler registered"),
              1u);
}

}  // namespace
