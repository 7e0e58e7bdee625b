#!/usr/bin/env bash
# run_first_service.sh <first_service> <first_client> [<first_logger> [<events_service>
# <level_watcher>]]: runs the README's example programs as a reader would. Each service starts;
# once it says it serves, its client runs and must print the expected last line; SIGTERM must then
# stop the service with status 0. The first service must refuse a base URL that leaves its URLs
# no room, before it serves anything. The logger, when given, must print both of its lines.
# EMULATOR: a command line to start the programs with (the cross build's qemu).
# VELM_TEST_TIMEOUT_SCALE multiplies the waits, as in the other tests.
set -euo pipefail

service=$1
client=$2
logger=${3:-}
events_service=${4:-}
level_watcher=${5:-}
read -r -a emu <<<"${EMULATOR:-}"
wait_s=$((10 * ${VELM_TEST_TIMEOUT_SCALE:-1}))
base="ipc://${TMPDIR:-/tmp}/fs$$" # short: a URL has at most 63 characters

fail() {
    echo "run_first_service: $*" >&2
    exit 1
}

svc_pid=
trap '[ -z "$svc_pid" ] || kill -KILL "$svc_pid" 2>/dev/null || true' EXIT

# serve <name> <program> <line it prints once it serves> <client> <client's last line>
serve() {
    local name=$1 program=$2 serving=$3 caller=$4 answer=$5 line out status
    coproc svc { exec "${emu[@]}" "$program" "$base" 2>&1; }
    # shellcheck disable=SC2154 # svc_PID is set by coproc
    svc_pid=$svc_PID
    # A copy: bash closes the coprocess's own descriptor as soon as the service has ended.
    local svc_out
    exec {svc_out}<&"${svc[0]}"

    # The service's own line comes after the library's log lines; read until it arrives.
    local seen=
    while IFS= read -r -t "$wait_s" -u "$svc_out" line; do
        echo "$name: $line"
        if [[ $line == "$serving" ]]; then
            seen=1
            break
        fi
    done
    [ -n "$seen" ] || fail "$name did not say: $serving"

    # The library logs on standard output too; the answer is the client's last line.
    out=$("${emu[@]}" "$caller" "$base") || fail "the client of $name failed: $out"
    echo "client: ${out//$'\n'/$'\n'client: }"
    [ "$(tail -n 1 <<<"$out")" = "$answer" ] || fail "the client of $name printed no answer"

    kill -TERM "$svc_pid"
    # Read the rest so the service never blocks on a full pipe while it stops.
    while IFS= read -r -t "$wait_s" -u "$svc_out" line; do
        echo "$name: $line"
    done
    exec {svc_out}<&-
    status=0
    wait "$svc_pid" || status=$?
    svc_pid=
    [ "$status" = 0 ] || fail "$name ended with status $status after SIGTERM"
}

serve service "$service" "first-service: serving on $base-async" "$client" "hello, newcomer"

# 58 characters of base: "-async" would make 64, one more than a URL may have.
long_base="ipc:///tmp/$(printf 'x%.0s' $(seq 47))"
status=0
out=$("${emu[@]}" "$service" "$long_base" 2>&1) || status=$?
[ "$status" = 1 ] || fail "a base URL too long for its suffixes gave status $status: $out"
grep -q "first-service: $long_base-async is longer than 63 characters" <<<"$out" ||
    fail "the service did not name the URL that does not fit: $out"

if [ -n "$logger" ]; then
    out=$("${emu[@]}" "$logger") || fail "the logger failed: $out"
    echo "$out"
    grep -q '\[first_logger\]\[INFO\] hello from first_logger$' <<<"$out" ||
        fail "no INFO line from the logger"
    grep -q '\[first_logger\]\[ERROR\] 1 + 2 = 3$' <<<"$out" || fail "no ERROR line from the logger"
fi

if [ -n "$events_service" ]; then
    serve events-service "$events_service" "events-service: serving on $base-sync" \
        "$level_watcher" "event 12: level 7; command 45: level 7"
fi
echo "run_first_service: the README's programs work"
