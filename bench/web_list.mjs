// Responsiveness of the main list with a large download list, measured in
// Chromium: long tasks (the Long Tasks API, every task of 50 ms or more),
// the longest gap between two animation frames, and the main thread's busy
// time (CDP Performance.getMetrics) while the page polls, scrolls, sorts by a
// live column, selects all and filters by typed text.
//
//   node bench/web_list.mjs [--n 10000] [--running 50] [--unknown 0] [--throttle 1] [--poll-s 10]
//
// The page is fed by tests/web/fake_api.mjs (N downloads, RUNNING of them
// changing on every poll, UNKNOWN of those of unknown size, with the
// striped bar). Needs Debian's chromium and the node packages of
// tests/browser (npm ci there). Results: bench/out/web_list.md and .json.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');

const arg = (name, def) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const N = arg('n', 10000);
const RUNNING = arg('running', 50);
const UNKNOWN = arg('unknown', 0);
const THROTTLE = arg('throttle', 1);
const POLL_S = arg('poll-s', 10);
const port = 20000 + (process.pid % 9000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startFake() {
  const child = spawn(process.execPath, [path.join(root, 'tests/web/fake_api.mjs'), String(port)], {
    env: { ...process.env, N: String(N), RUNNING: String(RUNNING), UNKNOWN: String(UNKNOWN), LANG_SETTING: 'en', EMPTY: '1' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('fake api on')) resolve(); });
    child.on('exit', (c) => reject(new Error('fake api exited ' + c)));
  });
  return child;
}

// Page-side probes: long tasks and the longest frame gap since the last reset.
const PROBE = `(() => {
  const p = { tasks: [], gap: 0, last: performance.now() };
  new PerformanceObserver((l) => { for (const e of l.getEntries()) p.tasks.push(Math.round(e.duration)); }).observe({ type: 'longtask' });
  const frame = (t) => { p.gap = Math.max(p.gap, t - p.last); p.last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  window.__probe = p;
  window.__probeTake = () => { const r = { tasks: p.tasks.slice(), gap: Math.round(p.gap) }; p.tasks.length = 0; p.gap = 0; p.last = performance.now(); return r; };
})()`;

async function main() {
  const fake = await startFake();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-bench-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-renderer-backgrounding'],
    viewport: { width: 1280, height: 800 }, locale: 'en-US',
  });
  const results = [];
  try {
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable');
    if (THROTTLE > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
    const t0 = Date.now();
    await page.goto(`http://127.0.0.1:${port}/#c=test&r=main`);
    await page.locator('.list-body .row').first().waitFor({ timeout: 60000 });
    await page.waitForFunction((n) => document.querySelector('.sb-files').textContent.replace(/\D/g, '') === String(n), N, { timeout: 60000 });
    const loadMs = Date.now() - t0;
    // The language question of a first start is answered away.
    const ask = page.locator('.dlg', { hasText: 'Ngôn ngữ / Language' });
    if (await ask.count()) await ask.getByRole('button', { name: 'English' }).click().catch(() => {});
    await page.evaluate(PROBE);
    await sleep(1000);
    await page.evaluate(() => window.__probeTake());

    const busy = async () => {
      const m = await cdp.send('Performance.getMetrics');
      return m.metrics.find((x) => x.name === 'TaskDuration').value;
    };
    const phase = async (name, fn) => {
      const b0 = await busy();
      const w0 = Date.now();
      await fn();
      const wall = (Date.now() - w0) / 1000;
      const b1 = await busy();
      const p = await page.evaluate(() => window.__probeTake());
      const rows = await page.locator('.list-body .row:not([hidden])').count();
      const r = { phase: name, seconds: +wall.toFixed(1), longTasks: p.tasks.length, maxTaskMs: p.tasks.length ? Math.max(...p.tasks) : 0,
        maxFrameGapMs: p.gap, cpuPct: Math.round(((b1 - b0) / wall) * 100), rowsInDom: rows };
      results.push(r);
      console.log(JSON.stringify(r));
    };

    await phase('polling (sorted by creation)', () => sleep(POLL_S * 1000));
    await phase('scrolling', async () => {
      const box = await page.locator('.list-scroll').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 80; i++) { await page.mouse.wheel(0, 900); await sleep(30); }
      for (let i = 0; i < 40; i++) { await page.mouse.wheel(0, -1800); await sleep(30); }
    });
    await phase('sorting by speed, then polling', async () => {
      await page.locator('.lh[data-sort=speed] button').click();
      await sleep(POLL_S * 1000);
    });
    await phase('select all', async () => {
      await page.locator('.list').focus();
      await page.keyboard.press('Control+a');
      await page.waitForFunction(() => /selected/.test(document.querySelector('.sb-files').textContent));
      await sleep(1500);
    });
    await phase('typing in search', async () => {
      await page.locator('.search-in').click();
      await page.keyboard.type('bulk-file-12', { delay: 90 });
      await sleep(800);
      for (let i = 0; i < 12; i++) await page.keyboard.press('Backspace', { delay: 60 });
      await sleep(800);
    });
    await page.close();
    const md = [
      `# Main list with ${N} downloads, ${RUNNING} running${UNKNOWN ? ` (${UNKNOWN} of unknown size)` : ''}${THROTTLE > 1 ? `, CPU throttled ${THROTTLE}x` : ''}`,
      '',
      `Machine: ${os.cpus()[0].model}, ${os.cpus().length} cores; ${chromiumVersion(ctx)}; first full list shown after ${loadMs} ms.`,
      '',
      '| phase | s | long tasks (≥ 50 ms) | longest task ms | longest frame gap ms | main thread busy % | rows in the DOM |',
      '|---|---|---|---|---|---|---|',
      ...results.map((r) => `| ${r.phase} | ${r.seconds} | ${r.longTasks} | ${r.maxTaskMs} | ${r.maxFrameGapMs} | ${r.cpuPct} | ${r.rowsInDom} |`),
      '',
    ].join('\n');
    fs.mkdirSync(path.join(here, 'out'), { recursive: true });
    const tag = (THROTTLE > 1 ? `-x${THROTTLE}` : '') + (UNKNOWN ? `-u${UNKNOWN}` : '');
    fs.writeFileSync(path.join(here, 'out', `web_list${tag}.md`), md);
    fs.writeFileSync(path.join(here, 'out', `web_list${tag}.json`), JSON.stringify({ N, RUNNING, UNKNOWN, THROTTLE, loadMs, results }, null, 2));
    console.log('\n' + md);
  } finally {
    await ctx.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    fake.kill('SIGTERM');
  }
}

function chromiumVersion(ctx) {
  try { return 'Chromium ' + ctx.browser().version(); } catch { return 'Chromium'; }
}

main().catch((e) => { console.error(e); process.exit(1); });
