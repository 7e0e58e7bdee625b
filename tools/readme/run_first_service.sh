#!/usr/bin/env bash
# run_first_service.sh <first_service> <first_client> [<first_logger>]: runs the README's example
# programs as a reader would. The service starts; once it says it serves, the client calls it and
# must print the answer; SIGTERM must then stop the service with status 0. The logger, when
# given, must print both of its lines.
# EMULATOR: a command line to start the programs with (the cross build's qemu).
# VELM_TEST_TIMEOUT_SCALE multiplies the waits, as in the other tests.
set -euo pipefail

service=$1
client=$2
logger=${3:-}
read -r -a emu <<<"${EMULATOR:-}"
wait_s=$((10 * ${VELM_TEST_TIMEOUT_SCALE:-1}))
base="ipc://${TMPDIR:-/tmp}/fs$$" # short: a URL has at most 63 characters

fail() {
    echo "run_first_service: $*" >&2
    exit 1
}

coproc svc { exec "${emu[@]}" "$service" "$base" 2>&1; }
# shellcheck disable=SC2154 # svc_PID is set by coproc
svc_pid=$svc_PID
# A copy: bash closes the coprocess's own descriptor as soon as the service has ended.
exec {svc_out}<&"${svc[0]}"
trap '[ -z "$svc_pid" ] || kill -KILL "$svc_pid" 2>/dev/null || true' EXIT

# The service's own line comes after the library's log lines; read until it arrives.
seen=
while IFS= read -r -t "$wait_s" -u "$svc_out" line; do
    echo "service: $line"
    if [[ $line == "first-service: serving on $base-async" ]]; then
        seen=1
        break
    fi
done
[ -n "$seen" ] || fail "the service did not say it serves on $base-async"

# The library logs on standard output too; the answer is the client's last line.
out=$("${emu[@]}" "$client" "$base") || fail "the client failed: $out"
echo "client: ${out//$'\n'/$'\n'client: }"
[ "$(tail -n 1 <<<"$out")" = "hello, newcomer" ] || fail "the client printed no answer"

kill -TERM "$svc_pid"
# Read the rest so the service never blocks on a full pipe while it stops.
while IFS= read -r -t "$wait_s" -u "$svc_out" line; do
    echo "service: $line"
done
status=0
wait "$svc_pid" || status=$?
svc_pid=
[ "$status" = 0 ] || fail "the service ended with status $status after SIGTERM"

if [ -n "$logger" ]; then
    out=$("${emu[@]}" "$logger") || fail "the logger failed: $out"
    echo "$out"
    grep -q '\[first_logger\]\[INFO\] hello from first_logger$' <<<"$out" ||
        fail "no INFO line from the logger"
    grep -q '\[first_logger\]\[ERROR\] 1 + 2 = 3$' <<<"$out" || fail "no ERROR line from the logger"
fi
echo "run_first_service: the README's programs work"
