// The Zigbee radio plugin against the simulated middleware: pending list, network modes, node
// removal, network reset and plugin status, with the middleware's results forced where needed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <quil/quil_sim_control.h>

#include "velm_provisioner_plugin_zigbee.hpp"
#include "velm_test/output_capture.hpp"
#include "velm_test/test_support.hpp"
#include "velm_zigbee/velm_zigbee_network.h"
#include "zigbee_utility.hpp"

namespace {

using namespace std::chrono_literals;
using namespace Velmora::DARAdedirorereVeva;
using Zigbee::ZigbeeRadioInterface;
using Zigbee::Utility::ReadAuthMaterialFromInput;

// The 16 hex digits are an 8-byte MAC and the 36 digits an 18-byte install code: together the 26
// bytes a device that the tests below count on. SetUp gives the simulator this same pair, so a
// device added with it can join by zero touch.
const char* const kMacA = "00112233AABBCCDD";
const char* const kCodeA = "83FED3407A939723A5C639B26916D505C3B5";

// Makes the simulator answer the named operation with a chosen status until the result is cleared.
// ASSERT_TRUE returns from this helper only, so a refused name marks the test as failed but does
// not stop its body.
void Force(const std::string& operation, int status) {
    ASSERT_TRUE(quil_sim::force_result(operation, static_cast<quil_status_t>(status))) << operation;
}

// Names of the recorded calls, in the order they were made. Tests compare whole lists, so a
// missing, repeated, extra or reordered call fails them.
std::vector<std::string> Operations() {
    std::vector<std::string> names;
    for (const quil_sim::Call& call : quil_sim::calls()) {
        names.push_back(call.operation);
    }
    return names;
}

// Runs a real ZigbeeRadioInterface on top of the simulated middleware. Radio events arrive through
// the callback and are counted in mEvents under mMutex; middleware calls are recorded by the
// simulator and read back with Operations(). A test therefore sees both what the plugin answers
// and what it asked of the radio.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the simulator is given its name.
        std::ofstream(mDir.file("devices")) << kMacA << ":" << kCodeA << "\n";
        quil_sim::Options options;
        options.devices_file = mDir.file("devices");
        options.join_delay = 1ms;
        quil_sim::reset(options);
        // Registered before Init so that no event can come before there is a handler. The lock
        // lets the callback run on another thread than the test that waits in WaitForEvents.
        mRadio.SetCallback([this](int event, void*) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
            mCv.notify_all();
        });
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a radio that
        // did not start.
        ASSERT_EQ(mRadio.Init(), NORV_STATUS_OK);
        // Init makes middleware calls of its own; dropping them lets a test compare Operations()
        // with its own calls alone.
        quil_sim::clear_calls();
    }
    // gtest calls this before it destroys the fixture's members, so mRadio still exists while the
    // simulator is reset.
    void TearDown() override { quil_sim::reset(); }

    // Waits for a total, not for new events: mEvents is never emptied, so after one join
    // WaitForEvents(1) returns at once. The predicate is checked before sleeping, so an event that
    // came earlier is not missed. False means the time ran out.
    bool WaitForEvents(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, velm_test::scaled(5s), [&] { return mEvents.size() >= count; });
    }

    // Joins device A through zero touch and returns its node id.
    uint16_t JoinDeviceA() {
        // The checks here are EXPECT, as gtest's ASSERT macros need a function that returns void.
        // A failed step therefore does not end the helper.
        EXPECT_EQ(mRadio.AddAuthMaterial(ReadAuthMaterialFromInput(kMacA, kCodeA)), NORV_STATUS_OK);
        EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH),
                  NORV_STATUS_OK);
        EXPECT_TRUE(WaitForEvents(1));
        // The event only tells that a join was reported; waiting for idle lets the simulator
        // finish its work before the node is looked up.
        EXPECT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));
        const VelmAuthMaterial_t a = ReadAuthMaterialFromInput(kMacA, kCodeA);
        // Zeroed so that a lookup that fills nothing in leaves id 0. That is the coordinator's id,
        // never a joined device's, and the check below catches it.
        velmZigbee_nodeInfo_t node{};
        EXPECT_EQ(velmZigbee_networkFindNode(
                      reinterpret_cast<const uint8_t*>(a.zigbee_install_code.mac), &node),
                  VELM_ZIGBEE_STATUS_OK);
        EXPECT_NE(node.id, 0);
        // Drops the calls of the join, so the caller's list starts with its own first operation.
        quil_sim::clear_calls();
        return node.id;
    }

    velm_test::TempDir mDir;
    ZigbeeRadioInterface mRadio;
    std::mutex mMutex;
    std::condition_variable mCv;
    // Guarded by mMutex; holds the events since the fixture was built.
    std::vector<int> mEvents;
};

