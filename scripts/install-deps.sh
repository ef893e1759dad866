#!/usr/bin/env bash
# Installs the Debian packages Quillmere needs, only those that are missing.
# Safe to run twice. Usage: scripts/install-deps.sh [run|test|bench|windows|all]
set -euo pipefail

what=${1:-test}
run_packages=(cmake g++ make libglfw3-dev libglew-dev libglm-dev libgl1-mesa-dri)
# libclang-rt-dev is the fuzzing and sanitizer runtime of Debian's default
# clang, whatever its version (llvm-defaults pairs the two).
test_packages=(googletest libgtest-dev xvfb xauth libx11-dev libxtst-dev clang libclang-rt-dev
  imagemagick python3-pil)
bench_packages=(libbenchmark-dev libbullet-dev time xvfb xauth)
# The Windows build: the MinGW-w64 cross compiler, wine to run what it builds,
# and dpkg-dev for unpacking the Debian sources of the libraries it needs.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)

case "$what" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) wanted=("${run_packages[@]}" "${bench_packages[@]}") ;;
  windows) wanted=("${run_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}") ;;
  all) wanted=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: $0 [run|test|bench|windows|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
