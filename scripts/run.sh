#!/usr/bin/env bash
# Installs what the viewer needs, builds it and runs it on data/map.sdl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
cmake --build build/release --target quillmere -j "$(nproc)"
# The viewer reads data/ and shaders/ relative to the working directory.
exec build/release/quillmere
