#!/usr/bin/env bash
# Models by name, on the generated bench model (Qwen2.5-0.5B shape, Q8_0),
# with the same threads everywhere, in one run:
# - the load cost: a daemon serving the tiny test model holds the bench model
#   in its library (entered through the import route, as a user would); each
#   round it unloads it, then a streamed chat naming it is timed to its first
#   content token. The same chat on a second daemon started with the bench
#   model (so already loaded) is the reference. Then a pair: a second chat is
#   sent once the first's response head is in (so while the first's model is
#   still loading), and the second's own time to its first token is timed, on
#   both daemons; the log must show one load for the pair. The model file is
#   read before each load, so the page cache is warm and the figure is the
#   load, not the disk. Each prompt is new, so no prompt cache helps.
# - embeddings of 64 short inputs in one /v1/embeddings request: inputs per
#   second against llama.cpp's own llama-server --embeddings --pooling mean
#   (built from the same cached source with the same CPU features; its other
#   settings at their defaults but the context), on the same model. Both must
#   answer 64 vectors of the same width, and the first and last inputs'
#   vectors must agree (cosine similarity at least 0.99).
# The two sides take turns at going first; each round gives its own ratios
# and the median is printed. MODELS_BENCH_ROUNDS sets the rounds (5).
# Usage: bench/models_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
llama_server=$(llama_tool "$llama_prefix" llama-server)

bench_model
tiny="$work/tiny.gguf"
"$build_dir/tools/test_model/cv-make-test-model" --preset tiny --output "$tiny" >/dev/null

# A fixed context, so that both daemons have the same KV cache whatever the
# memory free at load.
start_daemon() {  # NAME PORT MODEL
  mkdir -p "$work/home-$1"
  HOME="$work/home-$1" NO_COLOR=1 CV_LLAMA_THREADS=$threads CV_LLAMA_CONTEXT=4096 \
    "$build_dir/cv-daemon/corvane-daemon" --port "$2" --model "$3" >/dev/null 2>"$work/$1.err" &
  pids+=($!)
}
demand_port=$(free_port) loaded_port=$(free_port) server_port=$(free_port)
start_daemon demand "$demand_port" "$tiny"
start_daemon loaded "$loaded_port" "$model"
"$llama_server" -m "$model" --host 127.0.0.1 --port "$server_port" -t "$threads" -c 4096 \
  --embeddings --pooling mean >/dev/null 2>"$work/server.err" &
pids+=($!)
wait_ready "$demand_port" "$loaded_port" "$server_port"

imported=$(curl -sf "http://127.0.0.1:$demand_port/v1/model-library/import" -H 'content-type: application/json' \
  -d "{\"path\": \"$model\", \"name\": \"bench\"}")

python3 - "$demand_port" "$loaded_port" "$server_port" "$imported" "$model" \
  "$work/home-demand/Library/Logs/Corvane" \
  "${MODELS_BENCH_ROUNDS:-5}" <<'PY'
import json, math, pathlib, random, re, statistics, sys, threading, time
from chat_stream import chunks, content, post
from ratio_table import report

demand_port, loaded_port, server_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
entry = json.loads(sys.argv[4])
model_path, demand_logs, rounds = sys.argv[5], pathlib.Path(sys.argv[6]), int(sys.argv[7])
bench_id, library_path = entry["id"], entry["path"]

def warm_page_cache(path):
    with open(path, "rb") as file:
        while file.read(1 << 24):
            pass

def first_token_ms(port, model, head_in=None):
    """Time to the first content token of a new short prompt; the rest of the
    answer is read too. `head_in` is set once the response head is in."""
    body = {"model": model, "messages": [{"role": "user", "content": f"Say hello to visitor {random.randrange(1 << 30)}."}],
            "temperature": 0, "max_tokens": 8, "stream": True}
    start = time.perf_counter()
    connection, response = post(port, "/v1/chat/completions", body)
    if head_in is not None:
        head_in.set()
    assert response.status == 200, response.status
    elapsed = None
    for chunk in chunks(response):
        if "error" in chunk:
            sys.exit(f"bench: port {port} answered {chunk['error']}")
        if elapsed is None and content(chunk):
            elapsed = (time.perf_counter() - start) * 1000
    connection.close()
    if elapsed is None:
        sys.exit(f"bench: port {port} sent no content token")
    return elapsed

