// Fuzzes the log-settings record as other processes leave it in a settings segment. Input:
//   byte 0       bit 0: the bytes are the global record (else the logger's own); bits 1-2: what
//                the other segment holds; bits 3-5: the local default level; bit 6: also run
//                the record's setters and clear operations on it
//   bytes 1-200  the 200-byte record (zero-filled when the input is shorter)
//
// Properties: a logger's decision for every level, and the flush request of what it logs, follow
// the rule (own record if written and its flag set, else the global one, else the local default),
// reading the level as the raw 32-bit value it holds; every getter returns exactly the stored
// flag byte (any non-zero byte is set) and value; the directory stops at the first NUL and never
// runs past its 128 bytes; and nothing reads past the record (the getters run on an exact-size
// copy under AddressSanitizer).
//
// The process-wide segment "velm_log_config" is redirected to a private one (the executable is
// linked with --wrap=shm_open), so fuzzing never touches the settings other programs read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/sinks/velm_log_base_sink.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "log/velm_log_logger.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace Velmora::Log;
constexpr std::size_t RECORD = sizeof(ClearableLogConfiguration);
static_assert(RECORD == 200);

std::string gPrivateGlobal;

}  // namespace

extern "C" int __real_shm_open(const char* name, int oflag, mode_t mode);
extern "C" int __wrap_shm_open(const char* name, int oflag, mode_t mode) {
    if (!gPrivateGlobal.empty() &&
        std::strcmp(name, assemble_shm_global_config_name().c_str()) == 0) {
        name = gPrivateGlobal.c_str();
    }
    return __real_shm_open(name, oflag, mode);
}

namespace {

class CaptureSink : public BaseSink {
  public:
    bool sink(const RuntimeTrace& trace) override {
        traces.push_back(trace);
        return true;
    }
    std::vector<RuntimeTrace> traces;
};

struct Rig {
    std::string name;
    std::unique_ptr<IpcSharedMemory<ClearableLogConfiguration>> global;
    std::unique_ptr<IpcSharedMemory<ClearableLogConfiguration>> own;
    std::shared_ptr<CaptureSink> sink;
    std::unique_ptr<Logger> logger;
};
Rig* gRig = nullptr;

void remove_segments() {
    if (gRig != nullptr) {
        ::shm_unlink(assemble_shm_individual_config_name(gRig->name).c_str());
    }
    if (!gPrivateGlobal.empty()) {
        ::shm_unlink(gPrivateGlobal.c_str());
    }
}

std::uint32_t u32(const unsigned char* r, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r + at, sizeof v);
    return v;
}
std::uint64_t u64(const unsigned char* r, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, r + at, sizeof v);
    return v;
}

// The reader's rule on raw bytes: (record written, flag byte, value offset).
std::uint32_t pick(const unsigned char* own, const unsigned char* global, std::size_t flagAt,
                   std::uint32_t localDefault) {
    for (const unsigned char* r : {own, global}) {
        if (u32(r, 0) != 0 && r[flagAt] != 0) {
            return u32(r, flagAt + 4);
        }
    }
    return localDefault;
}

void check_getters(const ClearableLogConfiguration& c, const unsigned char* r) {
    VELM_FUZZ_CHECK(c.get_spec_version() == u32(r, 0));
    VELM_FUZZ_CHECK(c.read_shared_spec_version() == u32(r, 0));
    VELM_FUZZ_CHECK(c.get_config_version() == u32(r, 4));
    const auto trace = c.get_trace_level();
    VELM_FUZZ_CHECK(trace.first == (r[8] != 0) &&
                    static_cast<std::uint32_t>(trace.second) == u32(r, 12));
    VELM_FUZZ_CHECK(c.read_shared_trace_level() == trace);
    const auto flush = c.get_flush_level();
    VELM_FUZZ_CHECK(flush.first == (r[16] != 0) &&
                    static_cast<std::uint32_t>(flush.second) == u32(r, 20));
    VELM_FUZZ_CHECK(c.read_shared_flush_level() == flush);
    const auto dir = c.get_log_directory();
    const char* text = reinterpret_cast<const char*>(r + 25);
    VELM_FUZZ_CHECK(dir.first == (r[24] != 0));
    VELM_FUZZ_CHECK(dir.second == std::string(text, strnlen(text, CONFIG_STRING_BUFF_LEN)));
    VELM_FUZZ_CHECK(c.get_log_rotation_file_num() == std::make_pair(r[156] != 0, u32(r, 160)));
    VELM_FUZZ_CHECK(c.get_log_rotation_file_bytes() == std::make_pair(r[168] != 0, u64(r, 176)));
    VELM_FUZZ_CHECK(c.get_upload_enable() == std::make_pair(r[184] != 0, r[185] != 0));
    VELM_FUZZ_CHECK(c.get_upload_period_minutes() == std::make_pair(r[188] != 0, u32(r, 192)));
    VELM_FUZZ_CHECK(c.get_deletion_archive_after_uploading() ==
                    std::make_pair(r[196] != 0, r[197] != 0));
}

