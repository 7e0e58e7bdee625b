// The Zigbee manager layer forwards every call to the middleware unchanged: each argument, in
// order, and the middleware's status, named or not. The simulated middleware logs what reached it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <set>

#include <quil/quil_sim_control.h>
#include <velm_zigbee/velm_zigbee_adapter.h>
#include <velm_zigbee/velm_zigbee_command.h>
#include <velm_zigbee/velm_zigbee_network.h>
#include <velm_zigbee/velm_zigbee_zcl.h>
#include <velm_test/test_support.hpp>

// Both functions are defined in headers_as_c.c. C linkage keeps their names unmangled; without it
// the linker would not find them.
extern "C" unsigned long velm_zigbee_c_record_sizes(void);
extern "C" velm_zigbee_status_t velm_zigbee_c_get_state(velmZigbee_adapterState_t* state);

namespace {

using namespace std::chrono_literals;

// The three handlers do nothing because the table test only compares their addresses with what the
// middleware received.
void onAdapter(velmZigbee_adapterEvent_t, void*) {}
void onCmd(velmZigbee_cmdEvent_t, void*) {}
void onNetwork(velmZigbee_networkEvent_t, void*) {}

// Turns a pointer into the integer form in which the simulated middleware logs arguments, so
// pointers and numbers can share one expected list.
template <class T>
std::uint64_t addr(T* p) {
    // For a handler such as onAdapter, T is deduced as a function type. It is first cast to a
    // plain function pointer type; object pointers convert directly.
    if constexpr (std::is_function_v<T>) {
        return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void (*)()>(p));
    } else {
        return reinterpret_cast<std::uintptr_t>(p);
    }
}

// The simulator's state is shared by the whole process. Resetting it before and after each test
// keeps forced results, handlers and logged calls from leaking into the next one.
class ZigbeeManager : public ::testing::Test {
  protected:
    void SetUp() override { quil_sim::reset(); }
    void TearDown() override { quil_sim::reset(); }
};

