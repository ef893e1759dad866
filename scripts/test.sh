#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every
# test: unit tests, end-to-end tests of the viewer under Xvfb (also against a
# viewer whose clock runs three times slower, as on a fast machine), the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded
# fuzzing run of each fuzz target, and last the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

echo "== build"
# Release: the optimiser's warnings (-Wmaybe-uninitialized and the like) come
# only with it; the sanitizer build below covers Debug.
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"

echo "== unit and end-to-end tests"
# Each end-to-end test starts its own Xvfb, with Mesa's software OpenGL.
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON \
  -DQUILLMERE_VIEWER=OFF -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L unit

echo "== unit tests of the picker's portable path (no GNU vector extensions)"
# As a compiler without GCC's vector extensions (MSVC) builds the picker: its
# serial pass walks every pass. Only the core library and the unit tests.
cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_PORTABLE_PICK=ON \
  -DQUILLMERE_VIEWER=OFF -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/portable -j "$jobs" --target unit_tests
ctest --test-dir build/portable --output-on-failure -j "$jobs" -L unit

if [ -x scripts/fuzz.sh ]; then
  echo "== bounded fuzzing"
  scripts/fuzz.sh --ci
fi
echo "== the Windows build, cross-built and run under wine"
scripts/windows.sh build/test
echo "== all tests passed"
