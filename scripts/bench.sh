#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, printing their tables:
#   0. the pick check: the picker's walk against the serial walk (0 differences),
#   1. picking against Bullet's height field, brute force and the floor of a click,
#      and the start camera's clicks against their floor,
#   2. loading the inline and the BMP scene files,
#   3. start-up of the real viewer to its first frame under Xvfb,
#   4. frames of the terrain pass, culled against the full draw, per size and view,
#   5. start-up phase by phase against its floor,
#   6. the real viewer's start-up and peak memory a sample on large terrains.
# Not part of the test run. Usage: scripts/bench.sh [--quick]
#   --quick  small sizes and few repetitions, to check that everything runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh bench

check_args=()
pick_args=()
load_args=()
startup_n=4096
runs=3
if [ "${1:-}" = "--quick" ]; then
  check_args=(--rays=2000)
  pick_args=(--sizes=256,1024 --clicks=10000 --reps=2)
  load_args=(--reps=2 --inline=512 --bmp=1024)
  startup_n=1024
  runs=1
fi

echo "== build (build/bench, Release)"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BENCH=ON -DQUILLMERE_TESTS=OFF \
  -DQUILLMERE_VIEWER=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
bin=build/bench/bench

echo
echo "== 0. Pick check"
"$bin/bench_pick_check" "${check_args[@]}"

echo
echo "== 1. Picking"
"$bin/bench_pick" "${pick_args[@]}"

echo
echo "== 2. Loading"
"$bin/bench_load" "${load_args[@]}"

echo
echo "== 3. Start-up to first frame (${startup_n} x ${startup_n} BMP terrain, Xvfb, Mesa llvmpipe)"
if [ ! -x "$bin/bench_first_frame" ] || [ ! -x build/bench/quillmere ]; then
  echo "skipped: the viewer or the Xlib probe was not built"
  exit 0
