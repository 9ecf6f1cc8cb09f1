// The openai npm client, unmodified, against the real daemon serving the tiny
// generated model: a whole answer, a streamed answer, refused requests and
// embeddings.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import OpenAI from 'openai';

const daemonPath = process.env.CORVANE_DAEMON;
const makeModelPath = process.env.CV_MAKE_TEST_MODEL;
assert.ok(daemonPath && makeModelPath, 'CORVANE_DAEMON and CV_MAKE_TEST_MODEL must name the built programs');

let home;
let daemon;
let client;

// With `--port 0` the daemon binds a free port and names it in its startup
// line on standard output.
function boundPort(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (text === null) return;
      text += chunk;
      const found = /starting Corvane daemon endpoint=http:\/\/\S+:(\d+) /.exec(text);
      if (found) {
        text = null;
        resolve(Number(found[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`daemon exited with ${code}`)));
  });
}

// The listener is bound before the model loads and requests wait in its
// backlog, so the first accepted connection means the daemon is up.
async function waitUntilServing(port) {
  for (;;) {
    if (daemon.exitCode !== null) throw new Error(`daemon exited with ${daemon.exitCode}`);
    try {
      const health = await fetch(`http://127.0.0.1:${port}/health`);
      if (health.ok) return;
    } catch {
      await pause(20);
    }
  }
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'corvane-openai-'));
  const model = join(home, 'tiny.gguf');
  execFileSync(makeModelPath, ['--output', model], { stdio: 'ignore' });
  daemon = spawn(daemonPath, ['--port', '0', '--model', model], {
    env: { ...process.env, HOME: home, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const port = await boundPort(daemon);
  await waitUntilServing(port);
  client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'not-checked', maxRetries: 0 });
}, { timeout: 120_000 });  // a daemon that never serves fails the run instead of hanging it

after(() => {
  daemon?.kill('SIGKILL');
  if (home) rmSync(home, { recursive: true, force: true });
});

const messages = [{ role: 'user', content: 'Say hello' }];

test('a whole answer and the same answer streamed', async () => {
  const whole = await client.chat.completions.create({ model: 'anything', messages, temperature: 0, max_tokens: 8 });
  assert.equal(whole.id, 'chatcmpl-local');
  assert.equal(whole.object, 'chat.completion');
  assert.equal(whole.model, 'anything');
  assert.equal(whole.choices.length, 1);
  assert.equal(whole.choices[0].message.role, 'assistant');
  // The tiny model never ends an answer of its own accord: the budget cuts it.
  assert.equal(whole.choices[0].finish_reason, 'length');
  const text = whole.choices[0].message.content;
  assert.ok(text.length > 0);

  const stream = await client.chat.completions.create({
    model: 'anything', messages, temperature: 0, max_tokens: 8, stream: true,
  });
  let streamed = '';
  let chunks = 0;
  for await (const chunk of stream) {
    assert.equal(chunk.id, 'chatcmpl-local');
    assert.equal(chunk.object, 'chat.completion.chunk');
    assert.equal(chunk.model, 'anything');
    streamed += chunk.choices[0].delta.content ?? '';
    chunks += 1;
  }
  assert.ok(chunks > 0);
  assert.equal(streamed, text);
});

test('a stream asked for usage gives the finish reason and the token counts', async () => {
  const stream = await client.chat.completions.create({
    model: 'anything', messages, temperature: 0, max_tokens: 8, stream: true, stream_options: { include_usage: true },
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  const usage = chunks.at(-1);
  assert.deepEqual(usage.choices, []);
  assert.equal(usage.usage.completion_tokens, 8);
  assert.equal(usage.usage.total_tokens, usage.usage.prompt_tokens + 8);
  assert.ok(usage.usage.prompt_tokens_details.cached_tokens < usage.usage.prompt_tokens);
  assert.equal(chunks.at(-2).choices[0].finish_reason, 'length');

  const whole = await client.chat.completions.create({ model: 'anything', messages, temperature: 0, max_tokens: 8 });
  assert.equal(whole.usage.prompt_tokens_details.cached_tokens, whole.usage.prompt_tokens - 1);
});

test('refused requests raise the client library\'s typed errors', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'anything', messages: [] }),
    (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError);
      assert.equal(error.status, 400);
      assert.equal(error.code, 'invalid_request');
      assert.equal(error.type, 'invalid_request_error');
      assert.match(error.message, /messages must not be empty/);
      return true;
    },
  );
  await assert.rejects(
    client.chat.completions.create({ model: 'anything', messages, max_tokens: -1, stream: true }),
    (error) => {
      assert.ok(error instanceof OpenAI.UnprocessableEntityError);
      assert.equal(error.code, 'invalid_json');
      assert.match(error.message, /max_tokens: invalid value/);
      return true;
    },
  );
});

test('embeddings.create reads the vectors, in base64 (its default) and as floats', async () => {
  const three = await client.embeddings.create({ model: 'anything', input: ['the sun', 'a cat on a mat', 'rain'] });
  assert.equal(three.object, 'list');
  assert.equal(three.model, 'anything');
  assert.equal(three.data.length, 3);
  three.data.forEach((item, i) => {
    assert.equal(item.object, 'embedding');
    assert.equal(item.index, i);
    assert.equal(item.embedding.length, 64);  // the tiny model's embedding length
    const norm = Math.sqrt(item.embedding.reduce((sum, value) => sum + value * value, 0));
    assert.ok(Math.abs(norm - 1) < 1e-4, `norm ${norm}`);
  });
  assert.ok(three.usage.prompt_tokens > 0);
  assert.equal(three.usage.total_tokens, three.usage.prompt_tokens);

  const floats = await client.embeddings.create({ model: 'anything', input: 'rain', encoding_format: 'float' });
  floats.data[0].embedding.forEach((value, i) => assert.ok(Math.abs(value - three.data[2].embedding[i]) < 1e-5));
});
