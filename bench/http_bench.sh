#!/usr/bin/env bash
# HTTP throughput of the daemon's /health and /v1/models next to llama.cpp's
# own llama-server serving the same generated model, measured with wrk in one
# run. Prints requests per second and p50/p99 latency with ratios.
# Usage: bench/http_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
threads=2 connections=32 duration=10s

command -v wrk >/dev/null || {
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq wrk >&2
}

llama_prefix=$("$root/scripts/deps.sh" | tail -n 1)
"$root/scripts/build.sh" "$build_dir" >&2

# llama-server from the same cached source, built outside the checkout. Only
# its HTTP path is measured, so ggml is built without CPU-specific kernels.
server_build=$(dirname "$llama_prefix")/llama-server-$(basename "$llama_prefix")
if [ ! -x "$server_build/bin/llama-server" ]; then
  cmake -S "$llama_prefix/src" -B "$server_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DGGML_NATIVE=OFF >&2
  cmake --build "$server_build" --target llama-server -j2 >&2
fi

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

model="$work/tiny.gguf"
"$build_dir/tools/test_model/cv-make-test-model" --preset tiny --output "$model" >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
daemon_port=$(free_port)
server_port=$(free_port)

mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 "$build_dir/cv-daemon/corvane-daemon" --port "$daemon_port" --model "$model" \
  >/dev/null 2>"$work/daemon.err" &
pids+=($!)
"$server_build/bin/llama-server" -m "$model" --host 127.0.0.1 --port "$server_port" >/dev/null 2>"$work/server.err" &
pids+=($!)

wait_ready() {
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "bench: server on port $1 did not come up" >&2; exit 1
}
wait_ready "$daemon_port"
wait_ready "$server_port"

# Prints "req/s p50_ms p99_ms" for one URL.
measure() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { print "bench: non-2xx answers: " $0 > "/dev/stderr" }
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }'
}

printf '%-12s %-13s %12s %9s %9s\n' path server req/s p50_ms p99_ms
for path in /health /v1/models; do
  read -r d_rps d_p50 d_p99 < <(measure "http://127.0.0.1:$daemon_port$path")
  read -r s_rps s_p50 s_p99 < <(measure "http://127.0.0.1:$server_port$path")
  printf '%-12s %-13s %12.0f %9.3f %9.3f\n' "$path" corvane "$d_rps" "$d_p50" "$d_p99"
  printf '%-12s %-13s %12.0f %9.3f %9.3f\n' "$path" llama-server "$s_rps" "$s_p50" "$s_p99"
  awk -v a="$d_rps" -v b="$s_rps" -v c="$d_p99" -v d="$s_p99" -v p="$path" \
    'BEGIN { printf "%-12s ratio         req/s %.2fx   p99 %.2fx (corvane/llama-server)\n", p, a / b, c / d }'
done