// SetUp has already started mRadio, so the simulator is reset and a second radio is used. The call
// list ending at adapterInit shows that nothing is registered after the failure.
TEST_F(PluginTest, InitFailureLeavesTheHandlerUnregistered) {
    quil_sim::reset();
    Force("adapterInit", -25);
    ZigbeeRadioInterface radio;
    velm_test::OutputCapture out;
    EXPECT_EQ(radio.Init(), NORV_STATUS_ERROR);
    EXPECT_TRUE(out.has("[ZigBeeLib]: velmZigbee_adapterInit failed \n")) << out.text();
    EXPECT_EQ(Operations(), std::vector<std::string>{"adapterInit"});
}

// States 0, 1 and 100 have a status of their own; the other values in the table, 55 among them,
// read as ready. A state query that fails also gives the error status, and the log line tells it
// from state 100.
TEST_F(PluginTest, GetStatusMapsTheAdapterState) {
    const std::pair<int, VELM_PLUGIN_STATUS> cases[] = {
        {0, VELM_PLUGIN_STATUS_STOPPED}, {1, VELM_PLUGIN_STATUS_RUNNING},
        {2, VELM_PLUGIN_STATUS_READY},   {5, VELM_PLUGIN_STATUS_READY},
        {6, VELM_PLUGIN_STATUS_READY},   {9, VELM_PLUGIN_STATUS_READY},
        {100, VELM_PLUGIN_STATUS_ERROR}, {55, VELM_PLUGIN_STATUS_READY},
    };
    for (const auto& [state, status] : cases) {
        quil_sim::force_adapter_state(static_cast<quilZb_adapterState_t>(state));
        EXPECT_EQ(mRadio.GetStatus(), status) << state;
    }
    Force("adapterGetState", -8);
    velm_test::OutputCapture out;
    EXPECT_EQ(mRadio.GetStatus(), VELM_PLUGIN_STATUS_ERROR);
    EXPECT_TRUE(out.has("[ZigBeeProv]: Error getting adapter state VELM_ZIGBEE_STATUS_NOT_FOUND"))
        << out.text();
}

TEST_F(PluginTest, DuplicatesAreAllTwentySixBytesEqual) {
    VelmAuthMaterial_t base = ReadAuthMaterialFromInput(kMacA, kCodeA);
    VelmAuthMaterial_t otherCode = base;
    // Index 17 is the last of the code's 18 bytes, and index 7 below the last of the MAC's 8. One
    // flipped bit there (0xDD becomes 0xDC in the MAC) is missed by a comparison that stops a byte
    // early.
    otherCode.zigbee_install_code.install_code[17] ^= 1;
    VelmAuthMaterial_t otherMac = base;
    otherMac.zigbee_install_code.mac[7] ^= 1;
    VelmAuthMaterial_t sameWithNoise = base;  // the union's bytes past the 26 never count
    sameWithNoise.zwave_dsk.dsk[30] = 'x';

    EXPECT_EQ(mRadio.AddAuthMaterial(base), NORV_STATUS_OK);
    EXPECT_EQ(mRadio.AddAuthMaterial(base), NORV_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(mRadio.AddAuthMaterial(sameWithNoise), NORV_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(mRadio.AddAuthMaterial(otherCode), NORV_STATUS_OK);
    EXPECT_EQ(mRadio.AddAuthMaterial(otherMac), NORV_STATUS_OK);
    EXPECT_EQ(mRadio.RemoveAuthMaterial(otherCode), NORV_STATUS_OK);
    EXPECT_EQ(mRadio.RemoveAuthMaterial(otherCode), NORV_STATUS_OK);  // not there: still OK
    EXPECT_EQ(Operations(), std::vector<std::string>{});  // nothing reaches the radio yet

    // The middleware receives the list in order of addition, 26 bytes a device.
    Force("networkZtsEnable", 0);
    // The list now holds base and otherMac, as otherCode was removed from between them. Two
    // devices of 26 bytes make the 52 bytes expected below, with otherMac at offset 26 and no gap.
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_OK);
    const std::vector<quil_sim::Call> calls = quil_sim::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "networkZtsAddDevices");
    ASSERT_EQ(calls[0].data.size(), 52u);
    EXPECT_EQ(0, std::memcmp(calls[0].data.data(), &base.zigbee_install_code, 26));
    EXPECT_EQ(0, std::memcmp(calls[0].data.data() + 26, &otherMac.zigbee_install_code, 26));
    EXPECT_EQ(calls[1].operation, "networkZtsEnable");
}

