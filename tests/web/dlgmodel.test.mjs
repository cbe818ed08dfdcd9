import test from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import {
  parseExts, parseHosts, connChoices, clampInt, uiBrowserChoice, toForm, fromForm,
  tickedDays, toggleDay, newQueue, queueFiles, moved, urlExt, previewSlice, extChips,
  chartBars, tableDays, shortOrigin, PREVIEW_MAX, normTime, extensionId, idStart,
} from '../../web/static/js/dialogs/dlgmodel.js';

const base = {
  language: 'auto', theme: 'light', defaultDir: '/d', uiBrowser: 'auto', maxConns: 8, maxRetries: 20, idleTimeoutSec: 45,
  categories: [{ id: 'video', name: 'Video', exts: ['mp4'], dir: '/d/Video' }, { id: 'general', name: 'General', exts: null, dir: '/d' }],
  capture: { enabled: true, exts: ['zip'], minKB: 0, media: true, dialog: true, skipHosts: null },
  proxy: { mode: 'manual', url: 'http://p:1', user: 'u', pass: '', hasPass: true, bypass: '' },
  siteLogins: [{ host: 'a.com', user: 'x', pass: '', hasPass: true }],
  queues: [{ id: 'main' }], speedLimitKB: 77,
};

test('extension and host lists are cleaned', () => {
  assert.deepEqual(parseExts(' .ZIP, rar;;7z\t.Zip  ..tar '), ['zip', 'rar', '7z', 'tar']);
  assert.deepEqual(parseExts(''), []);
  assert.deepEqual(parseHosts('A.com\n\n  *.Local \r\n'), ['a.com', '*.local']);
});

test('connection choices keep a saved value outside the list', () => {
  assert.deepEqual(connChoices(8), [1, 2, 4, 6, 8, 12, 16, 24, 32]);
  assert.deepEqual(connChoices(3), [1, 2, 3, 4, 6, 8, 12, 16, 24, 32]);
});

test('numbers are clamped and bad input falls back', () => {
  for (const [v, want] of [['7', 7], ['0', 5], ['9999', 600], ['', 45], ['x', 45], ['12.6', 13]]) {
    assert.equal(clampInt(v, 5, 600, 45), want, v);
  }
});

test('a saved UI browser that is not found shows auto', () => {
  const br = [{ id: 'chrome', chromium: true }, { id: 'firefox', chromium: false }];
  assert.equal(uiBrowserChoice('chrome', br), 'chrome');
  assert.equal(uiBrowserChoice('firefox', br), 'auto');
  assert.equal(uiBrowserChoice('edge', br), 'auto');
});

// Number bounds as the program sends them with its settings.
const bounds = {
  maxConns: { min: 1, max: 32, default: 8 },
  maxRetries: { min: 0, max: 1000, default: 0 },
  idleTimeoutSec: { min: 5, max: 86400, default: 45 },
  'capture.minKB': { min: 0, max: 10000000, default: 0 },
};

test('form round trip keeps unshown fields and stored passwords', () => {
  const f = toForm(base);
  assert.equal(f.proxyPass, '');
  assert.equal(f.logins[0].pass, '');
  const s = fromForm(f, base, bounds);
  assert.equal(s.speedLimitKB, 77);
  assert.deepEqual(s.queues, base.queues);
  assert.equal(s.proxy.pass, '');
  assert.equal(s.proxy.hasPass, true);
  assert.deepEqual(s.siteLogins, [{ host: 'a.com', user: 'x', pass: '', hasPass: true }]);
  assert.deepEqual(s.categories[1].exts, []);
  assert.deepEqual(s.capture.exts, ['zip']);
});

test('typed passwords replace stored ones; empty rows are dropped', () => {
  const f = toForm(base);
  f.proxyPass = 'secret';
  f.logins.push({ host: ' B.COM ', user: 'y', pass: 'pw', hasPass: false }, { host: '', user: '', pass: '', hasPass: false });
  f.exts = '.MP3, mp3 flac';
  f.minKB = '99999999';
  f.maxConns = 99;
  const s = fromForm(f, base, bounds);
  assert.deepEqual([s.proxy.pass, s.proxy.hasPass], ['secret', false]);
  assert.equal(s.siteLogins.length, 2);
  assert.deepEqual(s.siteLogins[1], { host: 'b.com', user: 'y', pass: 'pw', hasPass: false });
  assert.deepEqual(s.capture.exts, ['mp3', 'flac']);
  assert.equal(s.capture.minKB, 10000000);
  assert.equal(s.maxConns, 32);
  f.idleTimeoutSec = '2';
  f.maxRetries = 'x';
  const t = fromForm(f, base, bounds);
  assert.equal(t.idleTimeoutSec, 45, 'below the minimum: the default, as the program stores it');
  assert.equal(t.maxRetries, 0, 'unreadable: the default');
  assert.equal(base.proxy.pass, '', 'base record untouched');
});

test('the private CA file travels with the form, trimmed', () => {
  // Any folder will do: the form only carries the text.
  const plain = path.join(os.tmpdir(), 'ca.pem');
  const spaced = path.join(os.homedir(), 'company ca.pem');
  assert.equal(toForm({ ...base, caFile: plain }).caFile, plain);
  const f = toForm(base);
  f.caFile = `  ${spaced} `;
  assert.equal(fromForm(f, base).caFile, spaced);
  f.caFile = '';
  assert.equal(fromForm(f, { ...base, caFile: '/old.pem' }).caFile, '', 'emptied, it is none');
});

