#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${CORVANE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j2
