#!/usr/bin/env bash
# Builds everything and runs every test; then the unit tests once more under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short fuzzing run of the damaged-file target.
#   ORVN_SKIP_SANITIZERS=1  only the plain build and tests
#   ORVN_FUZZ_SECONDS=N     length of the fuzzing run (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="$(nproc)"
# Warnings are errors in every tree this script builds (the option is off by
# default, for users' builds).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVN_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"


# --- Installed package: consumer project, pkg-config, headers, examples ------
# Installs into a scratch prefix and uses it the way another project would:
# examples/consumer through find_package(orvn) and once through pkg-config.
# Only the public headers are installed, and every one of them must compile
# on its own. Then the examples run.
tmp=$(mktemp -d)
corpus="$(mktemp -d)"
trap 'rm -rf "$tmp" "$corpus"' EXIT
cmake --install build --prefix "$tmp/prefix" >/dev/null
# The installed include tree is the public interface and nothing more: the
# umbrella header orvn.h and the headers in orvn/, none of which names an
# internal (DB/...) header.
extra=$(cd "$tmp/prefix/include" &&
  find . -mindepth 1 ! -path ./orvn.h ! -path ./orvn ! -path './orvn/*.h' -printf '%P\n' &&
  find ./orvn -mindepth 1 ! -type f -printf 'orvn/%P\n')
if [ -n "$extra" ]; then
  echo "the installed include tree holds more than orvn.h and orvn/*.h:" >&2
  echo "$extra" >&2
  exit 1
fi
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]DB/' "$tmp/prefix/include" >&2; then
  echo "an installed header includes an internal header" >&2
  exit 1
fi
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
# The README's code, put together into one program, compiles against the
# installed package alone: it shows nothing an application cannot reach.
{
  echo '#include <cstdio>'
  echo '#include <orvn.h>'
  awk '/^```cpp/ { n++; f = 1; next } /^```/ { f = 0 } f && n == 1' README.md
  echo 'orvn::util::Error Run() {'
  echo '  Employee bob;'
  awk '/^```cpp/ { n++; f = 1; next } /^```/ { f = 0 } f && n > 1' README.md
  echo '  return err;'
  echo '}'
  echo 'int main() { return Run() ? 1 : 0; }'
} >"$tmp/readme.cc"
# shellcheck disable=SC2046 # the flags are meant to split
g++ -std=c++20 -fsyntax-only "$tmp/readme.cc" $(pkg-config --cflags orvn) ||
  { echo "the README's code does not compile against the installed package" >&2; exit 1; }
# Every error the README's tables list, and its Is... helper, can be named by
# an application through the installed headers.
{
  echo '#include <orvn.h>'
  echo 'int main() {'
  sed -nE 's/^\| `((core::)?Err[A-Za-z]+)`.*/  (void)\&orvn::\1;/p' README.md
  grep -E '^\|' README.md | grep -oE '`DB::Err[A-Za-z]+`' | tr -d '`' | sed -E 's/.*/  (void)\&orvn::&;/'
  sed -nE 's/^\| `Err[A-Za-z]+` \(`(Is[A-Za-z]+)\(err\)`\).*/  (void)orvn::\1(orvn::util::Error());/p' README.md
  echo '}'
} >"$tmp/errors.cc"
# shellcheck disable=SC2046 # the flags are meant to split
g++ -std=c++20 -fsyntax-only "$tmp/errors.cc" $(pkg-config --cflags orvn) ||
  { echo "an error the README lists is not declared in the installed headers" >&2; exit 1; }
