// Wire records, their builders, the request, event and answer checks, state and status names, the
// NNG error mapping, the URL check and the URL configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/velm_ipc_records.h"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "velm_ipc_svc.h"

namespace {

using ipc_test::Bytes;
using ipc_test::Level;
using ipc_test::LogRecorder;

// Owns a built record and frees it the way the library documents: nng_free with 8 + buf_len.
template <class Record>
struct Built {
    // Takes over r, which may be null because a builder that refuses returns null. Give each
    // record to one Built and don't copy it, since every destructor frees what it holds.
    explicit Built(Record* r) : record(r) {}
    ~Built() {
        if (record != nullptr) {
            // The size handed back is worked out from the record itself, so a test must leave
            // buf_len as the builder wrote it. A 100-byte payload is freed as 108 bytes, a bare
            // header as 8.
            nng_free(record, 8 + static_cast<size_t>(record->buf_len));
        }
    }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(record); }
    // Null after a refusal. Tests assert on it before they read a field or compare bytes.
    Record* record;
};

TEST(RecordLayoutTest, HeadersAreEightBytesInWireOrder) {
    // Compile-time checks live in the header; this pins the byte order peers rely on.
    Built<NorvIpc_IpcMessage> msg(
        NorvIpc_BuildIpcMessage(NORV_IPC_SVC_MAX_CMD, NORV_STATUS_TIMEOUT, nullptr, 0));
    ASSERT_NE(msg.record, nullptr);
    // Command 63 in byte 0, status 5 in byte 1, two padding bytes, then four bytes of length. The
    // length is zero here, so its own byte order is pinned by the event test, where 100 is written
    // as 100, 0, 0, 0.
    const std::uint8_t expected[8] = {63, 5, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(msg.bytes(), expected, 8), 0);
}