TEST_F(PluginTest, ZeroTouchOpeningEmptiesTheListOnlyOnSuccess) {
    velm_test::OutputCapture out;
    // With nothing pending the opening is refused before the middleware is called.
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_ERROR);
    EXPECT_TRUE(out.has("[ZigBeeProv]: No devices found"));
    EXPECT_TRUE(Operations().empty());

    mRadio.AddAuthMaterial(ReadAuthMaterialFromInput(kMacA, kCodeA));
    Force("networkZtsAddDevices", -3);
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Failed to add devices to ZTS allowlist with error "
                "VELM_ZIGBEE_STATUS_OUT_OF_RESOURCES"));
    // Cleared so that the next attempt gets past adding the devices and fails at the second step
    // instead. The status forced there has no name in the plugin, which logs it as unknown.
    quil_sim::clear_forced_result("networkZtsAddDevices");
    Force("networkZtsEnable", -2412);
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to enable ZTS mode with error Unknown QUIL "
                "Status"));
    // The first attempt stopped after adding the devices; the second added them again and then
    // failed to enable. Hence three calls, not four.
    EXPECT_EQ(Operations(), (std::vector<std::string>{"networkZtsAddDevices",
                                                      "networkZtsAddDevices", "networkZtsEnable"}));

    // The list survived both failures; the first success empties it.
    quil_sim::clear_forced_result("networkZtsEnable");
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_OK);
    EXPECT_TRUE(WaitForEvents(1));
    EXPECT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));
    // The list is empty again, so the same request that just succeeded is refused.
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH), NORV_STATUS_ERROR);
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
}

// The plugin picks the closing call from the mode it holds: networkZtsDisable for zero touch,
// networkStopPermitJoin for legacy join. Either way it holds zero touch afterwards, even if the
// call failed.
TEST_F(PluginTest, ClosingDependsOnTheModeAndAlwaysRestsAtZeroTouch) {
    // Right after construction the plugin believes zero touch is open.
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED), NORV_STATUS_OK);
    EXPECT_EQ(Operations(), std::vector<std::string>{"networkZtsDisable"});

    quil_sim::clear_calls();
    ASSERT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN), NORV_STATUS_OK);
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN);
    Force("networkStopPermitJoin", -2);
    velm_test::OutputCapture out;
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED), NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to disable permit join mode with error "
                "VELM_ZIGBEE_STATUS_TIMEOUT"));
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
    EXPECT_EQ(Operations(),
              (std::vector<std::string>{"networkStartPermitJoin", "networkStopPermitJoin"}));

    // The failed close above already put the mode back to zero touch, so this second close goes to
    // networkZtsDisable and does not try networkStopPermitJoin again.
    Force("networkZtsDisable", -1);
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED), NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to disable ZTS mode with error "
                "VELM_ZIGBEE_STATUS_GENERAL_ERROR"));
}

