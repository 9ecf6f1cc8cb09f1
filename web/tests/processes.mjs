// The programs the browser tests drive: the real daemon on a generated test
// model, the scripted page server, a loopback file server, and chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';

const daemonPath = process.env.CORVANE_DAEMON;
const makeModelPath = process.env.CV_MAKE_TEST_MODEL;
const scriptedServerPath = process.env.CV_SCRIPTED_PAGE_SERVER;
assert.ok(daemonPath && makeModelPath && scriptedServerPath,
  'CORVANE_DAEMON, CV_MAKE_TEST_MODEL and CV_SCRIPTED_PAGE_SERVER must name the built programs');

const cleanups = [];

export async function stopAll() {
  while (cleanups.length > 0) await cleanups.pop()();
}

export function temporaryDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function makeModel(dir) {
  const model = join(dir, 'tiny.gguf');
  execFileSync(makeModelPath, ['--output', model], { stdio: 'ignore' });
  return model;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function stopping(child) {
  return () => {
    if (child.exitCode !== null || child.signalCode !== null) return undefined;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    return exited;
  };
}

// The daemon on a free port with HOME in a fresh folder; `log()` is its
// console output so far.
export async function startDaemon(model, env = {}) {
  const home = temporaryDir('corvane-page-');
  const port = await freePort();
  const child = spawn(daemonPath, ['--port', String(port), '--model', model], {
    env: { ...process.env, HOME: home, NO_COLOR: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(stopping(child));
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  child.stderr.on('data', (data) => { output += data; });
  const url = `http://127.0.0.1:${port}/`;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`daemon exited with ${child.exitCode}: ${output}`);
    try {
      if ((await fetch(`${url}health`)).ok) break;
    } catch {
      await pause(20);
    }
  }
  return { url, log: () => output };
}

// The API over a scripted runtime whose answers are hostile markup.
export async function startScriptedServer() {
  const child = spawn(scriptedServerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  cleanups.push(stopping(child));
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`scripted page server exited with ${code}`)));
    child.stdout.once('data', (data) => resolve(Number.parseInt(String(data), 10)));
  });
  return { url: `http://127.0.0.1:${port}/` };
}

// Serves `files` ({path: bytes}) on a loopback port, a piece at a time so
// that a download sees several chunks.
export async function startFileServer(files) {
  const server = createHttpServer(async (request, response) => {
    const bytes = files[request.url];
    if (!bytes) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-length': bytes.length, 'content-type': 'application/octet-stream' });
    const piece = Math.ceil(bytes.length / 8);
    for (let at = 0; at < bytes.length; at += piece) {
      response.write(bytes.subarray(at, at + piece));
      await pause(50);
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return `http://127.0.0.1:${server.address().port}`;
}

// Headless chromium from Debian, with a profile of its own. Without the
// background-networking switches it dials out and this closed network refuses.
export async function launchBrowser() {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${temporaryDir('corvane-chromium-')}`],
  });
  cleanups.push(() => browser.close());
  return browser;
}

// A new tab whose console errors and page errors are collected.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 720 });
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('dialog', (dialog) => {
    problems.push(`unexpected ${dialog.type()} dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  await page.goto(url, { waitUntil: 'networkidle0' });
  return { page, problems };
}