# The examples are built here against the installed package alone (as an
# application would build them), then run.
for src in examples/*.cc; do
  ex="$tmp/example_$(basename "$src" .cc)"
  # shellcheck disable=SC2046 # the flags are meant to split
  g++ -std=c++20 -Wall -Wextra -Werror -o "$ex" "$src" $(pkg-config --cflags --libs orvn)
  echo "== $src"
  (cd "$tmp" && "$ex")
done
# The installed tool on the file the consumer wrote: check, info, dump in
# both formats, and a backup whose copy checks sound and dumps the same.
orvn="$tmp/prefix/bin/orvn"
"$orvn" check "$tmp/cmake.db"
"$orvn" info "$tmp/cmake.db" >/dev/null
"$orvn" dump "$tmp/cmake.db" --format json >"$tmp/dump.json"
"$orvn" dump "$tmp/cmake.db" >"$tmp/dump.csv"
[ -s "$tmp/dump.csv" ] && [ -s "$tmp/dump.json" ]
"$orvn" backup "$tmp/cmake.db" "$tmp/copy.db"
"$orvn" check "$tmp/copy.db"
"$orvn" dump "$tmp/copy.db" | cmp - "$tmp/dump.csv"
set +e
"$orvn" dump 2>"$tmp/usage.txt"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q '^usage: orvn' "$tmp/usage.txt" ||
  { echo "orvn without arguments: exit $status, no usage line" >&2; exit 1; }
# --- end of installed package ------------------------------------------------

# --- Release build: what a user's -DCMAKE_BUILD_TYPE=Release build compiles --
# At -O3 the compiler warns about things the default build does not see;
# every default target must build clean. The tests already ran above.
echo "== Release build"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DORVN_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
# The library alone needs only a compiler, CMake and zlib.
echo "== library without tests, benchmarks and examples"
cmake -S . -B build-minimal -DCMAKE_BUILD_TYPE=Release -DORVN_WERROR=ON -DORVN_BUILD_TESTS=OFF \
  -DORVN_BUILD_BENCHMARKS=OFF -DORVN_BUILD_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build build-minimal -j"$jobs" --target orvn orvn_tool

if [[ "${ORVN_SKIP_SANITIZERS:-0}" == 1 ]]; then
  exit 0
fi

# Unit tests under ASan + UBSan. The long loops run in the plain build only
# (under ASan they take several times as long and cover nothing new). This
# tree is built with clang, whose thread-safety analysis checks the lock
# annotations; its warnings, like every warning, fail the build.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang, thread-safety analysis)"
# A tree configured with another compiler cannot be switched over.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVN_WERROR=ON -DORVN_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ORVN_CRASH_ITERATIONS=10 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E 'reliability_fault_loop_test|demo_full_test'

# Threaded tests under TSan: every gtest whose name contains "Concurrent".
echo "== ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVN_WERROR=ON -DORVN_SANITIZE=thread >/dev/null
targets=()
while IFS= read -r f; do
  rel="${f#tests/}"
  targets+=("$(echo "${rel%.cc}" | tr / _)")
done < <(grep -rlE '^TEST(_F|_P)?\([A-Za-z0-9_]+, *[A-Za-z0-9_]*Concurrent' tests --include='*_test.cc' | sort)
if ((${#targets[@]})); then
  cmake --build build-tsan -j"$jobs" --target "${targets[@]}"
  for t in "${targets[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/$t" --gtest_filter='*Concurrent*'
  done
fi

# A short fuzzing run over damaged database images (clang's libFuzzer).
echo "== fuzzing"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVN_WERROR=OFF -DORVN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_open
# An input is a flag byte and 8-byte patches (see fuzz_open.cc): up to 16.
# A failing input is kept as build-fuzz/crash-* (or timeout-*, leak-*).
# The entropic schedule updates a frequency for each of the target's tens of
# thousands of features after every run, which costs more than the run
# itself here; the plain schedule executes about twice as many inputs. For a
# long run on every core add -jobs=N -workers=N.
build-fuzz/tests/reliability/fuzz_open -max_total_time="${ORVN_FUZZ_SECONDS:-60}" -timeout=30 -rss_limit_mb=4096 \
  -max_len=129 -entropic=0 -reload=0 -artifact_prefix=build-fuzz/ "$corpus"
