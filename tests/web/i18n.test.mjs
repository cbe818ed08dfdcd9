import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  dicts, setLang, t, fmtSize, fmtSpeed, fmtEta, fmtDate, fmtPercent, percentOf, statusText, errText,
  effectiveLang, browserLang, fmtDuration, apiErrText,
} from '../../web/static/js/i18n/i18n.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const jsDir = path.join(here, '../../web/static/js');

// Every string literal of the interface's modules (the dictionaries aside)
// shaped like a dictionary key ("group.name") of a group the dictionary
// has: the keys given to t() directly and those kept in tables for it.
function keysUsed() {
  const groups = new Set(Object.keys(dicts.en).map((k) => k.split('.')[0]));
  const used = new Map();
  const files = fs.readdirSync(jsDir, { recursive: true });
  for (const f of files.filter((n) => n.endsWith('.js') && !/^lang-/.test(path.basename(n)))) {
    const src = fs.readFileSync(path.join(jsDir, f), 'utf8');
    for (const m of src.matchAll(/(['"`])([a-z][a-zA-Z0-9]*\.[a-zA-Z][a-zA-Z0-9.]*)\1/g)) {
      if (groups.has(m[2].split('.')[0])) used.set(m[2], f);
    }
  }
  return used;
}

// The error codes the engine can give a download, from its own table.
function engineErrorCodes() {
  const src = fs.readFileSync(path.join(here, '../../internal/model/srcerror.hpp'), 'utf8');
  const table = src.slice(src.indexOf('namespace code {'), src.indexOf('}  // namespace code'));
  // A cancelled run is stopped or paused, never shown as an error.
  return [...table.matchAll(/= "([a-z]+)";/g)].map((m) => m[1]).filter((c) => c !== 'canceled');
}

test('both languages have the same keys, and every key the interface uses is in both', () => {
  const en = Object.keys(dicts.en).sort();
  const vi = Object.keys(dicts.vi).sort();
  assert.deepEqual(vi, en);
  const used = keysUsed();
  assert.ok(used.size > 0, 'keys were found in the modules');
  for (const [k, file] of used) {
    assert.ok(dicts.en[k], `en ${k} (used in ${file})`);
    assert.ok(dicts.vi[k], `vi ${k} (used in ${file})`);
  }
});

test('every error code of the engine has its text in both languages', () => {
  const codes = engineErrorCodes();
  assert.ok(codes.includes('network') && codes.includes('nospace'), 'the table was read: ' + codes);
  for (const c of codes) {
    assert.ok(dicts.en['err.' + c], 'en err.' + c);
    assert.ok(dicts.vi['err.' + c], 'vi err.' + c);
  }
});

test('placeholders are the same in both languages', () => {
  const ph = (s) => (s.match(/\{\w+\}/g) || []).sort().join(',');
  for (const k of Object.keys(dicts.en)) assert.equal(ph(dicts.vi[k]), ph(dicts.en[k]), k);
});

test('the error group carries the engine codes with their display texts', () => {
  assert.equal(dicts.en['err.nospace'], 'Not enough free disk space');
  assert.equal(dicts.vi['err.nospace'], 'Ổ cứng không đủ chỗ trống');
  assert.equal(dicts.en['err.tls'], 'The site’s security certificate or TLS version is not accepted');
});

test('lookup falls back to English, then to the key; missing values keep their placeholder', () => {
  dicts.en['zz.onlyEn'] = 'only {a} and {b}';
  try {
    setLang('vi');
    assert.equal(t('zz.onlyEn', { a: 1 }), 'only 1 and {b}');
    assert.equal(t('zz.none'), 'zz.none');
    assert.equal(t('btn.ok'), 'Đồng ý');
  } finally {
    delete dicts.en['zz.onlyEn'];
    setLang('en');
  }
});

test('effective language', () => {
  const cases = [
    ['vi', 'en', 'en-US', 'vi'], ['en', 'vi', 'vi-VN', 'en'], ['auto', 'vi', 'en-US', 'vi'],
    ['auto', 'en', 'vi', 'en'], ['auto', 'fr', 'vi-VN', 'vi'], ['auto', '', 'de-DE', 'en'], [undefined, undefined, 'VI', 'vi'],
  ];
  for (const [setting, sys, nav, want] of cases) assert.equal(effectiveLang(setting, sys, nav), want, JSON.stringify([setting, sys, nav]));
  assert.equal(browserLang(''), 'en');
});

test('sizes use binary units with the language marks', () => {
  const KB = 1024;
  const MB = KB * KB;
  const cases = [
    ['en', 0, '0 B'], ['en', 1023, '1,023 B'], ['vi', 1023, '1.023 B'], ['en', 1024, '1.0 KB'],
    ['en', 1536, '1.5 KB'], ['vi', 1536, '1,5 KB'], ['en', 100 * KB, '100 KB'], ['en', 150 * MB, '150 MB'],
    ['en', 1.5 * MB, '1.50 MB'], ['en', 1.5 * 1024 * MB, '1.50 GB'], ['en', 2 * 1024 * 1024 * MB, '2.00 TB'],
    ['en', 5000 * 1024 * 1024 * MB, '5,000 TB'], ['en', -1, ''], ['en', NaN, ''],
  ];
  for (const [l, n, want] of cases) { setLang(l); assert.equal(fmtSize(n), want, `${l} ${n}`); }
  setLang('en');
  assert.equal(fmtSpeed(2048), '2.0 KB/s');
  assert.equal(fmtSpeed(0), '');
  assert.equal(fmtSpeed(-3), '');
});

test('remaining time', () => {
  setLang('en');
  const cases = [[0, ''], [-4, ''], [0.4, ''], [59.4, '59 s'], [59.6, '1 min 0 s'], [125, '2 min 5 s'], [3725, '1 h 2 min'], [99 * 3600, '99 h 0 min'], [99 * 3600 + 1, 'more than 99 h']];
  for (const [s, want] of cases) assert.equal(fmtEta(s), want, String(s));
  setLang('vi');
  assert.equal(fmtEta(3725), '1 giờ 2 phút');
  setLang('en');
});

test('dates: today with the time, other days by language', () => {
  const now = new Date(2024, 2, 7, 18, 0).getTime();
  setLang('en');
  assert.equal(fmtDate(new Date(2024, 2, 7, 9, 5).getTime(), now), 'Today 09:05');
  assert.equal(fmtDate(new Date(2024, 2, 6, 23, 59).getTime(), now), '2024-03-06 23:59');
  setLang('vi');
  assert.equal(fmtDate(new Date(2024, 2, 6, 23, 59).getTime(), now), '06/03/2024 23:59');
  assert.equal(fmtDate(new Date(2024, 2, 7, 9, 5).getTime(), now), 'Hôm nay 09:05');
  setLang('en');
  assert.equal(fmtDate(0, now), '');
});

test('percent is clamped and cut to one decimal', () => {
  setLang('en');
  const cases = [[999, 1000, '99.9%'], [9999, 10000, '99.9%'], [1000, 1000, '100%'], [1200, 1000, '100%'], [0, 1000, '0.0%'], [5, -1, ''], [5, 0, '']];
  for (const [done, size, want] of cases) assert.equal(fmtPercent({ done, size }), want, `${done}/${size}`);
  assert.equal(percentOf({ done: 1, size: 3 }), 33.3);
  setLang('vi');
  assert.equal(fmtPercent({ done: 1, size: 3 }), '33,3%');
  setLang('en');
});

test('status texts', () => {
  setLang('en');
  const at = new Date(2024, 0, 1, 14, 3, 9).getTime();
  const cases = [
    [{ status: 'downloading', size: 200, done: 50 }, '25.0%'],
    [{ status: 'downloading', size: -1, done: 1536 }, '1.5 KB'],
    [{ status: 'downloading', kind: 'hls', size: -1, done: 10, hls: { total: 420, doneSeg: 133 } }, '133 / 420 parts'],
    [{ status: 'connecting' }, 'Connecting…'],
    [{ status: 'connecting', errCode: 'timeout' }, 'Retrying…'],
    [{ status: 'paused', size: 100, done: 0 }, 'Stopped'],
    [{ status: 'paused', size: 100, done: 50 }, 'Stopped at 50.0%'],
    [{ status: 'paused', size: 100, done: 100 }, 'Stopped'],
    [{ status: 'paused', size: -1, done: 100 }, 'Stopped'],
    [{ status: 'queued' }, 'Queued'],
    [{ status: 'queued', retryAt: at }, 'Queued, retry at 14:03:09'],
    [{ status: 'error', retryAt: at, errCode: 'network' }, 'Error, retry at 14:03:09'],
    [{ status: 'error', errCode: 'nospace', err: 'not enough free disk space (x)' }, 'Error: Not enough free disk space'],
    [{ status: 'error', errCode: 'weird', err: 'something odd' }, 'Error: something odd'],
    [{ status: 'error' }, 'Error: Something went wrong'],
    [{ status: 'finishing' }, 'Finishing…'],
    [{ status: 'completed' }, 'Completed'],
  ];
  for (const [v, want] of cases) assert.equal(statusText(v), want, JSON.stringify(v));
  assert.equal(errText({ errCode: 'gone', err: 'x' }), 'The file is no longer on the server, or the link has expired');
});

test('durations read like "1 min 3 s"', () => {
  setLang('en');
  const cases = [[0, '0 s'], [400, '0 s'], [3000, '3 s'], [63000, '1 min 3 s'], [3600e3 + 120e3, '1 h 2 min'], [150 * 3600e3, '150 h 0 min']];
  for (const [ms, want] of cases) assert.equal(fmtDuration(ms), want, String(ms));
  setLang('vi');
  assert.equal(fmtDuration(63000), '1 phút 3 giây');
  setLang('en');
});

test('failed requests read in the page language: codes, no answer, no answer in time, gone', () => {
  const cases = [
    [{ status: 400, code: 'folder', message: 'the folder x cannot be used' }, 'err.folder'],
    [{ status: 0, code: 'offline', message: 'offline' }, 'net.offline'],
    [{ status: 0, code: 'timeout', message: 'timeout' }, 'net.timeout'],
    [{ status: 404, code: '', message: 'not found' }, 'info.gone'],
  ];
  for (const l of ['en', 'vi']) {
    setLang(l);
    for (const [e, key] of cases) assert.equal(apiErrText(e), dicts[l][key], l + ' ' + key);
    assert.equal(apiErrText({ status: 400, message: 'a plain message' }), 'a plain message');
  }
  setLang('en');
});
