#!/usr/bin/env bash
# Bundles the chat page into a C++ source, with the pinned esbuild, marked
# and DOMPurify installed into WORK_DIR (under the build folder).
# Usage: bundle.sh WORK_DIR OUTPUT.cpp
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: bundle.sh WORK_DIR OUTPUT.cpp}
output=${2:?usage: bundle.sh WORK_DIR OUTPUT.cpp}
bash "$here/npm-ci.sh" "$here" "$work"
node "$here/build.mjs" "$work/node_modules" "$output.new"
mv "$output.new" "$output"
