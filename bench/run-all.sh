#!/usr/bin/env bash
# Runs every benchmark of a build made with -DVELM_BUILD_BENCH=ON; reports medians.
#   bench/run-all.sh <builddir>
set -euo pipefail
BUILD=${1:?usage: bench/run-all.sh <builddir>}
ARGS=(--benchmark_repetitions=10 --benchmark_report_aggregates_only=true)

"$BUILD/bench/log/velm_log_bench" "${ARGS[@]}"
# velm-logd beside busybox syslogd, rsyslogd and the bare queue: its own alternating rounds and
# closing table (--full for 4 x 1,000,000 records).
"$BUILD/bench/log/velm_logd_bench"
"$BUILD/bench/ipc/norv_ipc_bench" "${ARGS[@]}"
"$BUILD/bench/provisioner/velm_install_code_bench" "${ARGS[@]}"
# Idle cost against raw NNG: one run of NORV_IPC_IDLE_SECONDS (60 unless set) each, no repetitions.
"$BUILD/bench/ipc/norv_ipc_idle_bench"
