// velm_run_lock.hpp - one run per radio. Every run that drives the radio holds an exclusive
// advisory lock (flock) on /run/lock/velmora-zigbee-provisioner.lock from before it touches the
// radio until the process is gone, so after the network is closed; a second run refuses. The
// kernel drops the lock with its last descriptor, so a run that crashed or was killed leaves no
// stale lock behind (the file stays, and means nothing by itself).
//
// Where /run/lock does not let this user create the file and holds none it may open, the lock is
// $XDG_RUNTIME_DIR/velmora-zigbee-provisioner.lock: a user's runs then exclude each other, and
// such a user cannot reach a radio that root's runs use anyway. Without either, the run refuses.
//
// Main thread only; the lock is held for the life of the process.
#pragma once

#include <string>

namespace RunLock {

constexpr const char* kPath = "/run/lock/velmora-zigbee-provisioner.lock";

// Takes the lock for the rest of the process; false, with why set to the one line to print
// (naming the holder's pid when another run holds it), when this run must not touch the radio.
bool Acquire(std::string& why);

}  // namespace RunLock
