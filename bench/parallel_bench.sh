#!/usr/bin/env bash
# Several clients at once through /v1/chat/completions, next to llama.cpp's
# own llama-server with 4 slots (-np 4 -c 8192) built from the same cached
# source with the same CPU features, both serving the generated bench model
# (Qwen2.5-0.5B shape, Q8_0) with the same threads and an 8192-position
# context, in one run. Per round and server:
# - 4 clients each stream 64 tokens from a distinct short prompt, all at
#   once: aggregate content tokens per second (all tokens over the time to the
#   last end) and the slowest client's first token;
# - 3 clients stream 128 tokens; once each has its first token, a fourth sends
#   a prompt of about 2,000 tokens: the largest gap between two tokens of the
#   three streaming clients;
# - the resident size of the server after the two, at 4 sequences of 8192
#   positions.
# The servers take turns at going first; each round gives its own ratios and
# the median round is printed. PARALLEL_BENCH_ROUNDS sets the rounds (3). The
# single-client figures (turn 6, decode, cold first token) are
# bench/conversation_bench.sh's.
# Usage: bench/parallel_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
bench_model
serve_side_by_side

python3 - "$daemon_port" "$daemon_pid" "$server_port" "$server_pid" "${PARALLEL_BENCH_ROUNDS:-3}" <<'PY'
import random, statistics, sys, threading, time
from chat_stream import chunks, content, post

servers = {"corvane": (int(sys.argv[1]), int(sys.argv[2])), "llama-server": (int(sys.argv[3]), int(sys.argv[4]))}
rounds = int(sys.argv[5])
words = ("river stone light market window garden winter letter engine silver morning harbour paper "
         "mountain story candle forest bridge island music number season").split()

def stream(port, prompt, max_tokens, started=None):
    """(request start, times of the content tokens), streamed."""
    body = {"model": "bench", "messages": [{"role": "user", "content": prompt}], "temperature": 0,
            "max_tokens": max_tokens, "stream": True}
    start = time.perf_counter()
    connection, response = post(port, "/v1/chat/completions", body)
    assert response.status == 200, response.status
    times = []
    for chunk in chunks(response):
        if content(chunk):
            times.append(time.perf_counter())
            if started is not None and len(times) == 1:
                started.release()
    connection.close()
    if started is not None and not times:
        started.release()
    return start, times

def together(jobs):
    results = [None] * len(jobs)
    def run(i):
        results[i] = jobs[i]()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results

def four_clients(port, seed):
    results = together([lambda i=i: stream(port, f"Write a story about visitor {seed + i}.", 64) for i in range(4)])
    begin = min(start for start, _ in results)
    end = max(times[-1] for _, times in results if times)
    tokens = sum(len(times) for _, times in results)
    slowest_first = max((times[0] - start) * 1000 for start, times in results if times)
    return tokens / (end - begin), slowest_first

def long_prompt_beside_three(port, seed):
    rng = random.Random(seed)
    long_text = " ".join(rng.choice(words) for _ in range(1900)) + "."
    started = threading.Semaphore(0)
    def long_client():
        for _ in range(3):
            started.acquire()
        return stream(port, long_text, 1)
    results = together([lambda i=i: stream(port, f"Tell a long tale of harbour {seed + i}.", 128, started)
                        for i in range(3)] + [long_client])
    gaps = [b - a for _, times in results[:3] for a, b in zip(times, times[1:])]
    return max(gaps) * 1000 if gaps else float("nan")

def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

figures = {}
order = list(servers)
for round_ in range(1, rounds + 1):
    for name in order:
        port, pid = servers[name]
        seed = random.randrange(1 << 30)
        rate, first = four_clients(port, seed)
        gap = long_prompt_beside_three(port, seed)
        figures[(round_, name)] = {"rate": rate, "first": first, "gap": gap, "rss": resident_mib(pid)}
    order = order[1:] + order[:1]

print(f"{'round':6} {'server':14} {'agg_t/s':>8} {'slowest_first_ms':>17} {'max_gap_ms':>11} {'rss_mib':>8}")
for round_ in range(1, rounds + 1):
    for name in servers:
        f = figures[(round_, name)]
        print(f"{round_:<6} {name:14} {f['rate']:8.1f} {f['first']:17.0f} {f['gap']:11.0f} {f['rss']:8.0f}")

def median(key):
    return statistics.median(figures[(r, "corvane")][key] / figures[(r, "llama-server")][key]
                             for r in range(1, rounds + 1))
print()
print("median of the per-round ratios, corvane / llama-server:")
print(f"  4 clients aggregate tokens/s: {median('rate'):.2f}   (target >= 1.0)")
print(f"  4 clients slowest first token: {median('first'):.2f}   (target <= 1.5)")
print(f"  largest gap of 3 streams beside a 2,000-token prompt: {median('gap'):.2f}")
print(f"  resident size: {median('rss'):.2f}")
PY
