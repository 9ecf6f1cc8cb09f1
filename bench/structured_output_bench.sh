#!/usr/bin/env bash
# Decoding speed under a JSON schema, through /v1/chat/completions, next to
# llama.cpp's own llama-server (--jinja) built from the same cached source
# with the same CPU features as the library we link, both serving the
# generated bench model (Qwen2.5-0.5B shape, Q8_0, with Llama 3.1's template
# and vocabulary unless STRUCTURED_BENCH_CHAT names another family of
# cv-make-test-model --chat) with the same threads, 4 sequences and an
# 8192-position context, in one run. Per round and server, a greedy 128-token
# answer is streamed under `response_format` `json_schema` (an object of typed
# properties and an array of strings): decoding tokens per second, from its
# first content piece to its end, over the tokens its usage reports. Each
# answer must stream in pieces and be held by the schema: it parses and
# matches it, or, cut at 128 tokens, begins as it demands. The daemon's own
# unconstrained answer to the same messages is measured too. The prompt is
# one that llama-server finishes cleanly (see conversation_bench.sh). The
# servers take turns at going first; each round gives its own ratios and the
# median round is printed. STRUCTURED_BENCH_ROUNDS sets the rounds (3).
# Usage: bench/structured_output_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
bench_model "${STRUCTURED_BENCH_CHAT:-llama31}"
serve_side_by_side --jinja

python3 - "$daemon_port" "$server_port" "${STRUCTURED_BENCH_ROUNDS:-3}" <<'PY'
import json, random, re, statistics, sys, time
from chat_stream import chunks, post

ports = {"corvane": int(sys.argv[1]), "llama-server": int(sys.argv[2])}
rounds = int(sys.argv[3])
answer_tokens = 128
schema = {
    "type": "object",
    "properties": {
        "id": {"type": "integer"},
        "name": {"type": "string", "maxLength": 24},
        "active": {"type": "boolean"},
        "tags": {"type": "array", "items": {"type": "string", "maxLength": 12}, "maxItems": 4},
        "notes": {"type": "string"},
    },
    "required": ["id", "name", "active", "tags", "notes"],
    "additionalProperties": False,
}
response_format = {"type": "json_schema", "json_schema": {"name": "record", "strict": True, "schema": schema}}

def schema_fault(content, finish_reason):
    """Why `content` was not held by the schema; None when it was."""
    if finish_reason == "length":
        # Cut short: the grammar puts the first property first.
        return None if re.match(r'\s*\{\s*"id"\s*:', content) else "does not begin as the schema demands"
    try:
        value = json.loads(content)
    except ValueError:
        return "not JSON"
    if not isinstance(value, dict) or set(value) != set(schema["properties"]):
        return "not an object with exactly the schema's properties"
    types = {"id": int, "name": str, "active": bool, "notes": str}
    if any(type(value[key]) is not kind for key, kind in types.items()) or len(value["name"]) > 24:
        return "a property of the wrong type or length"
    tags = value["tags"]
    if not isinstance(tags, list) or len(tags) > 4 or any(not isinstance(t, str) or len(t) > 12 for t in tags):
        return "tags is not up to 4 short strings"
    return None

def streamed(port, messages, constrained):
    """(seconds from the first content piece to the end, completion tokens,
    content pieces, content, finish_reason), or None when the stream ends in
    an error."""
    body = {"model": "bench", "messages": messages, "temperature": 0, "max_tokens": answer_tokens, "stream": True,
            "stream_options": {"include_usage": True}}
    if constrained:
        body["response_format"] = response_format
    connection, response = post(port, "/v1/chat/completions", body)
    assert response.status == 200, (response.status, response.read())
    first = usage = finish = None
    pieces = []
    for chunk in chunks(response):
        if "error" in chunk:
            connection.close()
            return None
        for choice in chunk.get("choices", []):
            piece = choice.get("delta", {}).get("content")
            if piece:
                first = first or time.perf_counter()
                pieces.append(piece)
            finish = choice.get("finish_reason") or finish
        usage = chunk.get("usage") or usage
    end = time.perf_counter()
    connection.close()
    if first is None or usage is None:
        sys.exit(f"bench: the stream of port {port} had no content or no usage")
    return end - first, usage["completion_tokens"], len(pieces), "".join(pieces), finish

def decode_messages(seed):
    for attempt in range(50):
        messages = [{"role": "user", "content": f"Describe record {seed + attempt} as JSON."}]
        if streamed(ports["llama-server"], messages, True) is not None:
            return messages
    sys.exit("bench: llama-server ended every schema-bound answer in an error")

def decode(name, messages, constrained):
    seconds, tokens, pieces, content, finish = streamed(ports[name], messages, constrained)
    if constrained and (fault := schema_fault(content, finish)):
        sys.exit(f"bench: {name}'s answer was not held by the schema ({fault}): {content!r}")
    # A server that held its answer back until the end would seem fast.
    if pieces < tokens // 4:
        sys.exit(f"bench: {name} streamed {tokens} tokens in only {pieces} pieces")
    return {"rate": (tokens - 1) / seconds, "tokens": tokens, "content": content}

runs = [("corvane", True), ("llama-server", True), ("corvane", False)]
figures = {}
for round_ in range(1, rounds + 1):
    messages = decode_messages(random.randrange(1 << 30))
    order = runs if round_ % 2 else runs[::-1]
    for name, constrained in order:
        figures[(round_, name, constrained)] = decode(name, messages, constrained)

print(f"{'round':6} {'server':14} {'answer':8} {'tokens':>6} {'decode_t/s':>10}")
for round_ in range(1, rounds + 1):
    for name, constrained in runs:
        f = figures[(round_, name, constrained)]
        print(f"{round_:<6} {name:14} {'schema' if constrained else 'free':8} {f['tokens']:6} {f['rate']:10.2f}")
same = sum(figures[(r, "corvane", True)]["content"] == figures[(r, "llama-server", True)]["content"]
           for r in range(1, rounds + 1))
print(f"the two servers gave the same schema-bound answer in {same} of {rounds} rounds")
for name in ports:
    print(f"{name}'s schema-bound answer in round 1 begins {figures[(1, name, True)]['content'][:72]!r}")

def median(numerator, denominator):
    return statistics.median(figures[(r, *numerator)]["rate"] / figures[(r, *denominator)]["rate"]
                             for r in range(1, rounds + 1))
print()
print("median of the per-round ratios:")
print(f"  schema-bound decode t/s, corvane / llama-server: "
      f"{median(('corvane', True), ('llama-server', True)):.2f}   (target >= 1.0)")
print(f"  schema-bound / free decode t/s, corvane: {median(('corvane', True), ('corvane', False)):.2f}")
PY
