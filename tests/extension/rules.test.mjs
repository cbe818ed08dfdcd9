// The extension's own decisions, as tables: where it looks for the program,
// which downloads it takes over, which responses it notes as media, and the
// helpers around them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../extension/files/rules.js';
import '../../extension/files/i18n.js';

const I = globalThis.vtlI18n;

test('port search: last good port first, then the program ports in order', () => {
  const cases = [
    [0, [28640, 28641, 28642, 28643, 28644]],
    [undefined, [28640, 28641, 28642, 28643, 28644]],
    [28642, [28642, 28640, 28641, 28643, 28644]],
    [28644, [28644, 28640, 28641, 28642, 28643]],
    [31000, [31000, 28640, 28641, 28642, 28643, 28644]],
    [-5, [28640, 28641, 28642, 28643, 28644]],
    [70000, [28640, 28641, 28642, 28643, 28644]],
    ['28642', [28640, 28641, 28642, 28643, 28644]],
  ];
  for (const [last, want] of cases) assert.deepEqual(R.portOrder(last), want, String(last));
});

test('versions compare part by part as numbers', () => {
  const cases = [
    ['1.0.3', '1.0.3', 0], ['1.0.10', '1.0.9', 1], ['1.0.2', '1.0.3', -1], ['1.0', '1.0.0', 0],
    ['1.0.3.0', '1.0.3', 0], ['2', '1.99.99', 1], ['1.x', '1.0', 0], ['', '0', 0], [' 1 .2', '1.2', 0],
  ];
  for (const [a, b, want] of cases) assert.equal(R.compareVersions(a, b), want, `${a} vs ${b}`);
});

test('host patterns: equal or a subdomain, leading "*." and "." ignored', () => {
  const cases = [
    ['example.com', 'example.com', true], ['dl.example.com', 'example.com', true], ['a.b.example.com', '*.example.com', true],
    ['example.com', '.example.com', true], ['EXAMPLE.com', ' Example.COM ', true], ['badexample.com', 'example.com', false],
    ['example.com.evil', 'example.com', false], ['example.com', 'dl.example.com', false], ['example.com', '', false],
    ['', 'example.com', false], ['example.com', '*.', false],
  ];
  for (const [host, pattern, want] of cases) assert.equal(R.hostMatches(host, pattern), want, `${host} ~ ${pattern}`);
});

test('file extensions of downloads', () => {
  const cases = [
    ['setup.EXE', '', 'exe'], ['/home/u/Downloads/a.tar.gz', '', 'gz'], ['C:\\Users\\u\\x.iso', '', 'iso'],
    ['.bashrc', '', ''], ['noext', '', ''], ['a.toolongext', '', ''], ['a.zi p', '', ''],
    ['', 'http://h.example/dl/file%20one.ZIP?x=1', 'zip'], ['', 'http://h.example/dl/', ''], ['', 'http://h.example/%E0%A4%A.bin', 'bin'],
    ['download', 'http://h.example/real.7z', '7z'], ['', 'not a url', ''],
  ];
  for (const [name, url, want] of cases) assert.equal(R.downloadExt(name, url), want, `${name} ${url}`);
});