// Drives a table in which each row pairs a simulator operation name with the manager call that
// should reach it, the arguments expected in order and the bytes expected behind a pointer. Each
// row runs once for each forced result.
TEST_F(ZigbeeManager, EveryFunctionForwardsEveryArgumentAndTheResultUnchanged) {
    // Distinct values everywhere, so an argument dropped, swapped or narrowed shows.
    velmZigbee_adapterState_t state{};
    velmZigbee_nodeInfo_t node{};
    velmZigbee_nodeInfo_t nodes[2]{};
    velmZigbee_networkInfo_t network{};
    velmZigbee_interpan_t interpan{};
    velmZigbee_ztsDeviceInfo_t devices[2]{};
    for (int i = 0; i < 2; ++i) {
        // Device 0 is filled with 0x30 and device 1 with 0x31, so swapped or repeated elements
        // would show in the logged bytes.
        std::memset(&devices[i], 0x30 + i, sizeof devices[i]);
    }
    std::uint8_t mac[8]{};
    std::uint8_t bytes[4]{};
    std::uint8_t retbuf[8]{};
    std::uint16_t confirm = 0;
    std::uint32_t count = 0;
    int ctx = 0;
    // Uses the full width of size_t: a length cut to 32 bits on a 64-bit build would arrive as
    // 0x55667788. The shorter constant serves builds where size_t has 32 bits.
    const std::size_t big_size = sizeof(std::size_t) == 8 ? 0x1122334455667788u : 0x11223344u;

    velmZigbee_zclInfo_t zcl{};
    zcl.type = true;
    zcl.direction = false;
    zcl.disable_resp = true;
    zcl.manufacturer_code = 0xABCD;
    zcl.command_id = 0x42;
    // The middleware log lists the header field by field, with the flags as 1 or 0, in the order
    // type, direction, disable_resp, manufacturer_code, command_id. The lists below reuse this
    // block.
    const std::vector<std::uint64_t> zcl_args{1, 0, 1, 0xABCD, 0x42};

    velmZigbee_zclClusterCmdSend_t frame{};
    frame.src_node_id = 0x1111;
    frame.dst_node_id = 0x2222;
    frame.dst_profile_id = 0x0104;
    frame.src_ep = 0x0A;
    frame.dst_ep = 0x0B;
    frame.cluster_id = 0x0006;
    frame.aps_options = 0x0040;
    frame.zcl_info = zcl;
    frame.payload = bytes;
    frame.payload_len = 0x0333;
    frame.confirm_id = &confirm;
    // The frame is passed as one struct but logged flat: seven addressing values, the five header
    // values, then payload pointer, length and confirm pointer, 15 entries in all.
    std::vector<std::uint64_t> frame_args{0x1111, 0x2222, 0x0104, 0x0A, 0x0B, 0x0006, 0x0040};
    frame_args.insert(frame_args.end(), zcl_args.begin(), zcl_args.end());
    frame_args.insert(frame_args.end(), {addr(bytes), 0x0333, addr(&confirm)});

    velmZigbee_zclAttributeInfo_t attribute{};
    attribute.id = 0x0505;
    attribute.type = 0x21;
    for (int i = 0; i < 100; ++i) {
        // Counts down from 200 at index 0 to 101 at index 99, so no two bytes are equal and a
        // shifted copy would show.
        attribute.data[i] = static_cast<std::uint8_t>(200 - i);
    }
    // Deliberately one less than the array size, so a layer that passed on the size of data
    // instead of data_len would be caught.
    attribute.data_len = 99;
    // The whole 100-byte array is expected in the log, including the last byte that data_len
    // leaves out.
    const std::vector<std::uint8_t> attribute_data(attribute.data, attribute.data + 100);
    // Six separate values, the five header values, then attribute id, type, length and the confirm
    // pointer. The attribute's bytes are checked through the data field of the case instead.
    std::vector<std::uint64_t> single_args{0xA1A1, 0xB2B2, 0x0C, 0x0D, 0xE5E5, 0xF6F6};
    single_args.insert(single_args.end(), zcl_args.begin(), zcl_args.end());
    single_args.insert(single_args.end(), {0x0505, 0x21, 99, addr(&confirm)});

    std::vector<std::uint64_t> fill_args = zcl_args;
    fill_args.push_back(addr(retbuf));
    // A copy of the two 26-byte records, 52 bytes, to compare with what the middleware read
    // through the devices pointer.
    std::vector<std::uint8_t> device_bytes(sizeof devices);
    std::memcpy(device_bytes.data(), devices, sizeof devices);

    // The calls have different signatures, so each is wrapped in a lambda without parameters. The
    // lambdas capture locals of this test by reference and must not outlive it.
    struct Case {
        const char* operation;
        std::function<velm_zigbee_status_t()> call;
        std::vector<std::uint64_t> args;
        std::vector<std::uint8_t> data;
    };
    // The rows share node, count, confirm and similar variables. That is fine because the test
    // looks at their addresses and not at what is stored in them.
    const std::vector<Case> cases{
        {"adapterInit", [] { return velmZigbee_adapterInit(); }, {}, {}},
        {"adapterDeinit", [] { return velmZigbee_adapterDeinit(); }, {}, {}},
        {"adapterEnable", [] { return velmZigbee_adapterEnable(); }, {}, {}},
        {"adapterDisable", [] { return velmZigbee_adapterDisable(); }, {}, {}},
        {"adapterReset", [] { return velmZigbee_adapterReset(); }, {}, {}},
        {"adapterGetState", [&] { return velmZigbee_adapterGetState(&state); }, {addr(&state)}, {}},
        {"adapterRegisterEventHandler",
         [&] { return velmZigbee_adapterRegisterEventHandler(onAdapter, &ctx); },
         {addr(onAdapter), addr(&ctx)},
         {}},
        {"adapterUnregisterEventHandler",
         [] { return velmZigbee_adapterUnregisterEventHandler(onAdapter); },
         {addr(onAdapter)},
         {}},
        {"clusterSendCmd",
         [&] {
             // The values differ from one another, so two swapped arguments cannot match the
             // expected list.
             return velmZigbee_clusterSendCmd(0x1234, 0x0104, 0xFE01, 0x7F, 0x0300, bytes, big_size,
                                              &confirm);
         },
         {0x1234, 0x0104, 0xFE01, 0x7F, 0x0300, addr(bytes), big_size, addr(&confirm)},
         {}},
        {"clusterSendCmdWithOptions",
         [&] {
             // Same arguments as the row above, with 0x8001 added between the cluster and the
             // payload; it must arrive at that position.
             return velmZigbee_clusterSendCmdWithOptions(0x1234, 0x0104, 0xFE01, 0x7F, 0x0300,
                                                         0x8001, bytes, big_size, &confirm);
         },
         {0x1234, 0x0104, 0xFE01, 0x7F, 0x0300, 0x8001, addr(bytes), big_size, addr(&confirm)},
         {}},
        {"zdoSendNodeLeaveRequest",
         [&] { return velmZigbee_zdoSendNodeLeaveRequest(&node); },
         {addr(&node)},
         {}},
        {"cmdRegisterEventHandler",
         [&] { return velmZigbee_cmdRegisterEventHandler(onCmd, &ctx); },
         {addr(onCmd), addr(&ctx)},
         {}},
        {"cmdUnregisterEventHandler",
         [] { return velmZigbee_cmdUnregisterEventHandler(onCmd); },
         {addr(onCmd)},
         {}},
        {"networkGetLocalNodeInfo",
         [&] { return velmZigbee_networkGetLocalNodeInfo(&node); },
         {addr(&node)},
         {}},
        {"networkFindNode",
         [&] { return velmZigbee_networkFindNode(mac, &node); },
         {addr(mac), addr(&node)},
         {}},
        {"networkGetNodeFromNodeId",
         [&] { return velmZigbee_networkGetNodeFromNodeId(0xFEDC, &node); },
         {0xFEDC, addr(&node)},
         {}},
        {"networkGetNodeByIndex",
         [&] { return velmZigbee_networkGetNodeByIndex(0xDEADBEEF, &node); },
         {0xDEADBEEF, addr(&node)},
         {}},
        {"networkGetDeviceCount",
         [&] { return velmZigbee_networkGetDeviceCount(&count); },
         {addr(&count)},
         {}},
        {"networkGetNetworkInfo",
         [&] { return velmZigbee_networkGetNetworkInfo(&network); },
         {addr(&network)},
         {}},
        {"networkStartPermitJoin", [] { return velmZigbee_networkStartPermitJoin(); }, {}, {}},
        {"networkStopPermitJoin", [] { return velmZigbee_networkStopPermitJoin(); }, {}, {}},
        {"networkZtsAddDevices",
         [&] { return velmZigbee_networkZtsAddDevices(devices, 2); },
         {addr(devices), 2},
         device_bytes},
        {"networkZtsClearDevices", [] { return velmZigbee_networkZtsClearDevices(); }, {}, {}},
        {"networkZtsEnable", [] { return velmZigbee_networkZtsEnable(); }, {}, {}},
        {"networkZtsDisable", [] { return velmZigbee_networkZtsDisable(); }, {}, {}},
        {"networkFormNetworkManual",
         [] { return velmZigbee_networkFormNetworkManual(0xEE); },
         {0xEE},
         {}},
        {"networkFormNetworkAuto", [] { return velmZigbee_networkFormNetworkAuto(); }, {}, {}},
        {"networkClearNetwork", [] { return velmZigbee_networkClearNetwork(); }, {}, {}},
        {"networkGetConnectedNodes",
         [&] { return velmZigbee_networkGetConnectedNodes(nodes, 0xCAFEF00D, &count); },
         {addr(nodes), 0xCAFEF00D, addr(&count)},
         {}},
        {"networkSendInterpanCmd",
         [&] { return velmZigbee_networkSendInterpanCmd(&interpan); },
         {addr(&interpan)},
         {}},
        {"networkStartScan",
         [] { return velmZigbee_networkStartScan(VELM_ZIGBEE_SCAN_TYPE_ACTIVE, 0x07FFF800, 0xC8); },
         {1, 0x07FFF800, 0xC8},
         {}},
        {"networkRegisterEventHandler",
         [&] { return velmZigbee_networkRegisterEventHandler(onNetwork, &ctx); },
         {addr(onNetwork), addr(&ctx)},
         {}},
        {"networkUnregisterEventHandler",
         [] { return velmZigbee_networkUnregisterEventHandler(onNetwork); },
         {addr(onNetwork)},
         {}},
        {"zclFillHeader", [&] { return velmZigbee_zclFillHeader(zcl, retbuf); }, fill_args, {}},
        {"zclSendClusterSpecificCmd",
         [&] { return velmZigbee_zclSendClusterSpecificCmd(frame); },
         frame_args,
         {}},
        {"zclSendReadAttributesCmd",
         [&] { return velmZigbee_zclSendReadAttributesCmd(frame); },
         frame_args,
         {}},
        {"zclSendWriteAttributesCmd",
         [&] { return velmZigbee_zclSendWriteAttributesCmd(frame); },
         frame_args,
         {}},
        {"zclSendReadAttributeCmdSingle",
         [&] {
             // The header and attribute records go in whole and are expected flattened, as built
             // in single_args.
             return velmZigbee_zclSendReadAttributeCmdSingle(0xA1A1, 0xB2B2, 0x0C, 0x0D, 0xE5E5,
                                                             0xF6F6, zcl, attribute, &confirm);
         },
         single_args, attribute_data},
        {"zclSendWriteAttributeCmdSingle",
         [&] {
             return velmZigbee_zclSendWriteAttributeCmdSingle(0xA1A1, 0xB2B2, 0x0C, 0x0D, 0xE5E5,
                                                              0xF6F6, zcl, attribute, &confirm);
         },
         single_args, attribute_data},
    };

    // A set drops repeated names, so its size shows whether a row was copied without changing its
    // operation or was left out. A function added to the manager needs a new row and a higher
    // count.
    std::set<std::string> names;
    for (const Case& c : cases) {
        names.insert(c.operation);
    }
    ASSERT_EQ(names.size(), 39u);

    // Named failures, success, and values the status type does not name (positive ones too).
    for (std::int32_t result : {-8, -10012, 0, 12345, 1, -3, INT32_MIN, INT32_MAX}) {
        for (const Case& c : cases) {
            // The rows share the same checks, so a failure message needs the operation and the
            // forced result to tell which round failed.
            SCOPED_TRACE(std::string(c.operation) + " -> " + std::to_string(result));
            // The forced result makes the returned status independent of the simulator's state, so
            // rows such as adapterDeinit can run in any order.
            ASSERT_TRUE(quil_sim::force_result(c.operation, static_cast<quil_status_t>(result)));
            // Cleared for each round, so the log afterwards holds this one call and a second,
            // unexpected one would be noticed.
            quil_sim::clear_calls();

            // Compared as a number because results such as 12345 have no enumerator; a layer that
            // mapped unknown values to a general error would fail here.
            EXPECT_EQ(static_cast<std::int32_t>(c.call()), result);

            auto calls = quil_sim::calls();
            // Stops the test before calls[0] is read if nothing was logged.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].operation, c.operation);
            EXPECT_EQ(calls[0].args, c.args);
            EXPECT_EQ(calls[0].data, c.data);
        }
    }
}

