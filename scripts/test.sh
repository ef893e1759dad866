#!/usr/bin/env bash
# Installs what the tests need, builds everything warning-free and runs every
# test: unit tests, end-to-end tests of the viewer under Xvfb (also against a
# viewer whose clock runs three times slower, as on a fast machine), the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer and a few
# end-to-end tests against the viewer built with them, the unit tests of the
# picker's portable path, a bounded fuzzing run of each fuzz target, and last
# the Windows build under wine.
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
# The viewer is built sanitized too, for the end-to-end run below.
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON \
  -DQUILLMERE_VIEWER=ON -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L unit

echo "== the sanitized viewer end to end: start-up, frames, a pick, exit, bad files"
# The memory faults and leaks of the real program, where users run it: a few
# end-to-end tests (the tables of bad scene files and images among them)
# against the viewer built with both sanitizers. A report goes to standard
# error, which the tests read, and ends the viewer with exit status 1, never
# with the abort that some of them expect of a failed start-up. The long
# loads preload the tests' library ahead of the sanitizer's runtime, which
# then must not insist on coming first.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" --timeout 300 --no-tests=error -L e2e \
  -R '^(ViewerWindow|ViewerExit|ViewerStartUp|BadSceneFiles|SpecialFiles|BadImages|LongLoad|Interaction\.LeftClick|ViewerPicture\.TerrainAfterAnEmptyRecord)'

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
