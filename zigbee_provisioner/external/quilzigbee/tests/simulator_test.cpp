// The simulated network through the quilZb_ operations: joining rules, leaving, the node table
// file, fault injection, and event delivery on the simulator's own thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include <quil/quil_sim_control.h>
#include <quil/zb_adapter.h>
#include <quil/zb_command.h>
#include <quil/zb_network.h>
#include <velm_test/test_support.hpp>

namespace {

using namespace std::chrono_literals;

// These tests drive the simulated network through its public operations and watch the events it
// sends back. The fixture writes a devices file, resets the simulator onto it and a state file,
// initialises the adapter and registers a recorder. The recorder copies events on the simulator's
// thread, and the test thread waits for them under a shared lock. Starting again on the same state
// file stands for a new process, which is how persistence is checked. Joins happen after a delay,
// so a test that expects nothing to happen first waits for the simulator to go idle.
constexpr const char* kDevA = "A000000000000001:A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A1";
constexpr const char* kDevB = "B000000000000002:B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B2";
constexpr const char* kDevC = "C000000000000003:C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C3";

// "EUI:CODE" text to the allow-list record.
quilZb_ztsDeviceInfo_t device(const std::string& text) {
    // The text has a fixed layout: EUI digits at 0 to 15, the colon at 16, code digits from 17 to
    // 52. Nothing checks it here; a character that starts no hex number makes std::stoul throw.
    quilZb_ztsDeviceInfo_t d{};
    for (int i = 0; i < 8; ++i) {
        d.mac_address[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    for (int i = 0; i < 18; ++i) {
        // For i = 17 the offset is 17 + 34 = 51, the last two digits of the text.
        d.install_code[i] =
            static_cast<uint8_t>(std::stoul(text.substr(17 + 2 * i, 2), nullptr, 16));
    }
    return d;
}

// A std::array can be compared and kept in a set, which the raw array in the record cannot. The
// text still needs its install code, since device() reads both parts.
std::array<uint8_t, 8> eui_of(const std::string& text) {
    quilZb_ztsDeviceInfo_t d = device(text);
    std::array<uint8_t, 8> eui{};
    std::memcpy(eui.data(), d.mac_address, 8);
    return eui;
}

// What a network handler saw: one entry per event, copied while the handler ran.
struct Seen {
    quilZb_networkEventType_t type;
    std::thread::id thread;
    bool has_node = false;
    uint16_t node_id = 0;
    std::array<uint8_t, 8> eui{};
    quil_status_t status = QUIL_STATUS_OK;
};

class Recorder {
  public:
    // Handlers are plain function pointers, so this is a static member and finds its recorder
    // through the context given at registration.
    static void handler(quilZb_networkEvent_t event, void* ctx) {
        auto* self = static_cast<Recorder*>(ctx);
        Seen seen{event.type, std::this_thread::get_id()};
        // For joined and left events the node is read, for the others the status. The field that
        // was not read keeps its default, so a status of OK in a joined entry says nothing about
        // the event.
        if (event.type == QUIL_ZB_NETWORK_DEVICE_JOINED ||
            event.type == QUIL_ZB_NETWORK_DEVICE_LEFT) {
            seen.has_node = event.node != nullptr;
            if (seen.has_node) {
                seen.node_id = event.node->id;
                std::memcpy(seen.eui.data(), event.node->device_info.eui64, 8);
            }
        } else {
            seen.status = event.status;
        }
        // The entry is complete before the lock is taken. The lock is needed because this runs on
        // the simulator's thread while the test thread may be reading the list.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back(seen);
        self->cv_.notify_all();
    }

    // Waits until `n` events of the type have arrived; returns them.
    std::vector<Seen> wait_for(quilZb_networkEventType_t type, std::size_t n,
                               std::chrono::milliseconds timeout = velm_test::scaled(5s)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On timeout this does not fail but returns what has arrived, so callers must check the
        // size. With n = 0 it returns at once. Events count from the last clear(), not from this
        // call: to wait for a second join, ask for 2.
        cv_.wait_for(lock, timeout, [&] { return of_type_(type).size() >= n; });
        return of_type_(type);
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

  private:
    // Callers must hold mutex_. The wait predicate does too, because the condition variable locks
    // it again before each check.
    std::vector<Seen> of_type_(quilZb_networkEventType_t type) const {
        std::vector<Seen> out;
        std::copy_if(seen_.begin(), seen_.end(), std::back_inserter(out),
                     [type](const Seen& s) { return s.type == type; });
        return out;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Each test gets its own temporary directory and recorder, but the simulator is one per process,
// so it has to be reset between tests.
class Simulator : public ::testing::Test {
  protected:
    // Runs before the members are destroyed. Without the reset, the simulator's thread could still
    // call the handler with a recorder that is gone.
    void TearDown() override { quil_sim::reset(); }

    // A fresh simulator ("process") on this test's files, initialised, with the recorder on.
    void start(const std::vector<std::string>& in_range, std::chrono::milliseconds delay = 20ms,
               std::chrono::milliseconds permit = 180s) {
        // The stream is a temporary that closes at the end of this statement, so the devices file
        // is complete on disk before the simulator is told about it.
        std::ofstream(devices_) << [&] {
            std::string text;
            for (const auto& d : in_range) {
                text += d + "\n";
            }
            return text;
        }();
        quil_sim::Options options;
        // The state file is not deleted here, so nodes saved by an earlier start() in the same
        // test are loaded again. That is what restart() relies on.
        options.state_file = state_;
        options.devices_file = devices_;
        options.join_delay = delay;
        options.permit_join_duration = permit;
        quil_sim::reset(options);  // stops the event thread: the recorder is ours again
        recorder_.clear();
        // A failed ASSERT here leaves only start(), not the test that called it. The handler is
        // registered after init and before the test opens the network, so no join can be missed.
        ASSERT_EQ(quilZb_adapterInit(), QUIL_STATUS_OK);
        ASSERT_EQ(quilZb_networkRegisterEventHandler(&Recorder::handler, &recorder_),
                  QUIL_STATUS_OK);
    }
    // The next process on the same state file.
    void restart(const std::vector<std::string>& in_range) { start(in_range); }

    // True once nothing is queued, being delivered or due to join, false on timeout. Checks that
    // something did not happen mean little unless this has returned true first.
    bool settle() { return quil_sim::wait_idle(velm_test::scaled(5s)); }

    // The coordinator is counted, so an empty network gives 1 and one joined device gives 2.
    uint32_t node_count() {
        uint32_t n = 0;
        EXPECT_EQ(quilZb_networkGetDeviceCount(&n), QUIL_STATUS_OK);
        return n;
    }
    bool in_table(const std::string& dev) {
        quilZb_nodeInfo_t info{};
        return quilZb_networkFindNode(eui_of(dev).data(), &info) == QUIL_STATUS_OK;
    }

    // Must stay ahead of the two paths: members are initialised in the order of declaration, and
    // both initialisers call dir_.
    velm_test::TempDir dir_;
    std::string state_ = dir_.file("state");
    std::string devices_ = dir_.file("devices");
    Recorder recorder_;
};

// All three devices are in range, and the allow list pairs them with one full match and two half
// matches. Comparing only the EUI would admit B, and comparing only the code would admit C.
TEST_F(Simulator, ZeroTouchAdmitsOnlyDevicesWhoseEuiAndInstallCodeBothMatch) {
    start({kDevA, kDevB, kDevC});
    quilZb_ztsDeviceInfo_t allow[] = {
        device(kDevA),                                                    // matches
        device("B000000000000002:000000000000000000000000000000000000"),  // right EUI, wrong code
        device("D000000000000004:C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C3"),  // C's code, other EUI
    };
    ASSERT_EQ(quilZb_networkZtsAddDevices(allow, 3), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_networkZtsEnable(), QUIL_STATUS_OK);

    auto joined = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1);
    ASSERT_TRUE(settle());
    // Reads the list again after the simulator has gone idle. The first wait returns as soon as A
    // has joined and would miss a device wrongly admitted a moment later.
    joined = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_TRUE(joined[0].has_node);
    EXPECT_EQ(joined[0].eui, eui_of(kDevA));
    // Id 0 belongs to the coordinator.
    EXPECT_NE(joined[0].node_id, 0);
    EXPECT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_ZTS_ENABLED, 1).size(), 1u);

    EXPECT_EQ(node_count(), 2u);
    EXPECT_TRUE(in_table(kDevA));
    EXPECT_FALSE(in_table(kDevB));
    EXPECT_FALSE(in_table(kDevC));
}

TEST_F(Simulator, ZeroTouchNeedsEnablingAndAJoinTakesTheDelay) {
    start({kDevA}, 150ms);
    quilZb_ztsDeviceInfo_t allow[] = {device(kDevA)};
    ASSERT_EQ(quilZb_networkZtsAddDevices(allow, 1), QUIL_STATUS_OK);
    // With zero-touch off no join is due, so this returns without waiting for the 150 ms delay.
    ASSERT_TRUE(settle());
    EXPECT_EQ(node_count(), 1u) << "allow-listed but zero-touch not enabled";

    // Taken before the call, so the measured time includes the whole delay and cannot come out
    // short because of a late clock reading.
    auto enabled = std::chrono::steady_clock::now();
    ASSERT_EQ(quilZb_networkZtsEnable(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - enabled, 150ms);
}

TEST_F(Simulator, DisablingZeroTouchBeforeTheDelayKeepsTheDeviceOut) {
    start({kDevA}, 100ms);
    quilZb_ztsDeviceInfo_t allow[] = {device(kDevA)};
    ASSERT_EQ(quilZb_networkZtsAddDevices(allow, 1), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_networkZtsEnable(), QUIL_STATUS_OK);
    // Comes right after enabling, well inside the 100 ms delay. The join that was already
    // scheduled must then not happen, so being admitted once is not enough: the rule has to hold
    // when the join is due.
    ASSERT_EQ(quilZb_networkZtsDisable(), QUIL_STATUS_OK);
    ASSERT_TRUE(settle());
    EXPECT_EQ(node_count(), 1u);
    // Asking for 0 events reads the list without waiting, which is enough because the simulator is
    // already idle.
    EXPECT_TRUE(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 0).empty());
    EXPECT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_ZTS_DISABLED, 1).size(), 1u);
}

// No allow list is set up here: an open permit-join window is sufficient by itself.
TEST_F(Simulator, PermitJoinAdmitsEveryDeviceInRangeWithUniqueIds) {
    start({kDevA, kDevB, kDevC});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    auto joined = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 3);
    ASSERT_EQ(joined.size(), 3u);

