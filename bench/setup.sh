# Sourced first by each benchmark, with the benchmark's own arguments:
# installs what is missing, builds the project into BUILD_DIR (the first
# argument, default build), brings in llama_tool (llama_tool.sh), and makes a
# work folder that is removed on exit, after every process whose id was added
# to `pids` has been stopped. Sets root, build_dir, llama_prefix, work, pids,
# and defines free_port and wait_ready for the servers a benchmark starts.
# The benchmarks' Python finds the modules under bench/ (ratio_table,
# chat_stream) on its path.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build}
llama_prefix=$("$root/scripts/deps.sh" | tail -n 1)
"$root/scripts/build.sh" "$build_dir" >&2
source "$root/bench/llama_tool.sh"
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A TCP port that is free on the loopback now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_ready PORT...: waits up to a minute for each server's /health to answer.
wait_ready() {
  local port
  for port in "$@"; do
    for _ in $(seq 600); do
      curl -sf "http://127.0.0.1:$port/health" >/dev/null && continue 2
      sleep 0.1
    done
    echo "bench: server on port $port did not come up" >&2; exit 1
  done
}
