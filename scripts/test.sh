#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What CI runs. Installs what is missing, then, each from scratch:
#   1. checks that the C++ files are formatted as clang-format writes them;
#   2. builds everything in build/test, compiler warnings being errors, and runs every test;
#   3. builds the unit tests and the fuzz corpus replays again in build/asan under
#      AddressSanitizer and UndefinedBehaviorSanitizer, and runs them.
# Every step runs even when one before it failed; the script fails when any did.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

scripts/install-deps.sh

jobs=$(nproc)
failed=()
step() { echo "test.sh: === $* (at ${SECONDS} s) ==="; }

step "format (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -n 1))"
unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(find src tests tools bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ((${#unformatted[@]})); then
  printf 'test.sh: not formatted: %s\n' "${unformatted[@]}" >&2
  echo "test.sh: fix with: clang-format -i ${unformatted[*]}" >&2
  failed+=("format: ${#unformatted[@]} file(s)")
fi

step "build/test: every target, warnings as errors, every test"
build=build/test
rm -rf "$build"
if cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_WERROR=ON -DLAUNCHER_BUILD_FUZZERS=ON &&
  cmake --build "$build" -j"$jobs"; then
  (cd "$build" && ctest --output-on-failure -j"$jobs") || failed+=("tests in $build")
else
  failed+=("build of $build")
fi

# -O1 and line tables only keep the sanitized build and its tests quick. Qt is not instrumented,
# but its allocations go through the sanitizer: the web engine's own sized deletes that do not
# match its allocations are not looked for, and its and fontconfig's leaks are suppressed.
step "build/asan: unit tests and fuzz corpus replays under ASan and UBSan"
asan=build/asan
rm -rf "$asan"
if cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DLAUNCHER_SANITIZE=ON \
  -DLAUNCHER_WERROR=ON -DLAUNCHER_BUILD_FUZZERS=ON &&
  cmake --build "$asan" -j"$jobs" --target unit-and-fuzz-tests; then
  (
    cd "$asan"
    export ASAN_OPTIONS=new_delete_type_mismatch=0:strict_string_checks=1
    export LSAN_OPTIONS=suppressions=$repo/scripts/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --output-on-failure -j"$jobs" -L 'unit|fuzz'
  ) || failed+=("tests in $asan")
else
  failed+=("build of $asan")
fi

if ((${#failed[@]})); then
  printf 'test.sh: FAILED after %s s: %s\n' "$SECONDS" "${failed[@]}" >&2
  exit 1
fi
echo "test.sh: every check passed in ${SECONDS} s"
