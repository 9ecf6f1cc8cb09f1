#!/usr/bin/env bash
# Runs the openai npm client test against the built daemon, with the pinned
# client installed into WORK_DIR (under the build folder).
# Usage: run.sh WORK_DIR, with CORVANE_DAEMON and CV_MAKE_TEST_MODEL set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run.sh WORK_DIR}
bash "$here/install.sh" "$work"
# Beside its node_modules, so that the test's imports resolve there.
cp "$here/chat_client.test.mjs" "$work/"
exec node --test "$work/chat_client.test.mjs"
