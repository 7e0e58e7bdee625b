#!/usr/bin/env bash
# The main job: one provisioning session on the simulated Zigbee radio, from start to finish.
#
#   1. start the log daemon stand-in (velm-logd) on the hub's log queue;
#   2. zero-touch run: two devices in radio range, one listed with its right install code, one
#      with a wrong code; the first joins ("Event: 4"), the second must not;
#   3. SIGTERM stops the run, which closes the network for joining (a script's background job
#      starts with SIGINT ignored, and the provisioner leaves an ignored signal ignored);
#   4. remove the joined node by the id it was given;
#   5. show what the log daemon received.
#
# The simulated network lives in a private temporary directory, removed at the end.
# The session needs the provisioner's info records (the node id it prints), whatever the machine's
# log settings say: it sets the trace level of the provisioner's own settings segment to info for
# the session and puts back what was there at the end (velm-logcfg, from the same place). Any
# failure names the step and the reason.
# Usage: tools/demo-session.sh [BUILD_DIR | INSTALL_PREFIX]   (default: build)
#   an install prefix (e.g. /usr once the packages are installed) holds bin/velmora-zigbee-provisioner
# EMULATOR: a command line to start the programs with (qemu-aarch64 -L / for the cross build);
# VELM_TEST_TIMEOUT_SCALE multiplies the waits, as in the tests.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
if [ -x "$BUILD/bin/velmora-zigbee-provisioner" ]; then
    PROVISIONER=$BUILD/bin/velmora-zigbee-provisioner
    LOGD=$BUILD/bin/velm-logd
    LOGCFG=$BUILD/bin/velm-logcfg
else
    PROVISIONER=$BUILD/zigbee_provisioner/velmora-zigbee-provisioner
    LOGD=$BUILD/log/tools/velm-logd
    LOGCFG=$BUILD/log/tools/velm-logcfg
fi
PROVISIONER_LOGGER=DARAdedirorereVeva
read -r -a EMU <<<"${EMULATOR:-}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velm-demo.XXXXXX")
LOGD_PID=
RUN_PID=
STEP="Prepare"
RESTORE_LEVEL=()

