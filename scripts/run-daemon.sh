#!/usr/bin/env bash
# Installs what is missing, builds the daemon and the client, and runs the
# daemon in the foreground.
# Arguments go to corvane-daemon unchanged. When no model is configured
# anywhere (no --model, none in config.json, no library default), a small
# generated test model is served so that the daemon works offline at once.
# That path is recorded in config.json only until the library gets a default:
# the daemon records every change of the library's default there, so later
# runs serve the library's default without --model.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${CORVANE_BUILD_DIR:-$root/build}
# Only what this script runs: the daemon, the client beside it and the
# test-model generator; scripts/test.sh builds the rest.
"$root/scripts/build.sh" "$build_dir" corvane-daemon corvane cv-make-test-model >&2

support="${HOME:?}/Library/Application Support/Corvane"

model_configured() {
  local arg
  for arg in "$@"; do
    case $arg in --model|--model=*) return 0 ;; esac
  done
  if [ -f "$support/config.json" ] && ! grep -q '"model_path": null' "$support/config.json"; then
    return 0
  fi
  [ -f "$support/models/models.json" ] && grep -q '"default_model_id": "' "$support/models/models.json"
}

args=("$@")
if ! model_configured "$@"; then
  model="${XDG_CACHE_HOME:-$HOME/.cache}/corvane/tiny-test-model.gguf"
  if [ ! -f "$model" ]; then
    mkdir -p "$(dirname "$model")"
    "$build_dir/tools/test_model/cv-make-test-model" --preset tiny -o "$model" >&2
  fi
  echo "run-daemon: no model configured; serving the generated test model $model" >&2
  args+=(--model "$model")
fi
exec "$build_dir/cv-daemon/corvane-daemon" "${args[@]}"
