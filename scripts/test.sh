#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${CORVANE_BUILD_DIR:-$root/build}
# A warning stops this build, so that none lands.
CORVANE_CMAKE_OPTIONS="${CORVANE_CMAKE_OPTIONS:-} -DCMAKE_COMPILE_WARNING_AS_ERROR=ON" "$root/scripts/build.sh" "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j2
