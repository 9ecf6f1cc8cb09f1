// The chat page in headless chromium against the real daemon serving a
// generated model, and against a scripted runtime for answers that carry
// hostile markup. Screenshots go to CV_PAGE_ARTEFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import {
  launchBrowser, makeModel, openPage, startDaemon, startFileServer, startScriptedServer, stopAll, temporaryDir,
} from './processes.mjs';

const artefacts = process.env.CV_PAGE_ARTEFACTS ?? temporaryDir('corvane-page-shots-');
const long = { timeout: 60_000 };
// A program that never comes up fails the run instead of hanging it.
const starting = { timeout: 120_000 };

let browser;
let model;

before(async () => {
  model = makeModel(temporaryDir('corvane-page-model-'));
  browser = await launchBrowser();
}, starting);

after(stopAll);

// The answer being written, or written last.
const lastAnswer = (page) => page.$eval('#messages .message.assistant:last-child .content', (e) => e.textContent);
const lastStats = (page) => page.$eval('#messages .message.assistant:last-child .stats', (e) => e.textContent);

async function send(page, text) {
  await page.type('#message-input', text);
  await page.keyboard.press('Enter');
}

async function answerLongerThan(page, length) {
  await page.waitForFunction(
    (known) => (document.querySelector('#messages .message.assistant:last-child .content')?.textContent.length ?? 0) > known,
    long, length);
  return (await lastAnswer(page)).length;
}

async function waitForLog(daemon, text) {
  for (let waited = 0; !daemon.log().includes(text); waited += 50) {
    assert.ok(waited < 30_000, `the daemon never logged "${text}":\n${daemon.log()}`);
    await pause(50);
  }
}

// The key refusals the page answers with its question are logged by chromium
// as failed loads; nothing else may be.
const unexpected = (problems, allowedStatus) => problems.filter(
  (text) => !(allowedStatus && text.includes(`the server responded with a status of ${allowedStatus}`)));

