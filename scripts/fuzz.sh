#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them on the committed corpora and
# regression inputs in fuzz/.
#
#   scripts/fuzz.sh --ci          each target for 60 s, one after the other;
#                                 fails on any finding
#   scripts/fuzz.sh --minutes N [--workers W]
#                                 all targets at once for N minutes, W workers
#                                 each (default: the cores shared out), going
#                                 on past findings; the work corpora stay in
#                                 build/fuzz/campaign/ for the next campaign
#   scripts/fuzz.sh --build       only build
#
# Target names after the options (scene_file, bmp, pick, pick_walk) limit a
# run to them. pick_walk reads the pick target's inputs, so it starts from
# the pick seeds and dictionary.
#
# Findings are copied to build/fuzz/findings/<target>/. A finding that is
# kept goes into fuzz/regressions/<target>/, where the unit tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(scene_file bmp pick pick_walk)
usage="usage: $0 [--ci | --minutes N [--workers W] | --build] [target ...] (targets: ${all_targets[*]})"
mode=ci
minutes=0
workers=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) mode=ci ;;
    --build) mode=build ;;
    --minutes) mode=campaign; minutes=${2:-}; shift ;;
    --workers) workers=${2:-}; shift ;;
    scene_file | bmp | pick | pick_walk) targets+=("$1") ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
if [ "$mode" = campaign ] && ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then echo "$usage" >&2; exit 2; fi
[[ "$workers" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
build=build/fuzz
cores=$(nproc)

compiler=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$compiler" ] || { echo "fuzz.sh: clang++ not found (scripts/install-deps.sh test installs it)" >&2; exit 1; }
echo "== building the fuzz targets with $compiler"
# A tree configured with another compiler is configured afresh: CMake would
# otherwise drop this run's options while it resets the cache.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_FUZZ=ON -DQUILLMERE_VIEWER=OFF -DQUILLMERE_TESTS=OFF -DQUILLMERE_WERROR=ON >/dev/null
cmake --build "$build" -j "$cores" --target "${targets[@]/#/fuzz_}"
[ "$mode" = build ] && exit 0

# Prints the figures of a libFuzzer log's last status line: executions (all
# workers' together in a campaign), coverage and features.
figures() {
  local log=$1
  local last
  last=$(grep -aE '^#[0-9]+[:[:space:]].*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ -z "$last" ]; then echo "no status line"; return; fi
  echo "$(echo "$last" | grep -oE '^#[0-9]+' | tr -d '#') executions," \
    "$(echo "$last" | grep -oE 'cov: [0-9]+'), $(echo "$last" | grep -oE 'ft: [0-9]+')"
}

# Copies what a target left in its findings directory to build/fuzz/findings/
# and says whether there was anything.
collect() {
  local target=$1 from=$2
  local kept=$build/findings/$target
  shopt -s nullglob
  local found=("$from"/*)
  shopt -u nullglob
  [ ${#found[@]} -eq 0 ] && return 1
  mkdir -p "$kept"
  cp "${found[@]}" "$kept/"
  echo "   findings of $target, kept in $kept:"
  for file in "${found[@]}"; do echo "     $(basename "$file")"; done
  return 0
}

# Scratch space of this run: the targets' temporary files and findings, and
# in CI the work corpora. Removed on every way out; a campaign that is stopped
# early still keeps its findings.
scratch=$(mktemp -d "$PWD/$build/run.XXXXXX")
pids=()
finish() {
  if [ "$mode" = campaign ]; then
    # Stop the fuzzers of a campaign cut short, with the jobs they started
    # (each target runs in its own process group), before their files go.
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" 2>/dev/null || true
    for target in "${targets[@]}"; do collect "$target" "$scratch/$target/findings" >/dev/null || true; done
  fi
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Sanitizer reports with stacks; leaks count as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The target whose input layout, seeds and dictionary a target shares.
layout_of() {
  if [ "$1" = pick_walk ]; then echo pick; else echo "$1"; fi
}

# The committed input directories of a target, seeds and regression inputs,
# which the fuzzers only read; new inputs go to the work corpus named first.
inputs() {
  local target=$1
  echo "fuzz/corpus/$(layout_of "$target")"
  if [ -d "fuzz/regressions/$target" ] && [ -n "$(ls -A "fuzz/regressions/$target")" ]; then
    echo "fuzz/regressions/$target"
  fi
}

if [ "$mode" = ci ]; then
  failed=()
  for target in "${targets[@]}"; do
    dir=$scratch/$target
    mkdir -p "$dir/corpus" "$dir/findings" "$dir/tmp"
    echo "== fuzzing $target for 60 s"
    status=0
    mapfile -t seeds < <(inputs "$target")
    TMPDIR=$dir/tmp "$build/fuzz/fuzz_$target" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
      -dict="fuzz/$(layout_of "$target").dict" -artifact_prefix="$dir/findings/" -print_final_stats=1 \
      "$dir/corpus" "${seeds[@]}" </dev/null >"$dir/log" 2>&1 || status=$?
    echo "   $(figures "$dir/log")"
    if [ "$status" -ne 0 ] || collect "$target" "$dir/findings"; then
      echo "   $target failed (exit status $status); the end of its log:"
      grep -vE '^#[0-9]+ ' "$dir/log" | tail -40 | sed 's/^/     /'
      failed+=("$target")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "== fuzzing found problems in: ${failed[*]}" >&2
    exit 1
  fi
  echo "== fuzzing found nothing"
  exit 0
fi

# A campaign: every target at once, the cores shared out between them.
# -fork runs the workers as child processes and goes on after a crash, a
# timeout or running out of memory, so that one finding does not end the run.
# The targets run from copies, so the build tree can be rebuilt meanwhile.
if [ "$workers" -eq 0 ]; then
  workers=$(( cores / ${#targets[@]} ))
  [ "$workers" -ge 1 ] || workers=1
fi
seconds=$(( minutes * 60 ))
# Job control gives each target's fuzzer and its jobs a process group of
# their own, which an interrupted campaign stops as a whole.
set -m
for target in "${targets[@]}"; do
  dir=$build/campaign/$target
  mkdir -p "$dir/corpus" "$scratch/$target/findings" "$scratch/$target/tmp"
  cp "$build/fuzz/fuzz_$target" "$scratch/$target/"
  mapfile -t seeds < <(inputs "$target")
  echo "== fuzzing $target for $minutes min with $workers workers (log: $dir/log)"
  TMPDIR=$scratch/$target/tmp "$scratch/$target/fuzz_$target" -fork="$workers" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$(layout_of "$target").dict" -artifact_prefix="$scratch/$target/findings/" -print_final_stats=1 \
    "$dir/corpus" "${seeds[@]}" </dev/null >"$dir/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || true
  target=${targets[$i]}
  echo "== $target: $(figures "$build/campaign/$target/log")"
  if collect "$target" "$scratch/$target/findings"; then status=1; fi
done
exit "$status"