    // Sets drop duplicates, so three entries in each prove that the three joins had different ids
    // and different EUIs.
    std::set<uint16_t> ids;
    std::set<std::array<uint8_t, 8>> euis;
    for (const Seen& s : joined) {
        EXPECT_NE(s.node_id, 0x0000);
        EXPECT_LT(s.node_id, 0xFFF8) << "broadcast addresses are not node ids";
        ids.insert(s.node_id);
        euis.insert(s.eui);
        // The table answers for the id with the same EUI.
        quilZb_nodeInfo_t info{};
        ASSERT_EQ(quilZb_networkGetNodeFromNodeId(s.node_id, &info), QUIL_STATUS_OK);
        EXPECT_EQ(0, std::memcmp(info.device_info.eui64, s.eui.data(), 8));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(euis,
              (std::set<std::array<uint8_t, 8>>{eui_of(kDevA), eui_of(kDevB), eui_of(kDevC)}));
    // Three devices and the coordinator.
    EXPECT_EQ(node_count(), 4u);

    // Index 0 is the coordinator; the connected nodes are the three others.
    quilZb_nodeInfo_t nodes[8]{};
    uint32_t n = 0;
    // The buffer has room for 8, but only the 3 written entries are counted. Unlike the device
    // count, this list leaves the coordinator out.
    ASSERT_EQ(quilZb_networkGetConnectedNodes(nodes, 8, &n), QUIL_STATUS_OK);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(quilZb_networkGetNodeByIndex(0, nodes), QUIL_STATUS_OK);
    EXPECT_EQ(nodes[0].id, 0x0000);
    EXPECT_EQ(nodes[0].type, QUIL_ZB_NODE_TYPE_COORDINATOR);
    // Four nodes have the indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(quilZb_networkGetNodeByIndex(4, nodes), QUIL_STATUS_PARAM_OUT_OF_RANGE);
}

TEST_F(Simulator, AJoinedDeviceDoesNotJoinTwice) {
    start({kDevA});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1).size(), 1u);

    // Both ways of admitting it again, in this process and in the next one.
    quilZb_ztsDeviceInfo_t allow[] = {device(kDevA)};
    ASSERT_EQ(quilZb_networkZtsAddDevices(allow, 1), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_networkZtsEnable(), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_TRUE(settle());
    // Opening permit-join posts no network event of its own, so a third entry could only be a
    // second join.
    EXPECT_EQ(recorder_.all().size(), 2u);  // the join and ZTS_ENABLED

    // The device is in range again, but the table loaded from the state file already holds it, and
    // that alone must keep it from joining.
    restart({kDevA});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 0).empty());
    EXPECT_EQ(node_count(), 2u);
}

