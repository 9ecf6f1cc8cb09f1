#!/usr/bin/env bash
# HTTP throughput of the daemon's /health and /v1/models next to llama.cpp's
# own llama-server serving the same generated model, measured with wrk in one
# run. Prints requests per second and p50/p99 latency per round, and the
# median ratios. HTTP_BENCH_ROUNDS sets the rounds (3).
# Usage: bench/http_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
threads=2 connections=32 duration=10s

command -v wrk >/dev/null || {
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq wrk >&2
}

source "$(dirname "$0")/setup.sh"
# llama-server from the same cached source, built outside the checkout (the
# benchmarks share one build of llama.cpp's tools).
llama_server=$(llama_tool "$llama_prefix" llama-server)

model="$work/tiny.gguf"
"$build_dir/tools/test_model/cv-make-test-model" --preset tiny --output "$model" >/dev/null

daemon_port=$(free_port)
server_port=$(free_port)

mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 "$build_dir/cv-daemon/corvane-daemon" --port "$daemon_port" --model "$model" \
  >/dev/null 2>"$work/daemon.err" &
pids+=($!)
"$llama_server" -m "$model" --host 127.0.0.1 --port "$server_port" >/dev/null 2>"$work/server.err" &
pids+=($!)

wait_ready "$daemon_port" "$server_port"

# Prints "req/s p50_ms p99_ms" for one URL.
measure() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { print "bench: non-2xx answers: " $0 > "/dev/stderr" }
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }'
}

# This machine's speed drifts over a minute (shared cores), so each round
# measures both servers on each path, taking turns at going first, and each
# round gives its own ratios; the median round is printed at the end.
rounds=${HTTP_BENCH_ROUNDS:-3}
for round in $(seq "$rounds"); do
  for path in /health /v1/models; do
    order=(corvane llama-server)
    [ $((round % 2)) -eq 0 ] && order=(llama-server corvane)
    for server in "${order[@]}"; do
      port=$daemon_port
      [ "$server" = llama-server ] && port=$server_port
      echo "$round $path $server $(measure "http://127.0.0.1:$port$path")" >>"$work/figures.txt"
    done
  done
done

python3 - "$work/figures.txt" <<'PY'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    round_, path, server, rps, p50, p99 = line.split()
    figures[(int(round_), path, server)] = (float(rps), float(p50), float(p99))
rounds = sorted({key[0] for key in figures})
paths = ["/health", "/v1/models"]
print(f"{'round':6} {'path':11} {'server':13} {'req/s':>9} {'p50_ms':>8} {'p99_ms':>8}")
ratios = {path: ([], []) for path in paths}
for round_ in rounds:
    for path in paths:
        ours, theirs = figures[(round_, path, "corvane")], figures[(round_, path, "llama-server")]
        for name, (rps, p50, p99) in (("corvane", ours), ("llama-server", theirs)):
            print(f"{round_:<6} {path:11} {name:13} {rps:9.0f} {p50:8.3f} {p99:8.3f}")
        ratios[path][0].append(ours[0] / theirs[0])
        ratios[path][1].append(ours[2] / theirs[2])
print()
print(f"{'path':11} {'median req/s ratio':>19} {'median p99 ratio':>17}   (corvane/llama-server; targets >= 1.5 and <= 1.0)")
for path in paths:
    print(f"{path:11} {statistics.median(ratios[path][0]):19.2f} {statistics.median(ratios[path][1]):17.2f}")
PY
