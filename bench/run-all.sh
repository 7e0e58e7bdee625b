#!/usr/bin/env bash
# Runs every benchmark of a build made with -DVELM_BUILD_BENCH=ON; reports medians.
#   bench/run-all.sh <builddir>
set -euo pipefail
BUILD=${1:?usage: bench/run-all.sh <builddir>}
ARGS=(--benchmark_repetitions=10 --benchmark_report_aggregates_only=true)

"$BUILD/bench/log/velm_log_bench" "${ARGS[@]}"
"$BUILD/bench/log/velm_logd_bench" "${ARGS[@]}"
"$BUILD/bench/ipc/norv_ipc_bench" "${ARGS[@]}"
"$BUILD/bench/provisioner/velm_install_code_bench" "${ARGS[@]}"
# Idle cost against raw NNG: one run of NORV_IPC_IDLE_SECONDS (60 unless set) each, no repetitions.
"$BUILD/bench/ipc/norv_ipc_idle_bench"