TEST_F(Simulator, PermitJoinClosesWhenStoppedOrExpired) {
    // The join is due after 50 ms, but the window closes after 1 ms. A device that was in range
    // when the window opened still stays out if it is closed at the moment of joining.
    start({kDevA}, 50ms, 1ms);  // expires before the join is due
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_TRUE(settle());
    EXPECT_EQ(node_count(), 1u);

    start({kDevA}, 50ms);
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_networkStopPermitJoin(), QUIL_STATUS_OK);
    ASSERT_TRUE(settle());
    EXPECT_EQ(node_count(), 1u);
    // Neither starting nor stopping permit-join reports a network event. The recorder was cleared
    // by the second start().
    EXPECT_TRUE(recorder_.all().empty());
}

TEST_F(Simulator, LeaveRequestRemovesTheNodeAndReportsDeviceLeft) {
    start({kDevA});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    auto joined = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1);
    ASSERT_EQ(joined.size(), 1u);
    const uint16_t id = joined[0].node_id;

    quilZb_nodeInfo_t node{};
    // The leave request takes a node record, not an id, so it is looked up first. This copy is
    // kept for the repeated request further down.
    ASSERT_EQ(quilZb_networkGetNodeFromNodeId(id, &node), QUIL_STATUS_OK);
    ASSERT_EQ(quilZb_zdoSendNodeLeaveRequest(&node), QUIL_STATUS_OK);
    auto left = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_LEFT, 1);
    ASSERT_EQ(left.size(), 1u);
    // Pins the number behind the name, so renumbering the event types fails here.
    EXPECT_EQ(left[0].type, 107);
    EXPECT_EQ(left[0].node_id, id);
    EXPECT_EQ(left[0].eui, eui_of(kDevA));

    quilZb_nodeInfo_t again{};
    EXPECT_EQ(quilZb_networkGetNodeFromNodeId(id, &again), QUIL_STATUS_NOT_FOUND);
    // The record was valid when it was read. The request is checked against the present table, so
    // leaving twice is reported and not silently accepted.
    EXPECT_EQ(quilZb_zdoSendNodeLeaveRequest(&node), QUIL_STATUS_NOT_FOUND);
    EXPECT_EQ(node_count(), 1u);

    quilZb_nodeInfo_t coordinator{};
    ASSERT_EQ(quilZb_networkGetLocalNodeInfo(&coordinator), QUIL_STATUS_OK);
    // The coordinator is in the table too, but it cannot be asked to leave its own network.
    EXPECT_EQ(quilZb_zdoSendNodeLeaveRequest(&coordinator), QUIL_STATUS_BAD_PARAM);
    EXPECT_EQ(quilZb_zdoSendNodeLeaveRequest(nullptr), QUIL_STATUS_NULL_POINTER);
}