def second_of_pair_ms(port, model):
    """The second chat's time to its first token, sent once the first's head is in."""
    head_in = threading.Event()
    first = threading.Thread(target=first_token_ms, args=(port, model, head_in))
    first.start()
    head_in.wait()
    second = first_token_ms(port, model)
    first.join()
    return second

def demand_log():
    return "".join(log.read_text(errors="replace") for log in sorted(demand_logs.iterdir()))

def loads_logged():
    return demand_log().count(f'loading model model="{bench_id}"')

def unload():
    """Unloads the bench model; the last answer may hold it a moment longer (409)."""
    for _ in range(100):
        connection, response = post(demand_port, f"/v1/model-library/{bench_id}/unload", {})
        response.read()
        connection.close()
        if response.status in (200, 404):
            return
        assert response.status == 409, response.status
        time.sleep(0.05)
    sys.exit("bench: the bench model stayed busy")

def on_demand():
    unload()
    warm_page_cache(library_path)
    before = loads_logged()
    single = first_token_ms(demand_port, bench_id)
    unload()
    warm_page_cache(library_path)
    pair = second_of_pair_ms(demand_port, bench_id)
    # The log is written from a queue: give it a moment.
    deadline = time.monotonic() + 5
    while loads_logged() < before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    if loads_logged() != before + 2:
        sys.exit(f"bench: {loads_logged() - before} loads for one request and a pair, not 2")
    return {"first_token_ms": single, "second_of_pair_ms": pair}

def loaded():
    return {"first_token_ms": first_token_ms(loaded_port, "bench"),
            "second_of_pair_ms": second_of_pair_ms(loaded_port, "bench")}

rng = random.Random(64)
inputs = [f"{rng.choice(['river', 'stone', 'light', 'garden', 'letter', 'engine'])} number {i} by the "
          f"{rng.choice(['harbour', 'bridge', 'forest', 'market'])}" for i in range(64)]

def embed(port):
    """(inputs per second, the vectors) of one request with all 64 inputs."""
    start = time.perf_counter()
    connection, response = post(port, "/v1/embeddings", {"model": "bench", "input": inputs})
    answer = json.loads(response.read())
    elapsed = time.perf_counter() - start
    connection.close()
    assert response.status == 200, (port, response.status, answer)
    vectors = [item["embedding"] for item in sorted(answer["data"], key=lambda item: item["index"])]
    return len(inputs) / elapsed, vectors

def check_same_work():
    ours, theirs = embed(loaded_port)[1], embed(server_port)[1]
    widths = sorted({len(vector) for vector in ours + theirs})
    if len(ours) != 64 or len(theirs) != 64 or len(widths) != 1:
        sys.exit(f"bench: {len(ours)} and {len(theirs)} vectors of widths {widths}")
    for index in (0, 63):
        cosine = sum(a * b for a, b in zip(ours[index], theirs[index]))
        cosine /= math.sqrt(sum(a * a for a in ours[index]) * sum(b * b for b in theirs[index]))
        if cosine < 0.99:
            sys.exit(f"bench: input {index}'s vectors differ (cosine similarity {cosine:.4f})")
        print(f"input {index}: corvane and llama-server vectors of {widths[0]}, cosine similarity {cosine:.5f}")

warm_page_cache(model_path)
check_same_work()
figures = {}
for round_ in range(1, rounds + 1):
    sides = [("on-demand", on_demand), ("loaded", loaded)]
    embedders = [("corvane", lambda: {"inputs_per_s": embed(loaded_port)[0]}),
                 ("llama-server", lambda: {"inputs_per_s": embed(server_port)[0]})]
    if round_ % 2 == 0:
        sides.reverse()
        embedders.reverse()
    for name, measure in sides + embedders:
        figures[(round_, name)] = measure()

print()
report(rounds, lambda r: (figures[(r, "on-demand")], figures[(r, "loaded")]),
       ["first_token_ms", "second_of_pair_ms"], ("chat", "on demand ms", "loaded ms", "ratio"))
load_seconds = [float(s) for s in re.findall(f'model loaded model="{re.escape(bench_id)}" seconds=([0-9.]+)', demand_log())]
print(f"the load alone, as the daemon logs it: median {statistics.median(load_seconds) * 1000:.0f} ms of {len(load_seconds)}")
print()
report(rounds, lambda r: (figures[(r, "corvane")], figures[(r, "llama-server")]),
       ["inputs_per_s"], ("embeddings", "corvane", "llama-server", "ratio"), {"inputs_per_s": 1.0})
PY
