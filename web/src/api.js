// The daemon's API on this page's own origin: the bearer key when the daemon
// asks for one, error envelopes turned into their messages, and server-sent
// events read from the body of a POST (which EventSource cannot send).

import { ask } from './dialog.js';

const keyStorage = 'corvane.apiKey';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Several requests refused at once share one question.
let keyQuestion = null;

function askForKey(rejected) {
  keyQuestion ??= ask('This daemon needs its API key.', {
    input: '',
    secret: true,
    problem: rejected ? 'That key was not accepted.' : undefined,
  }).finally(() => { keyQuestion = null; });
  return keyQuestion;
}

async function errorOf(response) {
  try {
    const body = await response.json();
    if (typeof body?.error?.message === 'string') return new ApiError(body.error.message, response.status);
  } catch {
    // No envelope: the status line is all there is.
  }
  return new ApiError(`${response.status} ${response.statusText}`.trim(), response.status);
}

// The answer to one request, after the key question when the daemon refuses
// the key; throws an ApiError with the daemon's message on any failure.
export async function request(path, { method = 'GET', body, signal } = {}) {
  for (;;) {
    const headers = {};
    const key = sessionStorage.getItem(keyStorage);
    if (key !== null) headers.authorization = `Bearer ${key}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    let response;
    try {
      response = await fetch(path, { method, headers, signal, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (error) {
      if (error.name === 'AbortError') throw error;
      throw new ApiError(`the daemon cannot be reached (${error.message})`, 0);
    }
    if (response.status !== 401) {
      if (!response.ok) throw await errorOf(response);
      return response;
    }
    const refusal = await errorOf(response);
    const answer = await askForKey(key !== null);
    if (answer === null) throw refusal;
    sessionStorage.setItem(keyStorage, answer.value);
  }
}

export async function getJson(path) {
  return (await request(path)).json();
}

export async function postJson(path, body) {
  return (await request(path, { method: 'POST', body })).json();
}

// The events of a text/event-stream body as {event, data}, comments skipped.
export async function* serverSentEvents(response) {
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += value.replaceAll('\r\n', '\n');
    for (let end = buffered.indexOf('\n\n'); end >= 0; end = buffered.indexOf('\n\n')) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      let event = 'message';
      const data = [];
      for (const line of block.split('\n')) {
        const colon = line.indexOf(':');
        if (colon === 0) continue;
        const field = colon < 0 ? line : line.slice(0, colon);
        const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        if (field === 'event') event = text;
        else if (field === 'data') data.push(text);
      }
      if (data.length > 0) yield { event, data: data.join('\n') };
    }
  }
}