TEST_F(Simulator, NodeTableOutlivesTheProcessThatJoinedIt) {
    start({kDevA, kDevB});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    auto joined = recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 2);
    ASSERT_EQ(joined.size(), 2u);
    // Wait for idle before the switch, so that no join work is under way when the simulator is
    // reset.
    ASSERT_TRUE(settle());

    // A later "rm" run: new process state, same file.
    restart({});
    quilZb_nodeInfo_t node{};
    ASSERT_EQ(quilZb_networkGetNodeFromNodeId(joined[0].node_id, &node), QUIL_STATUS_OK);
    EXPECT_EQ(0, std::memcmp(node.device_info.eui64, joined[0].eui.data(), 8));
    ASSERT_EQ(quilZb_zdoSendNodeLeaveRequest(&node), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_LEFT, 1).size(), 1u);

    restart({});
    EXPECT_EQ(quilZb_networkGetNodeFromNodeId(joined[0].node_id, &node), QUIL_STATUS_NOT_FOUND);
    EXPECT_EQ(quilZb_networkGetNodeFromNodeId(joined[1].node_id, &node), QUIL_STATUS_OK);
    // The removal was saved as well: the coordinator and the second device remain.
    EXPECT_EQ(node_count(), 2u);
}

TEST_F(Simulator, MissingOrCorruptStateFileGivesAnEmptyNetwork) {
    // An empty text means that no file is written. The garbage literal is split after its first
    // byte because the letter E is a hex digit and would otherwise become part of the escape.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"missing", ""},
        {"garbage",
         "\x7f"
         "ELF garbage\n\n"},
        {"half written", "quil-zb-sim-state 1\nnetwork formed=1 chan"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The previous round left a valid table behind, which would hide the case under test.
        std::filesystem::remove(state_);
        if (!text.empty()) {
            std::ofstream(state_) << text;
        }
        // The state file is read during start(), so the capture has to surround that call.
        testing::internal::CaptureStderr();
        start({kDevA});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(node_count(), 1u);
        quilZb_nodeInfo_t local{};
        ASSERT_EQ(quilZb_networkGetLocalNodeInfo(&local), QUIL_STATUS_OK);
        EXPECT_EQ(local.id, 0x0000);
        // A missing file is normal for a first run and must be silent, while an unreadable one
        // must leave a message.
        EXPECT_EQ(err.empty(), text.empty()) << err;

        // The network works and the next write replaces the bad file.
        ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
        ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1).size(), 1u);
        // With nothing in range, the second node has to come from the rewritten file.
        restart({});
        EXPECT_EQ(node_count(), 2u);
    }
}

