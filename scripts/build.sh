#!/usr/bin/env bash
# Installs the dependencies and builds the daemon, its tests and tools, or
# only the targets named.
# Usage: scripts/build.sh [BUILD_DIR [TARGET...]]   (default: build, everything)
# CORVANE_CMAKE_OPTIONS adds options to the configure step, for example
# -DCMAKE_COMPILE_WARNING_AS_ERROR=ON; the build folder keeps them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
targets=("${@:2}")
read -ra configure_options <<<"${CORVANE_CMAKE_OPTIONS:-}"
llama_prefix=$("$root/scripts/deps.sh" | tail -n 1)
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_PREFIX_PATH="$llama_prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${configure_options[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$build_dir" --target "${targets[@]}"
else
  cmake --build "$build_dir"
fi
