// The video dialog in a real browser against the real program and Debian's
// yt-dlp: a local page that embeds a video is looked up, a choice is made,
// and the download completes; the options' Video tab lists the tools.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startVtl, launchBrowser, newPage, openMain, until, findFiles, pattern, outDir, api,
} from './fixture.mjs';

let vtl;
let browser;
let site;
const clip = pattern(300 * 1024);

function haveYtdlp() {
  try { execFileSync('yt-dlp', ['--version'], { stdio: 'ignore', timeout: 20000 }); return true; } catch { return false; }
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  site = http.createServer((req, res) => {
    if (req.url === '/page.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<html><head><title>Browser clip</title></head><body><video controls src="/media/clip.mp4"></video></body></html>');
    } else if (req.url === '/media/clip.mp4') {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
      res.end(req.method === 'HEAD' ? undefined : clip);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  vtl = await startVtl();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (vtl) await vtl.stop();
  if (site) await new Promise((r) => site.close(r));
});

test('video dialog: look up a page, choose a format, the download completes', { timeout: 90000, skip: !haveYtdlp() && 'no yt-dlp' }, async () => {
  const { page, seen } = await newPage(browser);
  try {
    await openMain(page, vtl);
    // yt-dlp goes nowhere but the local page.
    const s = (await api(page, 'GET', '/settings')).settings;
    s.proxy.mode = 'none';
    await api(page, 'PUT', '/settings', s);

    await page.locator('.toolbar .tb-btn[title="Video"]').click();
    const dlg = page.locator('.dlg-video');
    await dlg.waitFor();
    const pageUrl = `http://127.0.0.1:${site.address().port}/page.html`;
    await dlg.locator('#vid-url').fill(pageUrl);
    await dlg.locator('#vid-url').press('Enter');
    const radios = dlg.locator('.vid-formats input[type=radio]');
    await until(async () => (await radios.count()) > 0, { timeout: 45000, what: 'the formats' });
    assert.match(await dlg.locator('.vid-title').textContent(), /^Browser clip/);
    assert.equal(await radios.first().isChecked(), true, 'the first choice is preselected');
    // A yt-dlp older than 60 days (Debian's usually is) gets an update offered.
    const m = /^(\d{4})\.(\d\d)\.(\d\d)/.exec(execFileSync('yt-dlp', ['--version'], { encoding: 'utf8' }));
    if (m && Date.now() - Date.UTC(+m[1], m[2] - 1, +m[3]) > 61 * 86400000) {
      await until(async () => (await dlg.locator('[data-id=update]').count()) === 1, { what: 'the update suggestion' });
    }
    const labels = await dlg.locator('.vid-formats .radio').allTextContents();
    assert.ok(labels.some((x) => /audio MP3/.test(x)), labels.join(' | '));
    const name = await dlg.locator('.save-fields input').last().inputValue();
    assert.match(name, /^Browser clip.*\.mp4$/);
    await page.screenshot({ path: path.join(outDir, 'video-dialog.png') });

    await dlg.locator('.dlg-foot button.primary').click();
    await until(async () => (await page.locator('.dlg-video').count()) === 0, { what: 'the video dialog to close' });
    const done = await until(async () => {
      const st = await api(page, 'GET', '/state?since=0');
      return (st.items || []).find((x) => x.kind === 'ytdlp' && x.status === 'completed');
    }, { timeout: 60000, what: 'the download to complete' });
    assert.equal(done.fileName, name);
    const saved = findFiles(path.join(vtl.root, 'Downloads'), name);
    assert.equal(saved.length, 1, 'one file saved');
    assert.ok(fs.readFileSync(saved[0]).equals(clip), 'the saved file is the video');
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close().catch(() => {});
  }
});

test('options, Video tab: the tools with their state', { timeout: 60000 }, async () => {
  const { page, seen } = await newPage(browser);
  try {
    await openMain(page, vtl);
    await page.locator('.toolbar .tb-btn[title="Options"]').click();
    const dlg = page.locator('.dlg-options');
    await dlg.waitFor();
    await dlg.locator('.tabs.vertical .tab', { hasText: 'Video' }).click();
    const rows = dlg.locator('.tool-row');
    await until(async () => (await rows.count()) === 3, { what: 'three tools' });
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.tool)), ['yt-dlp', 'ffmpeg', 'deno']);
    if (haveYtdlp()) {
      await until(async () => /Ready/.test(await rows.first().textContent()), { what: 'yt-dlp ready' });
      // The version is read in the background and shows on a later listing.
      await until(async () => /Version \d{4}\.\d\d\.\d\d/.test(await dlg.locator('.tool-row').first().textContent()), { what: 'its version' });
    }
    await page.screenshot({ path: path.join(outDir, 'options-video.png') });
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close().catch(() => {});
  }
});
