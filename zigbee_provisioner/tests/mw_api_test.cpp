// The middleware session: start-up, and network events turned into radio events on the
// middleware's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quil/quil_sim_control.h>

#include "velm_provisioner_plugin_zigbee.hpp"
#include "velm_test/output_capture.hpp"
#include "velm_test/test_support.hpp"
#include "zigbee_mw_api.hpp"

namespace {

using namespace std::chrono_literals;
using namespace Velmora::DARAdedirorereVeva;

// One call of the radio callback, copied while it runs, so that the tests can examine it later on
// their own thread.
struct Received {
    int event;
    std::string payloadText;  // the payload read as text, when it is text
    // Stays at -1 unless the event was a state change with a payload.
    int statusValue;          // the payload read as a plugin status
    // Tells a missing payload from an empty text, which would both leave payloadText empty.
    bool payloadNull;
    std::thread::id thread;
};

// What the plugin's node observer was told.
struct Observed {
    bool joined;
    bool hasNode;
    uint16_t nodeId;
    uint8_t eui64[8];
    std::thread::id thread;
    std::size_t callbacksBefore;  // radio events the callback had received by then
};

// Connects a radio interface to the simulated middleware and records what its two callbacks are
// told. They run on the middleware's thread while the tests read on their own, so both lists are
// touched only under mMutex.
class NetworkEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before Init so that no simulator state from an earlier test reaches this one. Both
        // callbacks are also installed before Init, so that no event can arrive without a
        // recorder.
        quil_sim::reset();
        mRadio.SetCallback([this](int event, void* payload) {
            Received r{event, "", -1, payload == nullptr, std::this_thread::get_id()};
            // The payload is an untyped pointer and only the event number tells what it points to,
            // so each cast is made for its own event alone.
            if (event == VELM_RADIO_EVENT_DEVICE_ADDED && payload != nullptr) {
                r.payloadText = static_cast<const char*>(payload);
            }
            if (event == VELM_RADIO_EVENT_STATE_CHANGE && payload != nullptr) {
                r.statusValue = *static_cast<const VELM_PLUGIN_STATUS*>(payload);
            }
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.push_back(r);
        });
        mRadio.SetNodeObserver([this](const VelmZigbeeNodeEvent& e) {
            // Starts with a zero id and address, which remain when the event carries no node;
            // hasNode tells that case from a real node 0.
            Observed o{e.joined, e.node != nullptr, 0, {}, std::this_thread::get_id(), 0};
            if (e.node != nullptr) {
                o.nodeId = e.node->id;
                std::copy(e.node->device_info.eui64, e.node->device_info.eui64 + 8, o.eui64);
            }
            std::lock_guard<std::mutex> lock(mMutex);
            // Read under the same lock that guards additions to mReceived, so the number shows
            // whether the callback for this event had already run.
            o.callbacksBefore = mReceived.size();
            mObserved.push_back(o);
        });
        ASSERT_EQ(mRadio.Init(), NORV_STATUS_OK);
    }
    void TearDown() override { quil_sim::reset(); }

    // Injects one event and waits until the middleware is idle, so the callbacks are done when it
    // returns. A failed ASSERT leaves only this helper, and the calling test goes on to its own
    // checks.
    void Deliver(quilZb_networkEventType_t type, const quilZb_nodeInfo_t* node = nullptr) {
        quilZb_networkEvent_t event{};
        event.type = type;
        ASSERT_TRUE(node != nullptr ? quil_sim::inject_network_event(event, *node)
                                    : quil_sim::inject_network_event(event));
        ASSERT_TRUE(quil_sim::wait_idle(velm_test::scaled(5s)));
    }

    // Returns a copy made under the lock, so a test can go through it without holding the mutex.
    std::vector<Received> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }

    std::vector<Observed> Observations() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mObserved;
    }

    Zigbee::ZigbeeRadioInterface mRadio;
    std::mutex mMutex;
    std::vector<Received> mReceived;
    std::vector<Observed> mObserved;
};

// All nodes share one address and differ only in their id. The remaining fields are zero.
quilZb_nodeInfo_t Node(uint16_t id) {
    quilZb_nodeInfo_t node{};
    node.id = id;
    const uint8_t eui[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::copy(eui, eui + 8, node.device_info.eui64);
    return node;
}

TEST_F(NetworkEventTest, JoinedDeviceIsLoggedAndReportedOnTheMiddlewareThread) {
    // Set up before the event is delivered, because the lines are printed from the middleware's
    // thread during Deliver.
    velm_test::OutputCapture out;
    const quilZb_nodeInfo_t node = Node(0x1A2B);
    Deliver(QUIL_ZB_NETWORK_DEVICE_JOINED, &node);
    EXPECT_TRUE(out.has("[ZigbeeLib]: Received mw event: 104")) << out.text();
    EXPECT_TRUE(out.has("[ZigbeeLib]: Device Joined"));
    EXPECT_TRUE(out.has("[ZigBeeLib]: New Device Joined \n"));
    EXPECT_TRUE(out.has("[ZigBeeLib]: Node Id is 0x1A2B\n"));
    EXPECT_TRUE(out.has("[ZigBeeLib]: EUID: 11:22:33:44:55:66:77:88\n"));

    const std::vector<Received> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VELM_RADIO_EVENT_DEVICE_ADDED);
    EXPECT_FALSE(events[0].payloadNull);
    // A join hands over a non-null but empty text, so the node's id and address reach the user
    // through the log lines and the node observer, not through this payload.
    EXPECT_EQ(events[0].payloadText, "");
    EXPECT_EQ(events[0].thread, quil_sim::event_thread_id());
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
}