test('which browser downloads are taken over', () => {
  const cfg = { enabled: true, exts: ['zip', 'iso', 'mp4'], minKB: 100, skipHosts: ['skip.example', '*.cdn.example'] };
  const base = { url: 'https://files.example/a.zip', finalUrl: 'https://files.example/a.zip', filename: 'a.zip', totalBytes: 500000, fileSize: 0, byExtensionId: '', referrer: 'https://files.example/' };
  const posted = new Set(['https://forms.example/export.zip']);
  const env = (over = {}) => ({ paused: false, cfg, skip: ['mine.example'], postedRecently: (u) => posted.has(u), ...over });
  const cases = [
    ['a listed type', {}, {}, ''],
    ['paused in this browser', {}, { paused: true }, 'paused'],
    ['capture off in the program', {}, { cfg: { ...cfg, enabled: false } }, 'disabled'],
    ['started by an extension', { byExtensionId: 'abc' }, {}, 'extension'],
    ['a data address', { url: 'data:text/plain,x', finalUrl: '' }, {}, 'address'],
    ['a blob address', { url: 'blob:https://files.example/1', finalUrl: '' }, {}, 'address'],
    ['ftp', { url: 'ftp://files.example/a.zip', finalUrl: '' }, {}, ''],
    ['final address decides', { url: 'https://skip.example/a.zip', finalUrl: 'https://files.example/a.zip' }, {}, ''],
    ['skipped host', { finalUrl: 'https://skip.example/a.zip' }, {}, 'skipped'],
    ['skipped subdomain with *.', { finalUrl: 'https://eu.cdn.example/a.zip' }, {}, 'skipped'],
    ['skipped by this browser', { finalUrl: 'https://dl.mine.example/a.zip' }, {}, 'skipped'],
    ['skipped referrer', { referrer: 'https://skip.example/page' }, {}, 'skipped'],
    ['type not listed', { filename: 'a.exe', finalUrl: 'https://files.example/a.exe' }, {}, 'type'],
    ['type from the address', { filename: '', finalUrl: 'https://files.example/b.ISO' }, {}, ''],
    ['no type at all', { filename: 'download', finalUrl: 'https://files.example/get?id=1' }, {}, 'type'],
    ['under the minimum', { totalBytes: 100 * 1024 - 1 }, {}, 'small'],
    ['at the minimum', { totalBytes: 100 * 1024 }, {}, ''],
    ['file size when no total', { totalBytes: 0, fileSize: 2000 }, {}, 'small'],
    ['unknown size', { totalBytes: -1, fileSize: 0 }, {}, ''],
    ['after a form submission', { url: 'https://forms.example/export.zip', finalUrl: 'https://forms.example/export.zip' }, {}, 'form'],
    ['first address posted', { url: 'https://forms.example/export.zip', finalUrl: 'https://files.example/a.zip' }, {}, 'form'],
  ];
  for (const [name, dl, over, want] of cases) assert.equal(R.shouldCapture({ ...base, ...dl }, env(over)), want, name);
});

test('capture tries the final address first, each once', () => {
  assert.deepEqual(R.captureUrls({ url: 'http://a/1.zip', finalUrl: 'http://b/1.zip' }), ['http://b/1.zip', 'http://a/1.zip']);
  assert.deepEqual(R.captureUrls({ url: 'http://a/1.zip', finalUrl: 'http://a/1.zip' }), ['http://a/1.zip']);
  assert.deepEqual(R.captureUrls({ url: 'blob:x', finalUrl: '' }), []);
});

test('form submissions are remembered for 120 s, about 200 at most', () => {
  let now = 1000000;
  const log = new R.PostLog(() => now);
  log.note('https://f.example/a');
  now += 120000;
  assert.equal(log.has('https://f.example/a'), true);
  now += 1;
  assert.equal(log.has('https://f.example/a'), false);
  for (let i = 0; i < 250; i++) log.note('https://f.example/' + i);
  assert.equal(log.seen.size, 200);
  assert.equal(log.has('https://f.example/249'), true);
  assert.equal(log.has('https://f.example/0'), false);
});

