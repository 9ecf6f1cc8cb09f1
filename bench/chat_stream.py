"""Chat completions as the benchmarks send and read them: a JSON POST to a
server on the loopback, and the JSON chunks of a streamed answer."""
import http.client
import json


def post(port, path, body):
    """(connection, response) of a JSON POST to the server on `port`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request("POST", path, json.dumps(body), {"content-type": "application/json"})
    return connection, connection.getresponse()


def chunks(response):
    """The JSON chunks of a streamed answer, up to its [DONE]."""
    for line in response:
        line = line.strip()
        if not line.startswith(b"data: "):
            continue
        if line == b"data: [DONE]":
            return
        yield json.loads(line[6:])


def content(chunk):
    """The answer text that `chunk` adds; "" when none."""
    return "".join(choice.get("delta", {}).get("content") or "" for choice in chunk.get("choices", []))
