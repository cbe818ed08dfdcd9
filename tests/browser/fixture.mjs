// Test rig for the browser tests: the real program on a temporary home, a
// local file server that feeds it, and a headless Chromium driven by
// playwright-core.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const outDir = path.join(here, 'out');
// The program under test: what run.sh was given, else the sanitizer build
// of this checkout.
export const vtlBinary = process.env.VTL_BINARY || path.resolve(here, '../../build-asan/vtl');
export const MiB = 1024 * 1024;

// The version the program reports of itself ("1.2.3"), as it shows it.
export function programVersion(bin = vtlBinary) {
  const out = execFileSync(bin, ['--version'], { encoding: 'utf8', timeout: 20000 }).trim();
  const m = /(\d+\.\d+\.\d+\S*)$/.exec(out);
  if (!m) throw new Error('no version in: ' + out);
  return m[1];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives a truthy value or the time is up.
export async function until(fn, { timeout = 20000, every = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
    await sleep(every);
  }
}

// A free port below the kernel's ephemeral range (32768 and up), so no
// outgoing connection can take it before the program is started again on it.
let nextPort = 20000 + (process.pid * 7919) % 12000;
async function freePort() {
  for (let tries = 0; tries < 200; tries++) {
    const port = nextPort;
    nextPort = nextPort >= 31999 ? 20000 : nextPort + 1;
    const ok = await new Promise((resolve) => {
      const s = http.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error('no free port');
}

// A port is free, held by something else, or held by a running copy of the
// program (which the extension would find instead of the test's).
export async function portState(port) {
  const free = await new Promise((resolve) => {
    const s = http.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  if (free) return 'free';
  try {
    const r = await fetch(`http://127.0.0.1:${port}/api/ping`, { signal: AbortSignal.timeout(1000) });
    const j = await r.json();
    return j && j.app === 'vtl' ? 'vtl' : 'taken';
  } catch { return 'taken'; }
}

export function findChromium() {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin'])) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return '';
}

// Byte i of every served file, so a saved file can be checked whole.
const byteAt = (i) => (i * 31 + (i >> 11)) & 255;
export function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = byteAt(i);
  return b;
}

// A file server on 127.0.0.1. Routes: /slow/NAME?size=N&rate=BYTES_PER_SEC
// serves N pattern bytes with ranges, the rate shared by all connections to
// the same path; /named?cd=VALUE serves a small file with that
// Content-Disposition file name.
export async function startFileServer() {
  const buckets = new Map();
  const sockets = new Set();
  const counts = { requests: 0, ranged: 0 };
  const server = http.createServer(async (req, res) => {
    counts.requests++;
    const u = new URL(req.url, 'http://127.0.0.1');
    if (u.pathname === '/named') {
      const body = Buffer.from('plain text\n');
      res.writeHead(200, {
        'Content-Type': 'text/plain',
        'Content-Length': body.length,
        'Content-Disposition': 'attachment; filename="' + (u.searchParams.get('cd') || 'x.txt') + '"',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
      return;
    }
    if (!u.pathname.startsWith('/slow/')) { res.writeHead(404); res.end(); return; }
    const size = Number(u.searchParams.get('size') || 4 * MiB);
    const rate = Number(u.searchParams.get('rate') || MiB);
    let start = 0;
    let end = size - 1;
    let status = 200;
    const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', ETag: '"v1-' + size + '"', 'Last-Modified': 'Mon, 01 Jan 2024 00:00:00 GMT' };
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (m && (m[1] || m[2])) {
      if (m[1]) { start = Number(m[1]); if (m[2]) end = Math.min(size - 1, Number(m[2])); } else { start = Math.max(0, size - Number(m[2])); }
      if (start > end || start >= size) { res.writeHead(416, { 'Content-Range': `bytes */${size}` }); res.end(); return; }
      status = 206;
      counts.ranged++;
      headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    }
    headers['Content-Length'] = end - start + 1;
    res.writeHead(status, headers);
    if (req.method === 'HEAD') { res.end(); return; }
    let closed = false;
    const gone = new Promise((r) => res.once('close', () => { closed = true; r(); }));
    const chunk = 16 * 1024;
    const key = u.pathname;
    for (let pos = start; pos <= end && !closed;) {
      const n = Math.min(chunk, end - pos + 1);
      // One shared schedule per path: the whole file takes size/rate seconds.
      const now = Date.now();
      const slot = Math.max(now, buckets.get(key) || 0);
      buckets.set(key, slot + (n * 1000) / rate);
      if (slot > now) await sleep(slot - now);
      if (closed) break;
      const b = Buffer.alloc(n);
      for (let i = 0; i < n; i++) b[i] = byteAt(pos + i);
      if (!res.write(b)) await Promise.race([new Promise((r) => res.once('drain', r)), gone]);
      pos += n;
    }
    res.end();
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    counts,
    async close() { for (const s of sockets) s.destroy(); await new Promise((r) => server.close(r)); },
  };
}

function run(bin, args, env) {
  return new Promise((resolve) => {
    execFile(bin, args, { env, timeout: 20000 }, (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

// Stand-ins for the desktop tools the program starts, first on its PATH:
// each call of NAME appends its arguments (each followed by "|") as one
// line to root/NAME.log. No test shows a notification or shuts anything down.
const desktopTools = ['notify-send', 'systemctl', 'xdg-open'];
function fakeDesktopTools(root) {
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const name of desktopTools) {
    const log = path.join(root, name + '.log');
    fs.writeFileSync(path.join(bin, name), `#!/bin/sh\nfor a in "$@"; do printf '%s|' "$a"; done >> '${log}'\necho >> '${log}'\n`, { mode: 0o755 });
  }
  return bin;
}

// The program with its own temporary home and data folder. restart() stops
// it and starts it again on the same home, data folder and port (opts.port,
// else a free one).
export async function startVtl(bin = vtlBinary, opts = {}) {
  if (!fs.existsSync(bin)) throw new Error(`no program at ${bin} (pass its path to run.sh)`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-browser-'));
  const data = path.join(root, 'data');
  const port = opts.port || await freePort();
  const tools = fakeDesktopTools(root);
  const env = {
    PATH: tools + ':' + (process.env.PATH || '/usr/bin:/bin'),
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'share'),
    XDG_DOWNLOAD_DIR: path.join(root, 'Downloads'),
    LANG: 'C.UTF-8',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    ...(opts.env || {}),
  };
  const common = ['--data-dir', data, '--no-ui'];
  const base = `http://127.0.0.1:${port}`;
  let child = null;
  let output = '';
  let exited = null;

  const launch = async () => {
    exited = null;
    const c = spawn(bin, [...common, '--port', String(port)], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    child = c;
    c.stdout.on('data', (d) => { output += d; });
    c.stderr.on('data', (d) => { output += d; });
    c.on('exit', (code, sig) => { if (child === c) exited = { code, sig }; });
    await until(async () => {
      if (exited) throw new Error(`vtl exited (${JSON.stringify(exited)}): ${output}`);
      const r = await fetch(base + '/', { signal: AbortSignal.timeout(1000) });
      return r.status > 0;
    }, { timeout: 30000, what: 'the program to listen' });
  };
  // Ends the running program; resolves to how it ended.
  const halt = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      const t0 = Date.now();
      while (!exited && Date.now() - t0 < 10000) await sleep(50);
      if (!exited) child.kill('SIGKILL');
      while (!exited) await sleep(20);
    }
    return exited;
  };
  await launch();

  return {
    root, data, port, base,
    get output() { return output; },
    get exited() { return exited; },
    // What a desktop tool stand-in was called with ("" when never).
    toolLog(name) {
      try { return fs.readFileSync(path.join(root, name + '.log'), 'utf8'); } catch { return ''; }
    },
    // A fresh main window address from a second start.
    async windowUrl() {
      const r = await run(bin, [...common, '--print-url'], env);
      const url = r.stdout.trim();
      if (r.code !== 0 || !/^http:\/\/127\.0\.0\.1:\d+\/#c=/.test(url)) throw new Error(`--print-url failed (${r.code}): ${r.stdout} ${r.stderr}`);
      return url;
    },
    // Stops the program (it saves its state on the way out) and starts it
    // again; resolves to how the first one ended.
    async restart() {
      const how = await halt();
      await launch();
      return how;
    },
    // Stops the program and leaves it stopped until up(), for a window that
    // must see it gone; resolves to how it ended.
    down: () => halt(),
    up: () => launch(),
    async stop() {
      await halt();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found on PATH');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-chromium-'));
  const root = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: !root, // the sandbox cannot start as root
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1180, height: 720 },
    locale: 'en-US',
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Chromium with unpacked extensions loaded, driven over CDP without
// Playwright's own download handling, so that the browser's downloads and the
// extensions' download hooks work as they do for a user. Downloads go to
// downloadDir without asking.
export async function launchWithExtensions(extDirs, { downloadDir } = {}) {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found on PATH');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-chromium-ext-'));
  fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
  // Developer mode is on, as for a user who loaded an unpacked extension
  // (without it the browser disables such an extension when it reloads).
  const prefs = { extensions: { ui: { developer_mode: true } } };
  if (downloadDir) {
    prefs.download = { default_directory: downloadDir, prompt_for_download: false, directory_upgrade: true };
    prefs.savefile = { default_directory: downloadDir };
  }
  fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(prefs));
  const list = extDirs.join(',');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--window-size=1180,720',
    '--remote-debugging-port=0', `--user-data-dir=${profile}`, `--disable-extensions-except=${list}`, `--load-extension=${list}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox'); // the sandbox cannot start as root
  args.push('about:blank');
  const child = spawn(executablePath, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let errText = '';
  child.stderr.on('data', (d) => { errText += d; });
  const exited = new Promise((r) => child.once('exit', r));
  const ws = await until(() => (/DevTools listening on (ws:\/\/\S+)/.exec(errText) || [])[1], { timeout: 20000, every: 50, what: 'chromium to start' });
  const browser = await chromium.connectOverCDP(ws, { noDefaults: true });
  const context = browser.contexts()[0];
  return {
    context,
    // The service worker of the extension with this ID (any, when none is given).
    async worker(id = '') {
      const match = (w) => w.url().startsWith('chrome-extension://' + id);
      return until(() => context.serviceWorkers().find(match), { timeout: 15000, what: 'the extension worker' });
    },
    async close() {
      await browser.close().catch(() => {});
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
      // Helper processes may still be writing the profile for a moment.
      try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* left in tmp */ }
    },
  };
}

// A page of the browser with a record of what went wrong on it: script
// errors and alert boxes (dismissed).
export async function newPage(browser) {
  const page = await browser.context.newPage();
  const seen = { errors: [], alerts: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('dialog', (d) => { seen.alerts.push(d.message()); d.dismiss().catch(() => {}); });
  return { page, seen };
}

// The rig most test files share: a file server, one program and one
// browser, started before the file's tests and stopped after them. Each test
// file runs in a process of its own, so these are the file's own; they are
// set once its first test may run.
export let vtl = null;
export let files = null;
export let browser = null;
export function useRig() {
  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    files = await startFileServer();
    vtl = await startVtl();
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (vtl) await vtl.stop();
    if (files) await files.close();
  });
}

// A test on a fresh main window of the rig's program: body(page, { seen,
// pages, t }) may open more pages into pages; all are closed after it.
// Script errors or alert boxes on the main window fail it.
export function uiTest(name, body, { timeout = 90000 } = {}) {
  test(name, { timeout }, async (t) => {
    const { page, seen } = await newPage(browser);
    const pages = [page];
    try {
      await openMain(page, vtl);
      await body(page, { seen, pages, t });
      assert.deepEqual(seen.alerts, [], 'no alert boxes');
      assert.deepEqual(seen.errors, [], 'no script errors');
    } finally {
      for (const p of pages) await p.close().catch(() => {});
    }
  });
}

// Resolves once the page has drawn its current state: every finite
// animation and transition has ended and two frames have been painted (the
// interface places some things, toasts among them, in the next frame).
export async function drawn(page) {
  await page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => {
      const t = a.effect && a.effect.getComputedTiming();
      return t && Number.isFinite(t.endTime);
    });
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

// Counts the requests a page has in flight.
export function trackRequests(page) {
  const pending = new Set();
  page.on('request', (r) => pending.add(r));
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => pending.delete(r));
  return { get inFlight() { return pending.size; } };
}

// The API as the page sees it, with the page's own token.
export async function api(page, method, p, body) {
  return page.evaluate(async ([m, url, b]) => {
    const r = await fetch('/api' + url, {
      method: m,
      headers: { 'X-VTL-Token': localStorage.getItem('vtl_token') || '', ...(b ? { 'Content-Type': 'application/json' } : {}) },
      body: b ? JSON.stringify(b) : undefined,
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${m} ${url}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : {};
  }, [method, p, body || null]);
}

// Opens the main window of vtl from a fresh window address.
export async function openMain(page, vtl) {
  await page.goto(await vtl.windowUrl());
  await page.locator('.main-win').waitFor({ timeout: 15000 });
  // A first start asks for the language once; English keeps the texts known.
  // The question comes only while nothing was chosen, so only then is it
  // waited for.
  const [s, about] = await Promise.all([api(page, 'GET', '/settings'), api(page, 'GET', '/about')]);
  if ((s.settings.language || 'auto') !== 'auto' || about.langChosen || about.sysLang === 'vi') return;
  const ask = page.locator('.dlg', { hasText: 'Ngôn ngữ / Language' });
  if (await ask.waitFor({ timeout: 5000 }).then(() => true, () => false)) {
    await Promise.all([page.waitForEvent('load'), ask.getByRole('button', { name: 'English' }).click()]);
    await page.locator('.main-win').waitFor({ timeout: 15000 });
  }
}

// Files under dir (recursively) named name.
export function findFiles(dir, name) {
  const out = [];
  const walk = (d) => {
    let ents = [];
    try { ents = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of ents) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === name) out.push(p);
    }
  };
  walk(dir);
  return out;
}
