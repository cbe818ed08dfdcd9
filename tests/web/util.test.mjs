import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeUrl, typedFolder, findUrls, urlLines, isUrl, b64urlDecode, canStop, canResume, effectiveTheme, nameFromUrl,
} from '../../web/static/js/shell/util.js';
import { visibleIds, compareBy } from '../../web/static/js/main/listmodel.js';

test('addresses typed into the add dialog', () => {
  const cases = [
    ['https://a.example/x.zip', 'https://a.example/x.zip'],
    ['  ftp://host/f  ', 'ftp://host/f'],
    ['HTTP://A.B/C', 'HTTP://A.B/C'],
    ['example.com/file.zip', 'https://example.com/file.zip'],
    ['cdn.example.co.uk:8443/a?b=c', 'https://cdn.example.co.uk:8443/a?b=c'],
    ['localhost/file', ''],
    ['127.0.0.1:8080/file', 'http://127.0.0.1:8080/file'],
    ['localhost:3000/a.zip', 'http://localhost:3000/a.zip'],
    ['[::1]:8080/x', 'http://[::1]:8080/x'],
    ['192.168.1.5/share/a.iso', 'https://192.168.1.5/share/a.iso'],
    ['just words', ''],
    ['file:///etc/passwd', ''],
    ['javascript:alert(1)', ''],
    ['https://a b', ''],
    ['', ''],
  ];
  for (const [inp, want] of cases) assert.equal(normalizeUrl(inp), want, inp);
});

test('pasted text and dropped link lists', () => {
  assert.deepEqual(findUrls('see https://a/x and ftp://b/y.'), ['https://a/x', 'ftp://b/y.']);
  assert.equal(findUrls('https://a/1 https://a/2').length, 2, 'two addresses separated by a space');
  assert.deepEqual(findUrls('no links'), []);
  assert.deepEqual(urlLines('# comment\nhttps://a/1\r\n  https://a/2  \nnot a link\n#https://a/3\nhttps://a b'), ['https://a/1', 'https://a/2']);
  assert.equal(isUrl('https://x'), true);
  assert.equal(isUrl('https://'), false);
});

test('folders must be full paths', () => {
  const cases = [['/Users/me/Downloads', '/Users/me/Downloads'], ['  ~/Movies ', '~/Movies'], ['"/Volumes/My Disk"', '/Volumes/My Disk'],
    ['C:\\Data', 'C:\\Data'], ['\\\\server\\share', '\\\\server\\share'], ['Downloads', ''], ['""', ''], ['', '']];
  for (const [inp, want] of cases) assert.equal(typedFolder(inp), want, inp);
});

test('base64url route parts and names from addresses', () => {
  const enc = Buffer.from('https://v.example/watch?v=ü').toString('base64url');
  assert.equal(b64urlDecode(enc), 'https://v.example/watch?v=ü');
  assert.equal(b64urlDecode('%%%'), '');
  assert.equal(b64urlDecode(Buffer.from([0xff, 0xfe]).toString('base64url')), '', 'not UTF-8');
  assert.equal(nameFromUrl('https://a/b/My%20File.zip?x=1'), 'My File.zip');
});

test('what can be stopped and resumed', () => {
  const cases = [
    ['downloading', 0, true, false], ['connecting', 0, true, false], ['finishing', 0, true, false],
    ['queued', 0, true, true], ['paused', 0, false, true], ['error', 0, false, true], ['error', 5, true, true],
    ['completed', 0, false, false],
  ];
  for (const [status, retryAt, stop, resume] of cases) {
    assert.equal(canStop({ status, retryAt }), stop, 'stop ' + status + retryAt);
    assert.equal(canResume({ status, retryAt }), resume, 'resume ' + status);
  }
});

test('theme: the local preference wins, auto follows the browser', () => {
  assert.equal(effectiveTheme('dark', 'light', false), 'dark');
  assert.equal(effectiveTheme('', 'dark', false), 'dark');
  assert.equal(effectiveTheme('', 'auto', true), 'dark');
  assert.equal(effectiveTheme('', 'auto', false), 'light');
  assert.equal(effectiveTheme('', '', true), 'light');
});

test('list rows: filters, search, sorting and ties', () => {
  const v = (id, o) => ({ id, fileName: id, url: 'https://h/' + id, status: 'paused', size: 10, done: 0, created: 1, category: 'general', ...o });
  const views = [
    v('file10', { created: 5, status: 'completed', size: 10, done: 10, category: 'video' }),
    v('file2', { created: 3, status: 'downloading', size: 100, done: 90, queue: 'main', qpos: 2 }),
    v('file1', { created: 4, status: 'downloading', size: 100, done: 10, queue: 'main', qpos: 1, desc: 'Holiday' }),
    v('pend', { created: 9, pending: true }),
    v('err', { created: 2, status: 'error', queue: 'night' }),
  ];
  const all = { type: 'all' };
  assert.deepEqual(visibleIds(views, all, '', { col: 'created', dir: -1 }), ['file10', 'file1', 'file2', 'err']);
  assert.deepEqual(visibleIds(views, all, '', { col: 'name', dir: 1 }), ['err', 'file1', 'file2', 'file10'], 'numeric collation');
  assert.deepEqual(visibleIds(views, all, '', { col: 'status', dir: 1 }), ['file2', 'file1', 'err', 'file10'], 'rank, then more done first');
  assert.deepEqual(visibleIds(views, all, '', { col: 'qpos', dir: 1 }), ['file1', 'file2', 'err', 'file10']);
  assert.deepEqual(visibleIds(views, { type: 'queue', id: 'main' }, '', { col: 'created', dir: 1 }), ['file2', 'file1']);
  assert.deepEqual(visibleIds(views, { type: 'cat', id: 'video' }, '', { col: 'created', dir: 1 }), ['file10']);
  assert.deepEqual(visibleIds(views, { type: 'unfinished' }, '', { col: 'created', dir: 1 }), ['err', 'file2', 'file1']);
  assert.deepEqual(visibleIds(views, { type: 'finished' }, '', { col: 'created', dir: 1 }), ['file10']);
  assert.deepEqual(visibleIds(views, all, '  HOLI ', { col: 'created', dir: 1 }), ['file1'], 'search in the description');
  assert.deepEqual(visibleIds(views, all, 'h/err', { col: 'created', dir: 1 }), ['err'], 'search in the address');
  const tie = [v('b', { created: 2, size: 5 }), v('a', { created: 1, size: 5 })];
  assert.deepEqual(visibleIds(tie, all, '', { col: 'size', dir: 1 }), ['a', 'b'], 'ties by creation');
  assert.equal(compareBy('eta')({ status: 'paused', eta: 3, created: 1 }, { status: 'downloading', eta: 50, created: 1 }) > 0, true);
});