// 0x00AB would print as 0xAB without padding; four upper-case digits are expected.
TEST_F(NetworkEventTest, NodeIdIsZeroPadded) {
    velm_test::OutputCapture out;
    const quilZb_nodeInfo_t node = Node(0x00AB);
    Deliver(QUIL_ZB_NETWORK_DEVICE_JOINED, &node);
    EXPECT_TRUE(out.has("[ZigBeeLib]: Node Id is 0x00AB\n")) << out.text();
}

TEST_F(NetworkEventTest, NotInitializedReportsAnErrorStatus) {
    Deliver(QUIL_ZB_NETWORK_NOT_INITIALIZED);
    const std::vector<Received> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, VELM_RADIO_EVENT_STATE_CHANGE);
    EXPECT_EQ(events[0].statusValue, VELM_PLUGIN_STATUS_ERROR);
    // Events never change the plugin's own status.
    quil_sim::force_adapter_state(QUIL_ZB_ADAPTER_SERVICE_READY);
    // The callback was just given an error status, yet GetStatus reports ready, following the
    // adapter state forced above.
    EXPECT_EQ(mRadio.GetStatus(), VELM_PLUGIN_STATUS_READY);
}

TEST_F(NetworkEventTest, OtherEventsAreOnlyLogged) {
    velm_test::OutputCapture out;
    for (quilZb_networkEventType_t type :
         {QUIL_ZB_NETWORK_FORMED, QUIL_ZB_NETWORK_DEVICE_LEFT, QUIL_ZB_NETWORK_ZTS_ENABLED,
          QUIL_ZB_NETWORK_UNKNOWN_EVENT}) {
        Deliver(type);
    }
    // Empty for all four types: the callback must stay silent even though a log line is written
    // for events it is not told about.
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(out.has("[ZigbeeLib]: Received mw event: 101"));
    EXPECT_TRUE(out.has("[ZigbeeLib]: Received mw event: 117"));
}

// Joined and left nodes, with id and EUI-64, for the program's --count and --json; the join
// after the callback, so that the event's lines are out when the program stops on it.
TEST_F(NetworkEventTest, NodeObserverHearsJoinedAndLeftNodes) {
    const quilZb_nodeInfo_t joined = Node(0x1A2B);
    const quilZb_nodeInfo_t left = Node(0x0042);
    Deliver(QUIL_ZB_NETWORK_DEVICE_JOINED, &joined);
    Deliver(QUIL_ZB_NETWORK_DEVICE_LEFT, &left);
    Deliver(QUIL_ZB_NETWORK_DEVICE_LEFT);
    Deliver(QUIL_ZB_NETWORK_ZTS_ENABLED);

    const std::vector<Observed> seen = Observations();
    // Four events were delivered but three were observed: enabling ZTS concerns no node and does
    // not reach the observer.
    ASSERT_EQ(seen.size(), 3u);
    const uint8_t eui[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_TRUE(seen[0].joined && seen[0].hasNode);
    EXPECT_EQ(seen[0].nodeId, 0x1A2B);
    EXPECT_TRUE(std::equal(eui, eui + 8, seen[0].eui64));
    // A count of 1 means that the callback for this join had finished before the observer was
    // called. Swapping the two calls would make it 0.
    EXPECT_EQ(seen[0].callbacksBefore, 1u);
    EXPECT_TRUE(!seen[1].joined && seen[1].hasNode);
    EXPECT_EQ(seen[1].nodeId, 0x0042);
    // A leave event may come without node data. The observer is still called, with a null node, so
    // it must check the pointer before use.
    EXPECT_TRUE(!seen[2].joined && !seen[2].hasNode);
    for (const Observed& o : seen) {
        EXPECT_EQ(o.thread, quil_sim::event_thread_id());
    }
    EXPECT_EQ(Events().size(), 1u);  // the radio events are as without an observer
}

TEST_F(NetworkEventTest, EmptyCallbackIsAnErrorLine) {
    mRadio.SetCallback(nullptr);  // nobody listens (the removal run sets none)
    velm_test::OutputCapture out;
    const quilZb_nodeInfo_t node = Node(0x0001);
    Deliver(QUIL_ZB_NETWORK_DEVICE_JOINED, &node);
    EXPECT_TRUE(out.has("[ZigbeeLib]: Received mw event: 104"));
    EXPECT_TRUE(out.has("[ZigbeeLib]: Error, Context is a null pointer."));
    // Both join lines contain these words, so their absence shows that handling ends at the error
    // line, before any details of the event are printed.
    EXPECT_FALSE(out.has("Device Joined"));
}

}  // namespace