TEST_F(PluginTest, UnsupportedModesTouchNothing) {
    // A pending device rules out an empty list as the reason for the refusal.
    mRadio.AddAuthMaterial(ReadAuthMaterialFromInput(kMacA, kCodeA));
    for (int mode : {3, 4, -1}) {
        velm_test::OutputCapture out;
        EXPECT_EQ(mRadio.SetNetworkMode(static_cast<VELM_NETWORK_MODE>(mode)),
                  NORV_STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(out.has("[ZigBeeProv]: Set network mode ")) << mode;
    }
    EXPECT_TRUE(Operations().empty());
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
}

// A failed opening leaves the mode as it was, unlike a failed close, which still moves it to zero
// touch.
TEST_F(PluginTest, LegacyJoinFailureKeepsModeAndList) {
    mRadio.AddAuthMaterial(ReadAuthMaterialFromInput(kMacA, kCodeA));
    Force("networkStartPermitJoin", -15);
    velm_test::OutputCapture out;
    EXPECT_EQ(mRadio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN),
              NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to enable permit join mode with error "
                "VELM_ZIGBEE_STATUS_BUSY"));
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
    // The device is still pending: adding it again is a duplicate.
    EXPECT_EQ(mRadio.AddAuthMaterial(ReadAuthMaterialFromInput(kMacA, kCodeA)),
              NORV_STATUS_ALREADY_INITIALIZED);
}

TEST_F(PluginTest, RemoveNodeLooksUpTheIdAndSendsTheLeaveRequest) {
    const uint16_t id = JoinDeviceA();
    // Joining is stopped first, then the id is looked up, then the leave request is sent. The
    // permit-join stop is sent although JoinDeviceA opened the network by zero touch.
    EXPECT_EQ(mRadio.RemoveNode(id), NORV_STATUS_OK);
    const std::vector<quil_sim::Call> calls = quil_sim::calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].operation, "networkStopPermitJoin");
    EXPECT_EQ(calls[1].operation, "networkGetNodeFromNodeId");
    EXPECT_EQ(calls[1].args.at(0), id);
    EXPECT_EQ(calls[2].operation, "zdoSendNodeLeaveRequest");
    ASSERT_TRUE(WaitForEvents(1));  // the join; the leave is no radio event for the callback
    // Lets the leave take effect, so that the second removal finds the id gone.
    EXPECT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));

    velm_test::OutputCapture out;
    EXPECT_EQ(mRadio.RemoveNode(id), NORV_STATUS_NOT_FOUND);
    EXPECT_TRUE(out.has("[ZigBeeProv]: Error failed to get node by index with error "));
}

TEST_F(PluginTest, RemoveNodeOutsideSixteenBitsCallsNothing) {
    // Cut to 16 bits these would be 0x2345, 0x0000 and 0xFFFF, so 0x10000 would name the
    // coordinator. The range has to be checked before the id is narrowed.
    for (int id : {0x12345, 0x10000, -1}) {
        EXPECT_EQ(mRadio.RemoveNode(id), NORV_STATUS_NOT_FOUND) << id;
    }
    EXPECT_TRUE(Operations().empty());
}

// Failing to stop permit-join is only logged, while a failed leave request decides the result. The
// node must really have joined, or the lookup between the two would end the removal first.
TEST_F(PluginTest, RemoveNodeGoesOnWhenPermitJoinCannotStopAndReportsLeaveFailure) {
    const uint16_t id = JoinDeviceA();
    Force("networkStopPermitJoin", -1);
    Force("zdoSendNodeLeaveRequest", -13);
    velm_test::OutputCapture out;
    EXPECT_EQ(mRadio.RemoveNode(id), NORV_STATUS_ERROR);
    EXPECT_TRUE(out.has("[ZigBeeProv]: Continuing to remove node " + std::to_string(id)));
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to send node leave request with error "
                "VELM_ZIGBEE_STATUS_IO_ERROR"));
}

