#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them on the committed corpora and
# regression inputs in fuzz/.
#
#   scripts/fuzz.sh --ci          each target for 60 s, one after the other;
#                                 fails on any finding
#   scripts/fuzz.sh --minutes N   all targets at once for N minutes, several
#                                 workers each, going on past findings; the
#                                 work corpora stay in build/fuzz/campaign/
#   scripts/fuzz.sh --build       only build
#
# Findings are copied to build/fuzz/findings/<target>/. A finding that is
# kept goes into fuzz/regressions/<target>/, where the unit tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=ci
minutes=0
case "${1:---ci}" in
  --ci) mode=ci ;;
  --build) mode=build ;;
  --minutes)
    mode=campaign
    minutes=${2:-}
    [[ "$minutes" =~ ^[0-9]+$ && "$minutes" -gt 0 ]] || { echo "usage: $0 --minutes N (N > 0)" >&2; exit 2; }
    ;;
  *) echo "usage: $0 [--ci | --minutes N | --build]" >&2; exit 2 ;;
esac

targets=(scene_file bmp pick)
build=build/fuzz
cores=$(nproc)

compiler=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$compiler" ] || { echo "fuzz.sh: clang++ not found (scripts/install-deps.sh test installs it)" >&2; exit 1; }
echo "== building the fuzz targets with $compiler"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_FUZZ=ON -DQUILLMERE_VIEWER=OFF -DQUILLMERE_TESTS=OFF -DQUILLMERE_WERROR=ON >/dev/null
cmake --build "$build" -j "$cores" --target "${targets[@]/#/fuzz_}"
[ "$mode" = build ] && exit 0

# Scratch space of this run: the targets' temporary files, and in CI the work
# corpora. Removed on every way out.
scratch=$(mktemp -d "$PWD/$build/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Sanitizer reports with stacks; leaks count as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Prints one line of figures from a libFuzzer log: executions, coverage and
# features of the last status line.
figures() {
  local log=$1
  local runs cov ft
  runs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  cov=$(grep -hoE 'cov: [0-9]+' "$log" | awk '{print $2}' | sort -n | tail -1)
  ft=$(grep -hoE 'ft: [0-9]+' "$log" | awk '{print $2}' | sort -n | tail -1)
  echo "$runs executions, cov ${cov:-?}, ft ${ft:-?}"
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

# The input directories of a target: the work corpus (written to) first, then
# the committed seeds and regression inputs (read only).
inputs() {
  local target=$1
  echo "fuzz/corpus/$target"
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
      -dict="fuzz/$target.dict" -artifact_prefix="$dir/findings/" -print_final_stats=1 \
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
workers=$(( cores / ${#targets[@]} ))
[ "$workers" -ge 1 ] || workers=1
seconds=$(( minutes * 60 ))
pids=()
for target in "${targets[@]}"; do
  dir=$build/campaign/$target
  mkdir -p "$dir/corpus" "$scratch/$target/findings" "$scratch/$target/tmp"
  mapfile -t seeds < <(inputs "$target")
  echo "== fuzzing $target for $minutes min with $workers workers (log: $dir/log)"
  TMPDIR=$scratch/$target/tmp "$build/fuzz/fuzz_$target" -fork="$workers" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$target.dict" -artifact_prefix="$scratch/$target/findings/" -print_final_stats=1 \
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
