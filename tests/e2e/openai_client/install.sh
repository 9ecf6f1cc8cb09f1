#!/usr/bin/env bash
# Installs the pinned openai npm client into WORK_DIR when its lock file
# changes; later runs reuse it without touching the registry.
# Usage: install.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../../../web/npm-ci.sh" "$here" "${1:?usage: install.sh WORK_DIR}"
