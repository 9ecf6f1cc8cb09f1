// One streamed answer: the request built from a conversation, and the
// events read into the assistant message as they come.

import { ApiError, request, serverSentEvents } from './api.js';

function chatRequest(conversation, history) {
  const messages = [];
  if (conversation.system.trim() !== '') messages.push({ role: 'system', content: conversation.system });
  for (const message of history) {
    // A stopped or failed answer may have no text, which the daemon refuses.
    if (message.content.trim() !== '') messages.push({ role: message.role, content: message.content });
  }
  const body = { model: conversation.model, messages, stream: true, stream_options: { include_usage: true } };
  if (conversation.temperature !== null) body.temperature = conversation.temperature;
  if (conversation.maxTokens !== null) body.max_tokens = conversation.maxTokens;
  return body;
}

// The figures under an answer: token counts and speeds, from the usage chunk
// and this page's clock.
function statistics(usage, startedAt, firstPieceAt, endedAt) {
  const stats = {
    promptTokens: usage.prompt_tokens,
    cachedTokens: usage.prompt_tokens_details?.cached_tokens ?? 0,
    generatedTokens: usage.completion_tokens,
    firstTokenSeconds: firstPieceAt === null ? null : (firstPieceAt - startedAt) / 1000,
    tokensPerSecond: null,
  };
  // The first token's time belongs to the prompt; the rate counts the others.
  if (firstPieceAt !== null && endedAt > firstPieceAt && usage.completion_tokens > 1) {
    stats.tokensPerSecond = (usage.completion_tokens - 1) / ((endedAt - firstPieceAt) / 1000);
  }
  return stats;
}

// Streams the answer to `history` into `message` (content, reasoning, stats),
// calling `changed` after every piece. Ends when the daemon ends the stream;
// throws an AbortError when `signal` stops it, or an ApiError.
export async function streamAnswer(conversation, history, message, signal, changed) {
  const startedAt = performance.now();
  let firstPieceAt = null;
  const response = await request('v1/chat/completions', { method: 'POST', body: chatRequest(conversation, history), signal });
  for await (const { data } of serverSentEvents(response)) {
    if (data === '[DONE]') return;
    const chunk = JSON.parse(data);
    if (chunk.error) throw new ApiError(chunk.error.message, response.status);
    const delta = chunk.choices?.[0]?.delta ?? {};
    if (delta.content || delta.reasoning_content) {
      firstPieceAt ??= performance.now();
      message.content += delta.content ?? '';
      if (delta.reasoning_content) message.reasoning = (message.reasoning ?? '') + delta.reasoning_content;
      changed();
    }
    if (chunk.usage) {
      message.stats = statistics(chunk.usage, startedAt, firstPieceAt, performance.now());
      changed();
    }
  }
}