TEST_F(Simulator, BadDeviceLinesAreReportedOnceAndSkipped) {
    // The capture spans both permit-join calls, so a message repeated at the second one would be
    // counted as well.
    testing::internal::CaptureStderr();
    start({"# two bad lines, one good", "nonsense", kDevA, "A000000000000001:12"});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1).size(), 1u);
    ASSERT_TRUE(settle());
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
}

TEST_F(Simulator, FormClearAndResetActOnTheTable) {
    start({kDevA});
    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 1).size(), 1u);

    // A fresh start already has a formed network, which is why permit-join worked above without
    // forming one.
    EXPECT_EQ(quilZb_networkFormNetworkAuto(), QUIL_STATUS_ALREADY_EXISTS);
    ASSERT_EQ(quilZb_networkClearNetwork(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_CLEARED, 1).size(), 1u);
    // Clearing drops the devices but not the coordinator. The network then counts as not formed,
    // so opening it or asking for its data is refused until a new one is formed.
    EXPECT_EQ(node_count(), 1u);
    EXPECT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_NO_NET);
    quilZb_networkInfo_t info{};
    EXPECT_EQ(quilZb_networkGetNetworkInfo(&info), QUIL_STATUS_NO_NET);

    // Channels run from 11 to 26, so 10 is just below the range. The failed call must leave things
    // so that the next one can still form a network.
    EXPECT_EQ(quilZb_networkFormNetworkManual(10), QUIL_STATUS_PARAM_OUT_OF_RANGE);
    ASSERT_EQ(quilZb_networkFormNetworkManual(20), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_FORMED, 1).size(), 1u);
    ASSERT_EQ(quilZb_networkGetNetworkInfo(&info), QUIL_STATUS_OK);
    EXPECT_EQ(info.channel, 20);

    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    // The total is 2 because the recorder still holds the join from before the clear. The device
    // may join again since it is no longer in the table.
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 2).size(), 2u);
    // An adapter reset also empties the table and drops the network, since forming one succeeds
    // right afterwards. The adapter stays usable without another init.
    ASSERT_EQ(quilZb_adapterReset(), QUIL_STATUS_OK);
    EXPECT_EQ(node_count(), 1u);
    ASSERT_EQ(quilZb_networkFormNetworkAuto(), QUIL_STATUS_OK);
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_FORMED, 2).size(), 2u);
    ASSERT_EQ(quilZb_networkGetNetworkInfo(&info), QUIL_STATUS_OK);
    EXPECT_GE(info.channel, 11);
    EXPECT_LE(info.channel, 26);

    restart({});
    EXPECT_EQ(node_count(), 1u) << "the cleared table was saved";
}

