// simulator.hpp - the simulated Zigbee network behind the quilZb_ operations: adapter state, node
// table (persisted in the state file), devices in radio range, joining rules, and the event thread
// that delivers every event to the registered handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quil/quil_sim_control.h>
#include <quil/zb_adapter.h>
#include <quil/zb_command.h>
#include <quil/zb_network.h>
#include <quil/zb_types.h>

#include "sim_files.hpp"

namespace quil_sim::detail {

using Clock = std::chrono::steady_clock;

class Simulator {
  public:
    // The process's simulator. Created on first use and never destroyed (operations stay valid
    // during static destruction); its event thread is stopped by a static owner at exit.
    static Simulator& instance();

    // Logs the call; returns the forced result, if one is set for the operation.
    std::optional<quil_status_t> enter(Call call);

    // Operations, once enter() has let them through.
    quil_status_t adapterInit();
    quil_status_t adapterDeinit();
    quil_status_t adapterEnable();
    quil_status_t adapterDisable();
    quil_status_t adapterReset();
    quil_status_t adapterGetState(quilZb_adapterState_t* state);
    quil_status_t zdoSendNodeLeaveRequest(const quilZb_nodeInfo_t* node);
    quil_status_t networkGetLocalNodeInfo(quilZb_nodeInfo_t* info);
    quil_status_t networkFindNode(const std::uint8_t* mac, quilZb_nodeInfo_t* info);
    quil_status_t networkGetNodeFromNodeId(std::uint16_t id, quilZb_nodeInfo_t* info);
    quil_status_t networkGetNodeByIndex(std::uint32_t index, quilZb_nodeInfo_t* info);
    quil_status_t networkGetDeviceCount(std::uint32_t* count);
    quil_status_t networkGetNetworkInfo(quilZb_networkInfo_t* network);
    quil_status_t networkStartPermitJoin();
    quil_status_t networkStopPermitJoin();
    quil_status_t networkZtsAddDevices(const quilZb_ztsDeviceInfo_t* devices, std::uint32_t n);
    quil_status_t networkZtsClearDevices();
    quil_status_t networkZtsEnable();
    quil_status_t networkZtsDisable();
    quil_status_t networkFormNetwork(std::optional<std::uint8_t> channel);
    quil_status_t networkClearNetwork();
    quil_status_t networkGetConnectedNodes(quilZb_nodeInfo_t* nodes, std::uint32_t size,
                                           std::uint32_t* count);

    // Handler registries; kind is the handler's family.
    enum class Kind { Adapter, Command, Network };
    quil_status_t register_handler(Kind kind, void (*handler)(), void* ctx);
    quil_status_t unregister_handler(Kind kind, void (*handler)());

    // Test controls (quil_sim_control.h).
    void reset(const Options& options);
    bool force_result(const std::string& operation, quil_status_t status);
    void clear_forced_result(const std::string& operation);
    void force_adapter_state(std::optional<std::int32_t> state);
    bool inject(quilZb_networkEvent_t event, const quilZb_nodeInfo_t* node);
    std::vector<Call> calls();
    void clear_calls();
    std::thread::id event_thread_id();
    bool wait_idle(std::chrono::milliseconds timeout);

    // At process exit: stop the event thread for good.
    void shutdown();

  private:
    struct Event {
        Kind kind = Kind::Network;
        quilZb_networkEvent_t network{};
        quilZb_adapterEvent_t adapter{};
        // The node record a network event points at, alive until its delivery is over.
        std::unique_ptr<quilZb_nodeInfo_t> node;
    };
    struct Handler {
        void (*fn)() = nullptr;
        void* ctx = nullptr;
    };
    struct Config {
        std::string state_path;
        std::string devices_path;
        std::chrono::milliseconds join_delay{300};
        std::chrono::milliseconds permit_join_duration{std::chrono::seconds(180)};
    };

    Simulator();

    void apply_environment_();
    void log_call_(const Call& call);
    void load_network_();
    void load_devices_();
    void persist_();
    void stop_thread_(std::unique_lock<std::mutex>& lock);
    void run_();
    bool join_due_devices_(Clock::time_point now);
    bool may_join_(const Eui64& eui, Clock::time_point now) const;
    void schedule_joins_();
    const Node* find_node_(std::uint16_t id) const;
    const Node* find_node_(const Eui64& eui) const;
    std::optional<std::uint16_t> fresh_node_id_();
    void new_network_(bool formed, std::uint8_t channel);
    void close_joining_();
    void notify_if_idle_();
    void post_network_(quilZb_networkEventType_t type, quil_status_t status,
                       const Node* node = nullptr);
    void post_adapter_(quilZb_adapterState_t type);
    std::vector<Handler>& handlers_(Kind kind);

    // One lock for everything below; handlers are called without it, so they may call back into
    // any operation. wake_ tells the event thread about new events, new joins and stop;
    // idle_ tells wait_idle() that nothing is queued, delivered or due to join.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;

    Config config_;
    std::map<std::string, std::int32_t> forced_;
    std::map<std::string, std::uint64_t> forced_from_;  // operation -> first forced call (1-based)
    std::map<std::string, std::uint64_t> call_counts_;  // calls per operation since the reset
    int call_log_fd_ = -1;                              // QUIL_ZB_SIM_CALL_LOG, appended to
    std::map<std::string, std::int32_t> delays_ms_;     // QUIL_ZB_SIM_DELAY_MS
    std::optional<std::int32_t> forced_adapter_state_;
    std::deque<Call> calls_;

    bool initialized_ = false;
    quilZb_adapterState_t adapter_state_ = QUIL_ZB_ADAPTER_OFF;
    NetworkState network_;
    std::vector<RangeDevice> in_range_;
    std::vector<RangeDevice> allow_list_;
    // The allow list's entries, so that adding a long list stays linear.
    std::set<std::pair<Eui64, InstallCode>> allow_keys_;
    bool zts_enabled_ = false;
    std::optional<Clock::time_point> permit_join_until_;
    std::map<Eui64, Clock::time_point> pending_joins_;  // device -> when it joins
    bool reported_write_error_ = false;

    std::vector<Handler> adapter_handlers_, command_handlers_, network_handlers_;
    std::deque<Event> queue_;
    bool delivering_ = false;
    std::thread thread_;
    bool stop_ = false;
    bool shut_down_ = false;
    std::mt19937 random_;
};

}  // namespace quil_sim::detail
