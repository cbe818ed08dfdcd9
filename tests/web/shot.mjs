// Drives a headless Chromium over its DevTools protocol for quick looks at
// the interface against fake_api.mjs: runs a list of steps (page scripts,
// keys) and writes screenshots. Prints console errors and policy reports.
//
//   node --experimental-websocket tests/web/shot.mjs URL OUT_PREFIX [steps.json]
//
// steps.json: [{"eval": "js", "key": "Delete", "wait": ms, "shot": "name"}, ...]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, outPrefix, scriptFile] = process.argv.slice(2);
const steps = scriptFile ? JSON.parse(fs.readFileSync(scriptFile, 'utf8')) : [{ wait: 1500, shot: 'main' }];
const width = Number(process.env.W || 1180);
const height = Number(process.env.H || 720);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-chrome-'));
const dbgPort = 9300 + Math.floor(Math.random() * 500);

const chrome = spawn('chromium', [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--hide-scrollbars', `--remote-debugging-port=${dbgPort}`,
  '--remote-debugging-address=127.0.0.1', `--user-data-dir=${profile}`, `--window-size=${width},${height}`, 'about:blank',
], { stdio: ['ignore', 'ignore', 'ignore'] });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function target() {
  for (let i = 0; i < 60; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${dbgPort}/json/list`);
      const list = await r.json();
      const page = list.find((x) => x.type === 'page');
      if (page) return page.webSocketDebuggerUrl;
    } catch { /* not yet */ }
    await sleep(200);
  }
  throw new Error('chromium did not start');
}

let ws;
let seq = 0;
const pending = new Map();
const problems = [];
function cmd(method, params = {}) {
  const id = ++seq;
  ws.send(JSON.stringify({ id, method, params }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

try {
  ws = new WebSocket(await target());
  await new Promise((r) => ws.addEventListener('open', r));
  ws.addEventListener('message', (e) => {
    const m = JSON.parse(e.data);
    if (m.id && pending.has(m.id)) {
      const p = pending.get(m.id);
      pending.delete(m.id);
      if (m.error) p.reject(new Error(m.error.message)); else p.resolve(m.result);
    } else if (m.method === 'Runtime.exceptionThrown') {
      const d = m.params.exceptionDetails;
      problems.push('exception: ' + ((d.exception && d.exception.description) || d.text));
    } else if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'warning')) {
      problems.push('console.' + m.params.type + ': ' + m.params.args.map((a) => a.value ?? a.description).join(' '));
    } else if (m.method === 'Log.entryAdded' && (m.params.entry.level === 'error' || /Content Security Policy/i.test(m.params.entry.text))) {
      problems.push('log: ' + m.params.entry.text + ' ' + (m.params.entry.url || ''));
    }
  });
  await cmd('Runtime.enable');
  await cmd('Log.enable');
  await cmd('Page.enable');
  await cmd('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  await cmd('Page.navigate', { url });
  for (const s of steps) {
    if (s.eval) {
      const r = await cmd('Runtime.evaluate', { expression: s.eval, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) problems.push('step failed: ' + s.eval + ' ' + ((r.exceptionDetails.exception && r.exceptionDetails.exception.description) || ''));
      else if (s.print) console.log('eval:', JSON.stringify(r.result.value));
    }
    if (s.key) {
      for (const type of ['keyDown', 'keyUp']) {
        await cmd('Input.dispatchKeyEvent', { type, key: s.key, code: s.code || s.key, windowsVirtualKeyCode: s.vk || 0, modifiers: s.mod || 0, text: type === 'keyDown' && s.text ? s.text : undefined });
      }
    }
    await sleep(s.wait || 300);
    if (s.shot) {
      const r = await cmd('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(`${outPrefix}-${s.shot}.png`, Buffer.from(r.data, 'base64'));
      console.log('wrote', `${outPrefix}-${s.shot}.png`);
    }
  }
} catch (e) {
  problems.push(String(e));
} finally {
  for (const p of problems) console.log('PROBLEM', p);
  try { if (ws) ws.close(); } catch { /* closing */ }
  chrome.kill('SIGTERM');
  setTimeout(() => { try { fs.rmSync(profile, { recursive: true, force: true }); } catch { /* ignore */ } process.exit(problems.length ? 1 : 0); }, 300);
}