test('every weekday ticked is saved as an empty list', () => {
  let s = { enabled: true, days: [1, 2, 3, 4, 5, 6] };
  s = toggleDay(s, 0, true);
  assert.deepEqual(s.days, []);
  assert.equal(s.enabled, true);
  assert.deepEqual(tickedDays(s), [0, 1, 2, 3, 4, 5, 6]);
});

test('unticking from every day keeps the other six', () => {
  const s = toggleDay({ enabled: true, days: [] }, 3, false);
  assert.deepEqual(s.days, [0, 1, 2, 4, 5, 6]);
  assert.equal(s.enabled, true);
});

test('unticking the last day empties the list and disables the schedule', () => {
  const s = toggleDay({ enabled: true, days: [2], start: '23:00' }, 2, false);
  assert.deepEqual(s.days, []);
  assert.equal(s.enabled, false);
  assert.equal(s.start, '23:00');
});

test('a new queue has no ID, two at once and a disabled night schedule', () => {
  const q = newQueue('Queue 2');
  assert.deepEqual(q, { id: '', name: 'Queue 2', maxActive: 2, schedule: { enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00' }, onDone: '' });
});

test('queue files: unfinished, not pending, by position then creation', () => {
  const items = [
    { id: 'a', queue: 'q', qpos: 2, created: 1, status: 'queued' },
    { id: 'b', queue: 'q', qpos: 1, created: 5, status: 'paused' },
    { id: 'c', queue: 'q', qpos: 1, created: 3, status: 'error' },
    { id: 'd', queue: 'q', qpos: 0, created: 0, status: 'completed' },
    { id: 'e', queue: 'q', qpos: 0, created: 0, status: 'queued', pending: true },
    { id: 'f', queue: 'other', qpos: 0, status: 'queued' },
  ];
  assert.deepEqual(queueFiles(items, 'q').map((v) => v.id), ['c', 'b', 'a']);
});

test('moving a file up or down swaps neighbours and stops at the ends', () => {
  assert.deepEqual(moved(['a', 'b', 'c'], 1, -1), ['b', 'a', 'c']);
  assert.deepEqual(moved(['a', 'b', 'c'], 1, 1), ['a', 'c', 'b']);
  assert.equal(moved(['a', 'b'], 0, -1), null);
  assert.equal(moved(['a', 'b'], 1, 1), null);
});

test('extensions come from the address path only', () => {
  for (const [u, want] of [
    ['https://x.com/a/File.ZIP?x=1.exe', 'zip'], ['https://x.com/a/', ''], ['https://x.com/a.b/readme', ''],
    ['https://x.com/.hidden', ''], ['https://x.com/a.tar.gz#f.pdf', 'gz'],
  ]) assert.equal(urlExt(u), want, u);
});

test('the preview shows at most 1500 addresses and counts the rest', () => {
  const urls = Array.from({ length: 1600 }, (_, i) => `https://x.com/f${i}.jpg`);
  const p = previewSlice(urls);
  assert.equal(p.shown.length, PREVIEW_MAX);
  assert.equal(p.rest, 100);
  assert.equal(previewSlice(urls.slice(0, 1500)).rest, 0);
});

test('extension chips: ten most frequent by count', () => {
  const urls = [];
  for (let i = 0; i < 12; i++) for (let k = 0; k <= i; k++) urls.push(`https://x.com/f${k}.e${i}`);
  urls.push('https://x.com/noext');
  const c = extChips(urls);
  assert.equal(c.length, 10);
  assert.deepEqual(c[0], { ext: 'e11', count: 12 });
  assert.equal(c[9].ext, 'e2');
});

test('chart bars scale to the peak with a visible minimum', () => {
  const { bars, peak } = chartBars([{ bytes: 0 }, { bytes: 1 }, { bytes: 1000 }, { bytes: 500 }]);
  assert.equal(peak, 2);
  assert.deepEqual(bars, [0, 1.5, 100, 50]);
  assert.deepEqual(chartBars([{ bytes: 0 }]), { bars: [0], peak: -1, max: 0 });
});

test('table lists days with data, newest first', () => {
  const d = [{ day: '1', bytes: 5, files: 1 }, { day: '2', bytes: 0, files: 0 }, { day: '3', bytes: 0, files: 2 }];
  assert.deepEqual(tableDays(d).map((x) => x.day), ['3', '1']);
});

test('origins are cut to 28 characters', () => {
  assert.equal(shortOrigin('chrome-extension://abc'), 'chrome-extension://abc');
  const s = shortOrigin('chrome-extension://abcdefghijklmnopqrstuvwxyz');
  assert.equal(s.length, 28);
  assert.ok(s.endsWith('…'));
});

test('paired extensions are told apart by the start of their ID', () => {
  const a = 'chrome-extension://pplmgiibpehdidgocjgcbmifimmheikk';
  const b = 'chrome-extension://pplmgiibzzzzzzzzzzzzzzzzzzzzzzzz';
  assert.equal(extensionId(a + '/'), 'pplmgiibpehdidgocjgcbmifimmheikk');
  assert.equal(idStart(a), 'pplmgiibpehd…');
  assert.notEqual(idStart(a), idStart(b));
  assert.equal(idStart('moz-extension://0f1e'), '0f1e');
  assert.equal(extensionId('no scheme'), '');
});

test('times are read in 24 hours whatever was typed', () => {
  const cases = [['7', '07:00'], ['7:5', '07:05'], ['0730', '07:30'], ['7.30', '07:30'], ['23h05', '23:05'], [' 23:59 ', '23:59'],
    ['00:00', '00:00'], ['24:00', ''], ['12:60', ''], ['11:00 PM', ''], ['', ''], ['abc', '']];
  for (const [typed, want] of cases) assert.equal(normTime(typed), want, typed);
});