// The setters and clear operations on a record that held anything: each changes its own field
// only, and the getters go on agreeing with the bytes.
void check_writes(ClearableLogConfiguration& c, const unsigned char* input) {
    unsigned char before[RECORD];
    std::memcpy(before, &c, RECORD);
    const std::size_t dirLen = input[0] % 131;  // around the 127-character limit
    const std::string dir(dirLen, static_cast<char>(input[1] | 1));
    try {
        c.set_log_directory(dir);
        VELM_FUZZ_CHECK(dirLen <= CONFIG_STRING_BUFF_LEN - 1);
        VELM_FUZZ_CHECK(c.get_log_directory() == std::make_pair(true, dir));
    } catch (const std::invalid_argument&) {
        VELM_FUZZ_CHECK(dirLen > CONFIG_STRING_BUFF_LEN - 1);
        VELM_FUZZ_CHECK(std::memcmp(before, &c, RECORD) == 0);
    }
    c.clear_trace_level();
    c.clear_upload_enable();
    c.set_flush_level(static_cast<TraceLevel>(input[2]));
    unsigned char after[RECORD];
    std::memcpy(after, &c, RECORD);
    VELM_FUZZ_CHECK(after[8] == 0 && after[184] == 0 && after[16] == 1 &&
                    u32(after, 20) == input[2]);
    check_getters(c, after);
    c.clear_log_directory();
    VELM_FUZZ_CHECK(c.get_log_directory() == std::make_pair(false, std::string()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string tag = std::to_string(::getpid());
    gPrivateGlobal = "velm_fuzz_global_" + tag;
    gRig = new Rig;
    gRig->name = "fuzz_settings_" + tag;
    std::atexit(remove_segments);
    // The private stand-in must exist before the first open: the library tests the real name's
    // existence before it opens with or without the create flag.
    const int fd = ::shm_open(gPrivateGlobal.c_str(), O_RDWR | O_CREAT, 0600);
    VELM_FUZZ_CHECK(fd >= 0);
    ::close(fd);
    const auto rw = std::ios_base::in | std::ios_base::out;
    const auto perm = static_cast<IpcPermMode>(0600);
    gRig->global = std::make_unique<IpcSharedMemory<ClearableLogConfiguration>>(
        assemble_shm_global_config_name(), rw, perm);
    gRig->own = std::make_unique<IpcSharedMemory<ClearableLogConfiguration>>(
        assemble_shm_individual_config_name(gRig->name), rw, perm);
    gRig->sink = std::make_shared<CaptureSink>();
    gRig->logger = std::make_unique<Logger>(
        std::initializer_list<std::shared_ptr<BaseSink>>{gRig->sink}, gRig->name, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    unsigned char record[RECORD] = {};
    std::memcpy(record, data + 1, std::min(size - 1, RECORD));

    // The other segment: absent, written but empty, written with levels, or never written but
    // with flags (which must be ignored).
    unsigned char other[RECORD] = {};
    switch ((selector >> 1) & 3) {
        case 1:
            other[0] = 1;
            break;
        case 2:
            other[0] = 1;
            other[8] = 1;
            other[12] = static_cast<unsigned char>(TraceLevel::warn);
            other[16] = 1;
            other[20] = static_cast<unsigned char>(TraceLevel::err);
            break;
        case 3:
            other[8] = 1;
            other[12] = static_cast<unsigned char>(TraceLevel::err);
            other[16] = 1;
            other[20] = static_cast<unsigned char>(TraceLevel::debug);
            break;
        default:
            break;
    }
    const bool asGlobal = (selector & 1) != 0;
    const unsigned char* own = asGlobal ? other : record;
    const unsigned char* global = asGlobal ? record : other;
    std::memcpy(&gRig->own->get_data(), own, RECORD);
    std::memcpy(&gRig->global->get_data(), global, RECORD);
    const auto localLevel = static_cast<std::uint32_t>((selector >> 3) & 7);
    gRig->logger->set_trace_level(static_cast<TraceLevel>(localLevel));
    gRig->logger->set_flush_level(static_cast<TraceLevel>(7 - localLevel));

    const std::uint32_t traceLevel = pick(own, global, 8, localLevel);
    const std::uint32_t flushLevel = pick(own, global, 16, 7 - localLevel);
    for (std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 0xFFFFFFFFu}) {
        VELM_FUZZ_CHECK(gRig->logger->should_log(static_cast<TraceLevel>(level)) ==
                        (level <= traceLevel));
    }
    Logger& logger = *gRig->logger;
    gRig->sink->traces.clear();
    logger.err("e");
    logger.warn("w");
    logger.info("i");
    logger.debug("d");
    std::size_t next = 0;
    for (std::uint32_t level = 1; level <= 4; ++level) {
        if (level > traceLevel) {
            continue;
        }
        VELM_FUZZ_CHECK(next < gRig->sink->traces.size());
        const RuntimeTrace& t = gRig->sink->traces[next++];
        VELM_FUZZ_CHECK(static_cast<std::uint32_t>(t.get_level()) == level);
        VELM_FUZZ_CHECK(t.is_flush_needed() == (level <= flushLevel));
    }
    VELM_FUZZ_CHECK(next == gRig->sink->traces.size());

    // The getters on an exact-size copy: a read past the record is an AddressSanitizer report.
    auto copy = std::make_unique<ClearableLogConfiguration>();
    std::memcpy(static_cast<void*>(copy.get()), record, RECORD);
    check_getters(*copy, record);
    if ((selector & 0x40) != 0) {
        check_writes(*copy, record);
    }
    return 0;
}
