#!/usr/bin/env bash
# Runs the commands of the documentation (README.md, then docs/*.md, then
# CONTRIBUTING.md), in order, as a newcomer would, against a daemon started
# by the README's own run command, with HOME in a temporary folder.
# Adjustments: the daemon's port 38180 becomes a free one (also for the
# client, through CORVANE_HOST), the example download URL points at a
# loopback file server, and `build` names the build folder under test. Blocks
# fenced as `sh` run in bash (the daemon's block in the background); the `js`
# block runs with the openai npm package; the `python` block is only compiled
# (its package is not on the machine). Blocks fenced without a language
# (systemd, RPC workers on other hosts, output) are not run. Blocks get
# /dev/null as standard input, as a terminal gives nothing unasked.
# `scripts/test.sh` is the command that runs this very test, so it is left out.
# Usage: run.sh ROOT BUILD_DIR NODE_WORK_DIR
#        run.sh --list ROOT    (prints the blocks that would run, and how)
set -euo pipefail
list=false
if [ "${1:-}" = --list ]; then list=true; shift; fi
root=$(cd "${1:?usage: run.sh [--list] ROOT [BUILD_DIR NODE_WORK_DIR]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/blocks"

# Every fenced block of every document with its info string, numbered in
# order across the documents: blocks/NNN-DOC.lang (DOC with / as _).
docs=(README.md)
for doc in "$root"/docs/*.md; do docs+=("docs/${doc##*/}"); done
docs+=(CONTRIBUTING.md)
(cd "$root" && awk -v dir="$work/blocks" '
  FNR == 1 { inside = 0; doc = FILENAME; gsub("/", "_", doc) }
  /^```/ { if (inside) { inside = 0; close(file); next }
           lang = substr($0, 4); if (lang == "") lang = "text"
           n++; file = sprintf("%s/%03d-%s.%s", dir, n, doc, lang); inside = 1; printf "" > file; next }
  inside { print > file }' "${docs[@]}")

# How a block is run: daemon, sh, js, python, or skip.
kind() {
  case ${1##*.} in
    sh)
      if grep -qx 'scripts/test.sh' "$1"; then echo skip
      elif grep -qx 'scripts/run-daemon.sh' "$1"; then echo daemon
      else echo sh; fi ;;
    js | python) echo "${1##*.}" ;;
    *) echo skip ;;
  esac
}

if $list; then
  for block in "$work"/blocks/*; do
    how=$(kind "$block")
    [ "$how" = skip ] && continue
    echo "== $(basename "$block") ($how)"
    cat "$block"
  done
  exit 0
fi

build=$(cd "${2:?}" && pwd)
node_work=${3:?}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
files_port=$(free_port)

# deps.sh keeps llama.cpp under the real HOME: keep using that cache.
export CORVANE_CACHE=${CORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
export HOME="$work/home" NO_COLOR=1 CORVANE_BUILD_DIR="$build"
unset XDG_CACHE_HOME CV_API_KEY
# The client's commands carry no address: they find the daemon here.
export CORVANE_HOST="http://127.0.0.1:$port"
mkdir -p "$HOME"

adjust() {
  sed -e "s/38180/$port/g" \
      -e "s#https://example.com/#http://127.0.0.1:$files_port/#g" \
      -e "s#\$PWD/build/#$build/#g" \
      -e "s#--install build #--install $build #g" "$1"
}

# The example download, served from loopback.
mkdir -p "$work/files/models"
python3 -m http.server "$files_port" --bind 127.0.0.1 --directory "$work/files" >/dev/null 2>&1 &
pids+=($!)

ran=0
export -p >"$work/session"
cd "$root"
for block in "$work"/blocks/*; do
  case $(kind "$block") in
    skip) continue ;;
    daemon)
      # Foreground in the README; here in its own process group, stopped at the end.
      setsid bash -c "$(adjust "$block") --port $port" >"$work/daemon.out" 2>&1 &
      pids+=($!)
      for _ in $(seq 600); do
        curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
        kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/daemon.out" >&2; exit 1; }
        sleep 0.2
      done
      cp "$HOME/.cache/corvane/tiny-test-model.gguf" "$work/files/models/tiny-chat.gguf" ;;
    sh)
      echo "docs: running block $(basename "$block")" >&2
      # One terminal session: what a block exports, the next ones see.
      output=$(bash -euo pipefail -c "source '$work/session'; $(adjust "$block")
export -p >'$work/session'" 2>&1 </dev/null) || { echo "$output" >&2; echo "docs: block $(basename "$block") failed:" >&2; cat "$block" >&2; exit 1; }
      echo "$output"
      # curl reports the daemon's refusals only in the body.
      if grep -q '"error"' <<<"$output"; then echo "docs: the daemon refused a request in $(basename "$block"):" >&2; cat "$block" >&2; exit 1; fi ;;
    js)
      bash "$here/../openai_client/install.sh" "$node_work"
      adjust "$block" >"$node_work/readme-example.mjs"
      output=$(node "$node_work/readme-example.mjs")
      echo "$output"
      [ "$(wc -l <<<"$output")" -ge 2 ] || { echo "docs: the JavaScript example printed too little" >&2; exit 1; } ;;
    python)
      adjust "$block" >"$work/example.py"
      python3 -m py_compile "$work/example.py" ;;
  esac
  ran=$((ran + 1))
done

# What the install block put in place.
for installed in bin/corvane bin/corvane-daemon share/systemd/user/corvane-daemon.service; do
  [ -f "$HOME/.local/$installed" ] || { echo "docs: cmake --install did not install $installed" >&2; exit 1; }
done
grep -q "^ExecStart=$HOME/.local/bin/corvane-daemon$" "$HOME/.local/share/systemd/user/corvane-daemon.service"
echo "docs: $ran blocks ran"
