#!/usr/bin/env bash
# Runs the crash loop long: the workload is killed ITERATIONS times (default
# 1000) on one file, which is recovered, checked and compared with what was
# committed after every kill.
#   scripts/crash_loop.sh [ITERATIONS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
iterations="${1:-1000}"
seed="${2:-$(date +%s)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target reliability_crash_loop_test crash_workload
echo "crash loop: $iterations iterations, seed $seed"
ORVN_CRASH_ITERATIONS="$iterations" ORVN_CRASH_SEED="$seed" ./build/tests/reliability_crash_loop_test