describe('against the daemon', () => {
  let daemon;
  before(async () => { daemon = await startDaemon(model); }, starting);

  test('the page comes with its security headers and a validator; unknown paths get the error envelope', async () => {
    const page = await fetch(daemon.url);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(page.headers.get('content-security-policy'), /default-src 'self'/);
    assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
    const etag = page.headers.get('etag');
    assert.match(etag, /^"[0-9a-f]+"$/);
    assert.match(await page.text(), /<script src="assets\/app.js"/);

    const again = await fetch(daemon.url, { headers: { 'if-none-match': `"other", ${etag}` } });
    assert.equal(again.status, 304);
    assert.equal(await again.text(), '');

    const script = await fetch(`${daemon.url}assets/app.js`);
    assert.match(script.headers.get('content-type'), /^text\/javascript/);
    assert.equal(script.headers.get('x-content-type-options'), 'nosniff');

    const unknown = await fetch(`${daemon.url}nope`);
    assert.equal(unknown.status, 404);
    assert.deepEqual(await unknown.json(),
      { error: { message: 'not found', type: 'invalid_request_error', code: 'not_found' } });
  });

  test('an answer streams, Stop cancels its generation, and a reload keeps the conversation', long, async () => {
    const { page, problems } = await openPage(browser, daemon.url);
    // Greedy sampling: the tiny model then runs to its budget instead of
    // ending early by chance.
    await page.click('#settings summary');
    await page.type('#temperature', '0');
    await page.type('#max-tokens', '100000');
    await page.keyboard.press('Tab');
    await page.type('#message-input', 'Tell me');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Enter');
    await page.keyboard.up('Shift');
    assert.equal(await page.$$eval('#messages .message', (items) => items.length), 0, 'Shift+Enter sent the message');
    await send(page, 'a long story');

    // Seen three times, each longer than the last, while Stop is offered.
    let length = await answerLongerThan(page, 0);
    length = await answerLongerThan(page, length);
    await answerLongerThan(page, length);
    assert.ok(await page.$eval('#stop', (stop) => !stop.hidden));
    await page.click('#stop');
    await page.waitForSelector('#stop', { hidden: true });
    assert.match(await lastStats(page), /stopped/);
    await waitForLog(daemon, 'chat client went away; generation cancelled');

    const question = await page.$eval('#messages .message.user .content', (e) => e.textContent);
    assert.equal(question, 'Tell me\na long story');
    const answer = await lastAnswer(page);
    await page.reload({ waitUntil: 'networkidle0' });
    assert.equal(await page.$eval('#conversations .active .title', (e) => e.textContent), 'Tell me\na long story');
    assert.equal(await page.$eval('#messages .message.user .content', (e) => e.textContent), question);
    assert.equal(await lastAnswer(page), answer);
    assert.equal(await page.$eval('#max-tokens', (e) => e.value), '100000');
    assert.equal(await page.$eval('#temperature', (e) => e.value), '0');
    assert.deepEqual(problems, []);
  });

  test('a pull from a loopback URL shows its progress and ends in the library, which renames and removes', long, async () => {
    const files = await startFileServer({ '/tiny-chat.gguf': readFileSync(model) });
    const { page, problems } = await openPage(browser, daemon.url);
    await page.click('#show-library');
    await page.waitForSelector('#library-empty', { visible: true });
    // Every value the progress bar shows, as it shows it.
    await page.$eval('#pull-progress', (bar) => {
      window.progressSeen = [];
      new MutationObserver(() => window.progressSeen.push([bar.value, bar.max]))
        .observe(bar, { attributes: true, attributeFilter: ['value', 'max'] });
    });
    await page.type('#pull-url', `${files}/tiny-chat.gguf`);
    await page.type('#pull-name', 'Pulled tiny');
    await page.click('#pull-start');
    await page.waitForFunction(() => document.querySelector('#pull-text').textContent === 'added "Pulled tiny"', long);
    await page.waitForSelector('#library-rows tr[data-id="pulled-tiny"]');
    const seen = await page.evaluate(() => window.progressSeen);
    const size = readFileSync(model).length;
    assert.ok(seen.some(([value, max]) => max === size && value > 0 && value < size), JSON.stringify(seen));
    assert.deepEqual(seen.at(-1), [size, size]);
    assert.ok(await page.$eval('#pull-cancel', (button) => button.hidden));
    await page.screenshot({ path: join(artefacts, 'library.png') });

    const row = '#library-rows tr[data-id="pulled-tiny"]';
    assert.equal(await page.$eval(`${row} td:nth-child(4)`, (e) => e.textContent), 'default');
    await page.click(`${row} button::-p-text(Rename)`);
    await page.waitForSelector('#ask[open]');
    await page.$eval('#ask-input', (input) => { input.value = ''; });
    await page.type('#ask-input', 'Renamed tiny');
    await page.click('#ask-ok');
    await page.waitForFunction((selector) => document.querySelector(`${selector} td`)?.textContent === 'Renamed tiny', {}, row);

    await page.click(`${row} button::-p-text(Remove)`);
    await page.waitForSelector('#ask[open]');
    await page.click('#ask-ok');
    await page.waitForSelector('#library-empty', { visible: true });
    assert.deepEqual(problems, []);
  });

  test('a failed library change shows the daemon\'s message', long, async () => {
    const { page, problems } = await openPage(browser, daemon.url);
    await page.click('#show-library');
    await page.type('#import-path', '/nowhere/missing.gguf');
    await page.click('#import-form button');
    await page.waitForSelector('#error', { visible: true });
    assert.equal(await page.$eval('#error', (e) => e.textContent),
      'failed to import model: model path does not exist: /nowhere/missing.gguf');
    assert.deepEqual(unexpected(problems, 400), []);
  });
});

