// The extension's page button and toolbar window in Chromium, against the
// real program and a local server that plays a short clip made by ffmpeg:
// the button over a playing video, its list and the download it starts; no
// button without a big enough video; a blob video inside a frame that opens
// the program's video dialog at once; the toolbar window with its state and
// switches, whose changes the next capture follows. Screenshots of both in
// English and Vietnamese go to out/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  startVtl, startFileServer, launchWithExtensions, until, portState, outDir, MiB,
} from './fixture.mjs';

const PORTS = [28640, 28641, 28642, 28643, 28644];
const OWN_ID = 'pplmgiibpehdidgocjgcbmifimmheikk';
const POPUP = `chrome-extension://${OWN_ID}/popup.html`;

let skipReason = '';
let vtl = null;
let files = null;
let media = null;
let browser = null;
let sw = null;
let token = '';
let work = '';
let clip = null;
let browserDir = '';

// A short real clip (VP8 in WebM, noise so that it is some hundred KiB).
function makeClip(file) {
  return new Promise((resolve, reject) => {
    execFile('ffmpeg', ['-v', 'error', '-threads', '2', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-t', '3',
      '-vf', 'noise=alls=40:allf=t', '-c:v', 'libvpx', '-b:v', '1M', '-deadline', 'realtime', '-cpu-used', '16', '-an', '-y', file],
    { timeout: 60000 }, (err, stdout, stderr) => (err ? reject(new Error(`ffmpeg: ${err.message} ${stderr}`)) : resolve()));
  });
}

// Pages and the clip. /clip.webm serves the clip with ranges as video/webm,
// /raw/clipdata the same bytes as plain data (so nothing notes it as media);
// /video plays the clip, /tiny plays it in 160x90, /plain has no video,
// /blob plays it from a blob address, /framed holds /blob of another host in
// a frame, /links?l=URL gives anchors l0, l1, ...; /early fetches the
// playlist /s/early.m3u8 from an inline script while it loads, then sets
// its own address (a player's ?autoplay=1) and its title "ready", and links
// to /files/data.bin and, named "renamed.pdf" by its download attribute,
// /files/attr.pdf (both 200 KiB).
async function startMediaServer(bytes) {
  const page = (title, body) => `<!doctype html><meta charset="utf-8"><title>${title}</title>
    <style>body{font:15px system-ui,sans-serif;margin:24px;background:#f4f5f7;color:#222}video{display:block;background:#000}</style>${body}`;
  const pages = {
    '/video': page('A video', '<h1>A video</h1><video id="v" src="/clip.webm" width="640" height="360" autoplay muted loop playsinline></video>'
      + '<p><button id="fs" onclick="document.getElementById(\'v\').requestFullscreen()">full screen</button></p>'),
    '/tiny': page('A small video', '<h1>A small video</h1><video id="v" src="/clip.webm" width="160" height="90" autoplay muted loop playsinline></video>'),
    '/plain': page('No video', '<h1>No video here</h1><p>Only text.</p>'),
    '/early': page('loading', `<script>fetch('/s/early.m3u8').then(() => {
        history.replaceState(null, '', location.pathname + '?autoplay=1'); document.title = 'ready'; });</script>
      <p><a id="f" href="/files/data.bin">data</a></p><p><a id="d" href="/files/attr.pdf" download="renamed.pdf">paper</a></p>`),
    // A page that watches every press in the capture phase, as click
    // tracking and "click outside closes the menu" code does.
    '/watched': page('A watched video', `<script>window.seen = []; window.others = 0;
      for (const type of ['pointerdown', 'mousedown', 'mouseup', 'click', 'keydown', 'keyup']) {
        for (const [where, target] of [['window', window], ['document', document]]) {
          target.addEventListener(type, (e) => {
            if (e.target && e.target.tagName === 'VTL-VANTREL') window.seen.push(type + '@' + where);
            else window.others++;
          }, true);
        }
      }</script><h1>A watched video</h1><video id="v" src="/clip.webm" width="640" height="360" autoplay muted loop playsinline></video>`),
    // Served whole, as plain data from an address without an extension: the
    // network rules do not take it for media, the page knows its size.
    '/whole': page('A whole file', '<h1>A whole file</h1><video id="v" src="/whole/clipdata" width="640" height="360" autoplay muted loop playsinline></video>'),
    '/blob': page('A blob video', `<video id="v" width="480" height="270" autoplay muted loop playsinline></video>
      <script>fetch('/raw/clipdata').then((r) => r.blob()).then((b) => { document.getElementById('v').src = URL.createObjectURL(new Blob([b], { type: 'video/webm' })); });</script>`),
  };
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    if (u.pathname === '/whole/clipdata') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      res.end(req.method === 'HEAD' ? undefined : bytes);
      return;
    }
    if (u.pathname === '/clip.webm' || u.pathname === '/raw/clipdata') {
      const type = u.pathname === '/clip.webm' ? 'video/webm' : 'application/octet-stream';
      let start = 0;
      let end = bytes.length - 1;
      const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes', ETag: '"clip"' };
      if (m) {
        start = Number(m[1]);
        if (m[2]) end = Math.min(end, Number(m[2]));
        if (start > end) { res.writeHead(416, { 'Content-Range': `bytes */${bytes.length}` }); res.end(); return; }
        headers['Content-Range'] = `bytes ${start}-${end}/${bytes.length}`;
      }
      headers['Content-Length'] = end - start + 1;
      res.writeHead(m ? 206 : 200, headers);
      res.end(req.method === 'HEAD' ? undefined : bytes.subarray(start, end + 1));
      return;
    }
    if (u.pathname === '/s/early.m3u8') {
      res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl' });
      res.end('#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n');
      return;
    }
    if (u.pathname.startsWith('/files/')) {
      const body = Buffer.alloc(200 * 1024, 7);
      res.writeHead(200, { 'Content-Type': u.pathname.endsWith('.pdf') ? 'application/pdf' : 'application/octet-stream', 'Content-Length': body.length });
      res.end(req.method === 'HEAD' ? undefined : body);
      return;
    }
    let html = pages[u.pathname];
    if (u.pathname === '/framed') {
      const other = `http://localhost:${server.address().port}/blob`;
      html = page('A framed video', `<h1>A player from another site</h1><iframe id="f" src="${other}" width="520" height="320" style="border:0"></iframe>`);
    }
    if (u.pathname === '/links') {
      html = page('Links', u.searchParams.getAll('l').map((l, i) => `<p><a id="l${i}" href="${l.replace(/"/g, '&quot;')}">link ${i}</a></p>`).join(''));
    }
    if (!html) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    base: `http://127.0.0.1:${port}`,
    other: `http://localhost:${port}`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

