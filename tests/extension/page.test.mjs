// The page button's and the toolbar window's own rules, as tables: which
// video gets the button, where it and its list go, when it hides, which
// YouTube video a page names, and what the list of a tab's media offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../extension/files/rules.js';
import '../../extension/files/i18n.js';

const P = globalThis.vtlPage;
const I = globalThis.vtlI18n;
const box = (left, top, width, height) => ({ left, top, width, height });

test('the page part leaves the program\'s own windows alone', () => {
  const cases = [
    ['127.0.0.1', '28640', true], ['localhost', '28644', true], ['127.0.0.1', '28645', false],
    ['127.0.0.1', '', false], ['example.com', '28640', false], ['localhost', '8080', false],
  ];
  for (const [host, port, want] of cases) assert.equal(P.isProgramWindow(host, port), want, `${host}:${port}`);
});

test('the largest video of at least 200 by 120 under the pointer gets the button', () => {
  const small = box(0, 0, 199, 400);
  const low = box(0, 0, 400, 119);
  const a = box(0, 0, 400, 300);
  const b = box(100, 100, 640, 360);
  const cases = [
    ['none at all', [], [10, 10], -1],
    ['too narrow', [small], [10, 10], -1],
    ['too low', [low], [10, 10], -1],
    ['exactly big enough', [box(0, 0, 200, 120)], [199, 119], 0],
    ['just outside', [box(0, 0, 200, 120)], [200, 50], -1],
    ['the larger of two', [a, b], [150, 150], 1],
    ['only the one under the pointer', [a, b], [50, 50], 0],
    ['a small one on top of a big one', [box(120, 120, 150, 100), b], [130, 130], 1],
  ];
  for (const [name, boxes, [x, y], want] of cases) assert.equal(P.videoAt(boxes, x, y), want, name);
});

test('the button sits 8 pixels inside the top right corner, top left for previews, always in the window', () => {
  const view = { width: 1000, height: 700 };
  const btn = { width: 170, height: 30 };
  const cases = [
    ['top right', box(100, 50, 640, 360), false, { left: 100 + 640 - 8 - 170, top: 58 }],
    ['top left for a preview', box(100, 50, 640, 360), true, { left: 108, top: 58 }],
    ['video above the window', box(100, -200, 640, 360), false, { left: 562, top: 0 }],
    ['video wider than the window', box(-50, 10, 1200, 400), false, { left: 830, top: 18 }],
    ['video left of the window, preview', box(-300, 10, 640, 360), true, { left: 0, top: 18 }],
    ['window lower than the button', box(0, 0, 640, 360), false, { left: 462, top: 0 }, { width: 1000, height: 20 }],
  ];
  for (const [name, video, left, want, v] of cases) assert.deepEqual(P.buttonPlace(video, btn, v || view, left), want, name);
});

test('the list opens under the button, above it when there is no room, inside the window', () => {
  const view = { width: 1000, height: 700 };
  const button = { width: 170, height: 30 };
  const list = { width: 300, height: 200 };
  const cases = [
    ['under, right edges aligned', { left: 600, top: 50 }, false, { left: 470, top: 84 }],
    ['under, left edges aligned for a preview', { left: 100, top: 50 }, true, { left: 100, top: 84 }],
    ['above when the bottom is near', { left: 600, top: 600 }, false, { left: 470, top: 396 }],
    ['kept inside on the left', { left: 10, top: 50 }, false, { left: 0, top: 84 }],
    ['kept inside on the right', { left: 900, top: 50 }, true, { left: 700, top: 84 }],
  ];
  for (const [name, at, left, want] of cases) assert.deepEqual(P.listPlace(at, button, list, view, left), want, name);
  // A window too small for the list either way: as low as it fits.
  assert.deepEqual(P.listPlace({ left: 600, top: 100 }, button, list, { width: 1000, height: 250 }), { left: 470, top: 50 });
});

