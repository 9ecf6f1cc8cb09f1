#!/usr/bin/env bash
# The cost of llama.cpp's RPC backend on one machine: the daemon's runtime
# (LlamaCppRuntime, through bench/runtime-bench) with one ggml-rpc-server on
# loopback holding the offloaded layers (CV_LLAMA_RPC, CV_LLAMA_GPU_LAYERS
# unset: all of them) against the same runtime alone, both with the same
# thread count and the worker with that many threads too, on the generated
# bench model (Qwen2.5-0.5B shape, Q8_0). Prints per round the first-token
# time of a 512-token prompt and the decode speed over 128 tokens, with the
# ratios worker/alone, then the median ratios. There is no target: on one
# machine the worker only adds the protocol's copies and round trips.
# RPC_BENCH_ROUNDS sets the rounds (5); RPC_BENCH_PRESET=tiny takes the tiny
# test model (Q8_0) instead, for a quick look at the protocol's cost alone;
# CV_LLAMA_THREADS sets the threads of both sides.
# Usage: bench/rpc_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
preset=${RPC_BENCH_PRESET:-bench}
model="$work/$preset-q8_0.gguf"
"$build_dir/tools/test_model/cv-make-test-model" --preset "$preset" --type q8_0 --output "$model" >/dev/null
threads=$("$build_dir/bench/runtime-bench" --print-threads)

port=$(free_port)
"$llama_prefix/bin/ggml-rpc-server" -H 127.0.0.1 -p "$port" -t "$threads" >"$work/worker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo "model: $preset preset, Q8_0, random weights; threads: $threads (daemon and worker); worker: 127.0.0.1:$port"

rounds=${RPC_BENCH_ROUNDS:-5}
alone() { CV_LLAMA_THREADS=$threads "$build_dir/bench/runtime-bench" --model "$model" --repetitions 1; }
with_worker() { CV_LLAMA_THREADS=$threads CV_LLAMA_RPC="127.0.0.1:$port" alone; }
source "$root/bench/alternate_rounds.sh"
alternate_rounds "$rounds" "$work" alone with_worker

python3 - "$work" "$rounds" <<'PY'
import sys
from ratio_table import report
work, rounds = sys.argv[1], int(sys.argv[2])
def figures(path):
    values = {name: float(value) for name, value in (line.split() for line in open(path) if line.strip())}
    # The 512-token prompt is one decode that also draws the first token.
    return {"first token ms": 512 / values["pp512"] * 1000, "decode t/s": values["tg128"]}
report(rounds, lambda round: (figures(f"{work}/with_worker-{round}.out"), figures(f"{work}/alone-{round}.out")),
       ["first token ms", "decode t/s"], ("figure", "worker", "alone", "worker/alone"))
PY
