// zigbee_mngr.cpp - the Zigbee manager API: each velmZigbee_ function forwards to the middleware
// function of the same name (quilZb_), every argument unchanged and in order, and returns the
// middleware's status unchanged.
//
// No state, no lock, no checks: null pointers and out-of-range values are the middleware's to
// judge. The velmZigbee_ types are layout twins of the quilZb_ ones (proved by the include below),
// so pointers and handler pointers cross by reinterpretation and records passed by value by a
// byte copy that lives only for the call.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "velm_zigbee_layout_check.h"

namespace {

// A status back from the middleware, named by velm_zigbee_status_t or not.
velm_zigbee_status_t fwd(quil_status_t status) {
    // The number itself is carried across, through a signed 32-bit integer, with no lookup by
    // name. A status therefore keeps its meaning only while both enumerations give it the same
    // number.
    return static_cast<velm_zigbee_status_t>(static_cast<std::int32_t>(status));
}

// The middleware's twin of a record passed by value.
template <class To, class From>
To twin(const From& from) {
    // Compares sizes only: two swapped fields of equal width would pass here, so field order has
    // to be covered by the layout check included above.
    static_assert(sizeof(To) == sizeof(From), "twin records have one size");
    // memcpy between objects is defined only for trivially copyable types. A record that gains,
    // say, a std::string member stops the build here.
    static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
    // Left uninitialised on purpose: the sizes are equal, so the copy below overwrites every byte,
    // padding included.
    To to;
    // Copying bytes avoids reading one struct type through a pointer to another, which the
    // aliasing rules forbid. The copy is shallow: a pointer field keeps its address, so whatever
    // it points to still belongs to the caller.
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

// The middleware's twin of a record pointer or handler pointer. Function pointers pass through
// void (*)(void), the type that converts to and from every other without a warning.
template <class To, class From>
To as(From from) {
    // The branch is chosen at compile time from the deduced argument type. A
    // velmZigbee_adapterState_t* names an object and takes the second branch; a handler pointer
    // takes the first. A const on the handler parameter itself is dropped by deduction and changes
    // nothing.
    if constexpr (std::is_function_v<std::remove_pointer_t<From>>) {
        // The address does not change and a null handler stays null. The result is called through
        // the quilZb_ type, so the two handler types must agree in parameters, return type and
        // calling convention.
        return reinterpret_cast<To>(reinterpret_cast<void (*)(void)>(from));
    } else {
        // Nothing is copied: the result points at the caller's own object, so what the middleware
        // writes through it lands there directly. This cast cannot drop const, so calls with const
        // input must name a const target type.
        return reinterpret_cast<To>(from);
    }
}

}  // namespace

extern "C" {

// Adapter.

velm_zigbee_status_t velmZigbee_adapterInit(void) {
    return fwd(quilZb_adapterInit());
}

velm_zigbee_status_t velmZigbee_adapterDeinit(void) {
    return fwd(quilZb_adapterDeinit());
}

velm_zigbee_status_t velmZigbee_adapterEnable(void) {
    return fwd(quilZb_adapterEnable());
}

velm_zigbee_status_t velmZigbee_adapterDisable(void) {
    return fwd(quilZb_adapterDisable());
}

velm_zigbee_status_t velmZigbee_adapterReset(void) {
    return fwd(quilZb_adapterReset());
}

velm_zigbee_status_t velmZigbee_adapterGetState(velmZigbee_adapterState_t* pState) {
    return fwd(quilZb_adapterGetState(as<quilZb_adapterState_t*>(pState)));
}

// ctx crosses as an opaque pointer with no conversion, so whoever receives it must cast it back to
// the type that was registered.
velm_zigbee_status_t velmZigbee_adapterRegisterEventHandler(
    const velmZigbee_adapterEventHandler_t event_handler, void* ctx) {
    return fwd(
        quilZb_adapterRegisterEventHandler(as<quilZb_adapterEventHandler_t>(event_handler), ctx));
}

// Takes no ctx, so the handler's address is all the middleware gets to find the registration. The
// conversion is the same as at registration and yields the same address.
velm_zigbee_status_t velmZigbee_adapterUnregisterEventHandler(
    const velmZigbee_adapterEventHandler_t event_callback) {
    return fwd(
        quilZb_adapterUnregisterEventHandler(as<quilZb_adapterEventHandler_t>(event_callback)));
}

// Commands.

velm_zigbee_status_t velmZigbee_clusterSendCmd(uint16_t dest_node_id, uint16_t dest_profile_id,
                                               uint16_t dest_endpoint, uint8_t src_ep,
                                               uint16_t cluster_id, const uint8_t* data,
                                               size_t data_size, uint16_t* confirm_id) {
    // The ids and endpoints are neighbouring integers that convert to each other silently. Two
    // swapped arguments would still compile, so check the order by eye when editing.
    return fwd(quilZb_clusterSendCmd(dest_node_id, dest_profile_id, dest_endpoint, src_ep,
                                     cluster_id, data, data_size, confirm_id));
}

velm_zigbee_status_t velmZigbee_clusterSendCmdWithOptions(uint16_t dest_node_id,
                                                          uint16_t dest_profile_id,
                                                          uint16_t dest_endpoint, uint8_t src_ep,
                                                          uint16_t cluster_id, uint16_t aps_options,
                                                          const uint8_t* data, size_t data_size,
                                                          uint16_t* confirm_id) {
    // aps_options sits between cluster_id and data, the one difference from the argument list of
    // velmZigbee_clusterSendCmd.
    return fwd(quilZb_clusterSendCmdWithOptions(dest_node_id, dest_profile_id, dest_endpoint,
                                                src_ep, cluster_id, aps_options, data, data_size,
                                                confirm_id));
}

velm_zigbee_status_t velmZigbee_zdoSendNodeLeaveRequest(const velmZigbee_nodeInfo_t* node) {
    // The const in the target type is required, because the incoming record is read-only and the
    // cast may not remove that.
    return fwd(quilZb_zdoSendNodeLeaveRequest(as<const quilZb_nodeInfo_t*>(node)));
}

velm_zigbee_status_t velmZigbee_cmdRegisterEventHandler(velmZigbee_cmdEventHandler_t handler,
                                                        void* ctx) {
    // This handler type is distinct from the adapter and network ones. The explicit cast would
    // accept any of the three, so the compiler does not catch a wrong type name here.
    return fwd(quilZb_cmdRegisterEventHandler(as<quilZb_cmdEventHandler_t>(handler), ctx));
}

velm_zigbee_status_t velmZigbee_cmdUnregisterEventHandler(velmZigbee_cmdEventHandler_t handler) {
    return fwd(quilZb_cmdUnregisterEventHandler(as<quilZb_cmdEventHandler_t>(handler)));
}

// Network.

velm_zigbee_status_t velmZigbee_networkGetLocalNodeInfo(velmZigbee_nodeInfo_t* info) {
    return fwd(quilZb_networkGetLocalNodeInfo(as<quilZb_nodeInfo_t*>(info)));
}

velm_zigbee_status_t velmZigbee_networkFindNode(const uint8_t* mac_address,
                                                velmZigbee_nodeInfo_t* node_info) {
    // The MAC address travels as a bare pointer with no length, so the caller must supply as many
    // bytes as the middleware reads.
    return fwd(quilZb_networkFindNode(mac_address, as<quilZb_nodeInfo_t*>(node_info)));
}

velm_zigbee_status_t velmZigbee_networkGetNodeFromNodeId(uint16_t node_id,
                                                         velmZigbee_nodeInfo_t* node_info) {
    return fwd(quilZb_networkGetNodeFromNodeId(node_id, as<quilZb_nodeInfo_t*>(node_info)));
}

velm_zigbee_status_t velmZigbee_networkGetNodeByIndex(uint32_t index,
                                                      velmZigbee_nodeInfo_t* node_info) {
    return fwd(quilZb_networkGetNodeByIndex(index, as<quilZb_nodeInfo_t*>(node_info)));
}

velm_zigbee_status_t velmZigbee_networkGetDeviceCount(uint32_t* count) {
    return fwd(quilZb_networkGetDeviceCount(count));
}

velm_zigbee_status_t velmZigbee_networkGetNetworkInfo(velmZigbee_networkInfo_t* network) {
    return fwd(quilZb_networkGetNetworkInfo(as<quilZb_networkInfo_t*>(network)));
}

velm_zigbee_status_t velmZigbee_networkStartPermitJoin(void) {
    return fwd(quilZb_networkStartPermitJoin());
}

velm_zigbee_status_t velmZigbee_networkStopPermitJoin(void) {
    return fwd(quilZb_networkStopPermitJoin());
}

velm_zigbee_status_t velmZigbee_networkZtsAddDevices(const velmZigbee_ztsDeviceInfo_t* dev_array,
                                                     uint32_t num_of_devices) {
    // Casting a whole array works only because twin elements have one size: element i is found at
    // i times that size. With a difference of even one byte, element 1 would already be read from
    // the wrong place.
    return fwd(
        quilZb_networkZtsAddDevices(as<const quilZb_ztsDeviceInfo_t*>(dev_array), num_of_devices));
}

velm_zigbee_status_t velmZigbee_networkZtsClearDevices(void) {
    return fwd(quilZb_networkZtsClearDevices());
}

velm_zigbee_status_t velmZigbee_networkZtsEnable(void) {
    return fwd(quilZb_networkZtsEnable());
}

velm_zigbee_status_t velmZigbee_networkZtsDisable(void) {
    return fwd(quilZb_networkZtsDisable());
}

velm_zigbee_status_t velmZigbee_networkFormNetworkManual(uint8_t channel) {
    return fwd(quilZb_networkFormNetworkManual(channel));
}

velm_zigbee_status_t velmZigbee_networkFormNetworkAuto(void) {
    return fwd(quilZb_networkFormNetworkAuto());
}

velm_zigbee_status_t velmZigbee_networkClearNetwork(void) {
    return fwd(quilZb_networkClearNetwork());
}

velm_zigbee_status_t velmZigbee_networkGetConnectedNodes(velmZigbee_nodeInfo_t* nodes_info_array,
                                                         uint32_t array_size, uint32_t* count) {
    // The array is filled in place, so equal element size matters here as it does for
    // velmZigbee_networkZtsAddDevices. array_size is the only bound passed along and must not
    // exceed what the caller really allocated.
    return fwd(quilZb_networkGetConnectedNodes(as<quilZb_nodeInfo_t*>(nodes_info_array), array_size,
                                               count));
}

velm_zigbee_status_t velmZigbee_networkSendInterpanCmd(velmZigbee_interpan_t* interpan) {
    return fwd(quilZb_networkSendInterpanCmd(as<quilZb_interpan_t*>(interpan)));
}

velm_zigbee_status_t velmZigbee_networkStartScan(velmZigbee_scanType_t type, uint32_t channel_mask,
                                                 uint8_t duration) {
    // The scan type is a plain value and not a pointer, so it is converted by number instead of
    // through as(). Both types must give each kind of scan the same number.
    return fwd(
        quilZb_networkStartScan(static_cast<quilZb_scanType_t>(type), channel_mask, duration));
}

velm_zigbee_status_t velmZigbee_networkRegisterEventHandler(
    velmZigbee_networkEventHandler_t handler, void* ctx) {
    // velmZigbeeInit registers velmZigbeeNetworkCallback through this call. That handler takes its
    // event record by value, so the twin event types must match in how they are passed as well as
    // in their fields.
    return fwd(quilZb_networkRegisterEventHandler(as<quilZb_networkEventHandler_t>(handler), ctx));
}

velm_zigbee_status_t velmZigbee_networkUnregisterEventHandler(
    velmZigbee_networkEventHandler_t handler) {
    return fwd(quilZb_networkUnregisterEventHandler(as<quilZb_networkEventHandler_t>(handler)));
}

// ZCL.

velm_zigbee_status_t velmZigbee_zclFillHeader(velmZigbee_zclInfo_t zcl_info, uint8_t* retbuf) {
    // zcl_info arrives by value and is copied once more into its twin. retbuf comes without a
    // size, so the caller must provide room for the whole header.
    return fwd(quilZb_zclFillHeader(twin<quilZb_zclInfo_t>(zcl_info), retbuf));
}

velm_zigbee_status_t velmZigbee_zclSendClusterSpecificCmd(
    velmZigbee_zclClusterCmdSend_t zcl_frame) {
    return fwd(quilZb_zclSendClusterSpecificCmd(twin<quilZb_zclClusterCmdSend_t>(zcl_frame)));
}

velm_zigbee_status_t velmZigbee_zclSendReadAttributesCmd(velmZigbee_zclClusterCmdSend_t zcl_frame) {
    // The cluster-specific, read and write senders share one frame type. Only the name of the
    // function called tells them apart, and a mix-up would compile.
    return fwd(quilZb_zclSendReadAttributesCmd(twin<quilZb_zclClusterCmdSend_t>(zcl_frame)));
}

velm_zigbee_status_t velmZigbee_zclSendWriteAttributesCmd(
    velmZigbee_zclClusterCmdSend_t zcl_frame) {
    return fwd(quilZb_zclSendWriteAttributesCmd(twin<quilZb_zclClusterCmdSend_t>(zcl_frame)));
}

velm_zigbee_status_t velmZigbee_zclSendReadAttributeCmdSingle(
    uint16_t dest_node_id, uint16_t dest_profile_id, uint8_t dest_ep, uint8_t src_ep,
    uint16_t cluster_id, uint16_t aps_options, velmZigbee_zclInfo_t zcl_info,
    velmZigbee_zclAttributeInfo_t attribute, uint16_t* confirm_id) {
    // dest_ep is 8 bits wide here, while velmZigbee_clusterSendCmd takes a 16-bit destination
    // endpoint. Each twin<> names its target type explicitly; exchanging the two records is caught
    // at compile time only if their sizes differ.
    return fwd(quilZb_zclSendReadAttributeCmdSingle(
        dest_node_id, dest_profile_id, dest_ep, src_ep, cluster_id, aps_options,
        twin<quilZb_zclInfo_t>(zcl_info), twin<quilZb_zclAttributeInfo_t>(attribute), confirm_id));
}

velm_zigbee_status_t velmZigbee_zclSendWriteAttributeCmdSingle(
    uint16_t dest_node_id, uint16_t dest_profile_id, uint8_t dest_ep, uint8_t src_ep,
    uint16_t cluster_id, uint16_t aps_options, velmZigbee_zclInfo_t zcl_info,
    velmZigbee_zclAttributeInfo_t attribute, uint16_t* confirm_id) {
    // The signature equals that of the read variant, so the function name is the only difference
    // to preserve. attribute is passed as a copy, so the caller's own record is never updated by
    // this call.
    return fwd(quilZb_zclSendWriteAttributeCmdSingle(
        dest_node_id, dest_profile_id, dest_ep, src_ep, cluster_id, aps_options,
        twin<quilZb_zclInfo_t>(zcl_info), twin<quilZb_zclAttributeInfo_t>(attribute), confirm_id));
}

}  // extern "C"