test('when the button goes', () => {
  const base = { now: 10000, fits: true, fullscreen: false, answering: false, listOpen: false, over: false, leftAt: 9000, pinnedUntil: 0 };
  const cases = [
    ['pointer on the video', { over: true, leftAt: 0 }, false],
    ['just left', { leftAt: 9000 }, false],
    ['left 1400 ms ago', { leftAt: 8600 }, true],
    ['left 1399 ms ago', { leftAt: 8601 }, false],
    ['started playing 3 s ago, pointer elsewhere', { leftAt: 5000, pinnedUntil: 11000 }, false],
    ['started playing 4 s ago', { leftAt: 5000, pinnedUntil: 10000 }, true],
    ['an answer is being shown', { leftAt: 1000, answering: true }, false],
    ['the list is open', { leftAt: 1000, listOpen: true }, false],
    ['full screen, even with the list open', { fullscreen: true, listOpen: true, over: true }, true],
    ['the video is gone or too small', { fits: false, answering: true, over: true }, true],
  ];
  for (const [name, over, want] of cases) assert.equal(P.shouldHide({ ...base, ...over }), want, name);
});

test('which YouTube video a page names', () => {
  const watch = [
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', true], ['https://m.youtube.com/shorts/abcdefghijk', true],
    ['https://www.youtube.com/embed/abcdefghijk', false], ['https://www.youtube.com/watch?v=bad', false],
    ['https://www.youtube.com/', false], ['https://example.com/watch?v=dQw4w9WgXcQ', false],
  ];
  for (const [url, want] of watch) assert.equal(P.isWatchPage(url), want, url);
  assert.equal(P.watchUrl('abcdefghijk', 'https://music.youtube.com/playlist?list=x'), 'https://music.youtube.com/watch?v=abcdefghijk');
  assert.equal(P.watchUrl('abcdefghijk', 'https://www.youtube.com/'), 'https://www.youtube.com/watch?v=abcdefghijk');
  assert.equal(P.watchUrl('abcdefghijk', 'https://m.youtube.com/feed'), 'https://www.youtube.com/watch?v=abcdefghijk');

  const w = (id, extra = '') => `https://www.youtube.com/watch?v=${id}${extra}`;
  const A = 'aaaaaaaaaaa';
  const B = 'bbbbbbbbbbb';
  const channel = 'https://www.youtube.com/@someone';
  const cases = [
    ['the nearest block with one video', [[w(A), w(A, '&t=3'), channel], [w(A), w(B)]], A],
    ['a block of two videos is passed over', [[], [w(A), w(B)], [w(B), channel]], B],
    ['a block of more than 40 links is passed over', [Array(41).fill(w(A)), [w(B)]], B],
    ['40 links are fine', [Array(40).fill(w(A))], A],
    ['only ten blocks are looked at', [...Array(10).fill([channel]), [w(A)]], ''],
    ['no video at all', [[channel], []], ''],
    ['short links and shorts count', [['https://youtu.be/' + A, 'https://www.youtube.com/shorts/' + A]], A],
  ];
  for (const [name, blocks, want] of cases) assert.equal(P.idFromBlocks(blocks), want, name);
});

test('sizes in KB, MB and GB, one decimal below 100', () => {
  const cases = [
    [0, ''], [-1, ''], [undefined, ''], [NaN, ''], [512, '0.5 KB'], [1024, '1.0 KB'], [99.94 * 1024, '99.9 KB'],
    [99.96 * 1024, '100 KB'], [487482, '476 KB'], [1024 * 1024, '1.0 MB'], [5.25 * 1024 * 1024, '5.3 MB'],
    [150 * 1024 * 1024, '150 MB'], [3 * 1024 ** 3, '3.0 GB'], [2048 * 1024 ** 3, '2048 GB'],
  ];
  for (const [n, want] of cases) assert.equal(R.sizeText(n), want, String(n));
});