fi
work=$(mktemp -d -t quillmere-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin/bench_make_data" "$work" "$startup_n"
cp -r shaders "$work/"
# The same viewer on a 64 x 64 terrain: its fixed start-up cost.
"$bin/bench_make_data" "$work/tiny" 64
cp -r shaders "$work/tiny/"
xvfb=(xvfb-run -a -s "-br -screen 0 1280x1024x24 -nolisten tcp")

# Peak memory and wall time as /usr/bin/time -v reports them, in MiB and ms.
max_rss_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1"; }

viewer_ms=()
viewer_rss=()
tiny_ms=()
floor_ms=()
floor_rss=()
upload_ms=()
upload_rss=()
for run in $(seq "$runs"); do
  "${xvfb[@]}" "$bin/bench_first_frame" "$work" 300 /usr/bin/time -v -o "$work/viewer-time.txt" \
    "$root/build/bench/quillmere" >"$work/probe.txt"
  sed 's/^/  run '"$run"' viewer: /' "$work/probe.txt"
  viewer_ms+=("$(awk '/^first_frame_ms/ { print $2 }' "$work/probe.txt")")
  viewer_rss+=("$(max_rss_mib "$work/viewer-time.txt")")
  "${xvfb[@]}" "$bin/bench_first_frame" "$work/tiny" 60 "$root/build/bench/quillmere" >"$work/tiny.txt" || true
  tiny_ms+=("$(awk '/^first_frame_ms/ { print $2 }' "$work/tiny.txt")")
  /usr/bin/time -v -o "$work/floor-time.txt" "$bin/bench_floor" "$work/data/map.bmp" >"$work/floor.txt"
  floor_ms+=("$(awk '/^floor_ms/ { print $2 }' "$work/floor.txt")")
  floor_rss+=("$(max_rss_mib "$work/floor-time.txt")")
  if [ -x "$bin/bench_upload_floor" ]; then
    "${xvfb[@]}" /usr/bin/time -v -o "$work/upload-time.txt" "$bin/bench_upload_floor" "$work/data/map.bmp" \
      >"$work/upload.txt"
    sed 's/^/  run '"$run"' upload floor: /' "$work/upload.txt"
    upload_ms+=("$(awk '/^total_ms/ { print $2 }' "$work/upload.txt")")
    upload_rss+=("$(max_rss_mib "$work/upload-time.txt")")
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
v_ms=$(median "${viewer_ms[@]}")
v_rss=$(median "${viewer_rss[@]}")
f_ms=$(median "${floor_ms[@]}")
f_rss=$(median "${floor_rss[@]}")
echo
printf '%-40s %12s %14s\n' "case (median of $runs)" "ms" "peak RSS MiB"
printf '%-40s %12s %14s\n' "viewer: start to first terrain frame" "$v_ms" "$v_rss"
printf '%-40s %12s %14s\n' "viewer on a 64 x 64 terrain (fixed cost)" "$(median "${tiny_ms[@]}")" "-"
printf '%-40s %12s %14s\n' "floor: read BMP + build vertex array" "$f_ms" "$f_rss"
awk -v vm="$v_ms" -v fm="$f_ms" -v vr="$v_rss" -v fr="$f_rss" \
  'BEGIN { printf "viewer / floor: time %.2f x, peak RSS %.2f x\n", vm / fm, vr / fr }'
if [ ${#upload_ms[@]} -gt 0 ]; then
  u_ms=$(median "${upload_ms[@]}")
  u_rss=$(median "${upload_rss[@]}")
  printf '%-40s %12s %14s\n' "upload floor: + window, context, upload" "$u_ms" "$u_rss"
  awk -v vm="$v_ms" -v um="$u_ms" -v vr="$v_rss" -v ur="$u_rss" \
    'BEGIN { printf "viewer / upload floor: time %.2f x, peak RSS %.2f x\n", vm / um, vr / ur }'
fi

# The large-terrain sections: frames culled against full, start-up phase by
# phase, and the real viewer's memory a sample.
frames_args=()
phase_sizes=(4096 8192)
memory_sizes=(4096 8192 16384)
phase_reps=3
if [ "${1:-}" = "--quick" ]; then
  frames_args=(--sizes=256,1024 --frames=5 --thin=100000 --extra=)
  phase_sizes=(1024)
  memory_sizes=(1024)
  phase_reps=1
fi
# The working directory of an N x N BMP scene, made once.
terrain_dir() {
  local dir="$work/n$1"
  if [ ! -d "$dir" ]; then
    "$bin/bench_make_data" "$dir" "$1"
    cp -r shaders "$dir/"
  fi
  echo "$dir"
}

echo
echo "== 4. Terrain frames, culled against full draw (Xvfb, Mesa llvmpipe)"
"${xvfb[@]}" "$bin/bench_terrain_frames" "${frames_args[@]}" ||
  echo "terrain frames: a culled picture differs from the full draw, or GL failed (see above)"

echo
echo "== 5. Start-up phase by phase against its floor (BMP scene files)"
for n in "${phase_sizes[@]}"; do
  "${xvfb[@]}" "$bin/bench_startup_phases" "$(terrain_dir "$n")" --reps="$phase_reps"
  echo
done

echo "== 6. The real viewer: start-up to first frame and peak memory a sample (VmHWM at the first frame"
echo "   and the whole run's peak, llvmpipe's copy of the buffers included; median of $runs runs, the largest once)"
printf '%-12s %5s %14s %12s %12s %14s %12s\n' "N x N" "runs" "first frame ms" "VmHWM MiB" "bytes/sample" \
  "peak RSS MiB" "bytes/sample"
largest=${memory_sizes[${#memory_sizes[@]}-1]}
for n in "${memory_sizes[@]}"; do
  dir=$(terrain_dir "$n")
  size_runs=$runs
  if [ "$n" = "$largest" ] && [ ${#memory_sizes[@]} -gt 1 ]; then
    size_runs=1
  fi
  frame_ms=()
  hwm=()
  rss=()
  for run in $(seq "$size_runs"); do
    "${xvfb[@]}" "$bin/bench_first_frame" "$dir" 900 /usr/bin/time -v -o "$dir/viewer-time.txt" \
      "$root/build/bench/quillmere" >"$dir/probe.txt"
    frame_ms+=("$(awk '/^first_frame_ms/ { print $2 }' "$dir/probe.txt")")
    hwm+=("$(awk '/^viewer_vmhwm_at_first_frame_mib/ { print $2 }' "$dir/probe.txt")")
    rss+=("$(max_rss_mib "$dir/viewer-time.txt")")
  done
  m_hwm=$(median "${hwm[@]}")
  m_rss=$(median "${rss[@]}")
  awk -v n="$n" -v runs="$size_runs" -v ms="$(median "${frame_ms[@]}")" -v hwm="$m_hwm" -v rss="$m_rss" \
    'BEGIN { s = n * n / 1048576; printf "%-12s %5d %14.1f %12.1f %12.1f %14.1f %12.1f\n", n " x " n, runs, ms, hwm, hwm / s, rss, rss / s }'
  if [ "$n" -ge 8192 ]; then
    rm -rf "$dir"
  fi
done
if [[ " ${memory_sizes[*]} " == *" 8192 "* ]]; then
  echo "target: at most 40 bytes a sample at 8192 x 8192"
fi
