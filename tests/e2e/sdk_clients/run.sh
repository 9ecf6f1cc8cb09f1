#!/usr/bin/env bash
# Runs the third-party client tests against the built daemon, with the pinned
# clients installed into WORK_DIR (under the build folder).
# Usage: run.sh WORK_DIR, with CORVANE_DAEMON and CV_MAKE_TEST_MODEL set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run.sh WORK_DIR}
bash "$here/../../../web/npm-ci.sh" "$here" "$work"
# Beside its node_modules, so that the test's imports resolve there.
cp "$here/sdk_clients.test.mjs" "$work/"
exec node --test "$work/sdk_clients.test.mjs"