describe('against a scripted runtime', () => {
  let server;
  before(async () => { server = await startScriptedServer(); }, starting);

  test('markup in an answer renders as text and runs, loads and navigates nothing', long, async () => {
    const { page, problems } = await openPage(browser, server.url);
    const requested = [];
    page.on('request', (request) => requested.push(request.url()));
    await send(page, 'Show me some HTML');
    await page.waitForFunction(() => /generated 7/.test(document.querySelector('#messages .message.assistant .stats')?.textContent), long);

    const answer = await lastAnswer(page);
    for (const shown of ['<img src=x onerror="window.pwned = \'img\'">', '<script>window.pwned = \'script\'</script>',
      'press here', '<a href="javascript:window.pwned=\'anchor\'">']) {
      assert.ok(answer.includes(shown), `"${shown}" is not shown in: ${answer}`);
    }
    assert.equal(await page.$$eval('#messages :is(img, script, iframe, object, embed, style)', (found) => found.length), 0);
    const links = await page.$$eval('#messages a', (found) => found.map((a) => a.getAttribute('href')));
    assert.ok(links.every((href) => href === null || /^https?:/.test(href)), JSON.stringify(links));
    await page.click('#messages .message.assistant a');
    assert.equal(page.url(), server.url);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    assert.equal(await page.$$eval('#messages .message.assistant li', (items) => items.length), 3);
    assert.equal(await page.$eval('#messages strong', (e) => e.textContent), 'Markdown');
    assert.equal(await page.$$eval('#messages table td', (cells) => cells.length), 2);
    assert.equal(await page.$eval('#messages pre .copy', (button) => button.textContent), 'Copy');
    assert.match(await lastStats(page), /^prompt 12 · cached 3 · generated 7 · first token \d+\.\d\d s/);
    assert.deepEqual(requested.filter((url) => !url.startsWith(server.url)), []);
    await page.screenshot({ path: join(artefacts, 'chat.png') });
    assert.deepEqual(problems, []);
  });

  test('the last answer regenerates and the last question can be edited', long, async () => {
    const { page, problems } = await openPage(browser, server.url);
    await page.click('#new-conversation');
    await send(page, 'First try');
    const regenerate = '#messages .message.assistant button::-p-text(Regenerate)';
    await page.waitForSelector(regenerate);
    await page.click(regenerate);
    await page.waitForSelector(regenerate);
    assert.equal(await page.$$eval('#messages .message', (items) => items.length), 2);

    await page.click('#messages .message.user button::-p-text(Edit)');
    await page.$eval('#messages .message.user textarea', (editor) => { editor.value = 'Second try'; });
    await page.click('#messages .message.user button::-p-text(Send)');
    await page.waitForSelector(regenerate);
    const questions = await page.$$eval('#messages .message.user .content', (items) => items.map((e) => e.textContent));
    assert.deepEqual(questions, ['Second try']);
    assert.deepEqual(problems, []);
  });
});

test('with an API key the page asks for it, says when it is wrong, and then works', long, async () => {
  const daemon = await startDaemon(model, { CV_API_KEY: 'page-secret' });
  const { page, problems } = await openPage(browser, daemon.url);
  await page.waitForSelector('#ask[open]');
  await page.type('#ask-input', 'wrong');
  await page.click('#ask-ok');
  await page.waitForFunction(() => document.querySelector('#ask[open] #ask-problem')?.textContent === 'That key was not accepted.');
  await page.$eval('#ask-input', (input) => { input.value = ''; });
  await page.type('#ask-input', 'page-secret');
  await page.click('#ask-ok');
  await page.waitForSelector('#ask', { hidden: true });
  await page.waitForFunction(() => document.querySelector('#model-picker').options.length > 0);

  await page.click('#settings summary');
  await page.type('#max-tokens', '4');
  await page.keyboard.press('Tab');
  await send(page, 'Hello');
  await page.waitForFunction(() => /generated 4/.test(document.querySelector('#messages .message.assistant .stats')?.textContent), long);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvane.apiKey')), null, 'the key outlives the session');
  assert.deepEqual(unexpected(problems, 401), []);
});
