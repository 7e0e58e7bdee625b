// quil_zb_api.cpp - the 39 quilZb_ operations of the simulated middleware client, and the test
// controls. Each operation is logged with its arguments, then answers a forced result if one is
// set, else runs on the simulator (simulator.cpp).
#include <cstring>

#include <quil/quil_sim_control.h>
#include <quil/zb_adapter.h>
#include <quil/zb_command.h>
#include <quil/zb_network.h>
#include <quil/zb_zcl.h>

#include "simulator.hpp"

using quil_sim::Call;
using quil_sim::detail::Simulator;

namespace {

// Forwards the C interface and the test controls to one shared Simulator instance, so a setting
// made by a control affects later operations. An operation first packs its name, its arguments as
// integers and, for some calls, copied bytes into a Call and hands it to enter(). If enter()
// yields a forced status, the operation returns it at once and the simulator's own version does
// not run, so no state changes and no output is filled in. Otherwise the simulator does the work,
// or the operation answers QUIL_STATUS_NOT_IMPLEMENTED where no traffic is simulated.
Simulator& sim() {
    return Simulator::instance();
}

// Turns a pointer into a number for the call log without reading what it points at. T may also be
// a const or function type, which is why erased handlers can be passed here.
template <class T>
std::uint64_t addr(T* p) {
    // The step through uintptr_t is needed because reinterpret_cast to an integer narrower or
    // wider than a pointer is not portable; the result is then widened to 64 bits.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Handlers are kept type-erased; void (*)() is the one function pointer type every other
// converts to and back without loss.
template <class F>
void (*erase(F f))() {
    // The result may be stored and compared, but must be cast back to its exact handler type
    // before it is called; calling it as void (*)() would be undefined behaviour.
    return reinterpret_cast<void (*)()>(f);
}

// Adds to the end and keeps what is already there, so repeated calls lay records back to back. The
// caller must guarantee n readable bytes.
void append(std::vector<std::uint8_t>& data, const std::uint8_t* bytes, std::size_t n) {
    data.insert(data.end(), bytes, bytes + n);
}

// Adds five values in the order of the struct's fields, with flags as 0 or 1. A cluster-specific,
// client-to-server command 6 with no default response wanted and manufacturer code 0 is logged as
// 1, 0, 1, 0, 6.
void log_zcl_info(Call& call, const quilZb_zclInfo_t& info) {
    call.args.insert(call.args.end(), {info.type, info.direction, info.disable_resp,
                                       info.manufacturer_code, info.command_id});
}

// The id, type and length go to args and the value to data.
void log_attribute(Call& call, const quilZb_zclAttributeInfo_t& attribute) {
    call.args.insert(call.args.end(), {attribute.id, attribute.type, attribute.data_len});
    // Copies the whole 100-byte array, whatever data_len says. With data_len 2 the log still holds
    // 100 bytes, of which the first 2 are the value.
    append(call.data, attribute.data, sizeof attribute.data);
}

// Builds the log entry for the operations that take a frame record. The result has 15 arguments: 7
// addressing fields, 5 header fields, then payload address, length and confirm_id address at
// positions 12 to 14.
Call frame_call(const char* operation, const quilZb_zclClusterCmdSend_t& f) {
    Call call{operation,
              {f.src_node_id, f.dst_node_id, f.dst_profile_id, f.src_ep, f.dst_ep, f.cluster_id,
               f.aps_options},
              {}};
    log_zcl_info(call, f.zcl_info);
    // The payload is logged by address and length only, so its bytes cannot be read back from the
    // entry's data.
    call.args.insert(call.args.end(), {addr(f.payload), f.payload_len, addr(f.confirm_id)});
    return call;
}

// Builds the log entry for the single-attribute operations. It also has 15 arguments, but in
// another order than frame_call: 6 addressing fields with dest_ep before src_ep, header fields at
// 6 to 10, attribute fields at 11 to 13 and confirm_id at 14.
Call single_attribute_call(const char* operation, uint16_t dest_node_id, uint16_t dest_profile_id,
                           uint8_t dest_ep, uint8_t src_ep, uint16_t cluster_id,
                           uint16_t aps_options, const quilZb_zclInfo_t& zcl_info,
                           const quilZb_zclAttributeInfo_t& attribute, uint16_t* confirm_id) {
    Call call{
        operation, {dest_node_id, dest_profile_id, dest_ep, src_ep, cluster_id, aps_options}, {}};
    log_zcl_info(call, zcl_info);
    log_attribute(call, attribute);
    call.args.push_back(addr(confirm_id));
    return call;
}

}  // namespace

// Logs the call and returns a forced result, if any, from the operation.
#define QUIL_SIM_ENTER(...)                                 \
    do {                                                    \
        if (auto forced = sim().enter(Call{__VA_ARGS__})) { \
            return *forced;                                 \
        }                                                   \
    } while (0)

extern "C" {

// ---- adapter ----

quil_status_t quilZb_adapterInit(void) {
    // The logged name drops the quilZb_ prefix. It is the only thing that tells enter() which
    // operation is running, so tests depend on its spelling. The macro contains a return, so the
    // next line runs only when no result is forced.
    QUIL_SIM_ENTER("adapterInit", {}, {});
    return sim().adapterInit();
}

quil_status_t quilZb_adapterDeinit(void) {
    QUIL_SIM_ENTER("adapterDeinit", {}, {});
    return sim().adapterDeinit();
}

quil_status_t quilZb_adapterEnable(void) {
    QUIL_SIM_ENTER("adapterEnable", {}, {});
    return sim().adapterEnable();
}

quil_status_t quilZb_adapterDisable(void) {
    QUIL_SIM_ENTER("adapterDisable", {}, {});
    return sim().adapterDisable();
}

quil_status_t quilZb_adapterReset(void) {
    QUIL_SIM_ENTER("adapterReset", {}, {});
    return sim().adapterReset();
}

quil_status_t quilZb_adapterGetState(quilZb_adapterState_t* pState) {
    // The log keeps the address of pState, not a state. Forcing a success here leaves *pState
    // unwritten; to have a chosen state reported, use force_adapter_state instead.
    QUIL_SIM_ENTER("adapterGetState", {addr(pState)}, {});
    return sim().adapterGetState(pState);
}

quil_status_t quilZb_adapterRegisterEventHandler(const quilZb_adapterEventHandler_t event_handler,
                                                 void* ctx) {
    QUIL_SIM_ENTER("adapterRegisterEventHandler", {addr(erase(event_handler)), addr(ctx)}, {});
    // The Kind tells the simulator which handler type was erased. A forced result returns before
    // this line, and then the handler is not registered.
    return sim().register_handler(Simulator::Kind::Adapter, erase(event_handler), ctx);
}

quil_status_t quilZb_adapterUnregisterEventHandler(
    const quilZb_adapterEventHandler_t event_callback) {
    QUIL_SIM_ENTER("adapterUnregisterEventHandler", {addr(erase(event_callback))}, {});
    // Erasing the same handler again gives an equal pointer, so it can be matched with the one
    // registered.
    return sim().unregister_handler(Simulator::Kind::Adapter, erase(event_callback));
}

// ---- commands: no simulated cluster traffic ----

quil_status_t quilZb_clusterSendCmd(uint16_t dest_node_id, uint16_t dest_profile_id,
                                    uint16_t dest_endpoint, uint8_t src_ep, uint16_t cluster_id,
                                    const uint8_t* data, size_t data_size, uint16_t* confirm_id) {
    // Only the address and size of data are logged, so the command's bytes do not appear in the
    // entry.
    QUIL_SIM_ENTER("clusterSendCmd",
                   {dest_node_id, dest_profile_id, dest_endpoint, src_ep, cluster_id, addr(data),
                    data_size, addr(confirm_id)},
                   {});
    // Reached when no result is forced; *confirm_id is left untouched.
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_clusterSendCmdWithOptions(uint16_t dest_node_id, uint16_t dest_profile_id,
                                               uint16_t dest_endpoint, uint8_t src_ep,
                                               uint16_t cluster_id, uint16_t aps_options,
                                               const uint8_t* data, size_t data_size,
                                               uint16_t* confirm_id) {
    // aps_options takes position 5, which moves the data address, size and confirm_id address to
    // positions 6, 7 and 8, one later than for clusterSendCmd.
    QUIL_SIM_ENTER("clusterSendCmdWithOptions",
                   {dest_node_id, dest_profile_id, dest_endpoint, src_ep, cluster_id, aps_options,
                    addr(data), data_size, addr(confirm_id)},
                   {});
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zdoSendNodeLeaveRequest(const quilZb_nodeInfo_t* node) {
    // Logs the record's address alone; the node's id and EUI-64 are not in the entry.
    QUIL_SIM_ENTER("zdoSendNodeLeaveRequest", {addr(node)}, {});
    return sim().zdoSendNodeLeaveRequest(node);
}

quil_status_t quilZb_cmdRegisterEventHandler(quilZb_cmdEventHandler_t handler, void* ctx) {
    QUIL_SIM_ENTER("cmdRegisterEventHandler", {addr(erase(handler)), addr(ctx)}, {});
    return sim().register_handler(Simulator::Kind::Command, erase(handler), ctx);
}

quil_status_t quilZb_cmdUnregisterEventHandler(quilZb_cmdEventHandler_t handler) {
    QUIL_SIM_ENTER("cmdUnregisterEventHandler", {addr(erase(handler))}, {});
    return sim().unregister_handler(Simulator::Kind::Command, erase(handler));
}

// ---- network ----

quil_status_t quilZb_networkGetLocalNodeInfo(quilZb_nodeInfo_t* info) {
    QUIL_SIM_ENTER("networkGetLocalNodeInfo", {addr(info)}, {});
    return sim().networkGetLocalNodeInfo(info);
}

quil_status_t quilZb_networkFindNode(const uint8_t* mac_address, quilZb_nodeInfo_t* node_info) {
    // The MAC address is logged as a pointer, so a test cannot read its 8 bytes from the entry.
    QUIL_SIM_ENTER("networkFindNode", {addr(mac_address), addr(node_info)}, {});
    return sim().networkFindNode(mac_address, node_info);
}

quil_status_t quilZb_networkGetNodeFromNodeId(uint16_t node_id, quilZb_nodeInfo_t* node_info) {
    QUIL_SIM_ENTER("networkGetNodeFromNodeId", {node_id, addr(node_info)}, {});
    return sim().networkGetNodeFromNodeId(node_id, node_info);
}

quil_status_t quilZb_networkGetNodeByIndex(uint32_t index, quilZb_nodeInfo_t* node_info) {
    QUIL_SIM_ENTER("networkGetNodeByIndex", {index, addr(node_info)}, {});
    return sim().networkGetNodeByIndex(index, node_info);
}

quil_status_t quilZb_networkGetDeviceCount(uint32_t* count) {
    QUIL_SIM_ENTER("networkGetDeviceCount", {addr(count)}, {});
    return sim().networkGetDeviceCount(count);
}

quil_status_t quilZb_networkGetNetworkInfo(quilZb_networkInfo_t* network) {
    QUIL_SIM_ENTER("networkGetNetworkInfo", {addr(network)}, {});
    return sim().networkGetNetworkInfo(network);
}

quil_status_t quilZb_networkStartPermitJoin(void) {
    QUIL_SIM_ENTER("networkStartPermitJoin", {}, {});
    return sim().networkStartPermitJoin();
}

quil_status_t quilZb_networkStopPermitJoin(void) {
    QUIL_SIM_ENTER("networkStopPermitJoin", {}, {});
    return sim().networkStopPermitJoin();
}

quil_status_t quilZb_networkZtsAddDevices(const quilZb_ztsDeviceInfo_t* dev_array,
                                          uint32_t num_of_devices) {
    std::vector<std::uint8_t> devices;
    // The null test sits in the loop condition, so a null array with a count of 3 copies nothing,
    // yet the count is still logged and passed on. A non-null array must hold num_of_devices
    // records even when a result is forced, because this copy comes first.
    for (uint32_t i = 0; dev_array != nullptr && i < num_of_devices; ++i) {
        // Each device adds 8 + 18 = 26 bytes, so device i starts at offset 26 * i in the logged
        // data.
        append(devices, dev_array[i].mac_address, sizeof dev_array[i].mac_address);
        append(devices, dev_array[i].install_code, sizeof dev_array[i].install_code);
    }
    // The copied bytes are moved into the entry, so devices must not be read after this; the
    // simulator gets the caller's array.
    QUIL_SIM_ENTER("networkZtsAddDevices", {addr(dev_array), num_of_devices}, std::move(devices));
    return sim().networkZtsAddDevices(dev_array, num_of_devices);
}

quil_status_t quilZb_networkZtsClearDevices(void) {
    QUIL_SIM_ENTER("networkZtsClearDevices", {}, {});
    return sim().networkZtsClearDevices();
}

quil_status_t quilZb_networkZtsEnable(void) {
    QUIL_SIM_ENTER("networkZtsEnable", {}, {});
    return sim().networkZtsEnable();
}

quil_status_t quilZb_networkZtsDisable(void) {
    QUIL_SIM_ENTER("networkZtsDisable", {}, {});
    return sim().networkZtsDisable();
}

quil_status_t quilZb_networkFormNetworkManual(uint8_t channel) {
    // The channel is logged and passed on without a range check at this level.
    QUIL_SIM_ENTER("networkFormNetworkManual", {channel}, {});
    return sim().networkFormNetwork(channel);
}

quil_status_t quilZb_networkFormNetworkAuto(void) {
    QUIL_SIM_ENTER("networkFormNetworkAuto", {}, {});
    // An empty optional means that the caller named no channel. Passing 0 instead would look like
    // a manual request for channel 0.
    return sim().networkFormNetwork(std::nullopt);
}

quil_status_t quilZb_networkClearNetwork(void) {
    QUIL_SIM_ENTER("networkClearNetwork", {}, {});
    return sim().networkClearNetwork();
}

quil_status_t quilZb_networkGetConnectedNodes(quilZb_nodeInfo_t* nodes_info_array,
                                              uint32_t array_size, uint32_t* count) {
    QUIL_SIM_ENTER("networkGetConnectedNodes", {addr(nodes_info_array), array_size, addr(count)},
                   {});
    return sim().networkGetConnectedNodes(nodes_info_array, array_size, count);
}

quil_status_t quilZb_networkSendInterpanCmd(quilZb_interpan_t* interpan) {
    QUIL_SIM_ENTER("networkSendInterpanCmd", {addr(interpan)}, {});
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_networkStartScan(quilZb_scanType_t type, uint32_t channel_mask,
                                      uint8_t duration) {
    // The cast to 32 bits comes before the widening so that a negative value is not sign-extended:
    // -1 is logged as 4294967295, not as 64 set bits.
    QUIL_SIM_ENTER(
        "networkStartScan",
        {static_cast<std::uint64_t>(static_cast<std::uint32_t>(type)), channel_mask, duration}, {});
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_networkRegisterEventHandler(quilZb_networkEventHandler_t handler, void* ctx) {
    QUIL_SIM_ENTER("networkRegisterEventHandler", {addr(erase(handler)), addr(ctx)}, {});
    return sim().register_handler(Simulator::Kind::Network, erase(handler), ctx);
}

quil_status_t quilZb_networkUnregisterEventHandler(quilZb_networkEventHandler_t handler) {
    QUIL_SIM_ENTER("networkUnregisterEventHandler", {addr(erase(handler))}, {});
    return sim().unregister_handler(Simulator::Kind::Network, erase(handler));
}

// ---- ZCL: no simulated cluster traffic ----

quil_status_t quilZb_zclFillHeader(quilZb_zclInfo_t zcl_info, uint8_t* retbuf) {
    // Built in steps rather than inside the macro, because log_zcl_info appends to an existing
    // entry. It ends up with six arguments, retbuf last.
    Call call{"zclFillHeader", {}, {}};
    log_zcl_info(call, zcl_info);
    call.args.push_back(addr(retbuf));
    // The macro wraps its argument in Call{...}, which here moves the finished entry; call must
    // not be used afterwards.
    QUIL_SIM_ENTER(std::move(call));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zclSendClusterSpecificCmd(quilZb_zclClusterCmdSend_t zcl_frame) {
    QUIL_SIM_ENTER(frame_call("zclSendClusterSpecificCmd", zcl_frame));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zclSendReadAttributesCmd(quilZb_zclClusterCmdSend_t zcl_frame) {
    QUIL_SIM_ENTER(frame_call("zclSendReadAttributesCmd", zcl_frame));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zclSendWriteAttributesCmd(quilZb_zclClusterCmdSend_t zcl_frame) {
    QUIL_SIM_ENTER(frame_call("zclSendWriteAttributesCmd", zcl_frame));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zclSendReadAttributeCmdSingle(uint16_t dest_node_id, uint16_t dest_profile_id,
                                                   uint8_t dest_ep, uint8_t src_ep,
                                                   uint16_t cluster_id, uint16_t aps_options,
                                                   quilZb_zclInfo_t zcl_info,
                                                   quilZb_zclAttributeInfo_t attribute,
                                                   uint16_t* confirm_id) {
    // Logs the full attribute record, value bytes included, for a read just as for a write.
    QUIL_SIM_ENTER(single_attribute_call("zclSendReadAttributeCmdSingle", dest_node_id,
                                         dest_profile_id, dest_ep, src_ep, cluster_id, aps_options,
                                         zcl_info, attribute, confirm_id));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

quil_status_t quilZb_zclSendWriteAttributeCmdSingle(uint16_t dest_node_id, uint16_t dest_profile_id,
                                                    uint8_t dest_ep, uint8_t src_ep,
                                                    uint16_t cluster_id, uint16_t aps_options,
                                                    quilZb_zclInfo_t zcl_info,
                                                    quilZb_zclAttributeInfo_t attribute,
                                                    uint16_t* confirm_id) {
    QUIL_SIM_ENTER(single_attribute_call("zclSendWriteAttributeCmdSingle", dest_node_id,
                                         dest_profile_id, dest_ep, src_ep, cluster_id, aps_options,
                                         zcl_info, attribute, confirm_id));
    return QUIL_STATUS_NOT_IMPLEMENTED;
}

}  // extern "C"

// ---- test controls ----

namespace quil_sim {

void reset(const Options& options) {
    sim().reset(options);
}
// Takes the operation name as logged, without the quilZb_ prefix.
bool force_result(const std::string& operation, quil_status_t status) {
    return sim().force_result(operation, status);
}
void clear_forced_result(const std::string& operation) {
    sim().clear_forced_result(operation);
}
// Passed on as a plain 32-bit integer, so a test can also force a number that has no enumerator.
void force_adapter_state(quilZb_adapterState_t state) {
    sim().force_adapter_state(static_cast<std::int32_t>(state));
}
void clear_forced_adapter_state() {
    // The same setter with an empty optional removes the override; it is not a state of its own.
    sim().force_adapter_state(std::nullopt);
}
// The null pointer says that no node record comes with the event.
bool inject_network_event(quilZb_networkEvent_t event) {
    return sim().inject(event, nullptr);
}
// The record travels separately from the event, so the caller need not set event.node.
bool inject_network_event(quilZb_networkEvent_t event, const quilZb_nodeInfo_t& node) {
    return sim().inject(event, &node);
}
// Returns a vector by value, so the caller can go through it while further operations are logged.
std::vector<Call> calls() {
    return sim().calls();
}
void clear_calls() {
    sim().clear_calls();
}
// A handler can compare this with std::this_thread::get_id() to check that it runs on the event
// thread.
std::thread::id event_thread_id() {
    return sim().event_thread_id();
}
// Handlers run on another thread, so a test should wait here before it checks what they recorded,
// and look at the returned bool.
bool wait_idle(std::chrono::milliseconds timeout) {
    return sim().wait_idle(timeout);
}

}  // namespace quil_sim