// A count of 0 must not be answered by the manager itself, with a valid pointer or with null;
// whether an empty list is acceptable is left to the middleware.
TEST_F(ZigbeeManager, ZtsAddDevicesWithNoDeviceStillReachesTheMiddleware) {
    // No result is forced in this test, so the statuses below are the simulated middleware's own
    // answers.
    ASSERT_EQ(velmZigbee_adapterInit(), VELM_ZIGBEE_STATUS_OK);
    velmZigbee_ztsDeviceInfo_t one{};
    quil_sim::clear_calls();

    EXPECT_EQ(velmZigbee_networkZtsAddDevices(&one, 0), VELM_ZIGBEE_STATUS_OK);
    EXPECT_EQ(velmZigbee_networkZtsAddDevices(nullptr, 0), VELM_ZIGBEE_STATUS_OK);

    auto calls = quil_sim::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "networkZtsAddDevices");
    EXPECT_EQ(calls[0].args, (std::vector<std::uint64_t>{addr(&one), 0}));
    // The null pointer is logged as 0, followed by the count of 0.
    EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(ZigbeeManager, DeviceArrayReachesTheMiddlewareAs26ByteElementsWithoutGaps) {
    ASSERT_EQ(velmZigbee_adapterInit(), VELM_ZIGBEE_STATUS_OK);
    velmZigbee_ztsDeviceInfo_t devices[3];
    // The array takes exactly 78 bytes, so there is no padding between the elements that the
    // middleware could misread.
    static_assert(sizeof devices == 3 * 26);
    auto* raw = reinterpret_cast<std::uint8_t*>(devices);
    for (std::size_t i = 0; i < sizeof devices; ++i) {
        // The byte at offset n holds n + 1, running from 1 to 78, so each value tells which offset
        // it came from.
        raw[i] = static_cast<std::uint8_t>(i + 1);
    }
    quil_sim::clear_calls();

    ASSERT_EQ(velmZigbee_networkZtsAddDevices(devices, 3), VELM_ZIGBEE_STATUS_OK);

    auto calls = quil_sim::calls();
    ASSERT_EQ(calls.size(), 1u);
    // The middleware read device i's EUI-64 at byte 26 i and its install code at 26 i + 8.
    std::vector<std::uint8_t> expected(raw, raw + sizeof devices);
    EXPECT_EQ(calls[0].data, expected);
    EXPECT_EQ(calls[0].data[26], 27);  // device 1's first EUI byte
    // Device 2 starts at 52, its install code at 60, and the last of the 18 code bytes is at 77,
    // which holds 78.
    EXPECT_EQ(calls[0].data[77], 78);  // device 2's last install-code byte
}

