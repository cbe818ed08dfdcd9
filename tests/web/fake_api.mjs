// A stand-in for the program's API for looking at the web interface by hand
// or from a headless browser: serves web/static with the same content policy
// and answers the interface endpoints with canned, slowly changing data.
//
//   node tests/web/fake_api.mjs [port]      (THEME=dark, LANG_SETTING=vi, EMPTY=1)
//   N=10000 RUNNING=50 [UNKNOWN=20] node tests/web/fake_api.mjs ...   a large list for bench/web_list.mjs
//
// Open http://127.0.0.1:PORT/#c=test&r=main

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../web/static');
const port = Number(process.argv[2] || process.env.PORT || 28699);
const TOKEN = 'f'.repeat(64);
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; media-src 'self' blob:; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json; charset=utf-8',
  '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

const MB = 1024 * 1024;
const now = Date.now();
const home = '/Users/demo/Downloads';
const cats = [
  ['compressed', 'Compressed'], ['documents', 'Documents'], ['music', 'Music'],
  ['programs', 'Programs'], ['video', 'Video'], ['general', 'General'],
].map(([id, name]) => ({ id, name, exts: [], dir: id === 'general' ? home : `${home}/${name}` }));

let settings = {
  language: process.env.LANG_SETTING || 'en', theme: process.env.THEME || 'light', defaultDir: home,
  categories: cats, maxConns: 8, speedLimitOn: false, speedLimitKB: 2048,
  proxy: { mode: 'system', url: '', user: '', pass: '', hasPass: false, bypass: '' },
  capture: { enabled: true, exts: ['zip', 'mp4'], minKB: 0, media: true, dialog: true, skipHosts: [] },
  siteLogins: [], resumeOnStart: true, completeDialog: true, userAgent: '', maxRetries: 20, idleTimeoutSec: 45,
  autoRetry: true, serverTime: false, clipboard: true, autostart: false, notify: true, uiBrowser: 'auto',
  ytdlpPath: '', ffmpegPath: '', hlsToMp4: true,
  queues: [{ id: 'main', name: 'Main queue', maxActive: 3, schedule: { enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00' }, onDone: '' },
    { id: 'qnight1', name: 'Night', maxActive: 2, schedule: { enabled: true, start: '01:00', days: [], stopOn: false, stop: '07:00' }, onDone: '' }],
};
let settingsRev = 1;
let rev = 0;
const tombs = [];

function mk(id, fileName, category, o = {}) {
  return {
    id, url: o.url || `https://downloads.example.com/files/${encodeURIComponent(fileName)}`, kind: o.kind || 'http',
    dir: cats.find((c) => c.id === category).dir, fileName, path: `${cats.find((c) => c.id === category).dir}/${fileName}`,
    category, size: o.size ?? -1, done: o.done ?? 0, status: o.status || 'paused', resumable: o.resumable ?? 1,
    maxConns: 8, conns: 0, speed: o.speed || 0, eta: 0, created: o.created || now - 3600e3, exists: o.status === 'completed',
    rev: 0, ...o.extra,
  };
}

const items = new Map();
const add = (v) => { v.rev = ++rev; items.set(v.id, v); };
if (!process.env.EMPTY) {
  add(mk('a00000000001', 'ubuntu-24.04.1-desktop-amd64.iso', 'compressed', { size: 5.7 * 1024 * MB, done: 2.1 * 1024 * MB, status: 'downloading', speed: 11.4 * MB, created: now - 600e3, extra: { conns: 8, lastTry: now - 300e3 } }));
  add(mk('a00000000002', 'Quarterly report 2024 — final <draft>.pdf', 'documents', { size: 3.2 * MB, done: 3.2 * MB, status: 'completed', created: now - 86400e3 * 2, extra: { finished: now - 86400e3 * 2 + 4000, activeMs: 4200, avgSpeed: 780e3, desc: 'for the board meeting' } }));
  add(mk('a00000000003', 'lofi-beats-mix-vol3.flac', 'music', { size: 412 * MB, done: 138 * MB, status: 'paused', created: now - 7200e3, extra: { lastTry: now - 5000e3 } }));
  add(mk('a00000000004', 'VSCode-darwin-universal.zip', 'programs', { size: 198 * MB, done: 0, status: 'queued', created: now - 1800e3, extra: { queue: 'main', qpos: 1 } }));
  add(mk('a00000000005', 'conference-keynote-1080p.mp4', 'video', { size: 1.4 * 1024 * MB, done: 980 * MB, status: 'downloading', speed: 4.8 * MB, created: now - 900e3, extra: { conns: 6, lastTry: now - 700e3 } }));
  add(mk('a00000000006', 'dataset-2023-full.tar.gz', 'compressed', { size: 12 * 1024 * MB, done: 1.1 * 1024 * MB, status: 'error', created: now - 86400e3, extra: { err: 'access denied or link expired (HTTP 403)', errCode: 'gone', lastTry: now - 40000e3 } }));
  add(mk('a00000000007', 'live-stream-recording.mp4', 'video', { kind: 'hls', size: -1, done: 64 * MB, status: 'downloading', speed: 2.2 * MB, created: now - 300e3, extra: { hls: { total: 420, doneSeg: 133, variant: 'https://v.example.com/720.m3u8', label: '720p' }, conns: 4 } }));
  add(mk('a00000000008', 'holiday-photos.zip', 'compressed', { size: 860 * MB, done: 860 * MB, status: 'completed', created: now - 86400e3 * 6, extra: { finished: now - 86400e3 * 6 } }));
  add(mk('a00000000009', 'node-v20.11.1.pkg', 'programs', { size: 71 * MB, done: 12 * MB, status: 'connecting', created: now - 60e3, extra: { errCode: 'timeout', err: 'the server did not answer in time' } }));
  add(mk('a00000000010', 'podcast-episode-212.mp3', 'music', { size: 58 * MB, done: 0, status: 'error', created: now - 4000e3, extra: { retryAt: now + 45e3, err: 'connection problem: reset', errCode: 'network' } }));
  add(mk('a00000000011', 'README.txt', 'documents', { size: 1023, done: 1023, status: 'completed', created: now - 86400e3 * 40, extra: { finished: now - 86400e3 * 40 } }));
  add(mk('a00000000012', 'night-backup-2.img', 'compressed', { size: 20 * 1024 * MB, done: 0, status: 'queued', created: now - 500e3, extra: { queue: 'qnight1', qpos: 2 } }));
}

// A large list: N downloads of which RUNNING are downloading, the first
// UNKNOWN of those without a known size.
const bulkN = Number(process.env.N || 0);
const bulkRunning = Number(process.env.RUNNING || 0);
const bulkUnknown = Number(process.env.UNKNOWN || 0);
for (let i = 0; i < bulkN; i++) {
  const cat = cats[i % cats.length].id;
  const run = i < bulkRunning;
  const size = i < bulkUnknown ? -1 : (1 + (i * 7919) % 4000) * MB;
  const status = run ? 'downloading' : ['completed', 'paused', 'queued', 'error', 'completed'][i % 5];
  add(mk('b' + String(i).padStart(11, '0'), `bulk-file-${i}-${(i * 2654435761 % 100000).toString(36)}.${['zip', 'mp4', 'pdf', 'iso', 'flac'][i % 5]}`, cat, {
    size, done: status === 'completed' ? size : size < 0 ? 5 * MB : Math.round(size * ((i * 37) % 100) / 100), status,
    speed: run ? (1 + (i * 13) % 40) * 256 * 1024 : 0, created: now - i * 60e3,
    extra: status === 'queued' ? { queue: 'main', qpos: i } : status === 'error' ? { err: 'connection problem: reset', errCode: 'network' } : {},
  }));
}

function tick() {
  for (const v of items.values()) {
    if (v.status === 'downloading') {
      if (bulkN) v.speed = Math.max(64 * 1024, Math.round(v.speed * (0.85 + Math.random() * 0.3)));
      const step = v.speed * 0.6 * (0.8 + Math.random() * 0.4);
      v.done = v.size > 0 ? Math.min(v.size, v.done + step) : v.done + step;
      if (v.hls) v.hls.doneSeg = Math.min(v.hls.total, v.hls.doneSeg + 1);
      v.eta = v.size > 0 && v.speed > 0 ? Math.round((v.size - v.done) / v.speed) : 0;
      if (bulkN && v.size > 0 && v.done >= v.size) v.done = 0; // keeps RUNNING running
      if (v.size > 0 && v.done >= v.size) { v.status = 'completed'; v.finished = Date.now(); v.speed = 0; v.conns = 0; }
      v.rev = ++rev;
    }
  }
}

function segsOf(v) {
  if (v.size <= 0) return [{ start: 0, end: -1, recv: v.done, busy: true, state: 'receiving' }];
  const n = v.status === 'downloading' ? 6 : 1;
  const per = Math.floor(v.size / n);
  const out = [];
  for (let i = 0; i < n; i++) {
    const s = i * per;
    const e = i === n - 1 ? v.size : s + per;
    const frac = Math.min(1, v.done / v.size + (i % 3) * 0.05);
    out.push({ start: s, end: e, recv: Math.round(s + (e - s) * frac), busy: v.status === 'downloading' && frac < 1, state: frac >= 1 ? 'done' : i === 2 ? 'retry' : 'receiving' });
  }
  return out;
}

function snapshot(since) {
  const full = since === 0 || since > rev;
  const list = [...items.values()].filter((v) => full || v.rev > since);
  const out = {
    rev, full, items: list, speed: 0, active: 0,
    queues: settings.queues.map((q) => ({ id: q.id, running: q.id === 'main', total: 1, waiting: 1, active: 0 })),
    settingsRev, limitOn: settings.speedLimitOn, limitKB: settings.speedLimitKB, now: Date.now(),
  };
  for (const v of items.values()) if (['connecting', 'downloading', 'finishing'].includes(v.status)) { out.active++; out.speed += v.speed || 0; }
  if (!full) {
    const rm = tombs.filter((x) => x.rev > since).map((x) => x.id);
    if (rm.length) out.removed = rm;
  }
  if (process.env.EXT_OLD) out.extOld = true;
  if (process.env.OTHER_COPY) out.otherCopy = '/Applications/Old Vantrel.app';
  return out;
}

function send(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    let s = '';
    req.on('data', (c) => { s += c; });
    req.on('end', () => { try { resolve(s ? JSON.parse(s) : {}); } catch { resolve({}); } });
  });
}