TEST_F(Simulator, AdapterStateFollowsInitAndDeinit) {
    // Used in place of start(), which would already initialise the adapter.
    quil_sim::reset();
    // Starts with a value other than the expected one, so the check below proves that the call
    // wrote to it.
    quilZb_adapterState_t state = QUIL_ZB_ADAPTER_STATE_ERROR;
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(state, QUIL_ZB_ADAPTER_OFF);
    EXPECT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_UNINITIALIZED);
    // A default thread id stands for no thread: the event thread exists only between init and
    // deinit. Reading the adapter state works outside that span, whereas network operations are
    // refused.
    EXPECT_EQ(quil_sim::event_thread_id(), std::thread::id());

    ASSERT_EQ(quilZb_adapterInit(), QUIL_STATUS_OK);
    EXPECT_EQ(quilZb_adapterInit(), QUIL_STATUS_ALREADY_INITIALIZED);
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(state, QUIL_ZB_ADAPTER_SERVICE_READY);
    EXPECT_NE(quil_sim::event_thread_id(), std::thread::id());

    ASSERT_EQ(quilZb_adapterDeinit(), QUIL_STATUS_OK);
    EXPECT_EQ(quil_sim::event_thread_id(), std::thread::id());
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(state, QUIL_ZB_ADAPTER_OFF);
    // A second deinit is an error, just like a second init.
    EXPECT_EQ(quilZb_adapterDeinit(), QUIL_STATUS_UNINITIALIZED);
    EXPECT_EQ(quilZb_adapterGetState(nullptr), QUIL_STATUS_NULL_POINTER);
}

TEST_F(Simulator, EnvironmentForcesResultsAndAdapterState) {
    ::setenv("QUIL_ZB_SIM_FAIL", "networkZtsEnable=-1,adapterInit=-25,bogus=3", 1);
    ::setenv("QUIL_ZB_SIM_ADAPTER_STATE", "55", 1);
    ::setenv("QUIL_ZB_SIM_STATE", state_.c_str(), 1);
    // The environment is read during the reset only. The variables can therefore be removed right
    // after it without losing their effect, and they do not leak into other tests.
    quil_sim::Options options;
    options.from_environment = true;
    testing::internal::CaptureStderr();
    quil_sim::reset(options);
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("QUIL_ZB_SIM_FAIL");
    ::unsetenv("QUIL_ZB_SIM_ADAPTER_STATE");
    ::unsetenv("QUIL_ZB_SIM_STATE");
    // The unknown operation is reported by its own text, and the good items around it still apply,
    // as the next calls show.
    EXPECT_NE(err.find("bogus=3"), std::string::npos) << err;

    EXPECT_EQ(quilZb_adapterInit(), -25);
    EXPECT_EQ(quil_sim::event_thread_id(), std::thread::id()) << "a forced result does nothing";
    // The forced result wins over the check for initialisation, which would otherwise refuse this
    // call too.
    EXPECT_EQ(quilZb_networkZtsEnable(), -1);
    quilZb_adapterState_t state{};
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(static_cast<int>(state), 55);

    quil_sim::clear_forced_result("adapterInit");
    ASSERT_EQ(quilZb_adapterInit(), QUIL_STATUS_OK);
    // Forcing changes only the state that is reported. Once it is lifted, the real state shows,
    // set by the successful init just before.
    quil_sim::clear_forced_adapter_state();
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(state, QUIL_ZB_ADAPTER_SERVICE_READY);
}

