// velm_permit_join_renewal.cpp - the renewal timer of a permit-join run.
#include "velm_permit_join_renewal.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

std::chrono::milliseconds PermitJoinRenewal::Interval() {
    const char* text = std::getenv("VELM_PROVISIONER_RENEW_MS");
    if (text == nullptr || *text == '\0') {
        return kInterval;
    }
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms < kShortestInterval.count() || ms > kInterval.count()) {
        return kInterval;
    }
    return std::chrono::milliseconds(ms);
}

bool PermitJoinRenewal::Start(std::string& error) {
    mTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!mTimer.valid()) {
        error = std::system_category().message(errno);
        return false;
    }
    const auto interval = Interval();
    timespec period{};
    period.tv_sec = static_cast<time_t>(interval.count() / 1000);
    period.tv_nsec = static_cast<long>(interval.count() % 1000) * 1000000L;
    const itimerspec spec{period, period};
    if (::timerfd_settime(mTimer.get(), 0, &spec, nullptr) != 0) {
        error = std::system_category().message(errno);
        mTimer.reset();
        return false;
    }
    return true;
}

void PermitJoinRenewal::Acknowledge() {
    std::uint64_t ticks = 0;
    (void)!::read(mTimer.get(), &ticks, sizeof ticks);
}
