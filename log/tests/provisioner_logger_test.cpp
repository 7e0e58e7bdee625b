// The provisioning program's logger: created once, made the registry's default, printing to
// standard output also when no log daemon is there.
#include <gtest/gtest.h>

#include "log/velm_log.hpp"
#include "log/velm_log_logger_default.hpp"
#include "log_test_support.hpp"
#include "velm_provisioner_logger.hpp"
#include "velm_test/output_capture.hpp"
#include "velm_test/test_support.hpp"

namespace {

namespace Prov = Velmora::DARAdedirorereVeva::Logger;
using namespace Velmora::Log;

// One test, in order, because the provisioner logger is a process-wide singleton.
TEST(ProvisionerLogger, CreatedOnceRegisteredAndPrinting) {
    EXPECT_EQ(Prov::getLogger(), nullptr);

    const std::string name = velm_test::unique_name("velm_prov_logger");
    velm_log_test::LoggerSegment segment(name);
    {
        velm_test::OutputCapture capture(std::cout);
        Prov::initializeLogger(name);
        auto logger = Prov::getLogger();
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(logger, velm_logger);
        EXPECT_EQ(logger->get_name(), name);
        EXPECT_EQ(VelmLog::getInstance().get_default_logger(), logger);
        // With no daemon queue under this name the record still reaches standard output.
        logger->info("[ZigBeeProv]: node {:04X}", 0x1A2B);
        EXPECT_NE(capture.text().find("][" + name + "][INFO] [ZigBeeProv]: node 1A2B\n"),
                  std::string::npos)
            << capture.text();
    }
    const auto first = Prov::getLogger();
    Prov::initializeLogger(velm_test::unique_name("velm_prov_other"));
    EXPECT_EQ(Prov::getLogger(), first);
    EXPECT_EQ(VelmLog::getInstance().get_default_logger(), first);
}

TEST(DefaultTypeLogger, EachCallMakesAnIndependentUnregisteredLogger) {
    const std::string name = velm_test::unique_name("velm_default_type");
    velm_log_test::LoggerSegment segment(name);
    const std::size_t threads = velm_test::thread_count();
    velm_test::OutputCapture capture(std::cout);
    {
        auto a = create_default_type_logger(name);
        auto b = create_default_type_logger(name);
        EXPECT_NE(a, b);
        EXPECT_TRUE(velm_test::thread_count_becomes(threads + 2))  // one worker each
            << velm_test::thread_count();
        EXPECT_EQ(VelmLog::getInstance().get_logger(name), nullptr);
    }
    EXPECT_TRUE(velm_test::thread_count_becomes(threads)) << velm_test::thread_count();
}

}  // namespace
