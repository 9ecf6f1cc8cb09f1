#!/usr/bin/env bash
# Installs the npm packages pinned by PACKAGE_DIR's lock file into WORK_DIR,
# only when that lock file changed since the last install: later builds and
# test runs neither touch the registry nor the network.
# Usage: npm-ci.sh PACKAGE_DIR WORK_DIR
set -euo pipefail
package=${1:?usage: npm-ci.sh PACKAGE_DIR WORK_DIR}
work=${2:?usage: npm-ci.sh PACKAGE_DIR WORK_DIR}
stamp="$work/node_modules/.corvane-package-lock.json"
mkdir -p "$work"
if ! cmp -s "$package/package-lock.json" "$stamp"; then
  cp "$package/package.json" "$package/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$package/package-lock.json" "$stamp"
fi