test('media noted from network responses', () => {
  const r = (url, ctype, type, extra = {}) => ({
    url, type, statusCode: extra.status ?? 200,
    responseHeaders: [{ name: 'Content-Type', value: ctype }, ...(extra.headers || [])],
  });
  const len = (n) => ({ headers: [{ name: 'content-length', value: String(n) }] });
  const KiB = 1024;
  const cases = [
    ['playlist by type', r('https://v.example/live', 'application/vnd.apple.mpegurl', 'xmlhttprequest'), 'hls'],
    ['playlist by path', r('https://v.example/index.m3u8?t=1', 'text/plain', 'xmlhttprequest'), 'hls'],
    ['dash by type', r('https://v.example/manifest', 'application/dash+xml', 'xmlhttprequest'), 'dash'],
    ['dash by path', r('https://v.example/a.mpd', '', 'other'), 'dash'],
    ['ts piece never', r('https://v.example/seg1.ts', 'video/mp2t', 'media', len(2000 * KiB)), null],
    ['ts piece by path', r('https://v.example/seg1.ts', 'application/octet-stream', 'xmlhttprequest', len(2000 * KiB)), null],
    ['m4s piece', r('https://v.example/chunk.m4s', 'video/mp4', 'media', len(2000 * KiB)), null],
    ['cmfv piece', r('https://v.example/chunk.cmfv', 'video/mp4', 'xmlhttprequest'), null],
    ['media element video', r('https://v.example/clip', 'video/mp4', 'media', len(400 * KiB)), 'file'],
    ['media element by extension', r('https://v.example/clip.webm', 'application/octet-stream', 'media', len(400 * KiB)), 'file'],
    ['audio of 200 KiB ignored', r('https://v.example/ding.mp3', 'audio/mpeg', 'media', len(200 * KiB)), null],
    ['audio of 400 KiB noted', r('https://v.example/song.mp3', 'audio/mpeg', 'media', len(400 * KiB)), 'file'],
    ['size from Content-Range', r('https://v.example/song.mp3', 'audio/mpeg', 'media', { status: 206, headers: [{ name: 'Content-Range', value: 'bytes 0-1/500000' }] }), 'file'],
    ['small partial answer', r('https://v.example/s.mp3', 'audio/mpeg', 'media', { status: 206, headers: [{ name: 'Content-Range', value: 'bytes 0-1/1000' }] }), null],
    ['unknown size is kept', r('https://v.example/clip.mp4', 'video/mp4', 'media'), 'file'],
    ['xhr needs both type and extension', r('https://v.example/clip.mp4', 'video/mp4', 'xmlhttprequest', len(400 * KiB)), 'file'],
    ['xhr with type only', r('https://v.example/api/clip', 'video/mp4', 'xmlhttprequest', len(400 * KiB)), null],
    ['xhr with extension only', r('https://v.example/clip.mp4', 'application/json', 'xmlhttprequest', len(400 * KiB)), null],
    ['redirect', r('https://v.example/a.m3u8', 'application/x-mpegurl', 'xmlhttprequest', { status: 302 }), null],
    ['error answer', r('https://v.example/a.m3u8', 'application/x-mpegurl', 'xmlhttprequest', { status: 404 }), null],
    ['image requests are not looked at', r('https://v.example/a.m3u8', 'application/x-mpegurl', 'image'), null],
    ['not a web address', r('ftp://v.example/a.m3u8', 'application/x-mpegurl', 'other'), null],
    ['content type parameters', r('https://v.example/x', 'Application/X-MpegURL; charset=utf-8', 'other'), 'hls'],
  ];
  for (const [name, resp, want] of cases) {
    const item = R.mediaFromResponse(resp);
    assert.equal(item ? item.type : null, want, name);
  }
  const item = R.mediaFromResponse(r('https://v.example/song.mp3', 'audio/mpeg; x=1', 'media', len(400 * KiB)));
  assert.deepEqual(item, { url: 'https://v.example/song.mp3', type: 'file', mime: 'audio/mpeg', size: 400 * KiB });
});

test('the page a tab\'s media belong to, whatever order the browser reports things in', () => {
  const A = 'https://a.example/watch';
  const B = 'https://b.example/player';
  const m3u8 = { url: 'https://cdn.example/master.m3u8', type: 'hls' };
  const old = { url: 'https://cdn.example/old.mp4', type: 'file' };
  // Steps: ['answer', url, at] (a main-frame answer), ['address', url, now]
  // (the tab shows an address), ['doc', url, timeOrigin] (the top document's
  // page part started), ['note', item, at].
  const run = (steps) => {
    let rec = R.tabRecord({ page: A, items: [{ ...old, at: 10 }], since: 5 });
    for (const [what, x, at] of steps) {
      let next = null;
      if (what === 'answer') next = R.mainFrameAnswered(rec, x, at);
      if (what === 'address') next = R.addressChanged(rec, x, at);
      if (what === 'doc') next = R.documentStarted(rec, x, at);
      if (what === 'note') {
        const items = R.addMedia(rec.items, { ...x, at });
        next = items ? { ...rec, items } : null;
      }
      if (next) rec = next;
    }
    return { page: rec.page, urls: rec.items.map((i) => i.url) };
  };
  const cases = [
    ['a new page drops the old page\'s media', [['answer', B, 100], ['address', B, 110], ['note', m3u8, 120]], B, [m3u8.url]],
    ['a fetch of the new page reported before its address', [['answer', B, 100], ['note', m3u8, 105], ['address', B, 110]], B, [m3u8.url]],
    ['a file link\'s answer becomes a download: the page stays', [['note', m3u8, 50], ['answer', 'https://a.example/f.zip', 100]], A, [old.url, m3u8.url]],
    ['the same address again keeps the media', [['answer', A + '#t=3', 100], ['address', A, 110]], A, [old.url]],
    ['an address the page set itself keeps its fetches', [['answer', B, 100], ['address', B, 110], ['note', m3u8, 120],
      ['address', B + '?autoplay=1', 130], ['doc', B + '?autoplay=1', 90]], B + '?autoplay=1', [m3u8.url]],
    ['a document no main-frame answer brought', [['address', B, 100], ['doc', B, 95], ['note', m3u8, 120]], B, [m3u8.url]],
    ['off the web nothing is kept', [['address', 'chrome://newtab/', 100]], 'chrome://newtab/', []],
    ['a page part of the known document changes nothing', [['doc', A, 4]], A, [old.url]],
  ];
  for (const [name, steps, page, urls] of cases) assert.deepEqual(run(steps), { page, urls }, name);
  assert.deepEqual(R.tabRecord(undefined), { page: '', items: [], since: 0, next: null, unsure: false });
});

