// Settings segments as a careless or broken writer may leave them: the wrong size, levels out of
// range, flag bytes other than 0 and 1, a directory without terminator, and a record rewritten
// while 8 threads log. The logger must neither crash nor read past the record, and its decisions
// must follow what the record says. Only the loggers' own segments are touched, never the global
// one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::ScopedSegment;
using velm_log_test::TestSink;

constexpr std::size_t RECORD = sizeof(ClearableLogConfiguration);

// Byte image of a record; offsets are those of the shared layout.
struct Image {
    unsigned char bytes[RECORD] = {};
    Image& u32(std::size_t at, std::uint32_t v) {
        std::memcpy(bytes + at, &v, sizeof v);
        return *this;
    }
    Image& byte(std::size_t at, unsigned char v) {
        bytes[at] = v;
        return *this;
    }
    // Written (spec version 1), with a trace and a flush level, their flag bytes as given.
    static Image levels(std::uint32_t trace, std::uint32_t flush, unsigned char flag = 1) {
        Image i;
        return i.u32(0, 1).byte(8, flag).u32(12, trace).byte(16, flag).u32(20, flush);
    }
};

std::unique_ptr<Logger> make_logger(const std::string& name, std::shared_ptr<BaseSink> sink) {
    return std::make_unique<Logger>(std::initializer_list<std::shared_ptr<BaseSink>>{sink}, name,
                                    nullptr);
}

// Every level value against the logger's decision, as the raw 32-bit comparison.
void expect_threshold(const Logger& logger, std::uint32_t threshold) {
    for (std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(logger.should_log(static_cast<TraceLevel>(level)), level <= threshold)
            << "level " << level << ", threshold " << threshold;
    }
}

// Makes a segment of exactly `size` bytes holding the start of `image`, as a writer that does not
// know the record's size would.
void make_raw_segment(const std::string& name, std::size_t size, const Image& image) {
    ::shm_unlink(name.c_str());
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::vector<unsigned char> bytes(size, 0xEE);  // what lies past the record: not a setting
    if (size != 0) {
        std::memcpy(bytes.data(), image.bytes, std::min(size, RECORD));
        ASSERT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    }
    ::close(fd);
}

