// The library view: the models on disk, their default, renaming, removing,
// importing a file and downloading a URL with its progress.

import { getJson, postJson, request, serverSentEvents } from './api.js';
import { ask } from './dialog.js';
import { reporting, showError } from './errors.js';

const rows = document.getElementById('library-rows');
const empty = document.getElementById('library-empty');
const pullForm = document.getElementById('pull-form');
const pullStart = document.getElementById('pull-start');
const pullStatus = document.getElementById('pull-status');
const pullProgress = document.getElementById('pull-progress');
const pullText = document.getElementById('pull-text');
const pullCancel = document.getElementById('pull-cancel');

const modelPath = (id, action) => `v1/model-library/${encodeURIComponent(id)}/${action}`;

export function formatBytes(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

function cell(text) {
  return Object.assign(document.createElement('td'), { textContent: text });
}

function action(label, run) {
  const button = Object.assign(document.createElement('button'), { type: 'button', textContent: label });
  button.addEventListener('click', () => reporting(async () => {
    if (await run() !== false) await refreshLibrary();
  }));
  return button;
}

function modelRow(model, isDefault) {
  const row = document.createElement('tr');
  row.dataset.id = model.id;
  const actions = document.createElement('td');
  if (!isDefault) actions.append(action('Make default', () => postJson(modelPath(model.id, 'default'))));
  actions.append(
    action('Rename', async () => {
      const answer = await ask(`Rename "${model.name}"`, { input: model.name });
      if (answer === null) return false;
      return postJson(modelPath(model.id, 'rename'), { name: answer.value });
    }),
    action('Remove', async () => {
      const answer = await ask(`Remove "${model.name}" from the library?`, { option: 'Keep the file on disk', confirm: 'Remove' });
      if (answer === null) return false;
      return postJson(modelPath(model.id, 'remove'), { delete_file: !answer.option });
    }),
  );
  row.append(cell(model.name), cell(model.id), cell(formatBytes(model.size_bytes)), cell(isDefault ? 'default' : ''), actions);
  return row;
}

export async function refreshLibrary() {
  const library = await getJson('v1/model-library');
  rows.replaceChildren(...library.data.map((model) => modelRow(model, model.id === library.default_model_id)));
  empty.hidden = library.data.length > 0;
}

function showProgress({ stage, bytes_transferred: done, total_bytes: total }) {
  if (total) {
    pullProgress.max = total;
    pullProgress.value = done;
    pullText.textContent = `${stage}: ${formatBytes(done)} of ${formatBytes(total)}`;
  } else {
    pullProgress.removeAttribute('value');
    pullText.textContent = `${stage}: ${formatBytes(done)}`;
  }
}

// Follows one download's events until its final one.
async function pull(url, name) {
  const body = { url };
  if (name.trim() !== '') body.name = name;
  const response = await request('v1/model-library/download', { method: 'POST', body });
  const id = response.headers.get('x-download-id');
  pullCancel.onclick = () => reporting(() => postJson(`v1/model-library/downloads/${encodeURIComponent(id)}/cancel`));
  pullStatus.hidden = false;
  pullCancel.hidden = false;
  pullProgress.removeAttribute('value');
  pullText.textContent = 'starting';
  for await (const { event, data } of serverSentEvents(response)) {
    const record = JSON.parse(data);
    if (event === 'progress') showProgress(record);
    else if (event === 'complete') pullText.textContent = `added "${record.name}"`;
    else if (event === 'error') showError(record.message);
  }
}

export function startLibrary() {
  document.getElementById('import-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const path = document.getElementById('import-path');
    const name = document.getElementById('import-name');
    reporting(async () => {
      const body = { path: path.value };
      if (name.value.trim() !== '') body.name = name.value;
      await postJson('v1/model-library/import', body);
      path.value = '';
      name.value = '';
      await refreshLibrary();
    });
  });
  pullForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const url = document.getElementById('pull-url');
    const name = document.getElementById('pull-name');
    pullStart.disabled = true;
    reporting(() => pull(url.value, name.value)).finally(() => {
      pullStart.disabled = false;
      pullCancel.onclick = null;
      pullCancel.hidden = true;
      reporting(refreshLibrary);
    });
  });
}
