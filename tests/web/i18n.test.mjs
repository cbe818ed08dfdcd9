import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dicts, setLang, t, fmtSize, fmtSpeed, fmtEta, fmtDate, fmtPercent, percentOf, statusText, errText,
  effectiveLang, browserLang, fmtDuration, apiErrText,
} from '../../web/static/js/i18n.js';

// The key groups of the interface dictionary with the names every screen
// relies on ("opt" is checked by count, its names belong to the options dialog).
const GROUPS = {
  menu: 'tasks file downloads view help',
  a11y: 'list menubar toolbar',
  act: 'about addUrl batch browserSetup copyUrl darkTheme delete exit export import langAuto limiterOn limiterSet moveToQueue open openFolder props redownload refreshAddr pickQuality removeFromQueue resume shortcuts showCategories showProgress stats stop video videoTools',
  add: 'title address badUrl useAuth user pass more referer refererHint checksum checksumHint conns',
  ask: 'alsoFiles deleteCompleted deleteMany deleteOne deletePartial exit exitActive redownload',
  bat: 'addQueue startNow added all none catAuto count dirAuto empty expired findLinks listHint listPh makeList more noExt nothingFound onlyType patternHint preview tabList tabPattern',
  btn: 'apply browse cancel close copy create later ok pause removeFromList resume retry save start',
  cat: 'compressed documents music programs video general',
  col: 'name q qTitle size status eta speed last desc',
  conn: 'connecting receiving retry done waiting merging converting',
  date: 'today',
  day: 'sun mon tue wed thu fri sat',
  done: 'title subtitle address savedAs time verified noMore',
  empty: 'title text filter search',
  err: 'network timeout dns tls http auth gone changed disk nospace folder checksum url tool proto overlimit internal live drm format needffmpeg geo botcheck site',
  eta: 'hm ms s long',
  fp: 'title path folders go up empty new newName name choose waiting useOwn',
  copy: 'other remove later started settings',
  ext: 'old oldOk oldOther',
  info: 'title category saveTo fileName desc quality rememberFor fullPath rememberHint connecting retrying sizeUnknown resumeYes resumeNo kindHls kindVideo already duplicate gone addedLater',
  key: 'click paste enter space selectAll multi esc',
  lim: 'title on max hint',
  lock: 'title text',
  off: 'title text',
  msg: 'completed copied failed fileGone fileTooBig noCompleted nothingToExport saved someFailed',
  pair: 'title text allow deny',
  pg: 'title tabStatus tabLimit tabDone status size done speed eta resume resumeYes resumeNo resumeUnknown segments connDone connInfo connNone connStopped hideDetails showDetails limitThis limitMax limitHint openDone autoRetry',
  ph: 'search',
  props: 'title added finished finalUrl have noQueue page queue',
  queue: 'main new running',
  refresh: 'text newUrl go',
  sb: 'files selected active idle offline queueRunning limitOn limitOff',
  sch: 'tabSchedule tabFiles name enable startAt onDays stopAt onDone doneNothing doneExit doneShutdown shutdownHint maxActive maxActiveUnit noFiles up down newQueue deleteQueue deleteQueueAsk cannotDeleteMain started',
  shut: 'title text hint cancel',
  side: 'title all unfinished finished queues',
  st: 'completed connecting downloading error errorRetry finishing paused pausedAt queued queuedRetry retrying',
  stat: 'chartTitle day downloaded files filesHead last30 listTitle byStatus byCategory none showChart showTable today total totalFiles',
  tb: 'add resume stop stopAll delete deleteDone options scheduler startQueue stopQueue video batch',
  unit: 'sec',
  win: 'canClose',
  about: 'version data port privacy fonts',
  vid: 'address hint lookup looking duration noFormats download needAll needFfmpegNow needFfmpeg moreWithFfmpeg needDeno installBtn installPlain installing installFailed manual tryUpdate oldYtdlp updateYtdlp listNote rights',
};

test('both languages have the same keys, every named key and 100 option texts', () => {
  const en = Object.keys(dicts.en).sort();
  const vi = Object.keys(dicts.vi).sort();
  assert.deepEqual(vi, en);
  for (const [g, names] of Object.entries(GROUPS)) {
    for (const n of names.split(' ')) {
      const k = `${g}.${n}`;
      assert.equal(typeof dicts.en[k], 'string', 'en ' + k);
      assert.equal(typeof dicts.vi[k], 'string', 'vi ' + k);
      assert.ok(dicts.en[k] && dicts.vi[k], 'empty text ' + k);
    }
  }
  assert.equal(en.filter((k) => k.startsWith('opt.')).length, 100);
});

test('placeholders are the same in both languages', () => {
  const ph = (s) => (s.match(/\{\w+\}/g) || []).sort().join(',');
  for (const k of Object.keys(dicts.en)) assert.equal(ph(dicts.vi[k]), ph(dicts.en[k]), k);
});

test('the error group carries the engine codes with their display texts', () => {
  assert.equal(dicts.en['err.nospace'], 'Not enough free disk space');
  assert.equal(dicts.vi['err.nospace'], 'Ổ cứng không đủ chỗ trống');
  assert.equal(dicts.en['err.tls'], 'The site’s security certificate is not trusted');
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