// What a test of another process reads: every call as a line of the call log, and a result
// forced only from a later call on.
TEST_F(Simulator, EnvironmentLogsCallsToAFileAndForcesFromTheNthCall) {
    // Lies next to the state file, so it goes away with the temporary directory.
    const std::string log = state_ + ".calls";
    ::setenv("QUIL_ZB_SIM_FAIL", "networkStartPermitJoin=-15@2", 1);
    ::setenv("QUIL_ZB_SIM_CALL_LOG", log.c_str(), 1);
    ::setenv("QUIL_ZB_SIM_STATE", state_.c_str(), 1);
    quil_sim::Options options;
    options.from_environment = true;
    quil_sim::reset(options);
    ::unsetenv("QUIL_ZB_SIM_FAIL");
    ::unsetenv("QUIL_ZB_SIM_CALL_LOG");
    ::unsetenv("QUIL_ZB_SIM_STATE");

    ASSERT_EQ(quilZb_adapterInit(), QUIL_STATUS_OK);
    // The result is forced from the second call on: the first really opens the network, and the
    // next two return the forced -15, which is BUSY.
    EXPECT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    EXPECT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_BUSY);
    EXPECT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_BUSY);
    // A call that fails on its arguments is still logged. In the log its id 0x1234 appears in
    // decimal, as 4660.
    EXPECT_EQ(quilZb_networkGetNodeFromNodeId(0x1234, nullptr), QUIL_STATUS_NULL_POINTER);
    quil_sim::reset();  // stops logging to the file

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Each line starts with the process id, so the calls of several processes can be told apart in
    // one log. The three permit-join lines show that forced calls are logged like the others.
    const std::string pid = std::to_string(::getpid()) + " ";
    EXPECT_EQ(lines, (std::vector<std::string>{pid + "adapterInit", pid + "networkStartPermitJoin",
                                               pid + "networkStartPermitJoin",
                                               pid + "networkStartPermitJoin",
                                               pid + "networkGetNodeFromNodeId 4660 0"}));
}

TEST_F(Simulator, ForcedResultsComeBackWhateverTheirValueAndLeaveOutputsAlone) {
    start({});
    // Includes a value with no special meaning, success, and the lowest 32-bit number. Each round
    // replaces the result forced before it, with no clearing in between.
    for (int32_t forced : {12345, 0, -8, INT32_MIN}) {
        ASSERT_TRUE(
            quil_sim::force_result("networkGetNodeFromNodeId", static_cast<quil_status_t>(forced)));
        quilZb_nodeInfo_t node;
        // Fills the record with a pattern, so an untouched 16-bit id reads as 0xA5A5. This matters
        // most when the forced result is 0, where the call looks like a success but has written
        // nothing.
        std::memset(&node, 0xA5, sizeof node);
        EXPECT_EQ(quilZb_networkGetNodeFromNodeId(0, &node), forced);
        EXPECT_EQ(node.id, 0xA5A5) << "a forced operation does not run";
    }
    // Operations are named without the quilZb_ prefix, and an unknown name is refused, not stored.
    EXPECT_FALSE(quil_sim::force_result("quilZb_adapterInit", QUIL_STATUS_OK));
    quil_sim::force_adapter_state(static_cast<quilZb_adapterState_t>(-3));
    quilZb_adapterState_t state{};
    ASSERT_EQ(quilZb_adapterGetState(&state), QUIL_STATUS_OK);
    EXPECT_EQ(static_cast<int>(state), -3);

    // The same call now runs for real and finds the coordinator.
    quil_sim::clear_forced_result("networkGetNodeFromNodeId");
    quilZb_nodeInfo_t node{};
    ASSERT_EQ(quilZb_networkGetNodeFromNodeId(0, &node), QUIL_STATUS_OK);
    EXPECT_EQ(node.id, 0x0000);
}

