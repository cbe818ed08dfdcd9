// The player in a real browser against the real program: a video that is
// still downloading plays from the stream address (its clock advances), a
// seek past the written part is served without waiting for the download,
// and "Open in player" hands the same address to the desktop's player. The
// server holds the middle of the file for good, so the download is certain
// to be running throughout and the part after the hold is written only
// when the player asks for it. Also an HLS download played through hls.js,
// and the qualities and sound tracks a DASH address offers when added.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startVtl, launchBrowser, newPage, openMain, until, outDir, api } from './fixture.mjs';

let vtl;
let browser;
let site;
let clip;
let hlsDir;
const sockets = new Set();
const starts = [];  // the first byte of each request for the clip

function makeClip() {
  const file = path.join(outDir, 'player-clip.mp4');
  // 20 s at a constant 3 Mbit/s with its index first, so a time maps to a
  // byte offset in proportion and the length is known from the start.
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-t', '20',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-b:v', '3M', '-minrate', '3M',
    '-maxrate', '3M', '-bufsize', '1M', '-x264-params', 'nal-hrd=cbr', '-movflags', '+faststart', file],
  { timeout: 60000 });
  return fs.readFileSync(file);
}

// An HLS stream of ten 2 s pieces.
function makeHls() {
  const dir = path.join(outDir, 'player-hls');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25', '-t', '20',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '50', '-f', 'hls', '-hls_time', '2',
    '-hls_list_size', '0', '-hls_segment_filename', path.join(dir, 'p%02d.ts'), path.join(dir, 's.m3u8')],
  { timeout: 60000 });
  return dir;
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  clip = makeClip();
  hlsDir = makeHls();
  const holdFrom = Math.floor(clip.length * 0.3);
  const holdTo = Math.floor(clip.length * 0.8);
  site = http.createServer((req, res) => {
    if (req.url === '/dash/s.mpd') {
      res.writeHead(200, { 'Content-Type': 'application/dash+xml' });
      res.end(dashManifest);
      return;
    }
    if (/^\/dash\/[a-z0-9-]+\.m4s$/.test(req.url)) {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': 4 });
      res.end('piec');
      return;
    }
    const hls = /^\/hls\/([a-z0-9]+\.(m3u8|ts))$/.exec(req.url);
    if (hls) {
      // The sixth piece never comes: the download stays running.
      if (hls[1] === 'p05.ts') { res.writeHead(200, { 'Content-Type': 'video/mp2t' }); return; }
      const body = fs.readFileSync(path.join(hlsDir, hls[1]));
      res.writeHead(200, { 'Content-Type': hls[2] === 'ts' ? 'video/mp2t' : 'application/vnd.apple.mpegurl', 'Content-Length': body.length });
      res.end(body);
      return;
    }
    if (req.url !== '/media/clip.mp4') { res.writeHead(404); res.end(); return; }
    let start = 0;
    let end = clip.length - 1;
    const headers = { 'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes', ETag: '"clip-1"' };
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    let status = 200;
    if (m) {
      start = Number(m[1]);
      if (m[2]) end = Math.min(end, Number(m[2]));
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end}/${clip.length}`;
    }
    headers['Content-Length'] = end - start + 1;
    res.writeHead(status, headers);
    if (req.method === 'HEAD') { res.end(); return; }
    starts.push(start);
    // Bytes before the held middle come, then the answer stops there; the
    // held middle never comes; the end comes at once.
    // (A range that ends before the hold is answered whole.)
    if (start >= holdTo || end < holdFrom) { res.end(clip.subarray(start, end + 1)); return; }
    if (start < holdFrom) res.write(clip.subarray(start, holdFrom));
  });
  site.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  vtl = await startVtl();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (vtl) await vtl.stop();
  for (const s of sockets) s.destroy();
  if (site) await new Promise((r) => site.close(r));
});

// Two pictures and two sound sets (English, Vietnamese); the pieces are
// stand-ins, the download is kept for later.
const tmpl = (id) => `<SegmentTemplate duration="1" media="${id}-$Number$.m4s"/>`;
const dashManifest = '<?xml version="1.0"?><MPD type="static" mediaPresentationDuration="PT4S"><Period>'
  + '<AdaptationSet contentType="video"><Representation id="lo" bandwidth="100000" height="360">' + tmpl('lo')
  + '</Representation><Representation id="hi" bandwidth="900000" height="720">' + tmpl('hi') + '</Representation></AdaptationSet>'
  + '<AdaptationSet id="en" contentType="audio" lang="en"><Representation id="a1" bandwidth="64000">' + tmpl('a1') + '</Representation></AdaptationSet>'
  + '<AdaptationSet id="vi" contentType="audio" lang="vi"><Representation id="a2" bandwidth="64000">' + tmpl('a2') + '</Representation></AdaptationSet>'
  + '</Period></MPD>';

const mediaTime = (p) => p.evaluate(() => document.querySelector('.player-media').currentTime);

test('player: a running download plays, a seek past the written part plays, the desktop player gets the address', { timeout: 120000 }, async () => {
  const { page, seen } = await newPage(browser);
  const pages = [page];
  try {
    await openMain(page, vtl);
    const url = `http://127.0.0.1:${site.address().port}/media/clip.mp4`;
    // One connection: the seek has to take it away from where it waits.
    const added = await api(page, 'POST', '/downloads', { url, start: true, maxConns: 1, dir: path.join(vtl.root, 'Videos') });
    const id = added.download.id;
    await until(async () => (await api(page, 'GET', `/downloads/${id}`)).done >= Math.floor(clip.length * 0.3),
      { timeout: 30000, what: 'the part before the hold' });

    // Play from the context menu of its row.
    const row = page.locator('.list-rows .row', { hasText: 'clip.mp4' });
    await row.click({ button: 'right' });
    const [player] = await Promise.all([
      page.context().waitForEvent('page'),
      page.locator('.menu .mi:not(.disabled)', { hasText: /^Play$/ }).click(),
    ]);
    pages.push(player);
    const playerErrors = [];
    player.on('pageerror', (e) => playerErrors.push(String(e)));
    await player.locator('video.player-media').waitFor({ timeout: 15000 });
    // Autoplay with sound may be refused in a window nobody touched: muted,
    // it may start.
    await player.evaluate(() => { const v = document.querySelector('.player-media'); v.muted = true; return v.play().catch(() => {}); });
    await until(async () => (await mediaTime(player)) >= 2, { timeout: 30000, what: 'the clock to pass 2 s' });
    let d = await api(page, 'GET', `/downloads/${id}`);
    assert.notEqual(d.status, 'completed', 'it played while downloading');
    assert.ok(d.done < Math.floor(clip.length * 0.8), `the end was not written yet (${d.done} of ${clip.length})`);

    // Past the written part and past the hold: 18 of 20 s.
    const before = starts.length;
    await player.evaluate(() => { document.querySelector('.player-media').currentTime = 18; });
    await until(async () => (await mediaTime(player)) >= 18.5, { timeout: 40000, what: 'the clock to pass 18.5 s after the seek' });
    assert.ok(starts.slice(before).some((s) => s >= Math.floor(clip.length * 0.8)), `a connection went to the end: ${starts}`);
    d = await api(page, 'GET', `/downloads/${id}`);
    assert.notEqual(d.status, 'completed', 'the middle is still held');
    await player.screenshot({ path: path.join(outDir, 'player.png') });

    // The desktop's player gets the stream address.
    await player.getByRole('button', { name: 'Open in player' }).click();
    await until(async () => vtl.toolLog('xdg-open').includes(d.streamUrl), { timeout: 10000, what: 'xdg-open to be called' });
    assert.deepEqual(playerErrors, [], 'no script errors in the player');
    assert.deepEqual(seen.errors, [], 'no script errors');
  } finally {
    for (const p of pages) await p.close().catch(() => {});
  }
});

