// simulator.cpp - the simulated Zigbee network: joining rules, node table, event thread.
#include "simulator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quil_sim::detail {

namespace {

// Bounds the in-memory call list: once it is full, each new call pushes out the oldest one. The
// per-operation counters are kept apart from it, so dropping entries does not disturb the @N
// counting.
constexpr std::size_t kMaxLoggedCalls = 10000;
// Candidates for a network formed without a given channel. Each lies within the 11..26 that
// networkFormNetwork accepts from its callers.
constexpr std::uint8_t kAutoChannels[] = {11, 15, 20, 25};

void report(const std::string& text) {
    std::fprintf(stderr, "quil_zb_sim: %s\n", text.c_str());
}

// An unset variable and an empty one give the same empty string, so callers test empty() for "not
// configured".
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The fallback in /tmp carries the user id because that directory is shared: uid 1000 gets
// /tmp/quil_zb_sim_state-1000, apart from the files of other users.
std::string default_state_path() {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return runtime + "/quil_zb_sim_state";
    }
    return "/tmp/quil_zb_sim_state-" + std::to_string(::getuid());
}

quilZb_nodeInfo_t to_record(const Node& node) {
    quilZb_nodeInfo_t info;
    // Fields that Node has no value for must reach the C caller as zero, not as stack garbage.
    std::memset(&info, 0, sizeof info);
    info.id = node.id;
    info.type = node.type;
    std::memcpy(info.device_info.eui64, node.eui.data(), node.eui.size());
    return info;
}

// Stops the event thread when the process exits without adapterDeinit. Constructed on first use
// of the simulator, so it is destroyed before whatever the program had set up earlier (its
// logger, say), which event handlers may still use while the thread winds down.
struct ExitStopper {
    Simulator& sim;
    ~ExitStopper() { sim.shutdown(); }
};

}  // namespace

// The simulator is allocated once and not deleted, so a call made late in process exit still finds
// a live object. What is destroyed at exit is the stopper, which ends the event thread through
// shutdown().
Simulator& Simulator::instance() {
    static Simulator* sim = new Simulator();
    static ExitStopper stopper{*sim};
    return *sim;
}

Simulator::Simulator() : random_(std::random_device{}()) {
    apply_environment_();
}

// Called from the constructor, before other threads can know the object, and from reset() with the
// mutex held; it takes no lock itself. Starting from a fresh Config lets a variable that is no
// longer set fall back to its default.
void Simulator::apply_environment_() {
    config_ = Config{};
    config_.state_path = env("QUIL_ZB_SIM_STATE");
    if (config_.state_path.empty()) {
        config_.state_path = default_state_path();
    }
    config_.devices_path = env("QUIL_ZB_SIM_DEVICES");
    if (std::string delay = env("QUIL_ZB_SIM_JOIN_DELAY_MS"); !delay.empty()) {
        // Accepts 0 to 86,400,000 ms (one day). Zero makes a device due as soon as the event
        // thread looks at the pending joins.
        if (auto ms = parse_decimal(delay, 0, 24LL * 3600 * 1000)) {
            config_.join_delay = std::chrono::milliseconds(*ms);
        } else {
            report("QUIL_ZB_SIM_JOIN_DELAY_MS=\"" + delay + "\" ignored: not milliseconds");
        }
    }
    if (std::string window = env("QUIL_ZB_SIM_PERMIT_JOIN_MS"); !window.empty()) {
        if (auto ms = parse_decimal(window, 1, 24LL * 3600 * 1000)) {
            config_.permit_join_duration = std::chrono::milliseconds(*ms);
        } else {
            report("QUIL_ZB_SIM_PERMIT_JOIN_MS=\"" + window + "\" ignored: not milliseconds");
        }
    }
    FailSpec fail = parse_fail_spec(env("QUIL_ZB_SIM_FAIL"));
    for (const auto& e : fail.errors) {
        report("QUIL_ZB_SIM_FAIL: " + e + " ignored");
    }
    forced_ = std::move(fail.results);
    forced_from_ = std::move(fail.from_call);
    // The same operation=number form: milliseconds each call of the operation takes.
    FailSpec delays = parse_fail_spec(env("QUIL_ZB_SIM_DELAY_MS"));
    for (const auto& e : delays.errors) {
        report("QUIL_ZB_SIM_DELAY_MS: " + e + " ignored");
    }
    delays_ms_.clear();
    for (const auto& [operation, ms] : delays.results) {
        // Zero and negative delays are left out of the map, so enter() skips the unlock and sleep
        // for those operations.
        if (ms > 0) {
            delays_ms_[operation] = ms;
        }
    }
    // Another process (a test of the program) reads which calls were made; opened once, and
    // appended to one whole line a call, so the runs of several processes may share the file.
    if (call_log_fd_ >= 0) {
        ::close(call_log_fd_);
        call_log_fd_ = -1;
    }
    if (std::string log = env("QUIL_ZB_SIM_CALL_LOG"); !log.empty()) {
        // O_APPEND makes each write go to the current end of the file, which is what lets
        // processes share it. O_CLOEXEC keeps the descriptor out of programs started with exec,
        // and O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
        call_log_fd_ =
            ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (call_log_fd_ < 0) {
            report(log + ": cannot be opened (" + std::strerror(errno) + "), calls are not logged");
        }
    }
    forced_adapter_state_.reset();
    if (std::string state = env("QUIL_ZB_SIM_ADAPTER_STATE"); !state.empty()) {
        // The whole 32-bit range is accepted, so a state outside the values of
        // quilZb_adapterState_t can be simulated too.
        if (auto value = parse_decimal(state, INT32_MIN, INT32_MAX)) {
            forced_adapter_state_ = static_cast<std::int32_t>(*value);
        } else {
            report("QUIL_ZB_SIM_ADAPTER_STATE=\"" + state + "\" ignored: not a number");
        }
    }
}

