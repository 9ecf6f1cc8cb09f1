// The chat view: the conversation list, the messages of the chosen
// conversation, the composer, and its settings.

import { streamAnswer } from './answer.js';
import { getJson } from './api.js';
import * as store from './conversations.js';
import { ask } from './dialog.js';
import { clearError, reporting, showError } from './errors.js';
import { renderMarkdown } from './markdown.js';

const list = document.getElementById('conversations');
const messageList = document.getElementById('messages');
const composer = document.getElementById('composer');
const input = document.getElementById('message-input');
const sendButton = document.getElementById('send');
const stopButton = document.getElementById('stop');
const modelPicker = document.getElementById('model-picker');
const systemPrompt = document.getElementById('system-prompt');
const temperature = document.getElementById('temperature');
const maxTokens = document.getElementById('max-tokens');

let current = null;
// The answer being streamed: {conversation, message, controller}.
let streaming = null;

function button(label, onClick) {
  const element = Object.assign(document.createElement('button'), { type: 'button', textContent: label });
  element.addEventListener('click', onClick);
  return element;
}

function statsText(stats) {
  const parts = [`prompt ${stats.promptTokens}`, `cached ${stats.cachedTokens}`, `generated ${stats.generatedTokens}`];
  if (stats.firstTokenSeconds !== null) parts.push(`first token ${stats.firstTokenSeconds.toFixed(2)} s`);
  if (stats.tokensPerSecond !== null) parts.push(`${stats.tokensPerSecond.toFixed(1)} tokens/s`);
  return parts.join(' · ');
}

function fillAnswer(item, message) {
  const reasoning = item.querySelector('.reasoning');
  reasoning.hidden = !message.reasoning;
  reasoning.querySelector('div').textContent = message.reasoning ?? '';
  renderMarkdown(item.querySelector('.content'), message.content);
  const notes = [];
  if (message.stats) notes.push(statsText(message.stats));
  if (message.stopped) notes.push('stopped');
  if (message.error) notes.push(`failed: ${message.error}`);
  item.querySelector('.stats').textContent = notes.join(' · ');
}

function messageItem(message, index) {
  const item = document.createElement('li');
  item.className = `message ${message.role}`;
  const last = index === current.messages.length - 1;
  if (message.role === 'assistant') {
    item.innerHTML = '<details class="reasoning"><summary>Reasoning</summary><div></div></details>'
      + '<div class="content"></div><p class="stats"></p>';
    fillAnswer(item, message);
    if (last && !streaming) item.append(button('Regenerate', regenerate));
  } else {
    item.append(Object.assign(document.createElement('div'), { className: 'content', textContent: message.content }));
    const lastQuestion = current.messages.findLastIndex((m) => m.role === 'user') === index;
    if (lastQuestion && !streaming) item.append(button('Edit', () => editQuestion(item, index)));
  }
  return item;
}

function renderMessages() {
  messageList.replaceChildren(...current.messages.map(messageItem));
  messageList.lastElementChild?.scrollIntoView({ block: 'end' });
}

function renderList() {
  list.replaceChildren(...store.conversations.map((conversation) => {
    const item = document.createElement('li');
    item.classList.toggle('active', conversation === current);
    const open = button(conversation.title, () => select(conversation));
    open.className = 'title';
    item.append(open, button('Rename', () => rename(conversation)), button('Delete', () => remove(conversation)));
    return item;
  }));
}

function renderSettings() {
  systemPrompt.value = current.system;
  temperature.value = current.temperature ?? '';
  maxTokens.value = current.maxTokens ?? '';
  // A conversation whose model is no longer served goes on with the one shown.
  if ([...modelPicker.options].some((option) => option.value === current.model)) modelPicker.value = current.model;
  else if (modelPicker.value) current.model = modelPicker.value;
}

function renderComposer() {
  sendButton.disabled = streaming !== null;
  stopButton.hidden = streaming === null;
}