test('player: an HLS download that is still running plays from its local playlist', { timeout: 90000 }, async () => {
  const { page, seen } = await newPage(browser);
  const pages = [page];
  try {
    await openMain(page, vtl);
    // The HLS library is built in with its licence.
    const lib = await page.evaluate(async () => [(await fetch('/vendor/hls.min.js')).status, await (await fetch('/vendor/hls.js-LICENSE.txt')).text()]);
    assert.equal(lib[0], 200);
    assert.match(lib[1], /Apache License/);

    const url = `http://127.0.0.1:${site.address().port}/hls/s.m3u8`;
    const added = await api(page, 'POST', '/downloads', { url, start: true, dir: path.join(vtl.root, 'Videos') });
    const id = added.download.id;
    await until(async () => ((await api(page, 'GET', `/downloads/${id}`)).hls || {}).doneSeg >= 5,
      { timeout: 30000, what: 'the first five pieces' });

    const row = page.locator('.list-rows .row').filter({ hasText: /video|s\.mp4/ }).first();
    await row.click({ button: 'right' });
    const [player] = await Promise.all([
      page.context().waitForEvent('page'),
      page.locator('.menu .mi:not(.disabled)', { hasText: /^Play$/ }).click(),
    ]);
    pages.push(player);
    const playerErrors = [];
    player.on('pageerror', (e) => playerErrors.push(String(e)));
    await player.locator('video.player-media').waitFor({ timeout: 15000 });
    await player.evaluate(() => { const v = document.querySelector('.player-media'); v.muted = true; return v.play().catch(() => {}); });
    await until(async () => (await mediaTime(player)) >= 2, { timeout: 30000, what: 'the clock to pass 2 s' });
    const d = await api(page, 'GET', `/downloads/${id}`);
    assert.notEqual(d.status, 'completed', 'it played while downloading');
    // Through the built-in library, which Chromium can run.
    assert.equal(await player.locator('.player-media').getAttribute('data-engine'), 'hls.js');
    assert.deepEqual(playerErrors, [], 'no script errors in the player');
    assert.deepEqual(seen.errors, [], 'no script errors');
  } finally {
    for (const p of pages) await p.close().catch(() => {});
  }
});

