// The process-wide logger registry: default logger, name clashes, and a same-name race.
#include <gtest/gtest.h>

#include <thread>

#include "log/velm_log.hpp"
#include "log_test_support.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::LoggerSegment;

// Fixture that builds loggers with no sinks, so these tests exercise only the registry's
// bookkeeping and write no output. The registry is shared by the whole process and keeps entries
// from earlier tests, which is why test names come from unique_name.
class RegistryTest : public ::testing::Test {
  protected:
    std::shared_ptr<Logger> make(const std::string& name) {
        // The segment is created before its logger and held by the fixture until the test ends, so
        // it also outlives the shared pointers local to the test body.
        mSegments.push_back(std::make_unique<LoggerSegment>(name));
        return std::make_shared<Logger>(std::initializer_list<std::shared_ptr<BaseSink>>{}, name,
                                        nullptr);
    }
    std::vector<std::unique_ptr<LoggerSegment>> mSegments;
};

// Passes only for std::invalid_argument with exactly this text. An exception of another type is
// not caught here and leaves the helper.
void expect_invalid(const std::function<void()>& call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST_F(RegistryTest, DefaultLoggerRules) {
    VelmLog& registry = VelmLog::getInstance();
    EXPECT_EQ(&registry, &VelmLog::getInstance());
    const std::string nameA = velm_test::unique_name("velm_log_reg_a");
    auto a = make(nameA);
    auto b = make(velm_test::unique_name("velm_log_reg_b"));

    EXPECT_TRUE(set_default_logger(a));
    EXPECT_TRUE(set_default_logger(a));  // the same object again is fine
    expect_invalid([&] { registry.set_default_logger(nullptr); }, "Invalid logger.");
    // The free function reports by its return value what the member function throws for; both must
    // leave the current default untouched.
    EXPECT_FALSE(set_default_logger(nullptr));
    EXPECT_EQ(registry.get_default_logger(), a);

    // The clash is decided by object identity: the same name is accepted again for a itself, but
    // refused for a second object.
    auto clash = make(nameA);  // another object, same name
    expect_invalid([&] { registry.set_default_logger(clash); },
                   "Another logger already has the same name.");
    EXPECT_FALSE(set_default_logger(clash));
    EXPECT_EQ(registry.get_default_logger(), a);
    EXPECT_EQ(registry.get_logger(nameA), a);

    EXPECT_TRUE(set_default_logger(b));  // a stays registered under its name
    EXPECT_EQ(registry.get_default_logger(), b);
    EXPECT_EQ(registry.get_logger(nameA), a);
    EXPECT_EQ(registry.get_logger(b->get_name()), b);
}

TEST_F(RegistryTest, RegisterAndUnregisterByName) {
    VelmLog& registry = VelmLog::getInstance();
    const std::string name = velm_test::unique_name("velm_log_reg_c");
    auto c = make(name);
    EXPECT_EQ(registry.get_logger(name), nullptr);
    registry.register_logger(c);
    // Registering the same object twice must not throw, unlike the second object with this name
    // below.
    registry.register_logger(c);
    EXPECT_EQ(registry.get_logger(name), c);
    expect_invalid([&] { registry.register_logger(make(name)); },
                   "Another logger already has the same name.");
    registry.unregister_logger(name);
    EXPECT_EQ(registry.get_logger(name), nullptr);
    auto replacement = make(name);
    registry.register_logger(replacement);  // the name is free again
    EXPECT_EQ(registry.get_logger(name), replacement);
    registry.unregister_logger(name);
}

TEST_F(RegistryTest, TwoThreadsSettingSameNameLoggersExactlyOneWins) {
    for (int round = 0; round < 20; ++round) {
        // A new name each round, because a former default stays registered under its name and
        // would make both threads lose.
        const std::string name = velm_test::unique_name("velm_log_reg_race");
        auto first = make(name);
        auto second = make(name);
        std::atomic<int> ready{0};
        bool results[2] = {};
        auto racer = [&](int i, std::shared_ptr<Logger> logger) {
            ready.fetch_add(1);
            // Spin until both threads have arrived, so the two calls overlap as closely as
            // possible.
            while (ready.load() < 2) {
            }
            // Each thread writes only its own element, and the array is read after both joins, so
            // it needs no lock.
            results[i] = set_default_logger(std::move(logger));
        };
        std::thread a(racer, 0, first);
        std::thread b(racer, 1, second);
        a.join();
        b.join();
        // Unequal results mean one true and one false; two winners or two losers both fail.
        ASSERT_NE(results[0], results[1]) << "round " << round;
        auto winner = results[0] ? first : second;
        EXPECT_EQ(VelmLog::getInstance().get_default_logger(), winner);
        EXPECT_EQ(VelmLog::getInstance().get_logger(name), winner);
    }
}

}  // namespace