TEST(BuildIpcMessageTest, BuildsOrRefuses) {
    // Holds exactly 0x100000 bytes, while two rows claim more than that with the same pointer.
    // Those rows are sound only because the length has to be refused before the buffer is read.
    const Bytes one_mib = ipc_test::pattern(0x100000);
    struct Case {
        const char* name;
        const std::uint8_t* buf;
        std::uint32_t len;
        norv_statusCode_t status;
        int expected_status_byte;  // -1: refused
        // Text looked for among the error lines of a refused row, null for the rows that build.
        // The row near 4 GiB gives just the end of the message.
        const char* error;
    } cases[] = {
        {"empty", nullptr, 0, NORV_STATUS_OK, 0, nullptr},
        {"small", one_mib.data(), 3, NORV_STATUS_ERROR, 1, nullptr},
        {"exactly 1 MiB", one_mib.data(), 0x100000, NORV_STATUS_OK, 0, nullptr},
        {"status above 255 keeps its low byte", nullptr, 0, NORV_AGENT_PAYLOAD_PARSE_FAILURE, 44,
         nullptr},
        {"null with length", nullptr, 4, NORV_STATUS_OK, -1,
         "NorvIpc_BuildIpcMessage: NULL buffer provided with non-zero length"},
        {"one byte over 1 MiB", one_mib.data(), 0x100001, NORV_STATUS_OK, -1,
         "NorvIpc_BuildIpcMessage: Buffer length 1048577 exceeds maximum allowed size 1048576"},
        {"length near 4 GiB", one_mib.data(), 0xFFFFFFFFu, NORV_STATUS_OK, -1,
         "exceeds maximum allowed size 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the count of one below belongs to this row and not to an
        // earlier refusal.
        LogRecorder::clear();
        Built<NorvIpc_IpcMessage> msg(
            NorvIpc_BuildIpcMessage(NORV_IPC_SVC_TEST_CMD, c.status, c.buf, c.len));
        // A refusal must both return null and log exactly one matching error. The rest of the loop
        // reads through the record, so these rows leave here.
        if (c.expected_status_byte < 0) {
            EXPECT_EQ(msg.record, nullptr);
            EXPECT_EQ(LogRecorder::count(Level::err, c.error), 1u);
            continue;
        }
        ASSERT_NE(msg.record, nullptr);
        EXPECT_EQ(msg.record->cmd, NORV_IPC_SVC_TEST_CMD);
        // The wire has one byte for the status, so a larger code arrives reduced modulo 256. The
        // row that expects 44 passes a code above 255, and a peer can't tell it from a real 44.
        EXPECT_EQ(msg.record->status, c.expected_status_byte);
        EXPECT_EQ(msg.record->pad1, 0);
        EXPECT_EQ(msg.record->pad2, 0);
        EXPECT_EQ(msg.record->buf_len, c.len);
        // The empty row has a null buffer, which memcmp must not be given even for zero bytes.
        if (c.len != 0) {
            EXPECT_EQ(std::memcmp(msg.bytes() + 8, c.buf, c.len), 0);
        }
    }
}

TEST(BuildIpcEventTest, BuildsPayloadOrNone) {
    const Bytes payload = ipc_test::pattern(100);
    {
        Built<NorvIpc_IpcEvent> ev(
            NorvIpc_BuildIpcEvent(NORV_IPC_INTERNAL_EVENT_START, payload.data(), 100));
        ASSERT_NE(ev.record, nullptr);
        // The event id starts at byte 0 and the length sits in bytes 4 to 7, low byte first. These
        // are the same offsets as in a message, with zeros where a message has its status.
        const std::uint8_t header[8] = {150, 0, 0, 0, 100, 0, 0, 0};
        EXPECT_EQ(std::memcmp(ev.bytes(), header, 8), 0);
        EXPECT_EQ(std::memcmp(ev.bytes() + 8, payload.data(), 100), 0);
    }
    {
        // A null buffer means no payload, whatever the length says.
        Built<NorvIpc_IpcEvent> ev(NorvIpc_BuildIpcEvent(NORV_IPC_EVENT_TEST_1, nullptr, 5));
        ASSERT_NE(ev.record, nullptr);
        // The caller's 5 must not reach the header. A receiver would wait for five bytes that were
        // never added, and Built would free 13 bytes instead of 8.
        const std::uint8_t header[8] = {29, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(ev.bytes(), header, 8), 0);
    }
}

TEST(BuildIpcEventTest, RefusesARecordWhoseSizeWouldWrapTheLength) {
    // Refused before any allocation or copy: 8 + length must fit 32 bits.
    const std::uint8_t one = 1;
    // 0xFFFFFFF8 is the smallest length that wraps: with the 8 header bytes it makes 2^32, which
    // is 0 in 32 bits, and 0xFFFFFFFF makes 7. A length of 0xFFFFFFF7 would still fit. The source
    // is a single byte, so a copy started by mistake would run far past it.
    for (std::uint32_t len : {0xFFFFFFF8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        LogRecorder::clear();
        EXPECT_EQ(NorvIpc_BuildIpcEvent(NORV_IPC_EVENT_SAMPLE, &one, len), nullptr);
        EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpc_BuildIpcEvent failed with malloc\n"), 1u);
    }
}

TEST(RequestCheckTest, AcceptsOnlyAHeaderThatMatchesTheSize) {
    // Makes a request of `size` bytes whose header claims `buf_len` bytes of payload. The two are
    // set independently so that they can disagree. Below 8 bytes there is no room for a header and
    // just the filler is left.
    auto with_len = [](std::size_t size, std::uint32_t buf_len) {
        Bytes b(size, 0xEE);
        if (size >= 8) {
            b[0] = 7;
            std::memcpy(b.data() + 4, &buf_len, 4);
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        NorvIpc_RecordCheck expected;
        // Header plus claimed payload, in 64 bits: 12 bytes that claim 5 give 8 + 5 = 13, which is
        // not 12. The zeros of the two short rows are not compared in this test.
        std::uint64_t expected_size;
    } cases[] = {
        {"seven bytes", Bytes(7, 0), NORV_IPC_RECORD_TOO_SHORT, 0},
        {"empty", Bytes(), NORV_IPC_RECORD_TOO_SHORT, 0},
        {"header only", with_len(8, 0), NORV_IPC_RECORD_OK, 8},
        {"payload", with_len(12, 4), NORV_IPC_RECORD_OK, 12},
        {"claims more than arrived", with_len(12, 5), NORV_IPC_RECORD_SIZE_MISMATCH, 13},
        {"claims less than arrived", with_len(12, 3), NORV_IPC_RECORD_SIZE_MISMATCH, 11},
        // 8 + 0xFFFFFFF8 is 0 in 32-bit arithmetic; the check must not be fooled by that.
        {"length that wraps 32 bits", with_len(8, 0xFFFFFFF8u), NORV_IPC_RECORD_SIZE_MISMATCH,
         0x100000000ull},
        {"largest length", with_len(8, 0xFFFFFFFFu), NORV_IPC_RECORD_SIZE_MISMATCH, 0x100000007ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorvIpc_Record req;
        // An empty vector may return null from data(), which would test the null verdict instead
        // of the short one. The empty string gives a valid pointer, so the size of 0 decides.
        const void* data = c.bytes.empty() ? static_cast<const void*>("") : c.bytes.data();
        EXPECT_EQ(NorvIpc_DecodeIpcRequest(data, c.bytes.size(), &req), c.expected);
        if (c.bytes.size() >= 8) {
            EXPECT_EQ(req.id, 7);
            // The id and the expected size are filled in on a mismatch too, so both sizes are
            // known when a request is refused.
            EXPECT_EQ(req.expected_size, c.expected_size);
        }
        if (c.expected == NORV_IPC_RECORD_OK) {
            // The payload points into the caller's bytes and is no copy, so a decoded record must
            // not outlive them. A length of 0 gives null rather than a pointer just past the
            // header.
            EXPECT_EQ(req.payload, req.buf_len != 0 ? c.bytes.data() + 8 : nullptr);
        }
    }
    NorvIpc_Record req;
    // The size of 8 would be enough for a header, so the verdict has to come from the pointer,
    // before a byte is read.
    EXPECT_EQ(NorvIpc_DecodeIpcRequest(nullptr, 8, &req), NORV_IPC_RECORD_NULL);
}

TEST(AnswerCheckTest, AcceptsOnlyARecordOfTheCommandWithinTheLimit) {
    // Like the request helper, but with a status in byte 1. The claimed length is again free to
    // differ from the real size.
    auto answer = [](std::uint8_t cmd, std::uint8_t status, std::size_t size, std::uint32_t len) {
        Bytes b(size, 0xEE);
        if (size >= 8) {
            b[0] = cmd;
            b[1] = status;
            std::memcpy(b.data() + 4, &len, 4);
        }
        return b;
    };
    // The rows on either side of this limit claim exactly what they carry: 8 + kMax bytes for
    // kMax, 9 + kMax for kMax + 1. The size check passes in both, so the limit alone separates
    // them.
    constexpr std::uint32_t kMax = NORV_IPC_MAX_MSG_BUF_LEN;
    struct Case {
        const char* name;
        Bytes bytes;
        NorvIpc_RecordCheck expected;
    } cases[] = {
        {"seven bytes", Bytes(7, 0), NORV_IPC_RECORD_TOO_SHORT},
        {"header only", answer(56, 17, 8, 0), NORV_IPC_RECORD_OK},
        {"payload", answer(56, 0, 12, 4), NORV_IPC_RECORD_OK},
        {"length beyond the data", answer(56, 0, 12, 5), NORV_IPC_RECORD_SIZE_MISMATCH},
        {"length that wraps 32 bits", answer(56, 0, 8, 0xFFFFFFF8u), NORV_IPC_RECORD_SIZE_MISMATCH},
        {"another command", answer(57, 0, 12, 4), NORV_IPC_RECORD_WRONG_COMMAND},
        {"largest payload", answer(56, 0, 8 + kMax, kMax), NORV_IPC_RECORD_OK},
        {"one byte more", answer(56, 0, 9 + kMax, kMax + 1), NORV_IPC_RECORD_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorvIpc_Record out;
        EXPECT_EQ(
            NorvIpc_DecodeIpcAnswer(c.bytes.data(), c.bytes.size(), NORV_IPC_SVC_TEST_CMD, &out),
            c.expected);
        if (c.expected == NORV_IPC_RECORD_OK) {
            // The status is handed on as it came and has no part in the verdict: the bare header
            // with status 17 is still accepted.
            EXPECT_EQ(out.status, c.bytes[1]);
            EXPECT_EQ(out.payload, out.buf_len != 0 ? c.bytes.data() + 8 : nullptr);
        } else {
            // `out` starts uninitialized, so the decoder itself must write null on each of these
            // refusals. A caller then never finds a pointer to bytes that failed the check.
            EXPECT_EQ(out.payload, nullptr);
        }
    }
    NorvIpc_Record out;
    EXPECT_EQ(NorvIpc_DecodeIpcAnswer(nullptr, 8, NORV_IPC_SVC_TEST_CMD, &out),
              NORV_IPC_RECORD_NULL);
    // the wire carries the command's low eight bits only: 56 + 256 is answered as 56
    const Bytes wide = answer(56, 0, 8, 0);
    // 56 + 256 is 312, whose low byte is 56. Comparing the answer's byte with the uncut command
    // would never match.
    EXPECT_EQ(NorvIpc_DecodeIpcAnswer(wide.data(), 8, static_cast<NorvIpc_Command>(56 + 256), &out),
              NORV_IPC_RECORD_OK);
}

TEST(EventCheckTest, AcceptsOnlyAHeaderThatMatchesTheSize) {
    auto with_len = [](std::size_t size, std::uint32_t buf_len) {
        Bytes b(size, 0xEE);
        if (size >= 8) {
            b[0] = NORV_IPC_EVENT_TEST_2;
            std::memcpy(b.data() + 4, &buf_len, 4);
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        NorvIpc_RecordCheck expected;
        std::uint64_t expected_size;
    } cases[] = {
        {"seven bytes", Bytes(7, 0xEE), NORV_IPC_RECORD_TOO_SHORT, 0},
        {"empty", Bytes(), NORV_IPC_RECORD_TOO_SHORT, 0},
        {"header only", with_len(8, 0), NORV_IPC_RECORD_OK, 8},
        {"payload", with_len(12, 4), NORV_IPC_RECORD_OK, 12},
        {"claims more than arrived", with_len(12, 5), NORV_IPC_RECORD_SIZE_MISMATCH, 13},
        {"claims less than arrived", with_len(12, 3), NORV_IPC_RECORD_SIZE_MISMATCH, 11},
        {"claims a payload, none arrived", with_len(8, 1), NORV_IPC_RECORD_SIZE_MISMATCH, 9},
        {"claims none, a payload arrived", with_len(9, 0), NORV_IPC_RECORD_SIZE_MISMATCH, 8},
        // 8 + 0xFFFFFFF8 is 0 in 32-bit arithmetic; the check must not be fooled by that.
        {"length that wraps 32 bits", with_len(8, 0xFFFFFFF8u), NORV_IPC_RECORD_SIZE_MISMATCH,
         0x100000000ull},
        {"largest length", with_len(8, 0xFFFFFFFFu), NORV_IPC_RECORD_SIZE_MISMATCH, 0x100000007ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorvIpc_Record ev;
        std::memset(&ev, 0xA5, sizeof ev);  // whatever the verdict, nothing stale is left
        const void* data = c.bytes.empty() ? static_cast<const void*>("") : c.bytes.data();
        EXPECT_EQ(NorvIpc_DecodeIpcEvent(data, c.bytes.size(), &ev), c.expected);
        // Compared for the short rows as well, unlike in the request test: without a full header
        // the size must be written as 0, not left at the 0xA5 fill.
        EXPECT_EQ(ev.expected_size, c.expected_size);
        if (c.bytes.size() >= 8) {
            EXPECT_EQ(ev.id, NORV_IPC_EVENT_TEST_2);
            std::uint32_t buf_len;
            // Read back from the bytes, so a mismatched event must still report the length it
            // claimed, such as 5 when 4 bytes arrived.
            std::memcpy(&buf_len, c.bytes.data() + 4, 4);
            EXPECT_EQ(ev.buf_len, buf_len);
        } else {
            EXPECT_EQ(ev.id, 0);
            EXPECT_EQ(ev.buf_len, 0u);
        }
        // A pointer is given out only for an accepted event that has a payload. A bare header and
        // every refusal end with null.
        if (c.expected == NORV_IPC_RECORD_OK && ev.buf_len != 0) {
            EXPECT_EQ(ev.payload, c.bytes.data() + 8);
        } else {
            EXPECT_EQ(ev.payload, nullptr);
        }
    }
    NorvIpc_Record ev;
    std::memset(&ev, 0xA5, sizeof ev);
    EXPECT_EQ(NorvIpc_DecodeIpcEvent(nullptr, 8, &ev), NORV_IPC_RECORD_NULL);
    EXPECT_EQ(ev.payload, nullptr);
    EXPECT_EQ(ev.expected_size, 0u);
}

TEST(EventCheckTest, AcceptsWhatTheBuilderWrites) {
    // The listener and the publishers must agree: a built event decodes to what went in.
    const Bytes payload{1, 2, 3, 4, 5};
    Built<NorvIpc_IpcEvent> built(
        NorvIpc_BuildIpcEvent(NORV_IPC_EVENT_MAX, payload.data(), payload.size()));
    ASSERT_NE(built.record, nullptr);
    NorvIpc_Record ev;
    // 8 + 5 = 13 bytes, the size the builder must have produced. The decoded payload points into
    // `built`, which therefore has to live until the comparison below.
    ASSERT_EQ(NorvIpc_DecodeIpcEvent(built.bytes(), 8 + payload.size(), &ev), NORV_IPC_RECORD_OK);
    EXPECT_EQ(ev.id, NORV_IPC_EVENT_MAX);
    ASSERT_EQ(ev.buf_len, payload.size());
    EXPECT_EQ(Bytes(ev.payload, ev.payload + ev.buf_len), payload);
}

TEST(StateNameTest, NamesEveryStateAndNothingElse) {
    EXPECT_STREQ(NorvIpc_GetStateStr(DEINIT), "DEINIT");
    EXPECT_STREQ(NorvIpc_GetStateStr(INIT), "INIT");
    EXPECT_STREQ(NorvIpc_GetStateStr(SEND), "SEND");
    EXPECT_STREQ(NorvIpc_GetStateStr(RECV), "RECV");
    EXPECT_STREQ(NorvIpc_GetStateStr(WAIT_RESULT), "WAIT_RESULT");
    // Numbers that are no state must get a fixed text, below the range as well as above it, so a
    // lookup by index needs both bounds checked.
    EXPECT_STREQ(NorvIpc_GetStateStr(static_cast<NorvIpc_InternalState>(5)), "UNKNOWN");
    EXPECT_STREQ(NorvIpc_GetStateStr(static_cast<NorvIpc_InternalState>(-1)), "UNKNOWN");
}

// Every enumerator of the shared header, read from the header itself: a code added there without
// its name here (or named with another spelling) fails, and so does a value given a name it lacks.
TEST(StatusNameTest, NamesEveryEnumeratorOfTheSharedHeaderAndNothingElse) {
    // The header is opened when the test runs, so the path has to be readable then and not just at
    // build time.
    std::ifstream header(VELM_STATUS_HEADER);
    ASSERT_TRUE(header) << VELM_STATUS_HEADER;
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    // Group 1 is the name, group 2 the value. The name must come first on its line and have an
    // explicit decimal value, so enumerators in the header need to keep that form to be found
    // here.
    const std::regex enumerator(R"(\n\s*(NORV_[A-Z0-9_]+)\s*=\s*([0-9]+)\s*,?)");
    std::map<int, std::string> named;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), enumerator);
         it != std::sregex_iterator(); ++it) {
        const int value = std::stoi((*it)[2].str());
        // emplace refuses a value that is already there. The sweep below can expect just one name
        // per number, so two names for one value stop the test.
        ASSERT_TRUE(named.emplace(value, (*it)[1].str()).second) << "two names for " << value;
    }
    ASSERT_EQ(named.count(NORV_STATUS_TIMEOUT), 1u) << "the header's enumerators were not found";
    EXPECT_STREQ(NorvIpc_StatusName(NORV_STATUS_TIMEOUT), "NORV_STATUS_TIMEOUT");
    // The sweep covers the gaps between codes as well as the codes. A code above 1000 would not be
    // compared, so raise the bound if the header gains one.
    for (int value = -1; value <= 1000; ++value) {
        const auto found = named.find(value);
        const char* expected = found != named.end() ? found->second.c_str() : "NORV_STATUS_UNKNOWN";
        EXPECT_STREQ(NorvIpc_StatusName(static_cast<norv_statusCode_t>(value)), expected) << value;
    }
    EXPECT_STREQ(
        NorvIpc_StatusName(static_cast<norv_statusCode_t>(std::numeric_limits<int>::min())),
        "NORV_STATUS_UNKNOWN");
}

TEST(UrlProblemTest, AcceptsTheThreeSchemesUpToSixtyThreeCharacters) {
    const std::string longest = "ipc:///" + std::string(NORV_IPC_SVC_URL_SIZE - 1 - 7, 'a');
    ASSERT_EQ(longest.size(), static_cast<size_t>(NORV_IPC_SVC_URL_SIZE - 1));
    for (const std::string& good :
         {std::string("ipc:///run/svc.sync"), std::string("tcp://127.0.0.1:5555"),
          std::string("tcp://[::1]:5555"), std::string("tcp4://127.0.0.1:5555"),
          std::string("tcp6://[::1]:5555"), std::string("inproc://bus"), longest}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(NorvIpc_UrlProblem(good.c_str()), nullptr);
        EXPECT_EQ(NorvIpc_CheckUrl("op", good.c_str()), NORV_STATUS_OK);
    }
    // One clearing is enough for the whole loop, because each expected line quotes its own URL and
    // so can't be counted for another.
    LogRecorder::clear();
    // Near misses of the accepted forms: a scheme without its slashes, a leading space, an unknown
    // scheme. `longest + "b"` has a valid scheme and is one character too long, so length alone
    // must refuse it.
    for (const std::string& bad :
         {std::string("/tmp/x"), std::string(""), std::string("ipc:/tmp/x"),
          std::string("nosuch://where"), std::string(" ipc:///tmp/x"), std::string("tcp:127.0.0.1"),
          longest + "b", "inproc://" + std::string(200, 'x')}) {
        SCOPED_TRACE(bad);
        const char* problem = NorvIpc_UrlProblem(bad.c_str());
        ASSERT_NE(problem, nullptr);
        // The text names the three schemes whatever the reason, for URLs that are merely too long
        // as well.
        for (const char* scheme : {"ipc://", "tcp://", "inproc://"}) {
            EXPECT_NE(std::strstr(problem, scheme), nullptr) << problem;
        }
        EXPECT_EQ(NorvIpc_CheckUrl("SomeOp", bad.c_str()), NORV_STATUS_INVALID_PARAMETER);
        // The URL is expected whole in the log, even the one of 209 characters.
        EXPECT_EQ(
            LogRecorder::count(Level::err, "SomeOp: refusing URL \"" + bad + "\": " + problem), 1u);
    }
    EXPECT_NE(NorvIpc_UrlProblem(nullptr), nullptr);
    EXPECT_EQ(NorvIpc_CheckUrl("SomeOp", nullptr), NORV_STATUS_INVALID_PARAMETER);
}

TEST(MapNngErrorsTest, MapsByValue) {
    struct Case {
        int nng;
        norv_statusCode_t status;
    } cases[] = {
        {0, NORV_STATUS_IPC_OK},
        {NNG_EINTR, NORV_STATUS_IPC_EINTR},
        {NNG_ETIMEDOUT, NORV_STATUS_IPC_ETIMEDOUT},
        {NNG_ECLOSED, NORV_STATUS_IPC_ECLOSED},
        {NNG_ECONNABORTED, NORV_STATUS_IPC_ECONNRESET},  // 18 -> 118, by value
        {NNG_ECONNRESET, NORV_STATUS_IPC_ECONNABORTED},  // 19 -> 119, by value
        {NNG_ECONNSHUT, NORV_STATUS_IPC_ECONNSHUT},
        {NNG_EINTERNAL, NORV_STATUS_IPC_EINTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nng);
        EXPECT_EQ(NorvIpc_MapNngErrors(c.nng), c.status);
    }
    // Every value from 0 to 31 maps to 100 plus itself, whether or not NNG gives it a name.
    // NNG_EINTERNAL lies outside this range and is covered by its row above.
    for (int v = 0; v <= 31; ++v) {
        EXPECT_EQ(NorvIpc_MapNngErrors(v), 100 + v);
    }
    LogRecorder::clear();
    // 32 is the first value past the range. NNG_ESYSERR and NNG_ETRANERR are high flag bits with
    // another error's number below them, so the 5 and the 3 must not be cut out and mapped to 105
    // and 103.
    for (int v : {32, -1, 999, NNG_ESYSERR | 5, NNG_ETRANERR | 3}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(NorvIpc_MapNngErrors(v), NORV_STATUS_ERROR);
        EXPECT_EQ(LogRecorder::count(
                      Level::err, "NorvIpc_MapNngErrors: unknown nng error " + std::to_string(v)),
                  1u);
    }
}

TEST(ConfigUrlsTest, KeepsThePointerNotACopy) {
    NorvIpcSvc_Urls urls{};
    NorvIpcSvc_ConfigUrls(&urls, 3);
    EXPECT_EQ(g_ipc_urls, &urls);
    EXPECT_EQ(g_num_pub_urls, 3);
    // Written after the configuration call, and seen through the global. The caller's struct must
    // therefore stay alive and unchanged for as long as it is configured.
    std::strcpy(urls.NORV_IPC_SVC_SYNC_URL, "inproc://changed-later");
    EXPECT_STREQ(g_ipc_urls->NORV_IPC_SVC_SYNC_URL, "inproc://changed-later");
    // `urls` lives on this test's stack, so the global has to be emptied before the test returns.
    // Otherwise later tests in the process would find a dangling pointer.
    NorvIpcSvc_ConfigUrls(nullptr, 0);
    EXPECT_EQ(g_ipc_urls, nullptr);
}

}  // namespace