test('add dialog: a DASH address offers its qualities and sound tracks, and the choice is kept', { timeout: 60000 }, async () => {
  const { page, seen } = await newPage(browser);
  try {
    await openMain(page, vtl);
    const url = `http://127.0.0.1:${site.address().port}/dash/s.mpd`;
    await page.locator('.toolbar .tb-btn.primary').click();
    const add = page.locator('.dlg', { hasText: 'Add address' });
    await add.locator('input').first().fill(url);
    await add.getByRole('button', { name: 'OK' }).click();
    const info = page.locator('.dlg.dlg-info');
    await info.waitFor({ timeout: 15000 });
    const quality = info.locator('.field', { hasText: 'Quality' }).locator('select');
    const sound = info.locator('.field', { hasText: 'Sound' }).locator('select');
    await until(async () => (await quality.locator('option').count()) === 2 && (await sound.locator('option').count()) === 2,
      { timeout: 20000, what: 'the qualities and the sound tracks' });
    assert.deepEqual(await quality.locator('option').allTextContents(), ['720p', '360p']);
    assert.deepEqual(await sound.locator('option').allTextContents(), ['en', 'vi']);
    await page.screenshot({ path: path.join(outDir, 'dash-add.png') });
    await quality.selectOption({ label: '360p' });
    await sound.selectOption({ label: 'vi' });
    await info.getByRole('button', { name: 'Later' }).click();
    const id = await until(async () => {
      const d = ((await api(page, 'GET', '/state')).items || []).find((x) => x.url === url && !x.pending);
      return d ? d.id : false;
    }, { what: 'the download to be kept' });
    const d = await api(page, 'GET', `/downloads/${id}`);
    assert.equal(d.kind, 'dash');
    assert.equal(d.hls.label, '360p');
    assert.match(d.hls.variant, /#video=0\.lo$/);
    assert.match(d.hls.audio, /#audio=vi\.a2$/);
    assert.deepEqual(seen.errors, [], 'no script errors');
  } finally {
    await page.close().catch(() => {});
  }
});
