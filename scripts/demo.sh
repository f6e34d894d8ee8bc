#!/usr/bin/env bash
# Builds the console program and runs it in a scratch directory, so that its
# "fulltest.db" does not litter the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target full_test
scratch="${ORVN_DEMO_DIR:-$(mktemp -d /tmp/orvn-demo.XXXXXX)}"
mkdir -p "$scratch"
cd "$scratch"
echo "running in $scratch" >&2
exec "$root/build/demo/full_test"
