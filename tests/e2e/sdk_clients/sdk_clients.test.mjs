// Third-party chat clients, unmodified, against the real daemon serving a
// tiny generated model with Qwen2.5's tool-calling template: the official
// openai SDK, the Vercel AI SDK and LangChain, each with tools and
// structured output. Random weights never choose to call or to write JSON:
// the requests force both, and the grammar makes every answer valid. They ask
// for one call at a time: random weights would add calls until the budget ends.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import OpenAI from 'openai';
import { zodResponseFormat } from 'openai/helpers/zod';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { generateObject, generateText, stepCountIs, streamObject, tool } from 'ai';
import { ChatOpenAI } from '@langchain/openai';
import { z } from 'zod';

const daemonPath = process.env.CORVANE_DAEMON;
const makeModelPath = process.env.CV_MAKE_TEST_MODEL;
assert.ok(daemonPath && makeModelPath, 'CORVANE_DAEMON and CV_MAKE_TEST_MODEL must name the built programs');

// Bounded fields, so that even random weights finish the object.
const Weather = z.object({
  city: z.string().max(12),
  days: z.number().int().min(1).max(7),
  unit: z.enum(['C', 'F']),
});
const weatherParameters = z.toJSONSchema(Weather);

let home;
let daemon;
let baseURL;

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
  home = mkdtempSync(join(tmpdir(), 'corvane-sdk-'));
  const model = join(home, 'qwen25.gguf');
  execFileSync(makeModelPath, ['--chat', 'qwen25', '--output', model], { stdio: 'ignore' });
  daemon = spawn(daemonPath, ['--port', '0', '--model', model], {
    // A tiny model gains nothing from more threads, and a busy machine makes them wait on each other.
    env: { ...process.env, HOME: home, NO_COLOR: '1', CV_LLAMA_THREADS: '1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const port = await boundPort(daemon);
  await waitUntilServing(port);
  baseURL = `http://127.0.0.1:${port}/v1`;
}, { timeout: 120_000 });

after(() => {
  daemon?.kill('SIGKILL');
  if (home) rmSync(home, { recursive: true, force: true });
});

const prompt = 'What is the weather in Oslo?';

test('openai: a forced tool call streamed and put together by the SDK, parse with a zod format', async () => {
  const client = new OpenAI({ baseURL, apiKey: 'not-checked', maxRetries: 0 });
  const tools = [{ type: 'function', function: { name: 'get_weather', description: 'The weather', parameters: weatherParameters } }];
  const stream = client.chat.completions.stream({
    model: 'anything', messages: [{ role: 'user', content: prompt }], tools, tool_choice: 'required',
    parallel_tool_calls: false, max_completion_tokens: 200, seed: 5,
  });
  const completion = await stream.finalChatCompletion();
  const choice = completion.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  const call = choice.message.tool_calls[0];
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, 'get_weather');
  Weather.parse(JSON.parse(call.function.arguments));

  const parsed = await client.chat.completions.parse({
    model: 'anything', messages: [{ role: 'user', content: prompt }],
    response_format: zodResponseFormat(Weather, 'weather'), max_completion_tokens: 200, seed: 6,
  });
  Weather.parse(parsed.choices[0].message.parsed);
});

test('Vercel AI SDK: generateObject, streamObject and a two-step tool loop', async () => {
  const provider = createOpenAICompatible({ name: 'corvane', baseURL, supportsStructuredOutputs: true });
  const model = provider.chatModel('anything');
  const generated = await generateObject({ model, schema: Weather, prompt, maxOutputTokens: 200, seed: 7 });
  Weather.parse(generated.object);

  const streamed = streamObject({ model, schema: Weather, prompt, maxOutputTokens: 200, seed: 8 });
  for await (const partial of streamed.partialObjectStream) assert.equal(typeof partial, 'object');
  Weather.parse(await streamed.object);

  const executed = [];
  const result = await generateText({
    model, prompt, maxOutputTokens: 200, seed: 9, toolChoice: 'required', stopWhen: stepCountIs(2),
    providerOptions: { corvane: { parallel_tool_calls: false } },
    tools: {
      get_weather: tool({
        description: 'The weather in a city', inputSchema: Weather,
        execute: async (input) => { executed.push(input); return 'sunny, 21 C'; },
      }),
    },
  });
  assert.equal(result.steps.length, 2);
  assert.ok(executed.length >= 2, 'each step called the tool, the second with the first result sent back');
  for (const input of executed) Weather.parse(input);
});

test('LangChain: bindTools and withStructuredOutput', async () => {
  const llm = new ChatOpenAI({
    model: 'anything', apiKey: 'not-checked', configuration: { baseURL }, maxTokens: 200, maxRetries: 0,
  });
  const withTools = llm.bindTools(
    [{ type: 'function', function: { name: 'get_weather', description: 'The weather', parameters: weatherParameters } }],
    { tool_choice: 'required', parallel_tool_calls: false },
  );
  const message = await withTools.invoke(prompt);
  assert.ok(message.tool_calls.length >= 1);
  assert.equal(message.tool_calls[0].name, 'get_weather');
  Weather.parse(message.tool_calls[0].args);

  const structured = llm.withStructuredOutput(Weather, { name: 'weather', method: 'jsonSchema' });
  Weather.parse(await structured.invoke(prompt));
});