setInterval(tick, 600);

const server = http.createServer(async (req, res) => {
  const u = new URL(req.url, 'http://x');
  const p = u.pathname;
  if (p.startsWith('/api/')) {
    if (p === '/api/auth/exchange') {
      const b = await readBody(req);
      if (b.code === 'test') return send(res, 200, { token: TOKEN });
      return send(res, 401, { error: 'the code is not valid any more' });
    }
    if (req.headers['x-vtl-token'] !== TOKEN) return send(res, 401, { error: 'unauthorized' });
    const body = req.method === 'POST' || req.method === 'PUT' ? await readBody(req) : {};
    if (process.env.LOG) console.log(req.method, p + u.search, JSON.stringify(body));
    if (p === '/api/state') return send(res, 200, snapshot(Number(u.searchParams.get('since')) || 0));
    if (p === '/api/about') return send(res, 200, { name: 'Vantrel', version: '1.0.3', os: 'darwin', arch: 'amd64', dataDir: '/Users/demo/Library/Application Support/Vantrel', port, exe: '/Applications/Vantrel.app/Contents/MacOS/vtl', sep: '/', extDir: '/x/extension', sysLang: 'en', langChosen: false });
    if (p === '/api/settings' && req.method === 'GET') return send(res, 200, { settings, rev: settingsRev, defaultExts: ['zip'], defaultUA: 'Mozilla/5.0' });
    if (p === '/api/settings' && req.method === 'PUT') { settings = body; settingsRev++; return send(res, 200, { settings, rev: settingsRev }); }
    let m = p.match(/^\/api\/downloads\/([0-9a-f]+)$/);
    if (m) {
      const v = items.get(m[1]);
      return v ? send(res, 200, { ...v, segs: segsOf(v) }) : send(res, 404, { error: 'not found' });
    }
    m = p.match(/^\/api\/downloads\/([0-9a-f]+)\/(\w+)$/);
    if (m) {
      const v = items.get(m[1]);
      if (!v) return send(res, 404, { error: 'not found' });
      const a = m[2];
      if (a === 'pause') { v.status = 'paused'; v.speed = 0; }
      else if (a === 'start') { v.status = 'downloading'; v.speed = 3 * MB; }
      else if (a === 'remove') { items.delete(v.id); tombs.push({ id: v.id, rev: ++rev }); return send(res, 200, { ok: true }); }
      else if (a === 'confirm') { v.pending = false; Object.assign(v, body.fileName ? { fileName: body.fileName } : {}); }
      else if (a === 'update') Object.assign(v, body);
      else if (a === 'open' || a === 'reveal') return send(res, 200, { ok: true });
      v.rev = ++rev;
      return send(res, 200, v);
    }
    if (p === '/api/downloads') {
      const id = Math.random().toString(16).slice(2, 14).padEnd(12, '0');
      const name = decodeURIComponent((body.url || '').split('/').pop() || 'file');
      const v = mk(id, name, 'general', { url: body.url, status: 'connecting', size: 48 * MB, extra: { pending: !!body.pending } });
      add(v);
      return send(res, 200, { download: v, duplicates: [] });
    }
    if (p === '/api/bulk') {
      let done = 0;
      for (const id of body.ids || []) {
        const v = items.get(id);
        if (!v) continue;
        done++;
        if (body.action === 'remove') { items.delete(id); tombs.push({ id, rev: ++rev }); continue; }
        if (body.action === 'pause') { v.status = 'paused'; v.speed = 0; }
        if (body.action === 'start') { v.status = 'downloading'; v.speed = 2 * MB; }
        if (body.action === 'queue') v.queue = body.queue;
        v.rev = ++rev;
      }
      return send(res, 200, { done, failed: 0, error: '' });
    }
    if (p === '/api/fs') return send(res, 200, { path: u.searchParams.get('path') || home, parent: '/Users/demo', sep: '/', entries: [{ name: 'Music', path: home + '/Music' }, { name: 'Video', path: home + '/Video' }], roots: [{ name: 'Downloads', path: home }, { name: '/', path: '/' }] });
    if (p === '/api/fs/pick') return send(res, 200, { unsupported: true });
    if (p === '/api/limit') { settings.speedLimitOn = !!body.on; if (body.kb > 0) settings.speedLimitKB = body.kb; settingsRev++; return send(res, 200, { ok: true }); }
    if (p === '/api/browsers') return send(res, 200, { browsers: [{ id: 'chrome', name: 'Google Chrome', chromium: true, extPage: 'chrome://extensions' }, { id: 'firefox', name: 'Firefox', chromium: false, extPage: 'about:addons' }], extDir: '/Users/demo/Library/Application Support/Vantrel/extension', paired: [{ origin: 'chrome-extension://abcdefghijklmnopabcdefghijklmnop', token: '', name: 'Vantrel for Chrome', created: now }], knownIds: [] });
    if (p === '/api/browsers/open') return send(res, 200, { ok: true, page: 'chrome://extensions', typed: false });
    if (p === '/api/stats') {
      const days = [];
      for (let i = 29; i >= 0; i--) {
        const d = new Date(now - i * 86400e3);
        const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
        const bytes = i % 4 === 1 ? 0 : Math.round((1 + Math.sin(i)) * 900 * MB + (i === 6 ? 6 * 1024 * MB : 0));
        days.push({ day, bytes, files: bytes ? 1 + (i % 5) : 0 });
      }
      return send(res, 200, { totalBytes: 412 * 1024 * MB, totalFiles: 1873, since: '2025-03-02', days, byCategory: { compressed: 4, documents: 2, music: 2, programs: 2, video: 2 }, byStatus: { completed: 3, downloading: 3, paused: 1, queued: 2, error: 2, connecting: 1 }, listBytes: 864 * MB, listCount: 12 });
    }
    if (p === '/api/batch/expand') {
      const m2 = /\[(\d+)-(\d+)\]/.exec(body.pattern || '');
      if (m2) {
        const out = [];
        for (let i = Number(m2[1]); i <= Number(m2[2]); i++) out.push((body.pattern || '').replace(m2[0], String(i).padStart(m2[1].length, '0')));
        return send(res, 200, { urls: out });
      }
      return send(res, 200, { urls: (body.text || '').match(/https?:\/\/\S+/g) || [] });
    }
    if (p === '/api/batch/add') return send(res, 200, { added: (body.urls || []).length, failed: 0 });
    m = p.match(/^\/api\/batch\/(\w+)$/);
    if (m) {
      if (m[1] === 'gone') return send(res, 404, { error: 'not found' });
      const urls = [];
      for (let i = 0; i < 1620; i++) urls.push(`https://cdn.example.com/set/img${i}.${['jpg', 'png', 'zip', 'pdf'][i % 7 % 4]}`);
      return send(res, 200, { urls, referrer: 'https://example.com/gallery', title: 'Gallery', pageUrl: 'https://example.com/gallery' });
    }
    return send(res, 200, { ok: true });
  }
  let rel = path.posix.normalize(p);
  if (rel === '/') rel = '/index.html';
  // The program embeds the fonts from web/fonts; here they come from there.
  if (rel === '/fonts.css' || rel.startsWith('/fonts/')) {
    const pkgs = path.resolve(here, '../../web/fonts/node_modules/@fontsource');
    let file = path.resolve(here, '../../web/fonts/fonts.css');
    if (rel !== '/fonts.css') {
      const name = path.basename(rel);
      file = ['be-vietnam-pro', 'archivo'].map((k) => path.join(pkgs, k, 'files', name)).find((f) => fs.existsSync(f)) || '';
    }
    if (!fs.existsSync(path.join(pkgs, 'be-vietnam-pro'))) file = '';
    res.writeHead(file || rel === '/fonts.css' ? 200 : 404, { 'Content-Type': TYPES[path.extname(rel)] || 'text/css; charset=utf-8', 'Cache-Control': 'no-cache', 'Content-Security-Policy': CSP });
    res.end(file ? fs.readFileSync(file) : '');
    return;
  }
  const file = path.join(root, rel);
  if (!file.startsWith(root)) { res.writeHead(404); res.end(); return; }
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('404 page not found'); return; }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream', 'Cache-Control': 'no-cache', 'Content-Security-Policy': CSP });
    res.end(data);
  });
});
server.listen(port, '127.0.0.1', () => console.log(`fake api on http://127.0.0.1:${port}/#c=test&r=main`));