// Delays, counts, logs and records one call, then gives the status to force, or nullopt when none
// applies. A forced call is therefore still counted and still appears in the log and in calls().
std::optional<quil_status_t> Simulator::enter(Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A slow middleware: the call takes its time before it does anything, without the lock.
    if (auto delay = delays_ms_.find(call.operation); delay != delays_ms_.end()) {
        // Copied out before unlocking: reset() may clear delays_ms_ during the sleep, which would
        // leave the iterator dangling.
        const std::chrono::milliseconds ms(delay->second);
        lock.unlock();
        std::this_thread::sleep_for(ms);
        lock.lock();
    }
    // Counted after the sleep, so overlapping calls are numbered in the order in which they get
    // the lock back.
    const std::uint64_t nth = ++call_counts_[call.operation];
    auto forced = forced_.find(call.operation);
    auto from = forced_from_.find(call.operation);
    log_call_(call);
    // Moving the call empties its operation name, so the counter, both lookups and the log line
    // have to come first.
    calls_.push_back(std::move(call));
    if (calls_.size() > kMaxLoggedCalls) {
        calls_.pop_front();
    }
    // With @3 the entry in forced_from_ is 3: calls 1 and 2 return nullopt, and call 3 and later
    // ones get the forced status. Without an entry there, the status applies from the first call.
    if (forced == forced_.end() || (from != forced_from_.end() && nth < from->second)) {
        return std::nullopt;
    }
    return static_cast<quil_status_t>(forced->second);
}

// One line a call: the process id, the operation and its scalar arguments in decimal.
void Simulator::log_call_(const Call& call) {
    // A descriptor of -1 means that no log was configured or that it could not be opened.
    if (call_log_fd_ < 0) {
        return;
    }
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about " " + std::to_string().
    std::string line = std::to_string(::getpid());
    line += ' ';
    line += call.operation;
    for (std::uint64_t arg : call.args) {
        line += ' ';
        line += std::to_string(arg);
    }
    line += '\n';
    // A short O_APPEND write lands whole; a failure only loses the log line.
    (void)!::write(call_log_fd_, line.data(), line.size());
}

// ---- persistence ----

void Simulator::load_network_() {
    // Begins with a formed network holding just the coordinator, so each early return below leaves
    // something usable. The random PAN ids replace the fixed defaults and are themselves replaced
    // if a saved state parses.
    network_ = NetworkState{};
    std::uniform_int_distribution<std::uint16_t> pan(0x0001, 0xFFFE);
    network_.panid = pan(random_);
    // One draw is widened to 64 bits before the shift, so that shifting by 32 stays within the
    // type's width; the other draw supplies the low bits.
    network_.extended_panid = (std::uint64_t{random_()} << 32) | random_();
    if (config_.state_path.empty()) {
        return;
    }
    std::string refused;
    auto text = read_file(config_.state_path, kMaxFileBytes, &refused);
    if (!refused.empty()) {
        // Not ours to replace either: the network lives in memory for this process only.
        report(config_.state_path + ": " + refused +
               ", not read and not written; the network is not saved");
        // An empty path turns persist_() into a no-op, which keeps the refused file untouched
        // until reset() sets the configuration again.
        config_.state_path.clear();
        return;
    }
    if (!text) {
        return;  // no network saved yet
    }
    // A file that does not parse is left alone here, but the path stays set, so the next change to
    // the network overwrites it.
    if (auto state = parse_state(*text)) {
        network_ = std::move(*state);
    } else {
        report(config_.state_path + ": not a simulator state file, starting with an empty network");
    }
}