test('what the list offers for a tab\'s media', () => {
  const t = (key, vars) => I.t('en', key, vars);
  const master = 'https://v.example/master.m3u8';
  const cases = [
    ['nothing found', [], [], ['No directly downloadable video found on this page yet.', 'Start the video, then try again.'], false],
    ['a file with its name and size', [{ url: 'https://v.example/media/My%20clip.mp4?sig=1', type: 'file', size: 5 * 1024 * 1024 }],
      [['My clip.mp4', '5.0 MB', { type: 'download', url: 'https://v.example/media/My%20clip.mp4?sig=1', kind: '' }]], [], false],
    ['a file of unknown size', [{ url: 'https://v.example/a.webm', type: 'file', size: 0 }],
      [['a.webm', '', { type: 'download', url: 'https://v.example/a.webm', kind: '' }]], [], false],
    ['audio is marked', [{ url: 'https://v.example/song', type: 'file', mime: 'audio/mpeg', size: 4 * 1024 * 1024 }],
      [['song', 'Audio · 4.0 MB', { type: 'download', url: 'https://v.example/song', kind: '' }]], [], false],
    ['an address without a name', [{ url: 'https://v.example/', type: 'file' }],
      [['File', '', { type: 'download', url: 'https://v.example/', kind: '' }]], [], false],
    // What the program answers while it cannot probe streams: the stream as a
    // whole, its quality chosen by the program.
    ['a stream whose qualities are not known', [{ url: master, type: 'hls' }],
      [['HLS stream', 'HLS', { type: 'download', url: master, kind: 'hls' }]], [], false],
    ['one row per quality once they are known', [{
      url: master, type: 'hls', variants: [
        { url: 'https://v.example/1080.m3u8', label: '1080p', height: 1080 },
        { url: 'https://v.example/720.m3u8', label: '720p', audioUrl: 'https://v.example/en.m3u8' },
        { url: 'https://v.example/s.m3u8', label: '' },
      ],
    }], [
      ['1080p', 'HLS', { type: 'download', url: master, kind: 'hls', variant: 'https://v.example/1080.m3u8', audioUrl: '', label: '1080p' }],
      ['720p', 'HLS', { type: 'download', url: master, kind: 'hls', variant: 'https://v.example/720.m3u8', audioUrl: 'https://v.example/en.m3u8', label: '720p' }],
      ['HLS stream', 'HLS', { type: 'download', url: master, kind: 'hls', variant: 'https://v.example/s.m3u8', audioUrl: '', label: '' }],
    ], [], false],
    ['a DASH manifest, as a whole and per quality', [
      { url: 'https://v.example/s.mpd', type: 'dash' },
      { url: 'https://v.example/t.mpd', type: 'dash', variants: [{ url: 'https://v.example/t.mpd#video=0.hd', label: '720p', audioUrl: 'https://v.example/t.mpd#audio=1.en' }] },
    ], [
      ['DASH stream', 'DASH', { type: 'download', url: 'https://v.example/s.mpd', kind: 'dash' }],
      ['720p', 'DASH', { type: 'download', url: 'https://v.example/t.mpd', kind: 'dash', variant: 'https://v.example/t.mpd#video=0.hd', audioUrl: 'https://v.example/t.mpd#audio=1.en', label: '720p' }],
    ], [], false],
    ['a live stream is a note', [{ url: master, type: 'hls', live: true, variants: [{ url: master, label: 'stream' }] }],
      [], ['Live stream: not supported yet'], true],
    ['live next to a file', [{ url: master, type: 'hls', live: true }, { url: 'https://v.example/a.mp4', type: 'file' }],
      [['a.mp4', '', { type: 'download', url: 'https://v.example/a.mp4', kind: '' }]], ['Live stream: not supported yet'], true],
    ['addresses that are no download are left out', [{ url: 'blob:https://v.example/1', type: 'file' }, null],
      [], ['No directly downloadable video found on this page yet.', 'Start the video, then try again.'], false],
  ];
  for (const [name, items, rows, notes, live] of cases) {
    const got = R.mediaChoices(items, t);
    assert.deepEqual(got.rows.map((r) => [r.label, r.tag, r.msg]), rows, name);
    assert.deepEqual(got.notes, notes, name);
    assert.equal(got.live, live, name);
  }
  assert.deepEqual(R.mediaChoices([{ url: master, type: 'hls' }], (k) => I.t('vi', k)).rows[0].label, 'Luồng HLS');
});

test('a size learned after the address was noted is kept', () => {
  const first = [{ url: 'https://v.example/a.webm', type: 'file', mime: '', size: 0 }];
  assert.deepEqual(R.addMedia(first, { url: 'https://v.example/a.webm', type: 'file', mime: 'video/webm', size: 500000 }),
    [{ url: 'https://v.example/a.webm', type: 'file', mime: 'video/webm', size: 500000 }]);
  const known = [{ url: 'https://v.example/a.webm', type: 'file', mime: 'video/webm', size: 500000 }];
  assert.equal(R.addMedia(known, { url: 'https://v.example/a.webm', type: 'file', mime: '', size: 0 }), null, 'nothing new');
  assert.equal(R.addMedia(known, { url: 'https://v.example/a.webm', type: 'file', mime: 'video/mp4', size: 1 }), null, 'what is known stays');
});
