#!/usr/bin/env bash
# Builds Quillmere for 64-bit Windows with the MinGW-w64 cross compiler and
# tests it under wine: the unit tests, then the Windows viewer on private Xvfb
# servers, driven by the end-to-end harness as a user would drive it.
#
# GLFW, GLEW and GoogleTest have no Windows builds in Debian; they are built
# here from Debian's source packages, once, into build/windows/deps (delete
# that folder to build them again). glm is header-only and comes from
# Debian's headers. Usage: scripts/windows.sh [Linux build tree for the harness]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/windows
deps=$out/deps
product=$out/product
toolchain=$top/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

started=$SECONDS
step_started=$SECONDS
step() {
  echo "== windows: $1"
  step_started=$SECONDS
}
step_done() {
  echo "   ($1: $((SECONDS - step_started)) s)"
}

# --- Debian packages and the source entries -----------------------------------
step "install"
# apt-get source needs deb-src entries for the Debian archives this machine
# already installs from, so that the sources match the installed versions.
# They are derived from the deb entries (one-line and deb822 files) that have
# no deb-src beside them, and written to one file of our own; a second run
# finds it unchanged.
source_list=/etc/apt/sources.list.d/quillmere-deb-src.sources
derived=$(mktemp)
trap 'rm -f "$derived"; [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true' EXIT
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  # deb [options] URI suite components...
  awk '$1 == "deb" && /debian/ {
    i = 2; signed_by = ""
    if ($i ~ /^\[/) {
      for (; i <= NF; i++) {
        option = $i; gsub(/[][]/, "", option)
        if (option ~ /^signed-by=/) signed_by = substr(option, 11)
        if ($i ~ /\]$/) break
      }
      i++
    }
    printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i + 1)
    for (k = i + 2; k <= NF; k++) printf " %s", $k
    printf "\n"
    if (signed_by != "") printf "Signed-By: %s\n", signed_by
    printf "\n"
  }' "$file"
done >>"$derived"
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && [ "$file" != "$source_list" ] || continue
  awk '
    function flush() {
      if (binary && debian && enabled) printf "Types: deb-src\n%s\n", body
      body = ""; binary = 0; debian = 0; enabled = 1
    }
    BEGIN { enabled = 1 }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]*#/ { next }
    /^Types:/ { binary = $0 ~ /[[:space:]]deb([[:space:]]|$)/ && $0 !~ /deb-src/; next }
    /^URIs:/ { debian = $0 ~ /debian/ }
    /^Enabled:/ { enabled = $0 !~ /[Nn]o/ }
    { body = body $0 "\n" }
    END { flush() }' "$file"
done >>"$derived"
updated=false
if [ -s "$derived" ] && ! cmp -s "$derived" "$source_list"; then
  "${sudo[@]}" install -m 644 "$derived" "$source_list"
  "${sudo[@]}" apt-get update -qq
  updated=true
fi
scripts/install-deps.sh windows
step_done install

# Wine runs in a prefix of our own under the build tree (as root too, which
# wine allows only for a prefix the same user owns), shows no dialogs (no Mono
# or Gecko installers, no menu entries), prints no debug channels, and nothing
# below reads standard input.
export WINEPREFIX=$out/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
exec </dev/null

# --- GLFW, GLEW and GoogleTest for Windows, once --------------------------------
if [ ! -f "$deps/complete" ]; then
  step "GLFW, GLEW and GoogleTest for Windows"
  rm -rf "$deps" "$out/sources"
  mkdir -p "$out/sources"
  if [ "$updated" = false ] && ! apt-cache showsrc glfw3 2>/dev/null | grep -q '^Package:'; then
    "${sudo[@]}" apt-get update -qq
  fi
  (cd "$out/sources" && apt-get source -q glfw3 glew googletest >apt-source.log 2>&1) || {
    cat "$out/sources/apt-source.log" >&2
    exit 1
  }
  build_library() { # name, source folder, CMake options...
    local name=$1 source=$2
    shift 2
    cmake -S "$source" -B "$out/sources/build-$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
    cmake --build "$out/sources/build-$name" -j "$jobs" >/dev/null
    cmake --install "$out/sources/build-$name" >/dev/null
  }
  # Side by side: each is mostly one large source file (glew.c, gtest-all.cc).
  build_library glfw "$(echo "$out"/sources/glfw3-*/)" -DGLFW_BUILD_EXAMPLES=OFF \
    -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF &
  glfw_build=$!
  build_library glew "$(echo "$out"/sources/glew-*/)build/cmake" -DBUILD_UTILS=OFF &
  glew_build=$!
  build_library googletest "$(echo "$out"/sources/googletest-*/)" -DBUILD_GMOCK=OFF &
  googletest_build=$!
  wait "$glfw_build"
  wait "$glew_build"
  wait "$googletest_build"
  # glm: Debian's headers, with a package file that points at this copy (the
  # one Debian ships points at the build machine's /usr/include).
  mkdir -p "$deps/include" "$deps/lib/cmake/glm"
  cp -r /usr/include/glm "$deps/include/"
  cat >"$deps/lib/cmake/glm/glmConfig.cmake" <<'EOF'
add_library(glm::glm INTERFACE IMPORTED)
set_target_properties(glm::glm PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
EOF
  touch "$deps/complete"
  step_done "GLFW, GLEW and GoogleTest"
fi

# --- The viewer and the unit tests for Windows ----------------------------------
step "cross-build"
cmake -S . -B "$product" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_WERROR=ON >/dev/null
cmake --build "$product" -j "$jobs"
step_done cross-build

# --- The unit tests under wine -------------------------------------------------
step "wine prefix"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  # First start: wine fills the prefix. No display, so nothing is shown.
  env -u DISPLAY timeout 300 wineboot --init
fi
timeout 120 wineserver --wait
step_done "wine prefix"

step "unit tests under wine"
timeout 900 wine "$product/tests/unit_tests.exe"
step_done "unit tests under wine"

# --- The Windows viewer under wine, on private X servers ------------------------
# The end-to-end harness is a Linux program: it starts the Windows viewer
# through wine (QUILLMERE_E2E_WINDOWS_VIEWER), and the Linux viewer beside it
# where a test compares the two. It comes from the Linux build tree given as
# the argument (the test command's), else from one of our own.
step "the end-to-end harness for Linux"
host=${1:-}
if [ -z "$host" ]; then
  host=$out/host
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_WERROR=ON >/dev/null
fi
cmake --build "$host" -j "$jobs" --target e2e_tests quillmere
step_done "the end-to-end harness"

step "end-to-end tests of the Windows viewer under wine"
# What a user meets on Windows: the window, its title and picture, the
# controls, Escape, and start-up failures with their messages.
windows_set='ViewerWindow.*:ViewerExit.*:ViewerPicture.*:ViewerStartUp.*:Interaction.*:TwoBuilds.*'
QUILLMERE_E2E_WINDOWS_VIEWER="$product/quillmere.exe" timeout 1200 "$host/tests/e2e/e2e_tests" \
  --gtest_filter="$windows_set"
step_done "end-to-end tests under wine"
timeout 60 wineserver --wait
echo "== windows: all passed ($((SECONDS - started)) s)"