test('a clicked link that names its download is remembered for 30 s', () => {
  let now = 0;
  const names = new R.LinkNames(() => now);
  names.note('https://a.example/attr.pdf');
  now = 30000;
  assert.equal(names.has('https://a.example/attr.pdf'), true);
  assert.equal(names.has('https://a.example/other.pdf'), false);
  now = 30001;
  assert.equal(names.has('https://a.example/attr.pdf'), false);
});

test('at most 40 media per tab, the oldest dropped, each address once', () => {
  let items = [];
  for (let i = 0; i < 41; i++) items = R.addMedia(items, { url: `https://v.example/${i}.mp4`, type: 'file' });
  assert.equal(items.length, 40);
  assert.equal(items[0].url, 'https://v.example/1.mp4', 'the 41st pushed out the first');
  assert.equal(R.addMedia(items, { url: 'https://v.example/5.mp4', type: 'file' }), null, 'already noted');
  assert.equal(R.addMedia(items, null), null);
});

test('the badge counts files and streams, DASH ones too', () => {
  assert.equal(R.badgeText([]), '');
  assert.equal(R.badgeText([{ type: 'dash' }]), '1');
  assert.equal(R.badgeText([{ type: 'hls' }, { type: 'dash' }, { type: 'file' }]), '3');
});

test('the media list drops variants of other streams and failed probes', () => {
  const items = [
    { url: 'https://v.example/master.m3u8', type: 'hls', variants: [{ url: 'https://v.example/720.m3u8', audioUrl: 'https://v.example/audio.m3u8' }] },
    { url: 'https://v.example/720.m3u8', type: 'hls' },
    { url: 'https://v.example/audio.m3u8', type: 'hls' },
    { url: 'https://v.example/broken.m3u8', type: 'hls', error: 'the playlist could not be read' },
    { url: 'https://v.example/other.m3u8', type: 'hls' },
    { url: 'https://v.example/720.m3u8#file', type: 'file' },
    { url: 'https://v.example/s.mpd', type: 'dash', variants: [{ url: 'https://v.example/s.mpd#video=0.1' }] },
    { url: 'https://v.example/drm.mpd', type: 'dash', error: 'this video is protected (DRM)' },
  ];
  assert.deepEqual(R.tidyMedia(items).map((i) => i.url),
    ['https://v.example/master.m3u8', 'https://v.example/other.m3u8', 'https://v.example/720.m3u8#file', 'https://v.example/s.mpd']);
});

test('the configuration from the program, with its defaults', () => {
  assert.deepEqual(R.applyConfig({}, 5), { enabled: true, exts: [], minKB: 0, media: true, dialog: true, skipHosts: [], language: 'auto', at: 5 });
  assert.deepEqual(R.applyConfig({ enabled: false, exts: ['ZIP', 3, 'iso'], minKB: 12, media: 0, dialog: false, skipHosts: null, language: 'vi' }, 7),
    { enabled: false, exts: ['zip', 'iso'], minKB: 12, media: true, dialog: false, skipHosts: [], language: 'vi', at: 7 });
  assert.deepEqual(R.cleanPrefs({ paused: 'yes', skip: ['a', 1, 'b'] }), { paused: false, skip: ['a', 'b'] });
  assert.equal(R.cleanPrefs({ skip: Array(600).fill('h') }).skip.length, 500);
});

test('cookies become one header of whole pairs, at most 8000 characters', () => {
  assert.equal(R.cookieHeader([{ name: 'a', value: '1' }, { name: 'b', value: '2' }]), 'a=1; b=2');
  assert.equal(R.cookieHeader([]), '');
  const many = Array.from({ length: 100 }, (_, i) => ({ name: 'k' + i, value: 'v'.repeat(100) }));
  const h = R.cookieHeader(many);
  assert.ok(h.length <= 8000 && h.length > 7800, String(h.length));
  assert.ok(h.endsWith('v'), 'no pair is cut');
});

