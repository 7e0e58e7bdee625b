// quil_sim_control.h - test controls of the simulated Zigbee middleware client.
//
// NOT PART OF THE MIDDLEWARE API: a real middleware has none of this. In-process tests use it to
// put the simulator into a known state, to force results, to inject network events and to see
// which middleware calls were made with which arguments. C++ only.
//
// Everything here is thread-safe. Do not call reset() from inside an event handler.
#ifndef QUIL_SIM_CONTROL_H
#define QUIL_SIM_CONTROL_H

#ifndef __cplusplus
#error "quil_sim_control.h is a C++ test interface"
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <quil/quil_status.h>
#include <quil/zb_types.h>

namespace quil_sim {

// The simulator's settings after reset().
struct Options {
    // Node table file; empty keeps the network in memory only (a fresh one at every reset).
    std::string state_file;
    // Devices in radio range, one "EUI64HEX:INSTALLCODEHEX" a line; empty: no device in range.
    std::string devices_file;
    // Time from the moment a device may join (zero-touch enabled with it on the allow list, or
    // permit-join open) to its DEVICE_JOINED event.
    std::chrono::milliseconds join_delay{300};
    // How long permit-join stays open unless closed earlier.
    std::chrono::milliseconds permit_join_duration{std::chrono::seconds(180)};
    // true: ignore the settings above and read QUIL_ZB_SIM_STATE, QUIL_ZB_SIM_DEVICES,
    // QUIL_ZB_SIM_JOIN_DELAY_MS, QUIL_ZB_SIM_PERMIT_JOIN_MS, QUIL_ZB_SIM_FAIL,
    // QUIL_ZB_SIM_DELAY_MS, QUIL_ZB_SIM_ADAPTER_STATE and QUIL_ZB_SIM_CALL_LOG now, exactly as a
    // new process does on its first call. A reset without it stops appending to the call log file.
    bool from_environment = false;
};

// Back to the state of a process that has made no call yet: stops the event thread (pending
// events are dropped), uninitialises the adapter, forgets handlers, allow list, forced results,
// forced adapter state and the call log, and clears the node table in memory. The state file is
// read again at the next adapterInit, as in a new process.
void reset(const Options& options = {});

// From now on the operation (its name without the quilZb_ prefix, e.g. "networkZtsEnable", as in
// QUIL_ZB_SIM_FAIL) is still logged but does nothing and returns `status`, whatever its value.
// Returns false for an unknown operation name.
bool force_result(const std::string& operation, quil_status_t status);
// Lets the operation do its work again.
void clear_forced_result(const std::string& operation);

// adapterGetState reports `state` (named or not) from now on, initialised or not.
void force_adapter_state(quilZb_adapterState_t state);
void clear_forced_adapter_state();

// Queues a network event for the registered network handlers, delivered on the simulator's event
// thread like a real one. The second form copies `node` and points event.node at the copy for
// the handlers' calls (as the simulator does for DEVICE_JOINED). False when the adapter is not
// initialised (there is no event thread then).
bool inject_network_event(quilZb_networkEvent_t event);
bool inject_network_event(quilZb_networkEvent_t event, const quilZb_nodeInfo_t& node);

// One middleware call as the simulator received it.
struct Call {
    std::string operation;  // without the quilZb_ prefix, e.g. "networkGetNodeFromNodeId"
    // Scalar arguments in order, widened to 64 bits; pointers (handlers too) as their address.
    // A record passed by value contributes its scalar fields in declaration order (bools as 0/1,
    // nested records flattened), its byte arrays go to `data`.
    std::vector<std::uint64_t> args;
    // Byte arrays of records passed by value, in order; for networkZtsAddDevices the device
    // array as the middleware reads it (26 bytes a device), when the pointer is not null.
    std::vector<std::uint8_t> data;
};

// Calls since the last reset() or clear_calls(), oldest first (the newest 10000 at most).
std::vector<Call> calls();
void clear_calls();

// Id of the event thread; a default id when none runs.
std::thread::id event_thread_id();

// Waits until no event is queued or being delivered and no join is pending (a join counts from
// the moment it is scheduled until its DEVICE_JOINED event has been delivered, or until it is
// dropped because the device may no longer join). True at once when no event thread runs. False
// on time-out.
bool wait_idle(std::chrono::milliseconds timeout);

}  // namespace quil_sim

#endif  // QUIL_SIM_CONTROL_H