async function api(method, p, body) {
  const r = await fetch(vtl.base + '/api' + p, {
    method,
    headers: { 'X-VTL-Token': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

async function changeSettings(fn) {
  const st = (await api('GET', '/settings')).body.settings;
  fn(st);
  assert.equal((await api('PUT', '/settings', st)).status, 200);
}

const downloadsOfProgram = async () => (await api('GET', '/state?since=0')).body.items || [];

before(async () => {
  const states = [];
  for (const p of PORTS) states.push(await portState(p));
  if (states.includes('vtl')) { skipReason = 'a copy of the program already listens on one of its ports'; return; }
  const free = PORTS.filter((p, i) => states[i] === 'free');
  if (!free.length) { skipReason = 'the program\'s ports are taken'; return; }
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-ext-ui-'));
  const clipFile = path.join(work, 'clip.webm');
  await makeClip(clipFile);
  clip = fs.readFileSync(clipFile);
  vtl = await startVtl(undefined, { port: free[0] });
  files = await startFileServer();
  media = await startMediaServer(clip);

  const code = /#c=([0-9a-f]+)/.exec(await vtl.windowUrl())[1];
  token = (await (await fetch(vtl.base + '/api/auth/exchange', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  })).json()).token;
  await changeSettings((st) => {
    st.capture = { ...st.capture, minKB: 64, skipHosts: [], dialog: true, enabled: true };
    st.language = 'en';
  });
  browserDir = path.join(work, 'browser-downloads');
  fs.mkdirSync(browserDir);
  browser = await launchWithExtensions([path.join(vtl.data, 'extension')], { downloadDir: browserDir });
  sw = await browser.worker(OWN_ID);
  await until(async () => (await sw.evaluate(() => chrome.action.getTitle({}))) === 'Vantrel — Connected to VTL 1.0.3',
    { what: 'the extension to connect', timeout: 20000 });
  fs.mkdirSync(outDir, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (media) await media.close();
  if (files) await files.close();
  if (vtl) await vtl.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// ---------------------------------------------------------------- the overlay as a user sees it

// What the overlay of a frame shows, read through the browser's debugging
// protocol (its shadow root is closed to every script of the page): the
// button, the list and the message, with boxes in page coordinates; null
// when the frame has no overlay.
async function overlay(page, frame = page.mainFrame()) {
  let session = null;
  let nested = false;
  if (frame !== page.mainFrame()) session = await page.context().newCDPSession(frame).catch(() => null);
  if (!session) {
    session = await page.context().newCDPSession(page);
    nested = frame !== page.mainFrame();
  }
  try {
    const { root } = await session.send('DOM.getDocument', { depth: -1, pierce: true });
    const hosts = [];
    const walk = (n, inFrame) => {
      if (n.nodeName === 'VTL-VANTREL') hosts.push({ n, inFrame });
      for (const c of n.children || []) walk(c, inFrame);
      for (const c of n.shadowRoots || []) walk(c, inFrame);
      if (n.contentDocument) walk(n.contentDocument, true);
    };
    walk(root, false);
    const found = hosts.find((h) => h.inFrame === nested);
    if (!found) return null;
    const sr = (found.n.shadowRoots || [])[0];
    assert.equal(sr?.shadowRootType, 'closed', 'the overlay\'s shadow root is closed');
    const { object } = await session.send('DOM.resolveNode', { nodeId: sr.nodeId });
    const { result } = await session.send('Runtime.callFunctionOn', {
      objectId: object.objectId,
      returnByValue: true,
      functionDeclaration: `function () {
        const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, width: r.width, height: r.height }; };
        const shown = (e) => !!e && !e.hidden && e.getClientRects().length > 0;
        const btn = this.querySelector('.btn');
        const list = this.querySelector('.list');
        const toast = this.querySelector('.toast');
        return {
          button: shown(btn) ? { text: btn.textContent.trim(), box: box(btn), bg: getComputedStyle(btn).backgroundColor } : null,
          list: shown(list) ? {
            box: box(list),
            rows: [...list.querySelectorAll('.row')].map((r) => ({ text: r.querySelector('.name').textContent, tag: r.querySelector('.tag')?.textContent || '', box: box(r) })),
            notes: [...list.querySelectorAll('.note')].map((n) => n.textContent),
          } : null,
          toast: toast ? toast.textContent : '',
        };
      }`,
    });
    const v = result.value;
    if (frame !== page.mainFrame()) {
      // Frame boxes are moved into the page.
      const fb = await (await frame.frameElement()).boundingBox();
      const move = (b) => { if (b) { b.x += fb.x; b.y += fb.y; } };
      if (v.button) move(v.button.box);
      if (v.list) { move(v.list.box); v.list.rows.forEach((r) => move(r.box)); }
    }
    return v;
  } finally {
    await session.detach().catch(() => {});
  }
}

// Runs an expression in the world of the extension's page part in the top
// frame, as a page that took over its renderer could.
async function inPagePart(page, expression) {
  const session = await page.context().newCDPSession(page);
  try {
    const contexts = [];
    session.on('Runtime.executionContextCreated', (e) => contexts.push(e.context));
    await session.send('Runtime.enable');
    const { frameTree } = await session.send('Page.getFrameTree');
    const ctx = await until(() => contexts.find((c) => c.name === 'Vantrel' && c.auxData?.frameId === frameTree.frame.id),
      { what: 'the page part\'s world', timeout: 5000 });
    const r = await session.send('Runtime.evaluate', { expression, contextId: ctx.id, awaitPromise: true, returnByValue: true });
    return r.exceptionDetails ? { thrown: r.exceptionDetails.exception?.description || r.exceptionDetails.text } : r.result.value;
  } finally {
    await session.detach().catch(() => {});
  }
}

const centre = (b) => [b.x + b.width / 2, b.y + b.height / 2];

async function hoverVideo(page, selector = '#v', frame = page.mainFrame()) {
  const b = await frame.locator(selector).boundingBox();
  // Two moves, so that the pointer is seen moving over the video.
  await page.mouse.move(b.x + b.width / 2 - 20, b.y + b.height / 2);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + 10, { steps: 3 });
  return b;
}

async function waitPlaying(frame, selector = '#v') {
  await frame.waitForFunction((s) => { const v = document.querySelector(s); return v && !v.paused && v.currentTime > 0.1; }, selector, { timeout: 15000 });
}

async function shot(page, name, clipBox) {
  await page.screenshot({ path: path.join(outDir, name), ...(clipBox ? { clip: clipBox } : {}) });
}

const tabIdOf = (url) => sw.evaluate(async (u) => (await chrome.tabs.query({})).find((x) => x.url === u)?.id, url);
const prefs = async () => (await sw.evaluate(() => chrome.storage.local.get('prefs'))).prefs || { paused: false, skip: [] };
const browserDownloads = (url) => sw.evaluate((u) => chrome.downloads.search({ url: u }), url);

// ---------------------------------------------------------------- tests

test('a playing video gets the button; its entry hands the clip to the program, which downloads it whole', { timeout: 90000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(media.base + '/video');
  await waitPlaying(page.mainFrame());
  const vb = await hoverVideo(page);
  const o = await until(async () => (await overlay(page))?.button, { what: 'the button' });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('vtl-vantrel')].map((e) => e.shadowRoot)), [null],
    'one overlay, and no page script sees into it');
  assert.equal(o.text, 'Download this video');
  assert.equal(o.bg, 'rgb(255, 90, 31)');
  assert.equal(Math.round(o.box.height), 30);
  assert.equal(Math.round(o.box.y), Math.round(vb.y + 8), '8 pixels below the video\'s top');
  assert.equal(Math.round(o.box.x + o.box.width), Math.round(vb.x + vb.width - 8), '8 pixels inside its right edge');
  await shot(page, 'ext-button-en.png', { x: vb.x - 10, y: vb.y - 10, width: vb.width + 20, height: vb.height + 20 });

  // A click on the button reaches the list, not the page.
  await page.evaluate(() => { window.clicks = 0; document.addEventListener('click', () => { window.clicks++; }); });
  await page.mouse.click(...centre(o.box));
  const list = await until(async () => {
    const l = (await overlay(page))?.list;
    return l && l.rows.length ? l : null;
  }, { what: 'the list of the video', timeout: 15000 });
  assert.equal(await page.evaluate(() => window.clicks), 0, 'the page saw no click');
  const rowTexts = list.rows.map((r) => r.text);
  assert.deepEqual(rowTexts, ['clip.webm', 'Download the video of this page…']);
  const kb = clip.length / 1024;
  assert.equal(list.rows[0].tag, (kb < 100 ? kb.toFixed(1) : String(Math.round(kb))) + ' KB', 'the size as the network answer gave it');
  await shot(page, 'ext-list-en.png', { x: vb.x - 10, y: vb.y - 10, width: vb.width + 20, height: vb.height + 20 });

  await page.mouse.click(...centre(list.rows[0].box));
  // The note stays for 1.5 s once the program has taken the clip: looked
  // for before the download, which may take longer on a busy machine.
  await until(async () => (await overlay(page))?.list?.notes.includes('Sent to VTL.'),
    { what: 'the note that it was sent', every: 50 });
  const url = media.base + '/clip.webm';
  const d = await until(async () => (await downloadsOfProgram()).find((x) => x.url === url && x.status === 'completed'),
    { what: 'the program to download the clip', timeout: 30000 });
  assert.ok(fs.readFileSync(d.path).equals(clip), 'the program\'s file is the clip');
  await until(() => browser.context.pages().some((p) => p.url().includes('#r=dlg%2Fadd%2F' + d.id)), { what: 'the add dialog' });

  // Full screen takes the button away at once.
  await page.click('#fs');
  await until(() => page.evaluate(() => !!document.fullscreenElement), { what: 'full screen' });
  await until(async () => !(await overlay(page))?.button, { what: 'the button to go in full screen', timeout: 5000 });
  await page.evaluate(() => document.exitFullscreen());
  assert.deepEqual(errors, []);
  await page.close();
});

test('presses on the button reach no listener of the page, not even in the capture phase', { timeout: 60000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const page = await browser.context.newPage();
  await page.goto(media.base + '/watched');
  await waitPlaying(page.mainFrame());
  await hoverVideo(page);
  const o = await until(async () => (await overlay(page))?.button, { what: 'the button' });
  await page.mouse.click(...centre(o.box));
  await until(async () => (await overlay(page))?.list?.rows.length, { what: 'the list', timeout: 15000 });
  // The button has the focus: Escape closes the list.
  await page.keyboard.press('Escape');
  await until(async () => !(await overlay(page))?.list, { what: 'the list to close', timeout: 5000 });
  assert.deepEqual(await page.evaluate(() => window.seen), [], 'what the page saw of the presses');
  // A press elsewhere reaches the page as ever.
  const before = await page.evaluate(() => window.others);
  await page.mouse.click(20, 20);
  assert.ok((await page.evaluate(() => window.others)) > before, 'the page sees its own presses');
  assert.deepEqual(await page.evaluate(() => window.seen), []);
  await page.close();
});

test('a file the page received whole shows its size in the list', { timeout: 60000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const page = await browser.context.newPage();
  await page.goto(media.base + '/whole');
  await waitPlaying(page.mainFrame());
  await hoverVideo(page);
  const o = await until(async () => (await overlay(page))?.button, { what: 'the button' });
  await page.mouse.click(...centre(o.box));
  const list = await until(async () => {
    const l = (await overlay(page))?.list;
    return l && l.rows.length ? l : null;
  }, { what: 'the list', timeout: 15000 });
  const kb = clip.length / 1024;
  assert.deepEqual(list.rows.map((r) => [r.text, r.tag]),
    [['clipdata', (kb < 100 ? kb.toFixed(1) : String(Math.round(kb))) + ' KB'], ['Download the video of this page…', '']]);
  await page.close();
});

test('no button without a big enough video', { timeout: 60000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  // A page without video: the page part is there (it shows the background
  // part's message), and it draws no button.
  const plain = await browser.context.newPage();
  await plain.goto(media.base + '/plain');
  await plain.mouse.move(300, 200);
  await plain.mouse.move(320, 240, { steps: 3 });
  const id = await tabIdOf(media.base + '/plain');
  await until(async () => {
    await sw.evaluate((tabId) => chrome.tabs.sendMessage(tabId, { type: 'vtl-toast', text: 'hello from the test' }, { frameId: 0 }).catch(() => {}), id);
    return (await overlay(plain))?.toast === 'hello from the test';
  }, { what: 'the page part to show a message' });
  assert.equal((await overlay(plain)).button, null);

  // The page part gets answers to its own messages only: the switches, the
  // state and the program's window stay with the toolbar window.
  const before = await prefs();
  const ask = (msg) => `chrome.runtime.sendMessage(${JSON.stringify(msg)}).then((r) => r ?? 'no answer', (e) => 'refused: ' + e.message)`;
  assert.equal((await inPagePart(plain, ask({ type: 'cfg' }))).status, 'ok', 'its own message is answered');
  for (const msg of [{ type: 'setPrefs', paused: true, skip: ['127.0.0.1'] }, { type: 'status' }, { type: 'openVtl' }, { type: 'allLinks' }]) {
    const r = await inPagePart(plain, ask(msg));
    assert.ok(typeof r === 'string', `${msg.type} from a page is not answered: ${JSON.stringify(r)}`);
  }
  assert.deepEqual(await prefs(), before, 'the switches did not change');
  await plain.close();

  // A video of 160 by 90 pixels never gets the button; made larger, it does.
  const tiny = await browser.context.newPage();
  await tiny.goto(media.base + '/tiny');
  await waitPlaying(tiny.mainFrame());
  for (let i = 0; i < 4; i++) {
    await hoverVideo(tiny);
    await tiny.waitForTimeout(200); // past the 150 ms in which pointer moves are taken together
    assert.equal((await overlay(tiny))?.button ?? null, null, 'no button over a small video');
  }
  await tiny.evaluate(() => { const v = document.getElementById('v'); v.width = 400; v.height = 225; });
  await hoverVideo(tiny);
  await until(async () => (await overlay(tiny))?.button, { what: 'the button once the video is large' });
  await tiny.close();
});

test('a blob video in a frame of another site opens the video dialog for the frame, then the page', { timeout: 60000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const page = await browser.context.newPage();
  await page.goto(media.base + '/framed');
  const frame = await until(() => page.frames().find((f) => f.url().startsWith(media.other + '/blob')), { what: 'the frame' });
  await waitPlaying(frame);
  await hoverVideo(page, '#v', frame);
  const o = await until(async () => (await overlay(page, frame))?.button, { what: 'the button in the frame' });
  await page.mouse.click(...centre(o.box));
  const b64 = (s) => Buffer.from(s).toString('base64url');
  const route = `dlg/video/${b64(media.other + '/blob')}/${b64(media.base + '/framed')}`;
  const dlg = await until(() => browser.context.pages().find((p) => decodeURIComponent(p.url()).includes(route)),
    { what: 'the video dialog for the frame and the page', timeout: 15000 });
  await dlg.close();
  await page.close();
});

test('the toolbar window: connection, capture switches the next capture follows, the skipped site, the tab\'s media', { timeout: 120000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const video = await browser.context.newPage();
  await video.goto(media.base + '/video');
  await waitPlaying(video.mainFrame());
  const videoTab = await tabIdOf(media.base + '/video');
  const popup = await browser.context.newPage();
  await popup.setViewportSize({ width: 336, height: 560 });
  const errors = [];
  popup.on('pageerror', (e) => errors.push(String(e)));
  const open = async (tabId) => {
    await popup.goto(`${POPUP}?tab=${tabId}`);
    await popup.locator('#status').waitFor({ timeout: 15000 });
  };

  await open(videoTab);
  assert.equal(await popup.locator('#status').textContent(), 'Connected to VTL 1.0.3');
  assert.match(await popup.locator('#status').getAttribute('class'), /\bok\b/);
  await popup.locator('#media .choice', { hasText: 'clip.webm' }).waitFor({ timeout: 15000 });
  assert.equal(await popup.locator('#media .choice.page').textContent(), 'Download the video of this page…');
  assert.equal(await popup.locator('label', { hasText: 'Do not catch downloads on 127.0.0.1' }).count(), 1);
  assert.equal(await popup.locator('#capture').isChecked(), true);
  await popup.locator('body').screenshot({ path: path.join(outDir, 'ext-popup-en.png') });

  // Capture off in this browser: the next download stays in the browser;
  // on again: the next one is the program's.
  const capture = async (name, onLocalhost = false) => {
    const fileBase = onLocalhost ? files.base.replace('127.0.0.1', 'localhost') : files.base;
    const url = `${fileBase}/slow/${name}?size=${200 * 1024}&rate=${64 * MiB}`;
    const page = await browser.context.newPage();
    await page.goto(`${onLocalhost ? media.other : media.base}/links?l=${encodeURIComponent(url)}`);
    await page.click('#l0');
    const where = await until(async () => {
      if ((await downloadsOfProgram()).some((d) => d.url === url)) return 'program';
      const found = await browserDownloads(url);
      return found.length && found[0].state === 'complete' ? 'browser' : null;
    }, { what: 'the download of ' + name, timeout: 25000 });
    await page.close();
    return where;
  };
  await popup.locator('#capture').uncheck();
  await until(async () => (await prefs()).paused === true, { what: 'capture paused in storage' });
  assert.equal(await capture('paused.zip'), 'browser');
  await popup.locator('#capture').check();
  await until(async () => (await prefs()).paused === false, { what: 'capture on in storage' });
  assert.equal(await capture('resumed.zip'), 'program');

  // Skipping the tab's site: stored with this browser's switches; a
  // download from that site stays in the browser, from another it does not.
  const linksPage = await browser.context.newPage();
  await linksPage.goto(media.other + '/links');
  await open(await tabIdOf(media.other + '/links'));
  const skipBox = popup.locator('#skip');
  assert.equal(await popup.locator('label', { hasText: 'Do not catch downloads on localhost' }).count(), 1);
  await skipBox.check();
  await until(async () => JSON.stringify((await prefs()).skip) === '["localhost"]', { what: 'the site skipped in storage' });
  assert.equal(await capture('skipped.zip', true), 'browser');
  assert.equal(await capture('elsewhere.zip'), 'program');
  await open(await tabIdOf(media.other + '/links'));
  assert.equal(await popup.locator('#skip').isChecked(), true, 'the box shows the stored switch');
  await popup.locator('#skip').uncheck();
  await until(async () => (await prefs()).skip.length === 0, { what: 'the site no longer skipped' });
  await linksPage.close();

  // Capture off in the program: the box is off and cannot be changed.
  await changeSettings((st) => { st.capture.enabled = false; });
  await until(async () => {
    await open(videoTab);
    return popup.locator('#capture').isDisabled();
  }, { what: 'the program\'s switch to show', timeout: 20000 });
  assert.equal(await popup.locator('#capture').isChecked(), false);
  await popup.locator('.hint', { hasText: 'Catching downloads is turned off in the VTL options.' }).waitFor({ timeout: 5000 });
  await changeSettings((st) => { st.capture.enabled = true; });

  // A tab that is no web page: no site to skip, no links to send.
  const blank = await sw.evaluate(async () => (await chrome.tabs.create({ url: 'about:blank', active: false })).id);
  await open(blank);
  assert.equal(await popup.locator('#skip').count(), 0);
  assert.equal(await popup.locator('#allLinks').isDisabled(), true);
  assert.equal(await popup.locator('#media .choice.page').count(), 0);
  await sw.evaluate((id) => chrome.tabs.remove(id), blank);

  // Vietnamese, once the program's language is.
  await changeSettings((st) => { st.language = 'vi'; });
  await until(async () => {
    await open(videoTab);
    return (await popup.locator('#status').textContent()) === 'Đã kết nối với VTL 1.0.3';
  }, { what: 'the window in Vietnamese', timeout: 20000 });
  await popup.locator('#media .choice', { hasText: 'clip.webm' }).waitFor({ timeout: 15000 });
  assert.equal(await popup.locator('#openVtl').textContent(), 'Mở VTL');
  await popup.locator('body').screenshot({ path: path.join(outDir, 'ext-popup-vi.png') });

  // The page button speaks it too.
  await video.bringToFront();
  await video.reload();
  await waitPlaying(video.mainFrame());
  const vb = await hoverVideo(video);
  const o = await until(async () => {
    const b = (await overlay(video))?.button;
    return b && b.text === 'Tải video này' ? b : null;
  }, { what: 'the button in Vietnamese' });
  await shot(video, 'ext-button-vi.png', { x: vb.x - 10, y: vb.y - 10, width: vb.width + 20, height: vb.height + 20 });
  await video.mouse.click(...centre(o.box));
  await until(async () => (await overlay(video))?.list?.rows.some((r) => r.text === 'Tải video của trang này…'), { what: 'the list in Vietnamese' });
  await shot(video, 'ext-list-vi.png', { x: vb.x - 10, y: vb.y - 10, width: vb.width + 20, height: vb.height + 20 });
  await changeSettings((st) => { st.language = 'en'; });
  assert.deepEqual(errors, []);
  await popup.close();
  await video.close();
});

test('a tab keeps the playlist its page fetched while loading, keeps its page when a file link is clicked, and a link\'s download name is kept', { timeout: 90000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const page = await browser.context.newPage();
  await page.goto(media.base + '/early');
  await until(async () => (await page.title()) === 'ready', { what: 'the page to set its address' });
  const address = media.base + '/early?autoplay=1';
  const tabId = await until(() => tabIdOf(address), { what: 'the tab at its new address' });
  const record = () => sw.evaluate(async (k) => (await chrome.storage.session.get(k))[k], 'media:' + tabId);
  // Once the address change is handled, the playlist must still be there.
  const rec = await until(async () => {
    const r = await record();
    return r && r.page === address ? r : null;
  }, { what: 'the tab\'s record to follow the address' });
  const playlist = media.base + '/s/early.m3u8';
  assert.deepEqual(rec.items.map((i) => i.url), [playlist], 'the early fetch is noted');
  assert.equal(await sw.evaluate((id) => chrome.action.getBadgeText({ tabId: id }), tabId), '1');

  // A plain file link: the program takes the file, the tab keeps its page.
  await page.click('#f');
  const fileUrl = media.base + '/files/data.bin';
  await until(async () => (await downloadsOfProgram()).some((d) => d.url === fileUrl), { what: 'the program to take the file' });
  const after = await record();
  assert.equal(after.page, address, 'the tab\'s page is still the page');
  assert.deepEqual(after.items.map((i) => i.url), [playlist]);

  // download="renamed.pdf": the program saves it under that name, as the
  // browser would.
  await page.click('#d');
  const pdfUrl = media.base + '/files/attr.pdf';
  const d = await until(async () => (await downloadsOfProgram()).find((x) => x.url === pdfUrl), { what: 'the program to take the paper' });
  assert.equal(d.fileName, 'renamed.pdf');
  await page.close();
});