// Follows real data in both directions: handlers registered through the manager receive events
// from the middleware, and records filled by the middleware come back through manager pointers.
TEST_F(ZigbeeManager, RecordsAndHandlersCrossToTheMiddlewareAndBack) {
    // The handlers run on the middleware's thread; the promises carry their results to the test
    // thread, which waits on the futures.
    struct Ctx {
        std::promise<void> adapter_ready;
        std::promise<std::pair<std::uint16_t, std::vector<std::uint8_t>>> joined;
    } ctx;
    auto on_adapter = [](velmZigbee_adapterEvent_t event, void* p) {
        // A promise accepts a value once and throws on a second attempt, so only the successful
        // ready event may get through.
        if (event.type == VELM_ZIGBEE_ADAPTER_SERVICE_READY &&
            event.status == VELM_ZIGBEE_STATUS_OK) {
            static_cast<Ctx*>(p)->adapter_ready.set_value();
        }
    };
    auto on_network = [](velmZigbee_networkEvent_t event, void* p) {
        if (event.type == VELM_ZIGBEE_NETWORK_DEVICE_JOINED) {
            // The address bytes are copied into a vector inside the handler, so the test does not
            // touch the node record after the handler has returned.
            const std::uint8_t* eui = event.node->device_info.eui64;
            static_cast<Ctx*>(p)->joined.set_value({event.node->id, {eui, eui + 8}});
        }
    };
    // A lambda without captures converts to the plain function pointer the C interface takes; its
    // state travels through the context pointer. Both handlers are registered before adapterInit
    // so that the ready event is not missed.
    ASSERT_EQ(velmZigbee_adapterRegisterEventHandler(on_adapter, &ctx), VELM_ZIGBEE_STATUS_OK);
    ASSERT_EQ(velmZigbee_networkRegisterEventHandler(on_network, &ctx), VELM_ZIGBEE_STATUS_OK);
    ASSERT_EQ(velmZigbee_adapterInit(), VELM_ZIGBEE_STATUS_OK);
    // The event may already have fired by now. The promise keeps its value, so taking the future
    // late loses nothing.
    auto ready = ctx.adapter_ready.get_future();
    // The time limit turns an event that never comes into a failed test instead of a hang.
    ASSERT_EQ(ready.wait_for(velm_test::scaled(5s)), std::future_status::ready);

    // The event is built from the middleware's own types and read in the handler through the
    // manager's types, so the values match only if both layouts agree.
    quilZb_nodeInfo_t node{};
    node.id = 0x00AB;
    const std::uint8_t eui[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(node.device_info.eui64, eui, 8);
    quilZb_networkEvent_t event{};
    event.type = QUIL_ZB_NETWORK_DEVICE_JOINED;
    ASSERT_TRUE(quil_sim::inject_network_event(event, node));
    auto joined = ctx.joined.get_future();
    ASSERT_EQ(joined.wait_for(velm_test::scaled(5s)), std::future_status::ready);
    auto [id, seen_eui] = joined.get();
    EXPECT_EQ(id, 0x00AB);
    EXPECT_EQ(seen_eui, std::vector<std::uint8_t>(eui, eui + 8));

    // Out-records filled by the middleware through a manager pointer.
    velmZigbee_nodeInfo_t local;
    // Filled with 0xFF so that the zeros expected below must have been written by the middleware;
    // an untouched id would read 0xFFFF.
    std::memset(&local, 0xFF, sizeof local);
    ASSERT_EQ(velmZigbee_networkGetLocalNodeInfo(&local), VELM_ZIGBEE_STATUS_OK);
    EXPECT_EQ(local.id, 0x0000);
    EXPECT_EQ(local.type, VELM_ZIGBEE_NODE_TYPE_COORDINATOR);
    EXPECT_EQ(local.device_info.endpoint_count, 0);

    // The state must come back as the number 200, which replaces the starting value and shows that
    // the manager does not translate states.
    quil_sim::force_adapter_state(static_cast<quilZb_adapterState_t>(200));
    velmZigbee_adapterState_t state = VELM_ZIGBEE_ADAPTER_SERVICE_READY;
    ASSERT_EQ(velmZigbee_adapterGetState(&state), VELM_ZIGBEE_STATUS_OK);
    EXPECT_EQ(static_cast<int>(state), 200);
}

// The C file adds up the sizes of six records and the same sum is formed here in C++; a record
// whose size differs between the two languages changes the total.
TEST_F(ZigbeeManager, HeadersCompileAsCWithTheSameLayout) {
    EXPECT_EQ(velm_zigbee_c_record_sizes(),
              sizeof(velmZigbee_nodeInfo_t) + sizeof(velmZigbee_networkInfo_t) +
                  sizeof(velmZigbee_interpan_t) + sizeof(velmZigbee_zclAttributeInfo_t) +
                  sizeof(quilZb_cmdEvent_t) + sizeof(quilZb_zclInfo_t));
    // Forces a status to check the C caller's whole path: the C function, the manager, the
    // middleware and back, with -2801 arriving as the named enumerator.
    quil_sim::force_result("adapterGetState", static_cast<quil_status_t>(-2801));
    velmZigbee_adapterState_t state{};
    EXPECT_EQ(velm_zigbee_c_get_state(&state), VELM_ZIGBEE_STATUS_MORE_DATA);
}

}  // namespace
