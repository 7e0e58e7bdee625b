#!/usr/bin/env bash
# The main job: one provisioning session on the simulated Zigbee radio, from start to finish.
#
#   1. start the log daemon stand-in (velm-logd) on the hub's log queue;
#   2. zero-touch run: two devices in radio range, one listed with its right install code, one
#      with a wrong code; the first joins ("Event: 4"), the second must not;
#   3. SIGINT stops the run, which closes the network for joining;
#   4. remove the joined node by the id it was given;
#   5. show what the log daemon received.
#
# The simulated network lives in a private temporary directory, removed at the end.
# Usage: tools/demo-session.sh [BUILD_DIR | INSTALL_PREFIX]   (default: build)
#   an install prefix (e.g. /usr once the packages are installed) holds bin/velmora-zigbee-provisioner
# EMULATOR: a command line to start the programs with (qemu-aarch64 -L / for the cross build);
# VELM_TEST_TIMEOUT_SCALE multiplies the waits, as in the tests.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
if [ -x "$BUILD/bin/velmora-zigbee-provisioner" ]; then
    PROVISIONER=$BUILD/bin/velmora-zigbee-provisioner
    LOGD=$BUILD/bin/velm-logd
else
    PROVISIONER=$BUILD/zigbee_provisioner/velmora-zigbee-provisioner
    LOGD=$BUILD/log/tools/velm-logd
fi
read -r -a EMU <<<"${EMULATOR:-}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velm-demo.XXXXXX")
LOGD_PID=
RUN_PID=

cleanup() {
    [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null || true
    [ -n "$LOGD_PID" ] && kill "$LOGD_PID" 2>/dev/null && wait "$LOGD_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# wait_for <file> <text> <seconds>: until the file contains the text.
wait_for() {
    local tries=$(($3 * 20 * ${VELM_TEST_TIMEOUT_SCALE:-1}))
    while [ "$tries" -gt 0 ]; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
        tries=$((tries - 1))
    done
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}

MAC_A=00112233AABBCCDD
CODE_A=83FED3407A939723A5C639B26916D505C3B5
MAC_B=0011223344556677
CODE_B=11112222333344445555666677778888AAAA
WRONG_CODE_B=11112222333344445555666677778888AAAB

export QUIL_ZB_SIM_STATE=$WORK/network-state
export QUIL_ZB_SIM_DEVICES=$WORK/devices-in-range
export QUIL_ZB_SIM_JOIN_DELAY_MS=300
cat > "$QUIL_ZB_SIM_DEVICES" <<DEVICES
# EUI-64 : install code of each simulated device in radio range
$MAC_A:$CODE_A
$MAC_B:$CODE_B
DEVICES

step "Start the log daemon stand-in on /velm_log_mq"
"${EMU[@]}" "$LOGD" --queue /velm_log_mq --output "$WORK/daemon.log" --unlink-on-exit 2>"$WORK/logd.err" &
LOGD_PID=$!
wait_for "$WORK/logd.err" "receiving on" 5
cat "$WORK/logd.err"

step "Zero-touch run: $MAC_A with its install code, $MAC_B with a wrong one"
echo "\$ velmora-zigbee-provisioner --mode zts --auth $MAC_A:$CODE_A $MAC_B:$WRONG_CODE_B"
"${EMU[@]}" "$PROVISIONER" --mode zts --auth "$MAC_A:$CODE_A" "$MAC_B:$WRONG_CODE_B" >"$WORK/zts.out" 2>&1 &
RUN_PID=$!
wait_for "$WORK/zts.out" "Event: 4" 10
# Give the second device as long again as the first needed: it must not join.
sleep 0.6

step "Stop the run with SIGINT (the network is closed for joining)"
kill -INT "$RUN_PID"
status=0
wait "$RUN_PID" || status=$?
RUN_PID=
cat "$WORK/zts.out"
echo "exit status: $status"
joined=$(grep -c '^Event: 4$' "$WORK/zts.out" || true)
echo "devices joined: $joined (expected 1)"
NODE_ID=$(grep -o 'Node Id is 0x[0-9A-F]\{4\}' "$WORK/zts.out" | head -n 1 | awk '{print $4}')

step "Remove the joined node $NODE_ID"
echo "\$ velmora-zigbee-provisioner --mode rm -n $NODE_ID"
status=0
"${EMU[@]}" "$PROVISIONER" --mode rm -n "$NODE_ID" || status=$?
echo "exit status: $status"

step "Records the log daemon received"
kill -INT "$LOGD_PID"
wait "$LOGD_PID" || true
LOGD_PID=
cat "$WORK/daemon.log"

[ "$joined" = 1 ] && [ "$status" = 0 ] && step "Session complete" || { step "Session FAILED"; exit 1; }
