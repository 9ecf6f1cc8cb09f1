#!/usr/bin/env bash
# Time to the first token and decoding speed through /v1/chat/completions,
# next to llama.cpp's own llama-server (prompt cache on, its default) built
# from the same cached source with the same CPU features as the library we
# link, both serving the generated bench model (Qwen2.5-0.5B shape, Q8_0) with
# the same threads, in one run. The model carries no chat template, so the
# daemon writes its fixed ChatML layout; CONVERSATION_BENCH_CHAT names a
# family of cv-make-test-model --chat (llama31, qwen25) whose template and
# vocabulary it carries instead, which both servers render with their Jinja
# engine. A third server is the daemon with CV_LLAMA_PROMPT_CACHE=0. Per round
# and server:
# - a growing conversation: a system message, then six user turns of about
#   300 words with a 60-word assistant reply between them, the whole history
#   each time; the time to the first streamed content token per turn (turn 1
#   is the cold first token);
# - the same short prompt three times; the time to the first token of the third;
# - a 128-token streamed answer: decoding tokens per second, from its first
#   content token to its end, for the first of a series of prompts that the
#   server finishes cleanly: the random model often ends on half a UTF-8
#   character, which llama-server's output parser answers with an error
#   instead of a usage (with four slots, not always for the same prompt).
# The servers take turns at going first; each round gives its own ratios and
# the median round is printed. CONVERSATION_BENCH_ROUNDS sets the rounds (3).
# Usage: bench/conversation_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
# llama-server with the ggml options of the library we link.
llama_server=$(llama_tool "$llama_prefix" llama-server)

bench_model "${CONVERSATION_BENCH_CHAT:-none}"

cached_port=$(free_port) uncached_port=$(free_port) server_port=$(free_port)
mkdir -p "$work/home-cached" "$work/home-uncached"
HOME="$work/home-cached" NO_COLOR=1 CV_LLAMA_THREADS=$threads "$build_dir/cv-daemon/corvane-daemon" \
  --port "$cached_port" --model "$model" >/dev/null 2>"$work/cached.err" &
pids+=($!)
HOME="$work/home-uncached" NO_COLOR=1 CV_LLAMA_THREADS=$threads CV_LLAMA_PROMPT_CACHE=0 \
  "$build_dir/cv-daemon/corvane-daemon" --port "$uncached_port" --model "$model" >/dev/null 2>"$work/uncached.err" &
pids+=($!)
# Four slots in one unified cache, as the daemon has four sequences (and as
# llama-server sets itself up when not told otherwise); the context covers
# the conversation.
"$llama_server" -m "$model" --host 127.0.0.1 --port "$server_port" -t "$threads" -np 4 --kv-unified -c 8192 --jinja \
  >/dev/null 2>"$work/server.err" &
pids+=($!)

wait_ready "$cached_port" "$uncached_port" "$server_port"

python3 - "$cached_port" "$uncached_port" "$server_port" "${CONVERSATION_BENCH_ROUNDS:-3}" <<'PY'
import random, statistics, sys, time
from chat_stream import chunks, content, post

ports = {"corvane": int(sys.argv[1]), "corvane-nocache": int(sys.argv[2]), "llama-server": int(sys.argv[3])}
rounds = int(sys.argv[4])
words = ("river stone light market window garden winter letter engine silver morning harbour paper "
         "mountain story candle forest bridge island music number season").split()

def text(count, rng):
    return " ".join(rng.choice(words) for _ in range(count)) + "."

def first_token_ms(port, messages):
    """Time to the first content token. The rest of the (short) answer is
    read too, so that no server still works on it when the next request comes."""
    body = {"model": "bench", "messages": messages, "temperature": 0, "max_tokens": 8, "stream": True}
    start = time.perf_counter()
    connection, response = post(port, "/v1/chat/completions", body)
    assert response.status == 200, response.status
    elapsed = None
    for chunk in chunks(response):
        if elapsed is None and content(chunk):
            elapsed = (time.perf_counter() - start) * 1000
    connection.close()
    if elapsed is None:
        raise RuntimeError("no content token")
    return elapsed

