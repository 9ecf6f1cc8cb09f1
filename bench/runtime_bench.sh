#!/usr/bin/env bash
# Prompt processing (512-token prompt) and decoding (128 tokens, temperature 0)
# through LlamaCppRuntime::complete next to llama.cpp's own llama-bench
# (pp512/tg128) on the generated bench model (Qwen2.5-0.5B shape, Q8_0), with
# the same thread count, in one run. Prints tokens per second and ratios per
# round and the median ratios. RUNTIME_BENCH_ROUNDS sets the rounds (9).
# Usage: bench/runtime_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"

# llama-bench from the same cached source with the same ggml options as the
# library we link.
llama_bench=$(llama_tool "$llama_prefix" llama-bench)
bench_model

# The two programs alternate, and the median round is printed.
rounds=${RUNTIME_BENCH_ROUNDS:-9}
reference() { "$llama_bench" -m "$model" -t "$threads" -p 512 -n 128 -r 1 -o csv 2>/dev/null; }
runtime() { "$build_dir/bench/runtime-bench" --model "$model" --repetitions 1; }
source "$root/bench/alternate_rounds.sh"
alternate_rounds "$rounds" "$work" reference runtime

python3 - "$work" "$rounds" <<'PY'
import csv, sys
from ratio_table import report
work, rounds = sys.argv[1], int(sys.argv[2])
def figures(path):
    return {name: float(value) for name, value in (line.split() for line in open(path) if line.strip())}
def reference_figures(path):
    return {(f"pp{row['n_prompt']}" if int(row["n_prompt"]) > 0 else f"tg{row['n_gen']}"): float(row["avg_ts"])
            for row in csv.DictReader(open(path))}
targets = {"pp512": 0.95, "tg128": 0.97}
report(rounds, lambda round: (figures(f"{work}/runtime-{round}.out"), reference_figures(f"{work}/reference-{round}.out")),
       list(targets), ("test", "runtime t/s", "llama-bench t/s", "ratio"), targets)
PY