test('links of all frames', () => {
  const frames = [
    ['https://p.example/page', 'https://p.example/page#top', 'https://p.example/a.zip', 'mailto:x@p.example'],
    ['https://p.example/a.zip', 'ftp://f.example/b', 'javascript:void(0)'],
  ];
  assert.deepEqual(R.mergeLinks(frames, 'https://p.example/page#here'), ['https://p.example/a.zip', 'ftp://f.example/b']);
  const big = [Array.from({ length: 3000 }, (_, i) => `https://p.example/${i}`), Array.from({ length: 3000 }, (_, i) => `https://q.example/${i}`)];
  assert.equal(R.mergeLinks(big, 'https://p.example/').length, 5000);
});

test('popups sit centred over the window at a third of its height', () => {
  assert.deepEqual(R.popupBounds({ left: 100, top: 50, width: 1240, height: 900 }, 640, 470), { width: 640, height: 470, left: 400, top: 193 });
  assert.deepEqual(R.popupBounds(null, 640, 470), { width: 640, height: 470 });
  assert.deepEqual(R.popupBounds({ left: 0, top: 0, width: 300, height: 300 }, 640, 470), { width: 640, height: 470, left: 0, top: 0 });
});

test('YouTube addresses of one video', () => {
  const cases = [
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1', 'dQw4w9WgXcQ'], ['https://youtu.be/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://m.youtube.com/shorts/abcdefghijk', 'abcdefghijk'], ['https://www.youtube-nocookie.com/embed/abcdefghijk', 'abcdefghijk'],
    ['https://www.youtube.com/live/abcdefghijk', 'abcdefghijk'], ['https://music.youtube.com/watch?v=abcdefghijk', 'abcdefghijk'],
    ['https://www.youtube.com/embed/videoseries?list=x', ''], ['https://www.youtube.com/watch?v=short', ''],
    ['https://www.youtube.com/results?search_query=x', ''], ['https://notyoutube.com/watch?v=dQw4w9WgXcQ', ''],
  ];
  for (const [url, id] of cases) assert.equal(R.youTubeId(url), id, url);
});

test('the video of a page', () => {
  const cases = [
    ['page part knows it', 'https://v.example/frame', 'https://v.example/page', { pageUrl: 'https://v.example/frame', altUrl: 'https://v.example/page' }],
    ['the tab only', '', 'https://v.example/page', { pageUrl: 'https://v.example/page', altUrl: '' }],
    ['not a web page', '', 'chrome://newtab/', { refused: 'address' }],
    ['YouTube search', '', 'https://www.youtube.com/results?search_query=cats', { refused: 'youtube' }],
    ['YouTube watch page', '', 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', { pageUrl: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', altUrl: '' }],
    ['YouTube playlist', '', 'https://www.youtube.com/playlist?list=PL1', { pageUrl: 'https://www.youtube.com/playlist?list=PL1', altUrl: '' }],
    ['embed inside a YouTube feed', 'https://www.youtube.com/embed/abcdefghijk', 'https://www.youtube.com/feed/subscriptions', { pageUrl: 'https://www.youtube.com/embed/abcdefghijk', altUrl: '' }],
    ['address too long', 'https://v.example/' + 'x'.repeat(4100), 'https://v.example/page', { pageUrl: 'https://v.example/page', altUrl: '' }],
  ];
  for (const [name, wanted, tab, want] of cases) assert.deepEqual(R.videoTargets(wanted, tab), want, name);
});

test('texts in both languages, with fallbacks and placeholders', () => {
  const { texts, t, resolve } = I;
  assert.deepEqual(Object.keys(texts.vi).sort(), Object.keys(texts.en).sort(), 'every text exists in both');
  assert.equal(t('vi', 'connected', { v: '1.0.3' }), 'Đã kết nối với VTL 1.0.3');
  assert.equal(t('en', 'skipSite', { host: 'a.example' }), 'Do not catch downloads on a.example');
  assert.equal(t('fr', 'retry'), 'Try again', 'unknown language: English');
  assert.equal(t('en', 'noSuchKey'), 'noSuchKey');
  assert.equal(t('en', 'connected'), 'Connected to VTL {v}', 'a missing value keeps its placeholder');
  const cases = [['auto', 'vi-VN', 'vi'], ['auto', 'en-US', 'en'], ['auto', '', 'en'], ['vi', 'en-US', 'vi'], ['en', 'vi', 'en'], ['de', 'vi', 'en'], ['', 'vi', 'vi']];
  for (const [setting, browser, want] of cases) assert.equal(resolve(setting, browser), want, `${setting} ${browser}`);
});
