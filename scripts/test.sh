#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# --- Installed package: consumer project, pkg-config, headers, examples ------
# Installs into a scratch prefix and uses it the way another project would:
# examples/consumer through find_package(orvn) and once through pkg-config.
# Every installed header must compile on its own. Then the examples run.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install build --prefix "$tmp/prefix" >/dev/null
cmake -S examples/consumer -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer"
(cd "$tmp" && ./consumer/consumer cmake.db)
PKG_CONFIG_PATH="$(dirname "$(find "$tmp/prefix" -name orvn.pc)")"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046 # the flags are meant to split
g++ -std=c++20 -o "$tmp/consumer-pc" examples/consumer/main.cc $(pkg-config --cflags --libs orvn)
(cd "$tmp" && ./consumer-pc pkgconfig.db)
for h in $(cd "$tmp/prefix/include" && find . -name '*.h' -printf '%P\n' | sort); do
  echo "#include <$h>" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$tmp/prefix/include" -x c++ - ||
    { echo "installed header $h does not compile on its own" >&2; exit 1; }
done
for ex in "$PWD"/build/examples/*; do
  if [ -f "$ex" ] && [ -x "$ex" ]; then
    echo "== examples/$(basename "$ex")"
    (cd "$tmp" && "$ex")
  fi
done
# --- end of installed package ------------------------------------------------