TEST_F(Simulator, EventsArriveOnTheSimulatorThreadWithTheRegisteredContext) {
    start({kDevA});
    // Fetched after init, because the thread does not exist before it.
    const auto sim_thread = quil_sim::event_thread_id();
    ASSERT_NE(sim_thread, std::thread::id());
    ASSERT_NE(sim_thread, std::this_thread::get_id());

    // Registering again changes the context only: still one delivery per event.
    ASSERT_EQ(quilZb_networkRegisterEventHandler(&Recorder::handler, &recorder_), QUIL_STATUS_OK);

    quilZb_networkEvent_t not_initialized{};
    not_initialized.type = QUIL_ZB_NETWORK_NOT_INITIALIZED;
    not_initialized.status = QUIL_STATUS_NO_NET;
    ASSERT_TRUE(quil_sim::inject_network_event(not_initialized));

    quilZb_nodeInfo_t node{};
    node.id = 0x1A2B;
    const uint8_t eui[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(node.device_info.eui64, eui, 8);
    quilZb_networkEvent_t joined{};
    joined.type = QUIL_ZB_NETWORK_DEVICE_JOINED;
    ASSERT_TRUE(quil_sim::inject_network_event(joined, node));
    node.id = 0;  // the handler sees the simulator's copy

    ASSERT_EQ(quilZb_networkStartPermitJoin(), QUIL_STATUS_OK);
    // One of the two joins is the injected one, the other is the device from the devices file. An
    // injected event reaches handlers by the same path as a real one.
    ASSERT_EQ(recorder_.wait_for(QUIL_ZB_NETWORK_DEVICE_JOINED, 2).size(), 2u);
    ASSERT_TRUE(settle());

    auto seen = recorder_.all();
    // The two injected events and the real join. Had the repeated registration added a second
    // entry, there would be six.
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.thread, sim_thread);
    }
    // Injected events are delivered in the order in which they were queued.
    EXPECT_EQ(seen[0].type, QUIL_ZB_NETWORK_NOT_INITIALIZED);
    EXPECT_EQ(seen[0].status, QUIL_STATUS_NO_NET);
    EXPECT_EQ(seen[1].node_id, 0x1A2B);
    EXPECT_EQ(0, std::memcmp(seen[1].eui.data(), eui, 8));

    ASSERT_EQ(quilZb_networkUnregisterEventHandler(&Recorder::handler), QUIL_STATUS_OK);
    EXPECT_EQ(quilZb_networkUnregisterEventHandler(&Recorder::handler), QUIL_STATUS_NOT_FOUND);
    // With no handler left, injecting is still accepted, and the event is used up without reaching
    // anyone. The count therefore stays at 3.
    ASSERT_TRUE(quil_sim::inject_network_event(not_initialized));
    ASSERT_TRUE(settle());
    EXPECT_EQ(recorder_.all().size(), 3u);
}

// Deinit has to wait for the event thread to end. Called from a handler it would run on that very
// thread and wait for itself, so it must return an error at once.
TEST_F(Simulator, DeinitFromAHandlerIsRefusedInsteadOfDeadlocking) {
    start({});
    struct Ctx {
        std::promise<quil_status_t> result;
    } ctx;
    // It captures nothing, so it converts to a plain function pointer, and the context carries the
    // promise. A promise can be set only once, so exactly one event may reach this handler.
    auto handler = [](quilZb_networkEvent_t, void* p) {
        static_cast<Ctx*>(p)->result.set_value(quilZb_adapterDeinit());
    };
    ASSERT_EQ(quilZb_networkRegisterEventHandler(handler, &ctx), QUIL_STATUS_OK);
    quilZb_networkEvent_t event{};
    event.type = QUIL_ZB_NETWORK_PING_ECHO;
    ASSERT_TRUE(quil_sim::inject_network_event(event));
    auto future = ctx.result.get_future();
    // A bounded wait: if deinit did block, the test would fail here and not hang.
    ASSERT_EQ(future.wait_for(velm_test::scaled(5s)), std::future_status::ready);
    EXPECT_EQ(future.get(), QUIL_STATUS_DEAD_LOCK);
    // The context is a local variable, while the fixture resets the simulator only after the test
    // body has returned. The handler must be gone before that.
    ASSERT_EQ(quilZb_networkUnregisterEventHandler(handler), QUIL_STATUS_OK);
}

TEST(SimulatorExit, AProcessThatNeverDeinitialisesExitsCleanly) {
    // Forked, not re-executed: a re-exec cannot start the test binary under qemu-user. No
    // simulator thread runs here at the fork (every test ends with a reset).
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child leaves through std::exit, which runs static destructors while up to 100 events are
    // pending and the handler may be printing. A crash, or a thread object destroyed while still
    // running, would end it by a signal and not with code 0. Code 3 marks a failed setup, so that
    // it cannot pass for a clean exit.
    EXPECT_EXIT(
        {
            quil_sim::reset();
            auto chatty = [](quilZb_networkEvent_t event, void*) {
                std::fprintf(stderr, "event %d\n", static_cast<int>(event.type));
            };
            if (quilZb_adapterInit() != QUIL_STATUS_OK ||
                quilZb_networkRegisterEventHandler(chatty, nullptr) != QUIL_STATUS_OK) {
                std::exit(3);
            }
            quilZb_networkEvent_t event{};
            event.type = QUIL_ZB_NETWORK_PING_ECHO;
            for (int i = 0; i < 100; ++i) {
                quil_sim::inject_network_event(event);
            }
            std::exit(0);  // events may still be queued or in delivery
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
