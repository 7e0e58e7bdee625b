// velm_permit_join_renewal.hpp - keeps permit-join open for as long as a "ugs" run says it waits.
// The middleware chooses how long one opening lasts and reports no end; a Zigbee 3.0 stack opens
// for at least 180 s (the base device behaviour's minimum commissioning time) and for at most
// 254 s, the longest a permit-join request can ask. Renewing every 60 s, a third of the shortest
// of those windows, keeps the network open with a wide margin for a slow middleware call on a
// loaded hub, at the cost of one permit-join broadcast a minute.
//
// VELM_PROVISIONER_RENEW_MS (200 to 60000) shortens the interval; the tests need it to run
// against a short simulated window, and it cannot lengthen the interval.
//
// Main thread only.
#pragma once

#include <chrono>
#include <string>

#include "velm_unique_fd.hpp"

class PermitJoinRenewal {
  public:
    static constexpr std::chrono::milliseconds kInterval{60000};
    static constexpr std::chrono::milliseconds kShortestInterval{200};

    // The interval, kInterval unless the environment shortens it.
    static std::chrono::milliseconds Interval();

    // Starts the periodic timer; false, with error set, when it cannot be made.
    bool Start(std::string& error);

    // Readable when a renewal is due; -1 before Start().
    int fd() const { return mTimer.get(); }

    // Takes the due tick, so that fd() waits for the next one.
    void Acknowledge();

  private:
    UniqueFd mTimer;
};