def streamed_decode(port, messages, max_tokens):
    """(seconds from the first content token to the end, completion tokens),
    or None when the stream ends in an error."""
    body = {"model": "bench", "messages": messages, "temperature": 0, "max_tokens": max_tokens, "stream": True,
            "stream_options": {"include_usage": True}}
    connection, response = post(port, "/v1/chat/completions", body)
    assert response.status == 200, response.status
    first = usage = None
    for chunk in chunks(response):
        if "error" in chunk:
            connection.close()
            return None
        if first is None and content(chunk):
            first = time.perf_counter()
        usage = chunk.get("usage") or usage
    end = time.perf_counter()
    connection.close()
    if first is None or usage is None:
        sys.exit(f"bench: the stream of port {port} had no content or no usage")
    return end - first, usage["completion_tokens"]

def conversation(port, seed):
    rng = random.Random(seed)
    messages = [{"role": "system", "content": f"You are assistant number {seed}. Answer briefly."}]
    turns = []
    for turn in range(6):
        messages.append({"role": "user", "content": text(300, rng)})
        turns.append(first_token_ms(port, messages))
        messages.append({"role": "assistant", "content": text(60, rng)})
    return turns

def repeated_short(port, seed):
    messages = [{"role": "user", "content": f"Say hello to visitor {seed}."}]
    for _ in range(2):
        first_token_ms(port, messages)
    return first_token_ms(port, messages)

def decode_rate(port, seed):
    """Tokens per second of the first of a series of story prompts that the
    server finishes cleanly."""
    for attempt in range(50):
        messages = [{"role": "user", "content": f"Write a long story about visitor {seed + attempt}."}]
        decoded = streamed_decode(port, messages, 128)
        if decoded is not None:
            seconds, tokens = decoded
            return (tokens - 1) / seconds
    sys.exit(f"bench: port {port} ended every decode prompt in an error")

figures = {}
order = list(ports)
for round_ in range(1, rounds + 1):
    for name in order:
        seed = random.randrange(1 << 30)
        port = ports[name]
        figures[(round_, name)] = {"turns": conversation(port, seed), "short": repeated_short(port, seed),
                                   "decode": decode_rate(port, seed)}
    order = order[1:] + order[:1]

print(f"{'round':6} {'server':16} " + " ".join(f"{'turn' + str(t):>8}" for t in range(1, 7)) +
      f" {'short_ms':>9} {'decode_t/s':>10}")
for round_ in range(1, rounds + 1):
    for name in ports:
        f = figures[(round_, name)]
        print(f"{round_:<6} {name:16} " + " ".join(f"{ms:8.0f}" for ms in f["turns"]) +
              f" {f['short']:9.1f} {f['decode']:10.2f}")

def median(fn):
    return statistics.median(fn(r) for r in range(1, rounds + 1))
ours = lambda r: figures[(r, "corvane")]
theirs = lambda r: figures[(r, "llama-server")]
nocache = lambda r: figures[(r, "corvane-nocache")]
print()
print("median of the per-round ratios:")
for turn in range(6):
    print(f"  turn {turn + 1} first token, corvane / llama-server: "
          f"{median(lambda r: ours(r)['turns'][turn] / theirs(r)['turns'][turn]):.2f}")
print(f"  turn 6 first token, corvane-nocache / corvane: "
      f"{median(lambda r: nocache(r)['turns'][5] / ours(r)['turns'][5]):.2f}   (target >= 4)")
print(f"  cold first token (turn 1), corvane / llama-server: "
      f"{median(lambda r: ours(r)['turns'][0] / theirs(r)['turns'][0]):.2f}   (target <= 1.0)")
print(f"  turn 6 first token, corvane / llama-server: "
      f"{median(lambda r: ours(r)['turns'][5] / theirs(r)['turns'][5]):.2f}   (target <= 1.0)")
print(f"  repeated short prompt first token, corvane / llama-server: "
      f"{median(lambda r: ours(r)['short'] / theirs(r)['short']):.2f}   (target <= 1.0)")
print(f"  decode t/s, corvane / llama-server: "
      f"{median(lambda r: ours(r)['decode'] / theirs(r)['decode']):.2f}   (target >= 1.0)")
PY
