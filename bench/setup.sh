# Sourced first by each benchmark, with the benchmark's own arguments:
# installs what is missing, builds the project into BUILD_DIR (the first
# argument, default build), brings in llama_tool (llama_tool.sh), and makes a
# work folder that is removed on exit, after every process whose id was added
# to `pids` has been stopped. Sets root, build_dir, llama_prefix, work, pids,
# and defines free_port and wait_ready for the servers a benchmark starts.
# The benchmarks' Python finds the modules under bench/ (ratio_table,
# chat_stream) on its path. bench_model and serve_side_by_side set up what
# most of them measure.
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

# bench_model [CHAT]: writes the bench model (Qwen2.5-0.5B shape, Q8_0, random
# weights; with chat family CHAT's template and vocabulary, default none) to
# $model in the work folder, sets $threads to what runtime-bench picks for
# this machine, and prints both.
bench_model() {
  local chat=${1:-none}
  model="$work/bench-q8_0.gguf"
  "$build_dir/tools/test_model/cv-make-test-model" --preset bench --chat "$chat" --output "$model" >/dev/null
  threads=$("$build_dir/bench/runtime-bench" --print-threads)
  echo "model: Qwen2.5-0.5B shape, Q8_0, random weights, chat template $chat; threads: $threads"
}

# serve_side_by_side [LLAMA_SERVER_ARG...]: serves $model with $threads from
# the daemon (4 sequences) and from llama-server (4 slots, and the arguments
# given), both with 8192 positions, and waits for both. Sets daemon_port,
# daemon_pid, server_port and server_pid.
serve_side_by_side() {
  daemon_port=$(free_port) server_port=$(free_port)
  mkdir -p "$work/home"
  HOME="$work/home" NO_COLOR=1 CV_LLAMA_THREADS=$threads CV_LLAMA_PARALLEL=4 CV_LLAMA_CONTEXT=8192 \
    "$build_dir/cv-daemon/corvane-daemon" --port "$daemon_port" --model "$model" >/dev/null 2>"$work/daemon.err" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  "$(llama_tool "$llama_prefix" llama-server)" -m "$model" --host 127.0.0.1 --port "$server_port" -t "$threads" \
    -np 4 -c 8192 "$@" >/dev/null 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_ready "$daemon_port" "$server_port"
}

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
