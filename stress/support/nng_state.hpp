// What NNG itself counts for every socket, dialer, listener and pipe of the process, for a failed
// test's message: which side lost its connection, and whether a dialer still tries (its connect,
// refused and disconnect counts) is what a time-out alone cannot say.
#pragma once

#include <string>

namespace stress {

// One line per NNG object: its kind and id, then its non-zero counters and strings ("url=...").
// Empty when NNG keeps no statistics.
std::string nng_state();

}  // namespace stress
