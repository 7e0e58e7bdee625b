#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build, one after another, each for a bounded time.
#
#   fuzz/run.sh <build dir> [seconds per harness, default 12] [harness...]
#
# Each harness starts from its committed seeds (fuzz/corpus/<name>, never written) plus what earlier
# runs of this build found (<build dir>/fuzz-work/<name>/corpus, where new inputs go). A crash, a
# leak, a sanitizer report or a broken property stops the harness with the input saved under
# <build dir>/fuzz-work/<name>/; the script then fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: fuzz/run.sh <build dir> [seconds per harness] [harness...]}
build=$(cd "$build" && pwd)
seconds=${2:-12}
shift $(($# < 2 ? $# : 2))
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(ipc_request ipc_event ipc_answer ipc_dispatcher provisioner_cli runtime_trace log_settings)

declare -A max_len=([log_settings]=201)
failed=()
for h in "${harnesses[@]}"; do
    bin=$build/fuzz/fuzz_$h
    work=$build/fuzz-work/$h
    mkdir -p "$work/corpus"
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$work/")
    [ -n "${max_len[$h]:-}" ] && args+=(-max_len="${max_len[$h]}")
    t0=$SECONDS
    if "$bin" "${args[@]}" "$work/corpus" "$here/corpus/$h" >"$work/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
        cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)
        printf '  %-16s %9s executions in %3d s  (%s, corpus %d)\n' "$h" "${runs:-?}" \
            $((SECONDS - t0)) "${cov:-cov: ?}" "$(ls "$work/corpus" | wc -l)"
    else
        echo "  $h: FAILED after $((SECONDS - t0)) s; the report (tail of $work/log):" >&2
        tail -n 40 "$work/log" >&2
        failed+=("$h")
    fi
done
# Segments a harness that was stopped by a crash could not remove.
rm -f /dev/shm/velm_fuzz_global_* /dev/shm/velm_log_config_fuzz_settings_*
if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing failed: ${failed[*]}" >&2
    exit 1
fi
