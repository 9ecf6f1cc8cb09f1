#!/usr/bin/env bash
# Installs the pinned openai npm client into WORK_DIR when its lock file
# changes; later runs reuse it without touching the registry.
# Usage: install.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: install.sh WORK_DIR}
stamp="$work/node_modules/.corvane-package-lock.json"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi
