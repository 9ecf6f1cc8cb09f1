#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# folder of its own and runs the tests under them. The reports of every
# sanitized process, the daemons the tests start included, are collected: any
# report fails the run, even one from a daemon whose test passed.
# Usage: scripts/sanitize.sh [CTEST_ARGUMENT...]   (for example -R Chat)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${CORVANE_SANITIZE_BUILD_DIR:-$root/build-sanitize}
# Warnings are the test build's business: under ASan, g++ 12 warns of values
# "maybe uninitialized" inside Asio's channels where the plain build does not.
CORVANE_CMAKE_OPTIONS="-DCV_SANITIZE=ON" "$root/scripts/build.sh" "$build_dir"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
ctest --test-dir "$build_dir" --output-on-failure -j2 "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== sanitizer report ${report##*/}" >&2
    cat "$report" >&2
  done
  echo "sanitize: the sanitizers reported the findings above" >&2
  status=1
fi
exit "$status"
