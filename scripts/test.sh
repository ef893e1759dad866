#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every
# test: unit tests, end-to-end tests of the viewer under Xvfb, the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded
# fuzzing run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

echo "== build"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"

echo "== unit and end-to-end tests"
# One private X server with Mesa's software OpenGL for the end-to-end tests.
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON \
  -DQUILLMERE_VIEWER=OFF -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L unit

if [ -x scripts/fuzz.sh ]; then
  echo "== bounded fuzzing"
  scripts/fuzz.sh --ci
fi
echo "== the Windows build, cross-built and run under wine"
scripts/windows.sh build/test
echo "== all tests passed"