cleanup() {
    [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null || true
    [ -n "$LOGD_PID" ] && kill "$LOGD_PID" 2>/dev/null && wait "$LOGD_PID" 2>/dev/null || true
    if [ ${#RESTORE_LEVEL[@]} -gt 0 ]; then
        "${EMU[@]}" "$LOGCFG" --logger "$PROVISIONER_LOGGER" "${RESTORE_LEVEL[@]}" >/dev/null ||
            echo "demo-session: could not put back the provisioner's log settings" \
                "(velm-logcfg --logger $PROVISIONER_LOGGER ${RESTORE_LEVEL[*]})" >&2
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {
    STEP=$*
    printf '\n\033[1m== %s\033[0m\n' "$*"
}

# fail <why>: the step that failed and why, then the end of the session.
fail() {
    printf '\ndemo-session: step "%s" failed: %s\n' "$STEP" "$*" >&2
    exit 1
}
# Anything else that fails under set -e says where it stopped.
trap 'fail "\`$BASH_COMMAND\` exited with status $? (line $LINENO)"' ERR

# wait_for <file> <text> <seconds>: until the file contains the text.
wait_for() {
    local tries=$(($3 * 20 * ${VELM_TEST_TIMEOUT_SCALE:-1}))
    while [ "$tries" -gt 0 ]; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
        tries=$((tries - 1))
    done
    echo "timed out waiting for '$2' in $1; it holds:" >&2
    sed 's/^/    /' "$1" >&2 || true
    return 1
}

# The provisioner's info records must be printed: its own segment's trace level becomes info for
# the session (it comes before the global one), and what it was is put back at the end.
use_info_level() {
    if [ ! -x "$LOGCFG" ]; then
        echo "(no velm-logcfg at $LOGCFG: the machine's log settings apply as they are)"
        return 0
    fi
    local shown
    if shown=$("${EMU[@]}" "$LOGCFG" --logger "$PROVISIONER_LOGGER" show 2>/dev/null); then
        local old
        old=$(sed -n 's/^trace-level: //p' <<<"$shown")
        case $old in
            off | err | warn | info | debug) RESTORE_LEVEL=(set trace-level "$old") ;;
            *) RESTORE_LEVEL=(clear trace-level) ;;
        esac
    else
        RESTORE_LEVEL=(remove)
    fi
    "${EMU[@]}" "$LOGCFG" --logger "$PROVISIONER_LOGGER" set trace-level info >/dev/null ||
        fail "cannot set the trace level of logger $PROVISIONER_LOGGER to info (see above)"
    echo "trace level of logger $PROVISIONER_LOGGER: info for the session (put back at the end)"
}

MAC_A=00112233AABBCCDD
CODE_A=83FED3407A939723A5C639B26916D505C3B5
MAC_B=0011223344556677
CODE_B=11112222333344445555666677778888E405
WRONG_CODE_B=111122223333444455556666777788896D14  # another valid code: not B's

export QUIL_ZB_SIM_STATE=$WORK/network-state
export QUIL_ZB_SIM_DEVICES=$WORK/devices-in-range
export QUIL_ZB_SIM_JOIN_DELAY_MS=300
cat > "$QUIL_ZB_SIM_DEVICES" <<DEVICES
# EUI-64 : install code of each simulated device in radio range
$MAC_A:$CODE_A
$MAC_B:$CODE_B
DEVICES

step "Log settings for the session"
use_info_level

step "Start the log daemon stand-in on /velm_log_mq"
"${EMU[@]}" "$LOGD" --queue /velm_log_mq --output "$WORK/daemon.log" --unlink-on-exit 2>"$WORK/logd.err" &
LOGD_PID=$!
wait_for "$WORK/logd.err" "receiving on" 5 || fail "the log daemon stand-in did not start"
cat "$WORK/logd.err"

step "Zero-touch run: $MAC_A with its install code, $MAC_B with a wrong one"
echo "\$ velmora-zigbee-provisioner --mode zts --auth $MAC_A:$CODE_A $MAC_B:$WRONG_CODE_B"
"${EMU[@]}" "$PROVISIONER" --mode zts --auth "$MAC_A:$CODE_A" "$MAC_B:$WRONG_CODE_B" >"$WORK/zts.out" 2>&1 &
RUN_PID=$!
wait_for "$WORK/zts.out" "Event: 4" 10 || fail "no device joined within 10 s"
# Give the second device as long again as the first needed: it must not join.
sleep 0.6

step "Stop the run with SIGTERM (the network is closed for joining)"
kill -TERM "$RUN_PID"
status=0
wait "$RUN_PID" || status=$?
RUN_PID=
cat "$WORK/zts.out"
echo "exit status: $status"
joined=$(grep -c '^Event: 4$' "$WORK/zts.out" || true)
echo "devices joined: $joined (expected 1)"
[ "$joined" = 1 ] || fail "$joined devices joined, 1 expected"
NODE_ID=$(sed -n 's/.*Node Id is \(0x[0-9A-F]\{4\}\).*/\1/p' "$WORK/zts.out" | head -n 1)
[ -n "$NODE_ID" ] || fail "the run printed no 'Node Id is 0x...' line, so the node to remove" \
    "is unknown; are the provisioner's info records hidden? (velm-logcfg show;" \
    "velm-logcfg --logger $PROVISIONER_LOGGER show)"

step "Remove the joined node $NODE_ID"
echo "\$ velmora-zigbee-provisioner --mode rm -n $NODE_ID"
status=0
"${EMU[@]}" "$PROVISIONER" --mode rm -n "$NODE_ID" || status=$?
echo "exit status: $status"
[ "$status" = 0 ] || fail "removing node $NODE_ID ended with status $status"

step "Records the log daemon received"
kill -INT "$LOGD_PID"
wait "$LOGD_PID" || true
LOGD_PID=
cat "$WORK/daemon.log"

step "Session complete"