off_t segment_size(const std::string& name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(BadSettingsSegment, ShortSegmentIsGrownLongOneKeptBeforeItIsRead) {
    // Shorter: grown to the record, what is missing reads as zero (16 bytes still hold a trace
    // level of err). Longer: the record is the first 200 bytes, the rest stays as it is (a newer
    // writer's segment is never shrunk under the processes that map it).
    struct Case {
        std::size_t size;
        std::uint32_t threshold;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {16, 1}, {199, 2}, {201, 2}, {4096, 2}, {1 << 20, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("segment of " + std::to_string(c.size) + " bytes");
        const std::string name = velm_test::unique_name("velm_bad_size");
        const std::string segment = assemble_shm_individual_config_name(name);
        Image image = Image::levels(2, 0);
        if (c.size == 16) {
            image.u32(12, 1);
        }
        make_raw_segment(segment, c.size, image);
        auto sink = std::make_shared<TestSink>();
        std::unique_ptr<Logger> logger;
        ASSERT_NO_THROW(logger = make_logger(name, sink));
        EXPECT_EQ(segment_size(segment), static_cast<off_t>(std::max(c.size, RECORD)));
        if (c.size < 12) {
            // Nothing written there (spec version 0): the global record or the local default
            // decides, which this test does not pin; the logger only has to work.
            logger->err("still logging");
        } else {
            expect_threshold(*logger, c.threshold);
            sink->clear();
            logger->err("e");
            logger->info("i");
            ASSERT_EQ(sink->traces().size(), c.threshold >= 3 ? 2u : 1u);
            EXPECT_EQ(sink->traces()[0].get_message(), "e");
        }
        logger.reset();
        ::shm_unlink(segment.c_str());
    }
}

TEST(BadSettingsSegment, OutOfRangeLevelsAndFlagBytesAreReadAsTheyStand) {
    // A level above debug admits every record (it is only compared); any non-zero flag byte
    // counts as set, a zero one defers to the next source.
    struct Case {
        std::uint32_t trace;
        std::uint32_t flush;
        unsigned char flag;
    };
    const Case cases[] = {{5, 5, 1},
                          {7, 0, 2},
                          {0x80000000u, 1, 0xFF},
                          {0xFFFFFFFFu, 0xFFFFFFFFu, 1},
                          {2, 0xFFFFFFFFu, 0x80}};
    const std::string name = velm_test::unique_name("velm_bad_levels");
    ScopedSegment segment(assemble_shm_individual_config_name(name));
    auto sink = std::make_shared<TestSink>();
    auto logger = make_logger(name, sink);
    for (const Case& c : cases) {
        SCOPED_TRACE("trace " + std::to_string(c.trace) + ", flush " + std::to_string(c.flush) +
                     ", flag byte " + std::to_string(c.flag));
        std::memcpy(static_cast<void*>(&segment.data()),
                    Image::levels(c.trace, c.flush, c.flag).bytes, RECORD);
        expect_threshold(*logger, c.trace);
        sink->clear();
        logger->err("e");
        logger->warn("w");
        logger->info("i");
        logger->debug("d");
        const auto traces = sink->traces();
        ASSERT_EQ(traces.size(), c.trace >= 4 ? 4u : c.trace);
        for (const RuntimeTrace& t : traces) {
            const auto level = static_cast<std::uint32_t>(t.get_level());
            EXPECT_EQ(t.get_level_string(), to_string_ref(t.get_level()));
            EXPECT_NE(t.get_level_string(), "UNKNOWN");
            EXPECT_EQ(t.is_flush_needed(), level <= c.flush);
        }
    }
}

TEST(BadSettingsSegment, DirectoryWithoutTerminatorStopsAtTheEndOfItsBuffer) {
    const std::string name = velm_test::unique_name("velm_bad_directory");
    ScopedSegment segment(assemble_shm_individual_config_name(name));
    Image image = Image::levels(3, 0);
    image.byte(24, 0x7F);  // a flag byte other than 1
    std::memset(image.bytes + 25, 'd', CONFIG_STRING_BUFF_LEN);
    std::memset(image.bytes + 25 + CONFIG_STRING_BUFF_LEN, 'X', 3);  // the padding after it
    std::memcpy(static_cast<void*>(&segment.data()), image.bytes, RECORD);

    auto sink = std::make_shared<TestSink>();
    auto logger = make_logger(name, sink);
    expect_threshold(*logger, 3);

    // Through the mapping, and through an exact-size copy where AddressSanitizer sees the end.
    const auto mapped = segment.data().get_log_directory();
    EXPECT_TRUE(mapped.first);
    EXPECT_EQ(mapped.second, std::string(CONFIG_STRING_BUFF_LEN, 'd'));
    auto copy = std::make_unique<ClearableLogConfiguration>();
    std::memcpy(static_cast<void*>(copy.get()), image.bytes, RECORD);
    EXPECT_EQ(copy->get_log_directory(), mapped);

    // A writer that then stores a proper path leaves the old tail behind its terminator.
    segment.data().set_log_directory("/var/log/x");
    EXPECT_EQ(segment.data().get_log_directory(), std::make_pair(true, std::string("/var/log/x")));
}

TEST(BadSettingsSegment, RewrittenWhileEightThreadsLog) {
    const std::string name = velm_test::unique_name("velm_racing_settings");
    ScopedSegment segment(assemble_shm_individual_config_name(name));
    auto sink = std::make_shared<TestSink>();
    auto logger = make_logger(name, sink);
    sink->clear();

    // The writer cycles through records, in 32-bit words as another process's stores land:
    // proper levels, off, out of range, unwritten with flags, and arbitrary bytes, so readers
    // also meet half-written mixtures of them.
    std::vector<Image> images{Image::levels(1, 0), Image::levels(4, 4), Image::levels(0, 0),
                              Image::levels(9, 0xFFFFFFFFu, 0xFF), Image::levels(3, 2).u32(0, 0)};
    Image noise;
    for (std::size_t i = 0; i < RECORD; ++i) {
        noise.bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    images.push_back(noise);
    auto* words = reinterpret_cast<std::uint32_t*>(&segment.data());
    std::atomic<bool> stop{false};
    std::atomic<long> rewrites{0};
    std::thread writer([&] {
        for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            const Image& image = images[n % images.size()];
            for (std::size_t w = 0; w < RECORD / 4; ++w) {
                std::uint32_t v;
                std::memcpy(&v, image.bytes + w * 4, 4);
                __atomic_store_n(&words[w], v, __ATOMIC_RELAXED);
            }
            rewrites.fetch_add(1, std::memory_order_relaxed);
        }
    });

    constexpr int THREADS = 8;
    constexpr int RECORDS = 20000;
    std::vector<std::thread> loggers;
    for (int t = 0; t < THREADS; ++t) {
        loggers.emplace_back([&logger, t] {
            for (int i = 0; i < RECORDS; ++i) {
                switch (i % 4) {
                    case 0:
                        logger->err("t={} i={}", t, i);
                        break;
                    case 1:
                        logger->warn("t={} i={}", t, i);
                        break;
                    case 2:
                        logger->info("t={} i={}", t, i);
                        break;
                    default:
                        logger->debug("t={} i={}", t, i);
                        break;
                }
            }
        });
    }
    for (auto& l : loggers) {
        l.join();
    }
    stop = true;
    writer.join();
    EXPECT_GT(rewrites.load(), 0);
    std::printf("[stress] settings rewritten %ld times while %d threads made %d records\n",
                rewrites.load(), THREADS, THREADS * RECORDS);

    // Whatever each decision met, a record that passed is whole and at the level it was made.
    const auto traces = sink->traces();
    EXPECT_LE(traces.size(), static_cast<std::size_t>(THREADS * RECORDS));
    std::vector<std::vector<bool>> seen(THREADS, std::vector<bool>(RECORDS, false));
    for (const RuntimeTrace& trace : traces) {
        int t = -1;
        int i = -1;
        int used = 0;
        ASSERT_EQ(std::sscanf(trace.get_message().c_str(), "t=%d i=%d%n", &t, &i, &used), 2)
            << trace.get_message();
        ASSERT_EQ(static_cast<std::size_t>(used), trace.get_message().size());
        ASSERT_TRUE(t >= 0 && t < THREADS && i >= 0 && i < RECORDS) << trace.get_message();
        EXPECT_FALSE(seen[t][i]) << "twice: " << trace.get_message();
        seen[t][i] = true;
        EXPECT_EQ(static_cast<int>(trace.get_level()), i % 4 + 1) << trace.get_message();
        EXPECT_EQ(trace.get_logger_name(), name);
    }

    // Once the writer is done, the last record it left decides again, exactly.
    std::memcpy(static_cast<void*>(&segment.data()), Image::levels(2, 1).bytes, RECORD);
    expect_threshold(*logger, 2);
    sink->clear();
    logger->err("e");
    logger->info("i");
    ASSERT_EQ(sink->traces().size(), 1u);
    EXPECT_TRUE(sink->traces()[0].is_flush_needed());
}

}  // namespace