void Simulator::load_devices_() {
    // The list is read at adapterInit only; an edit to the devices file shows up after the next
    // adapterDeinit and adapterInit.
    in_range_.clear();
    if (config_.devices_path.empty()) {
        return;
    }
    std::string refused;
    auto text = read_file(config_.devices_path, kMaxFileBytes, &refused);
    if (!text) {
        report(config_.devices_path + ": " + (refused.empty() ? "cannot be read" : refused) +
               ", no device in range");
        return;
    }
    DeviceList list = parse_devices(*text);
    for (const auto& e : list.errors) {
        report(config_.devices_path + " " + e + ", skipped");
    }
    in_range_ = std::move(list.devices);
}

// Rewrites the complete node table after each change, with the mutex held by the caller. A failed
// write does not undo the change in memory, and the next change tries again; the message is
// printed once until reset().
void Simulator::persist_() {
    if (config_.state_path.empty()) {
        return;
    }
    std::string error = write_file_atomically(config_.state_path, format_state(network_));
    if (!error.empty() && !reported_write_error_) {
        report(config_.state_path + ": " + error + "; the network is not saved");
        reported_write_error_ = true;
    }
}

// ---- event thread ----

void Simulator::run_() {
    // Body of the event thread. Each turn delivers one queued event or, with the queue empty,
    // carries out due joins, and otherwise sleeps. The lock is held throughout except while
    // handlers run and while waiting, so state tested here cannot change before the wait begins.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!queue_.empty()) {
            Event event = std::move(queue_.front());
            queue_.pop_front();
            // A copy, because the lock is released during delivery and a handler may register or
            // unregister handlers meanwhile. Such changes take effect from the next event.
            std::vector<Handler> handlers = handlers_(event.kind);
            // Set before the lock is released; otherwise wait_idle() could see an empty queue and
            // report idle while a handler is still running.
            delivering_ = true;
            lock.unlock();
            for (const Handler& h : handlers) {
                // Handlers are stored as void (*)() and must be cast back to their real type
                // before the call. post_network_, inject and post_adapter_ queue only these two
                // kinds, so the else branch is the adapter case.
                if (event.kind == Kind::Network) {
                    reinterpret_cast<quilZb_networkEventHandler_t>(h.fn)(event.network, h.ctx);
                } else {
                    reinterpret_cast<quilZb_adapterEventHandler_t>(h.fn)(event.adapter, h.ctx);
                }
            }
            // Frees the node record the handlers were given, so a handler that needs the data
            // later has to copy it before it returns.
            event.node.reset();
            lock.lock();
            delivering_ = false;
            notify_if_idle_();
            continue;
        }
        // A join queues an event, so the loop goes round to deliver it before it considers
        // sleeping.
        if (join_due_devices_(Clock::now())) {
            continue;
        }
        notify_if_idle_();
        if (pending_joins_.empty()) {
            // No predicate is needed: after any wake-up, spurious ones included, the loop checks
            // stop_, the queue and the pending joins again.
            wake_.wait(lock);
        } else {
            // The pending joins are not sorted by due time, so the earliest has to be searched
            // for. A join scheduled later with an earlier time wakes the thread, which then works
            // out a new deadline.
            auto next =
                std::min_element(pending_joins_.begin(), pending_joins_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            wake_.wait_until(lock, next->second);
        }
    }
    delivering_ = false;
    idle_.notify_all();
}

// Expects the caller's lock to be held and returns with it held, but releases it in between:
// run_() needs the mutex to notice stop_, so joining under the lock would deadlock. Callers must
// allow for state changing during that gap.
void Simulator::stop_thread_(std::unique_lock<std::mutex>& lock) {
    if (!thread_.joinable()) {
        return;
    }
    stop_ = true;
    wake_.notify_all();
    // Moved to a local while still locked, so thread_ is no longer joinable at once: a second stop
    // returns immediately, and wait_idle() stops waiting for deliveries.
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // exit() called from a handler: the thread cannot wait for itself
    } else {
        thread.join();
    }
    lock.lock();
    // Events that were not delivered before the stop are discarded.
    queue_.clear();
    // Cleared for the next thread adapterInit starts, whose loop would otherwise end at once.
    stop_ = false;
}