// The node table outside the contract: the removed node's record, lookup by EUI-64, the list.
TEST_F(PluginTest, NodeTableNamesNodesByIdAndEui64) {
    const uint16_t id = JoinDeviceA();
    // kMacA as bytes, in the order its digits are written.
    const unsigned char eui[8] = {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xDD};

    std::vector<velmZigbee_nodeInfo_t> nodes;
    ASSERT_EQ(mRadio.ListNodes(nodes), NORV_STATUS_OK);
    ASSERT_EQ(nodes.size(), 2u);  // the coordinator first
    EXPECT_EQ(nodes[0].id, 0x0000);
    EXPECT_EQ(nodes[1].id, id);
    EXPECT_EQ(std::memcmp(nodes[1].device_info.eui64, eui, 8), 0);

    velmZigbee_nodeInfo_t found;
    ASSERT_EQ(mRadio.FindNode(eui, found), NORV_STATUS_OK);
    EXPECT_EQ(found.id, id);

    velmZigbee_nodeInfo_t asked;
    ASSERT_EQ(mRadio.RemoveNode(id, asked), NORV_STATUS_OK);
    EXPECT_EQ(asked.id, id);
    EXPECT_EQ(std::memcmp(asked.device_info.eui64, eui, 8), 0);
    EXPECT_EQ(mRadio.FindNode(eui, found), NORV_STATUS_NOT_FOUND);
    ASSERT_EQ(mRadio.RemoveNode(id, asked), NORV_STATUS_NOT_FOUND);
    // asked still held device A's record from the removal before, so id 0 shows that the failed
    // call clears it. As 0 is also the coordinator's id, a caller has to go by the status.
    EXPECT_EQ(asked.id, 0) << "nothing asked to leave";
}

// A middleware failure is an error with the status's name, never a shorter list or "not found".
TEST_F(PluginTest, NodeTableFailuresAreErrors) {
    JoinDeviceA();
    const unsigned char eui[8] = {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xDD};
    std::vector<velmZigbee_nodeInfo_t> nodes;
    velmZigbee_nodeInfo_t found;
    // Listing asks for the count and then for nodes by index, and either can fail. Clearing the
    // result at the end of each round makes sure the second round fails at the index query, not at
    // the count.
    for (const char* operation : {"networkGetDeviceCount", "networkGetNodeByIndex"}) {
        SCOPED_TRACE(operation);
        Force(operation, -13);
        velm_test::OutputCapture out;
        EXPECT_EQ(mRadio.ListNodes(nodes), NORV_STATUS_ERROR);
        EXPECT_TRUE(out.has("with error VELM_ZIGBEE_STATUS_IO_ERROR"));
        quil_sim::clear_forced_result(operation);
    }
    Force("networkFindNode", -13);
    velm_test::OutputCapture out;
    // The device is in the network, and the failed lookup must come back as an error, since
    // NORV_STATUS_NOT_FOUND would tell the caller that it is absent.
    EXPECT_EQ(mRadio.FindNode(eui, found), NORV_STATUS_ERROR);
    EXPECT_TRUE(
        out.has("[ZigBeeProv]: Error failed to find node by EUI-64 with error "
                "VELM_ZIGBEE_STATUS_IO_ERROR"));
}

// A reset goes through its four steps in this order whatever the earlier ones return, and one
// failure is enough to make the result an error.
TEST_F(PluginTest, ResetNetworkRunsEveryStepAndReportsAnyFailure) {
    EXPECT_EQ(mRadio.ResetNetwork(), NORV_STATUS_OK);
    const std::vector<std::string> steps{"networkZtsDisable", "networkStopPermitJoin",
                                         "adapterReset", "networkFormNetworkAuto"};
    EXPECT_EQ(Operations(), steps);
    ASSERT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));

    // Same order as steps: the entry at an index is the message logged when the step at that index
    // fails.
    const char* messages[] = {
        "[ZigBeeProv]: Error failed to disable ZTS mode with error",
        "[ZigBeeProv]: Error failed to disable permit join mode with error",
        "[ZigBeeProv]: Error failed to reset network with error",
        "[ZigBeeProv]: Error failed to form network with error",
    };
    // One step fails in each round. The call list must still be complete: with networkZtsDisable
    // failing, the other three calls follow it all the same.
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        quil_sim::clear_calls();
        Force(steps[failing], -1);
        velm_test::OutputCapture out;
        EXPECT_EQ(mRadio.ResetNetwork(), NORV_STATUS_ERROR);
        EXPECT_TRUE(out.has(messages[failing])) << failing;
        EXPECT_EQ(Operations(), steps);
        quil_sim::clear_forced_result(steps[failing]);
        // Waits for the simulator to finish this round's work before the next round clears the
        // calls and resets again.
        ASSERT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));
    }
    EXPECT_EQ(mRadio.GetNetworkMode(), VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
}

}  // namespace
