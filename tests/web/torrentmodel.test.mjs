import { test } from 'node:test';
import assert from 'node:assert/strict';
import { extOf, buildTree, filesBelow, typesOf, skipOf, wantedTotals, nodeState } from '../../web/static/js/dialogs/torrentmodel.js';
import { isUrl, normalizeUrl, findUrls, canStop } from '../../web/static/js/shell/util.js';
import { setLang, statusText, speedText } from '../../web/static/js/i18n/i18n.js';

const files = [
  { index: 0, path: 'Season 1/e02.mkv', size: 200 },
  { index: 1, path: 'Season 1/e01.mkv', size: 100 },
  { index: 3, path: 'readme.txt', size: 5 },
  { index: 4, path: 'Season 1/subs/e01.srt', size: 2 },
  { index: 5, path: '.nfo', size: 1 },
];

test('the tree: folders first, each by name, with their counts and sizes', () => {
  const root = buildTree(files);
  assert.equal(root.count, 5);
  assert.equal(root.size, 308);
  assert.deepEqual([...root.dirs.keys()], ['Season 1']);
  const s1 = root.dirs.get('Season 1');
  assert.equal(s1.path, 'Season 1');
  assert.equal(s1.count, 3);
  assert.equal(s1.size, 302);
  assert.deepEqual(s1.files.map((f) => f.index), [1, 0]);
  assert.deepEqual([...s1.dirs.keys()], ['subs']);
  assert.equal(s1.dirs.get('subs').path, 'Season 1/subs');
  assert.deepEqual(root.files.map((f) => f.path), ['.nfo', 'readme.txt']);
  assert.deepEqual(filesBelow(s1).map((f) => f.index).sort(), [0, 1, 4]);
});

test('types, the files left out and what a folder holds of the choice', () => {
  assert.deepEqual(typesOf(files).map((x) => [x.ext, x.count]), [['mkv', 2], ['txt', 1], ['srt', 1], ['', 1]]);
  const cases = [
    ['a.TAR.GZ', 'gz'], ['dir.x/file', ''], ['.hidden', ''], ['trailing.', ''], ['x/y/z.Mp4', 'mp4'],
  ];
  for (const [p, want] of cases) assert.equal(extOf(p), want, p);
  const wanted = new Set([0, 1, 3]);
  assert.deepEqual(skipOf(files, wanted), [4, 5]);
  assert.deepEqual(wantedTotals(files, wanted), { count: 3, size: 305 });
  const s1 = buildTree(files).dirs.get('Season 1');
  assert.equal(nodeState(s1, wanted), 'some');
  assert.equal(nodeState(s1.dirs.get('subs'), wanted), 'none');
  assert.equal(nodeState(s1, new Set([0, 1, 4])), 'all');
});

test('magnet links are addresses; a seeding torrent can be stopped', () => {
  const m = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x';
  assert.ok(isUrl(m));
  assert.equal(normalizeUrl('  ' + m + ' '), m);
  assert.deepEqual(findUrls('get ' + m + ' and https://a/b'), [m, 'https://a/b']);
  assert.equal(normalizeUrl('magnet:xt=1'), '');
  assert.ok(canStop({ status: 'completed', torrent: { seeding: true } }));
  assert.ok(!canStop({ status: 'completed', torrent: { seeding: false } }));
  assert.ok(!canStop({ status: 'completed' }));
});

test('a torrent row says it fetches its list, that it seeds, and what it sent', () => {
  setLang('en');
  assert.equal(statusText({ status: 'connecting', kind: 'torrent', torrent: { meta: false } }), 'Fetching the file list…');
  assert.equal(statusText({ status: 'connecting', kind: 'torrent', torrent: { meta: true } }), 'Connecting…');
  assert.equal(statusText({ status: 'completed', kind: 'torrent', torrent: { seeding: true, uploaded: 2048 } }), 'Seeding · 2.0 KB sent');
  assert.equal(statusText({ status: 'completed', kind: 'torrent', torrent: { seeding: false, uploaded: 0 } }), 'Completed');
});

test('a torrent row tells its peers and seeds, and its speed both ways', () => {
  setLang('en');
  const v = { status: 'downloading', kind: 'torrent', size: 1000, done: 250, speed: 2048, torrent: { meta: true, peers: 4, seeds: 3, upSpeed: 1024 } };
  assert.equal(statusText(v), '25.0% · 4 peers, 3 seeds');
  assert.equal(speedText(v), '↓ 2.0 KB/s  ↑ 1.0 KB/s');
  assert.equal(speedText({ ...v, torrent: { ...v.torrent, upSpeed: 0 } }), '↓ 2.0 KB/s');
  assert.equal(speedText({ status: 'completed', kind: 'torrent', torrent: { seeding: true, upSpeed: 512 } }), '↑ 512 B/s');
  assert.equal(speedText({ status: 'completed', kind: 'torrent', torrent: { seeding: false, upSpeed: 0 } }), '');
  // Other kinds as before.
  assert.equal(speedText({ status: 'downloading', kind: 'http', speed: 2048 }), '2.0 KB/s');
  assert.equal(statusText({ status: 'downloading', kind: 'http', size: 1000, done: 250 }), '25.0%');
});
