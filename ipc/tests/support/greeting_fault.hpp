// Holds back chosen greetings that this process's NNG sockets write until the other side has hung
// up, so that the write fails as it does when a service shuts a connection down just as it is made
// (a Stop does that): with EPIPE, from the kernel. NNG writes through sendmsg(2), and this
// executable's own sendmsg (greeting_fault.cpp) comes before the C library's for libnng's calls.
#pragma once

#include <cstdint>

#include "velm_test/event_count.hpp"

namespace ipc_test {

// The next `n` greetings of sockets of `protocol` (raw_peer.hpp: kProtoReq0, kProtoSub0) wait, at
// most two seconds each, until the other side has hung up.
void hold_greetings(std::uint16_t protocol, int n);
// Counts the held greetings whose write then failed with EPIPE.
velm_test::EventCount& failed_greetings();

}  // namespace ipc_test