void Simulator::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Nothing resets this flag, not even reset(), so a later adapterInit on an uninitialized
    // simulator gets QUIL_STATUS_STOPPED and no new thread starts during exit.
    shut_down_ = true;
    stop_thread_(lock);
}

// ---- joining ----

const Node* Simulator::find_node_(std::uint16_t id) const {
    // The pointer returned refers into network_.nodes. It holds only while the mutex is kept, and
    // adding or removing a node can invalidate it.
    for (const Node& n : network_.nodes) {
        if (n.id == id) {
            return &n;
        }
    }
    return nullptr;
}

const Node* Simulator::find_node_(const Eui64& eui) const {
    for (const Node& n : network_.nodes) {
        if (n.eui == eui) {
            return &n;
        }
    }
    return nullptr;
}

// The one rule for joining, applied both when a join is scheduled and when it falls due. The
// device must be in range and not yet a node, and either the permit-join window is open or
// zero-touch lists it.
bool Simulator::may_join_(const Eui64& eui, Clock::time_point now) const {
    if (!initialized_ || !network_.formed || find_node_(eui) != nullptr) {
        return false;
    }
    for (const RangeDevice& d : in_range_) {
        if (d.eui != eui) {
            continue;
        }
        // An open window admits a device in range without looking at its install code. At the
        // exact end time the window already counts as closed.
        if (permit_join_until_ && now < *permit_join_until_) {
            return true;
        }
        if (zts_enabled_) {
            for (const RangeDevice& allowed : allow_list_) {
                // Zero-touch needs both EUI and install code to match; a listed EUI with a
                // different code admits nothing.
                if (allowed.eui == d.eui && allowed.install_code == d.install_code) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Has to be called after each change that can open the way in: a permit-join window, new allowed
// devices, or zero-touch being enabled. Joins are not scheduled anywhere else.
void Simulator::schedule_joins_() {
    auto now = Clock::now();
    bool added = false;
    for (const RangeDevice& d : in_range_) {
        // A device already pending keeps its first due time: with a 2000 ms delay, a second call
        // 500 ms later still leaves it due at 2000 ms, so repeated calls cannot postpone a join.
        if (pending_joins_.count(d.eui) == 0 && may_join_(d.eui, now)) {
            // Being scheduled does not guarantee entry. With a 5000 ms delay and a 3000 ms window
            // the device is due after the window has closed, and it stays out unless zero-touch
            // admits it by then.
            pending_joins_[d.eui] = now + config_.join_delay;
            added = true;
        }
    }
    if (added) {
        wake_.notify_all();
    }
}

// Runs on the event thread with the mutex held. Returns true if at least one device joined; due
// entries that are dropped do not count.
bool Simulator::join_due_devices_(Clock::time_point now) {
    bool joined = false;
    for (auto it = pending_joins_.begin(); it != pending_joins_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        // Copied because the erase on the next line destroys the key it comes from.
        Eui64 eui = it->first;
        it = pending_joins_.erase(it);
        // Conditions may have changed since the join was scheduled (zero-touch disabled,
        // permit-join closed or expired, the node already joined).
        if (!may_join_(eui, now)) {
            continue;
        }
        auto id = fresh_node_id_();
        if (!id) {
            // The pending entry is already gone, so the device is tried again only after another
            // schedule_joins_().
            continue;  // the network is full: the device stays out
        }
        // New nodes go at the end, which keeps the coordinator at index 0 and the indices of
        // existing nodes unchanged.
        network_.nodes.push_back(Node{*id, eui, QUIL_ZB_NODE_TYPE_END_DEVICE});
        // Saved before the event is queued, so a handler told of the join does not run ahead of
        // the attempt to write the file.
        persist_();
        post_network_(QUIL_ZB_NETWORK_DEVICE_JOINED, QUIL_STATUS_OK, &network_.nodes.back());
        joined = true;
    }
    return joined;
}

std::optional<std::uint16_t> Simulator::fresh_node_id_() {
    // Random like a real stack's stochastic addressing; 0x0000 is the coordinator and
    // 0xFFF8..0xFFFF are broadcast addresses. A few random tries, then the first free id.
    constexpr std::uint16_t kLast = 0xFFF7;
    // The range covers 65,527 addresses, 0x0001 to 0xFFF7.
    std::uniform_int_distribution<std::uint16_t> pick(0x0001, kLast);
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint16_t id = pick(random_);
        if (find_node_(id) == nullptr) {
            return id;
        }
    }
    // Needed when the network is nearly full: with one free address left, 64 random tries find it
    // in only about 0.1 % of cases, while this scan is certain to.
    for (std::uint32_t id = 0x0001; id <= kLast; ++id) {
        if (find_node_(static_cast<std::uint16_t>(id)) == nullptr) {
            return static_cast<std::uint16_t>(id);
        }
    }
    return std::nullopt;  // every address taken
}

// Returns to the state in which nothing can join. allow_list_ and allow_keys_ must be cleared
// together, because a key left behind would make networkZtsAddDevices skip that device as a
// duplicate.
void Simulator::close_joining_() {
    zts_enabled_ = false;
    allow_list_.clear();
    allow_keys_.clear();
    permit_join_until_.reset();
    pending_joins_.clear();
    notify_if_idle_();
}

void Simulator::notify_if_idle_() {
    if (queue_.empty() && !delivering_ && pending_joins_.empty()) {
        idle_.notify_all();
    }
}

// Discards all nodes but the coordinator, draws new PAN ids, closes joining and saves the result.
// It posts no event; each caller queues the one that fits its operation.
void Simulator::new_network_(bool formed, std::uint8_t channel) {
    NetworkState fresh;
    fresh.formed = formed;
    fresh.channel = channel;
    std::uniform_int_distribution<std::uint16_t> pan(0x0001, 0xFFFE);
    fresh.panid = pan(random_);
    fresh.extended_panid = (std::uint64_t{random_()} << 32) | random_();
    network_ = std::move(fresh);
    close_joining_();
    persist_();
}

// ---- events ----

void Simulator::post_network_(quilZb_networkEventType_t type, quil_status_t status,
                              const Node* node) {
    // Needs the mutex held. An event carries either a node record or a status: when a node is
    // given, the status argument is not stored.
    Event event;
    event.kind = Kind::Network;
    event.network.type = type;
    if (node != nullptr) {
        // A heap copy of its own, because the node may leave or the vector may reallocate before
        // delivery. Its address does not change when the Event is moved through the queue, so the
        // pointer set below stays valid.
        event.node = std::make_unique<quilZb_nodeInfo_t>(to_record(*node));
        event.network.node = event.node.get();
    } else {
        event.network.status = status;
    }
    queue_.push_back(std::move(event));
    wake_.notify_all();
}

void Simulator::post_adapter_(quilZb_adapterState_t type) {
    Event event;
    event.kind = Kind::Adapter;
    event.adapter.type = type;
    event.adapter.status = QUIL_STATUS_OK;
    queue_.push_back(std::move(event));
    wake_.notify_all();
}

// Returns the live list, not a copy, so callers must hold the mutex for as long as they use the
// reference.
std::vector<Simulator::Handler>& Simulator::handlers_(Kind kind) {
    switch (kind) {
        case Kind::Adapter:
            return adapter_handlers_;
        case Kind::Command:
            return command_handlers_;
        case Kind::Network:
            break;
    }
    return network_handlers_;
}

// Works before adapterInit as well, which lets a program register early enough to receive the
// ready event. Registrations survive adapterDeinit; reset() drops them.
quil_status_t Simulator::register_handler(Kind kind, void (*handler)(), void* ctx) {
    if (handler == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = handlers_(kind);
    for (Handler& h : list) {
        if (h.fn == handler) {
            h.ctx = ctx;  // registered again: one delivery, with the newest context
            return QUIL_STATUS_OK;
        }
    }
    list.push_back(Handler{handler, ctx});
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::unregister_handler(Kind kind, void (*handler)()) {
    if (handler == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = handlers_(kind);
    auto it = std::find_if(list.begin(), list.end(),
                           [handler](const Handler& h) { return h.fn == handler; });
    if (it == list.end()) {
        return QUIL_STATUS_NOT_FOUND;
    }
    // A delivery already under way uses its own copy of the list, so this handler may still be
    // called once after the function returns. Its context has to outlive that call.
    list.erase(it);
    return QUIL_STATUS_OK;
}

// ---- adapter ----

quil_status_t Simulator::adapterInit() {
    // Loads the saved network and the devices in range, then starts the event thread. Zero-touch
    // and permit-join start out closed even when the network was loaded from a file.
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) {
        return QUIL_STATUS_ALREADY_INITIALIZED;
    }
    if (shut_down_) {
        return QUIL_STATUS_STOPPED;  // the process is exiting
    }
    load_network_();
    load_devices_();
    close_joining_();
    queue_.clear();
    initialized_ = true;
    adapter_state_ = QUIL_ZB_ADAPTER_SERVICE_READY;
    // The new thread blocks on the mutex until this function returns, so the ready event queued
    // below is already there when its loop starts.
    thread_ = std::thread([this] { run_(); });
    post_adapter_(QUIL_ZB_ADAPTER_SERVICE_READY);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::adapterDeinit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        return QUIL_STATUS_DEAD_LOCK;  // from a handler: the event thread cannot stop itself
    }
    // The lock is released while the thread finishes, so a handler still running can call other
    // operations and finds the simulator initialized. That is why initialized_ is cleared only
    // afterwards.
    stop_thread_(lock);
    initialized_ = false;
    adapter_state_ = QUIL_ZB_ADAPTER_OFF;
    // The node table stays in the state file for the next adapterInit. Without a state path that
    // call starts with an empty network instead.
    close_joining_();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::adapterEnable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // Enabling and disabling change just the reported state and queue an event; node queries and
    // joining do not look at adapter_state_.
    adapter_state_ = QUIL_ZB_ADAPTER_SERVICE_READY;
    post_adapter_(QUIL_ZB_ADAPTER_ENABLE_CALLBACK);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::adapterDisable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    adapter_state_ = QUIL_ZB_ADAPTER_OFF;
    post_adapter_(QUIL_ZB_ADAPTER_DISABLE_CALLBACK);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::adapterReset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // A radio reset leaves the network: every node is forgotten until a network is formed again.
    new_network_(false, network_.channel);
    adapter_state_ = QUIL_ZB_ADAPTER_SERVICE_READY;
    // Handlers get the adapter event alone; no network-cleared event is posted for a reset.
    post_adapter_(QUIL_ZB_ADAPTER_RESET_CALLBACK);
    return QUIL_STATUS_OK;
}

// Does not require initialization: after adapterDeinit it reports QUIL_ZB_ADAPTER_OFF rather than
// an error. A forced state takes precedence over the real one.
quil_status_t Simulator::adapterGetState(quilZb_adapterState_t* state) {
    if (state == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    *state = forced_adapter_state_ ? static_cast<quilZb_adapterState_t>(*forced_adapter_state_)
                                   : adapter_state_;
    return QUIL_STATUS_OK;
}

// ---- nodes ----

quil_status_t Simulator::zdoSendNodeLeaveRequest(const quilZb_nodeInfo_t* node) {
    if (node == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // The node is looked up by its id alone; the EUI in the caller's record is not compared.
    const Node* found = find_node_(node->id);
    if (found == nullptr) {
        return QUIL_STATUS_NOT_FOUND;
    }
    if (found->id == kCoordinatorId) {
        return QUIL_STATUS_BAD_PARAM;  // the coordinator cannot leave its own network
    }
    // Copied because the erase invalidates found, while the event still needs the node's data.
    Node gone = *found;
    network_.nodes.erase(network_.nodes.begin() + (found - network_.nodes.data()));
    persist_();
    // The device is not scheduled to rejoin, even with a window still open; that takes another
    // call that runs schedule_joins_().
    post_network_(QUIL_ZB_NETWORK_DEVICE_LEFT, QUIL_STATUS_OK, &gone);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetLocalNodeInfo(quilZb_nodeInfo_t* info) {
    if (info == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    *info = to_record(network_.nodes.front());
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkFindNode(const std::uint8_t* mac, quilZb_nodeInfo_t* info) {
    if (mac == nullptr || info == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    Eui64 eui;
    // Reads exactly 8 bytes from mac, in the same byte order as to_record() writes them.
    std::memcpy(eui.data(), mac, eui.size());
    const Node* node = find_node_(eui);
    if (node == nullptr) {
        return QUIL_STATUS_NOT_FOUND;
    }
    *info = to_record(*node);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetNodeFromNodeId(std::uint16_t id, quilZb_nodeInfo_t* info) {
    if (info == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    const Node* node = find_node_(id);
    if (node == nullptr) {
        return QUIL_STATUS_NOT_FOUND;
    }
    *info = to_record(*node);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetNodeByIndex(std::uint32_t index, quilZb_nodeInfo_t* info) {
    if (info == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // Index 0 is the coordinator. Indices shift when a node leaves: removing index 1 turns the old
    // 2 into the new 1, so a caller stepping through the table meanwhile can miss a node.
    if (index >= network_.nodes.size()) {
        return QUIL_STATUS_PARAM_OUT_OF_RANGE;
    }
    *info = to_record(network_.nodes[index]);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetDeviceCount(std::uint32_t* count) {
    if (count == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    *count = static_cast<std::uint32_t>(network_.nodes.size());  // coordinator included
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetNetworkInfo(quilZb_networkInfo_t* network) {
    if (network == nullptr) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // This is the case after a reset or a clear, until networkFormNetwork succeeds.
    if (!network_.formed) {
        return QUIL_STATUS_NO_NET;
    }
    std::memset(network, 0, sizeof *network);
    network->extended_panid = network_.extended_panid;
    network->panid = network_.panid;
    network->channel = network_.channel;
    network->radio_tx_power = 8;  // the simulated radio has no key material to report
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkGetConnectedNodes(quilZb_nodeInfo_t* nodes, std::uint32_t size,
                                                  std::uint32_t* count) {
    // A null array is allowed with size 0; the count is then 0.
    if (count == nullptr || (nodes == nullptr && size > 0)) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    std::uint32_t n = 0;
    // Starts at 1 to leave out the coordinator. The count is the number of records written, not
    // the number present: with 5 devices and size 3 it is 3.
    for (std::size_t i = 1; i < network_.nodes.size() && n < size; ++i) {
        nodes[n++] = to_record(network_.nodes[i]);
    }
    *count = n;
    return QUIL_STATUS_OK;
}

// ---- joining operations ----

quil_status_t Simulator::networkStartPermitJoin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    if (!network_.formed) {
        return QUIL_STATUS_NO_NET;
    }
    // Each call restarts the window from now. It must be set before schedule_joins_(), which tests
    // it through may_join_().
    permit_join_until_ = Clock::now() + config_.permit_join_duration;
    schedule_joins_();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkStopPermitJoin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // Pending joins are left in place; when due they are checked again and dropped, unless
    // zero-touch admits the device.
    permit_join_until_.reset();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkZtsAddDevices(const quilZb_ztsDeviceInfo_t* devices,
                                              std::uint32_t n) {
    if (devices == nullptr && n > 0) {
        return QUIL_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        RangeDevice d;
        std::memcpy(d.eui.data(), devices[i].mac_address, d.eui.size());
        std::memcpy(d.install_code.data(), devices[i].install_code, d.install_code.size());
        // Adding a device again with the same code is not an error, but the list does not grow.
        if (allow_keys_.emplace(d.eui, d.install_code).second) {
            allow_list_.push_back(d);
        }
    }
    // Has no effect while both ways in are closed; networkZtsEnable schedules again later. Forming
    // a network clears the list, so devices must be added after networkFormNetwork, not before.
    schedule_joins_();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkZtsClearDevices() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // Zero-touch itself stays enabled, and nodes that have already joined remain.
    allow_list_.clear();
    allow_keys_.clear();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkZtsEnable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    if (!network_.formed) {
        return QUIL_STATUS_NO_NET;
    }
    zts_enabled_ = true;
    // Queued ahead of the joins it makes possible: the event thread empties the queue before it
    // handles due joins, so handlers hear of zero-touch first.
    post_network_(QUIL_ZB_NETWORK_ZTS_ENABLED, QUIL_STATUS_OK);
    schedule_joins_();
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkZtsDisable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // The allowed devices are kept, so enabling again works without adding them anew.
    zts_enabled_ = false;
    post_network_(QUIL_ZB_NETWORK_ZTS_DISABLED, QUIL_STATUS_OK);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkFormNetwork(std::optional<std::uint8_t> channel) {
    // Tested before anything else, so a bad channel is reported even when the simulator is not
    // initialized.
    if (channel && (*channel < 11 || *channel > 26)) {
        return QUIL_STATUS_PARAM_OUT_OF_RANGE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // A simulator started without a saved state already has a formed network, so this is also the
    // answer there until the network is cleared or reset.
    if (network_.formed) {
        return QUIL_STATUS_ALREADY_EXISTS;  // clear or reset first
    }
    if (!channel) {
        // Both bounds are inclusive: four channels give indices 0 to 3.
        std::uniform_int_distribution<std::size_t> pick(0, std::size(kAutoChannels) - 1);
        channel = kAutoChannels[pick(random_)];
    }
    new_network_(true, *channel);
    post_network_(QUIL_ZB_NETWORK_FORMED, QUIL_STATUS_OK);
    return QUIL_STATUS_OK;
}

quil_status_t Simulator::networkClearNetwork() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return QUIL_STATUS_UNINITIALIZED;
    }
    // Keeps the channel but drops the devices. The unformed state is saved too, so the next
    // adapterInit loads it again if the write succeeded.
    new_network_(false, network_.channel);
    post_network_(QUIL_ZB_NETWORK_CLEARED, QUIL_STATUS_OK);
    return QUIL_STATUS_OK;
}

// ---- test controls ----

void Simulator::reset(const Options& options) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread has to stop first, since it works on the network, queue and handler lists
    // replaced below.
    stop_thread_(lock);
    if (options.from_environment) {
        apply_environment_();
    } else {
        // With explicit options the environment plays no part: results and delays taken from it
        // are dropped and its call log is closed.
        config_ = Config{};
        config_.state_path = options.state_file;
        config_.devices_path = options.devices_file;
        config_.join_delay = options.join_delay;
        forced_.clear();
        forced_from_.clear();
        delays_ms_.clear();
        forced_adapter_state_.reset();
        config_.permit_join_duration = options.permit_join_duration;
        if (call_log_fd_ >= 0) {
            ::close(call_log_fd_);
            call_log_fd_ = -1;
        }
    }
    // Makes @N count from the first call after the reset.
    call_counts_.clear();
    initialized_ = false;
    adapter_state_ = QUIL_ZB_ADAPTER_OFF;
    // Replaced in memory only; the state file is not touched, and the next adapterInit reads
    // whatever the configured path holds.
    network_ = NetworkState{};
    in_range_.clear();
    close_joining_();
    reported_write_error_ = false;
    adapter_handlers_.clear();
    command_handlers_.clear();
    network_handlers_.clear();
    calls_.clear();
}

bool Simulator::force_result(const std::string& operation, quil_status_t status) {
    if (!is_operation_name(operation)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    forced_[operation] = static_cast<std::int32_t>(status);
    // Removes an @N left from the environment, so the forced status applies to the very next call.
    forced_from_.erase(operation);
    return true;
}

void Simulator::clear_forced_result(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also removes a result that came from QUIL_ZB_SIM_FAIL, not only one set by force_result(). A
    // name with nothing forced is ignored.
    forced_.erase(operation);
    forced_from_.erase(operation);
}

void Simulator::force_adapter_state(std::optional<std::int32_t> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    forced_adapter_state_ = state;
}

// Queues the event as given, without touching the node table or the file, so a test can send
// events that do not match the network. Returns false when no event thread is running to deliver
// it.
bool Simulator::inject(quilZb_networkEvent_t event, const quilZb_nodeInfo_t* node) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        return false;
    }
    Event e;
    e.kind = Kind::Network;
    e.network = event;
    if (node != nullptr) {
        // Copied, so the caller's record need not outlive this call.
        e.node = std::make_unique<quilZb_nodeInfo_t>(*node);
        e.network.node = e.node.get();
    }
    queue_.push_back(std::move(e));
    wake_.notify_all();
    return true;
}

std::vector<Call> Simulator::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A snapshot, oldest call first, holding at most kMaxLoggedCalls entries.
    return {calls_.begin(), calls_.end()};
}

void Simulator::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves the counters alone, so an @N threshold still counts the calls made before.
    calls_.clear();
}

std::thread::id Simulator::event_thread_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no thread running this is a default-constructed id, which equals no running thread's
    // id.
    return thread_.get_id();
}

bool Simulator::wait_idle(std::chrono::milliseconds timeout) {
    // The condition also holds when no event thread exists, since nothing could drain the queue
    // then. Called from a handler, it times out unless the thread is being stopped, because
    // delivering_ stays set until that handler returns.
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(
        lock, timeout, [this] { return (queue_.empty() && !delivering_) || !thread_.joinable(); });
}

}  // namespace quil_sim::detail
