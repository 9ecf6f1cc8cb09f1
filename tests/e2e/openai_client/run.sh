#!/usr/bin/env bash
# Runs the openai npm client test against the built daemon. The pinned client
# is installed into WORK_DIR (under the build folder) when its lock file
# changes; later runs reuse it without touching the registry.
# Usage: run.sh WORK_DIR, with CORVANE_DAEMON and CV_MAKE_TEST_MODEL set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run.sh WORK_DIR}
stamp="$work/node_modules/.corvane-package-lock.json"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi
# Beside its node_modules, so that the test's imports resolve there.
cp "$here/chat_client.test.mjs" "$work/"
exec node --test "$work/chat_client.test.mjs"