function select(conversation) {
  current = conversation;
  store.setActiveId(conversation.id);
  renderList();
  renderSettings();
  renderMessages();
}

async function rename(conversation) {
  const answer = await ask('Rename the conversation', { input: conversation.title });
  if (answer === null || answer.value.trim() === '') return;
  conversation.title = answer.value.trim();
  store.save();
  renderList();
}

async function remove(conversation) {
  const answer = await ask(`Delete "${conversation.title}"?`, { confirm: 'Delete' });
  if (answer === null) return;
  if (streaming?.conversation === conversation) streaming.controller.abort();
  store.remove(conversation);
  select(store.conversations[0] ?? store.create(modelPicker.value));
}

// Streams an answer to the conversation as it stands.
async function answer(conversation) {
  const history = conversation.messages.slice();
  const message = { role: 'assistant', content: '' };
  conversation.messages.push(message);
  streaming = { conversation, message, controller: new AbortController() };
  store.save();
  renderComposer();
  if (conversation === current) renderMessages();
  let pending = false;
  const changed = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      const item = conversation === current ? messageList.lastElementChild : null;
      if (item) fillAnswer(item, message);
    });
  };
  try {
    clearError();
    await streamAnswer(conversation, history, message, streaming.controller.signal, changed);
  } catch (error) {
    if (error.name === 'AbortError') {
      message.stopped = true;
    } else {
      message.error = error.message;
      showError(error);
    }
  } finally {
    streaming = null;
    store.save();
    renderComposer();
    if (conversation === current) renderMessages();
  }
}

function askQuestion(text) {
  if (current.title === 'New chat' && current.messages.length === 0) {
    current.title = text.length > 40 ? `${text.slice(0, 40)}…` : text;
    renderList();
  }
  current.messages.push({ role: 'user', content: text });
  return answer(current);
}

function send() {
  const text = input.value;
  if (streaming || text.trim() === '') return;
  input.value = '';
  askQuestion(text);
}

function regenerate() {
  if (streaming || current.messages.at(-1)?.role !== 'assistant') return;
  current.messages.pop();
  answer(current);
}

// The last question, edited in place, is asked again in place of the old
// one and its answer.
function editQuestion(item, index) {
  const editor = Object.assign(document.createElement('textarea'), { value: current.messages[index].content, rows: 3 });
  const save = button('Send', () => {
    if (streaming || editor.value.trim() === '') return;
    current.messages.splice(index);
    askQuestion(editor.value);
  });
  item.replaceChildren(editor, save, button('Cancel', renderMessages));
  editor.focus();
}

function numberOrNull(field) {
  return field.value === '' || !Number.isFinite(field.valueAsNumber) ? null : field.valueAsNumber;
}

function bindSettings() {
  systemPrompt.addEventListener('input', () => { current.system = systemPrompt.value; store.save(); });
  temperature.addEventListener('change', () => { current.temperature = numberOrNull(temperature); store.save(); });
  maxTokens.addEventListener('change', () => { current.maxTokens = numberOrNull(maxTokens); store.save(); });
  modelPicker.addEventListener('change', () => { current.model = modelPicker.value; store.save(); });
}

function bindComposer() {
  composer.addEventListener('submit', (event) => {
    event.preventDefault();
    send();
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });
  stopButton.addEventListener('click', () => streaming?.controller.abort());
  document.getElementById('new-conversation').addEventListener('click', () => {
    select(store.create(modelPicker.value));
    input.focus();
  });
}

// Fills the model picker from the served models and opens the last
// conversation (or a new one).
export async function startChat() {
  bindComposer();
  bindSettings();
  await reporting(async () => {
    const { data } = await getJson('v1/models');
    modelPicker.replaceChildren(...data.map(({ id }) => new Option(id, id)));
  });
  const active = store.conversations.find((conversation) => conversation.id === store.activeId());
  select(active ?? store.conversations[0] ?? store.create(modelPicker.value));
  renderComposer();
}
