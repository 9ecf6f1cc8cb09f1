#!/usr/bin/env bash
# Installs PACKAGE_DIR's npm packages into WORK_DIR: those its lock file pins,
# or without one, the exact versions its package.json names (the packages
# these need are then resolved at install time). It installs only when that
# file changed since the last install: later builds and test runs neither
# touch the registry nor the network.
# Usage: npm-ci.sh PACKAGE_DIR WORK_DIR
set -euo pipefail
package=${1:?usage: npm-ci.sh PACKAGE_DIR WORK_DIR}
work=${2:?usage: npm-ci.sh PACKAGE_DIR WORK_DIR}
mkdir -p "$work"
if [[ -f "$package/package-lock.json" ]]; then
  pins="$package/package-lock.json"
  install=(npm ci)
else
  pins="$package/package.json"
  install=(npm install)
fi
stamp="$work/node_modules/.corvane-${pins##*/}"
if ! cmp -s "$pins" "$stamp"; then
  cp "$package/package.json" "$work/"
  [[ "$pins" == "$package/package.json" ]] || cp "$pins" "$work/"
  (cd "$work" && "${install[@]}" --no-audit --no-fund --loglevel=error)
  cp "$pins" "$stamp"
fi
