#!/usr/bin/env bash
# Runs the chat page's browser tests against the built daemon, with the
# pinned puppeteer-core installed into WORK_DIR and the screenshots written
# into ARTEFACTS_DIR.
# Usage: run.sh WORK_DIR ARTEFACTS_DIR, with CORVANE_DAEMON, CV_MAKE_TEST_MODEL
# and CV_SCRIPTED_PAGE_SERVER set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run.sh WORK_DIR ARTEFACTS_DIR}
export CV_PAGE_ARTEFACTS=${2:?usage: run.sh WORK_DIR ARTEFACTS_DIR}
bash "$here/../npm-ci.sh" "$here" "$work"
mkdir -p "$CV_PAGE_ARTEFACTS"
# Beside its node_modules, so that the test's imports resolve there.
cp "$here"/*.mjs "$work/"
exec node --test --test-concurrency=1 "$work/chat_page.test.mjs"
