import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createApi, ApiError } from '../../web/static/js/shell/api.js';

function response(status, body) {
  return { status, ok: status >= 200 && status < 300, text: async () => body };
}

function client(answer, o = {}) {
  const seen = [];
  let locked = 0;
  const api = createApi({
    token: o.token ?? 'tok',
    fetch: async (url, init) => { seen.push({ url, init }); return typeof answer === 'function' ? answer(url, init) : answer; },
    onLocked: () => { locked++; },
  });
  return { api, seen, locked: () => locked };
}

test('requests carry the token, JSON bodies and no caching', async () => {
  const { api, seen } = client(response(200, '{"a":1}'));
  assert.deepEqual(await api.post('/bulk', { ids: ['x'] }), { a: 1 });
  await api.get('/state?since=0');
  assert.equal(seen[0].url, '/api/bulk');
  assert.equal(seen[0].init.method, 'POST');
  assert.equal(seen[0].init.headers['X-VTL-Token'], 'tok');
  assert.equal(seen[0].init.headers['Content-Type'], 'application/json');
  assert.equal(seen[0].init.body, '{"ids":["x"]}');
  assert.equal(seen[0].init.cache, 'no-store');
  assert.equal(seen[1].init.headers['Content-Type'], undefined, 'no type without a body');
  assert.equal(seen[1].init.body, undefined);
  await api.post('/x', {}, { keepalive: true });
  assert.equal(seen[2].init.keepalive, true);
});

test('results and failures', async () => {
  const cases = [
    [response(200, ''), null, {}],
    [response(200, 'not json'), null, {}],
    [response(400, '{"error":"bad folder","code":"folder"}'), ['bad folder', 400, 'folder'], null],
    [response(404, '{"error":"not found"}'), ['not found', 404, ''], null],
    [response(500, '<html>'), ['HTTP 500', 500, ''], null],
  ];
  for (const [res, err, ok] of cases) {
    const { api } = client(res);
    if (ok) { assert.deepEqual(await api.get('/x'), ok); continue; }
    await assert.rejects(api.get('/x'), (e) => {
      assert.ok(e instanceof ApiError);
      assert.deepEqual([e.message, e.status, e.code], err);
      return true;
    });
  }
});

test('a network failure is "offline" with status 0', async () => {
  const { api } = client(() => { throw new TypeError('Failed to fetch'); });
  await assert.rejects(api.get('/state'), (e) => e.message === 'offline' && e.status === 0);
});

test('401 locks the page unless the call is quiet', async () => {
  const c = client(response(401, '{"error":"unauthorized"}'));
  await assert.rejects(c.api.get('/about', { quiet: true }), (e) => e.status === 401 && e.message === 'unauthorized');
  assert.equal(c.locked(), 0);
  await assert.rejects(c.api.get('/state'), (e) => e.status === 401);
  assert.equal(c.locked(), 1);
});

test('the code exchange sends no token and keeps the answer', async () => {
  const { api, seen } = client(response(200, '{"token":"new"}'), { token: 'old' });
  assert.equal(await api.exchange('c0de'), true);
  assert.equal(seen[0].url, '/api/auth/exchange');
  assert.equal(seen[0].init.headers['X-VTL-Token'], undefined);
  assert.equal(seen[0].init.body, '{"code":"c0de"}');
  assert.equal(api.token, 'new', 'usable even without local storage');
  await api.get('/about');
  assert.equal(seen[1].init.headers['X-VTL-Token'], 'new');
});

test('a request that gets no answer in time ends as "timeout"; writes wait longer; 0 waits forever', async () => {
  const hang = (url, init) => new Promise((resolve, reject) => {
    if (init.signal) init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
  const { api, seen } = client(hang);
  const t0 = Date.now();
  await assert.rejects(api.get('/state', { timeout: 40 }), (e) => e.message === 'timeout' && e.status === 0 && e.code === 'timeout');
  assert.ok(Date.now() - t0 < 2000);
  assert.ok(seen[0].init.signal, 'reads carry a deadline');
  const fast = createApi({ token: 't', fetch: async (u, init) => { seen.push({ u, init }); return response(200, '{}'); } });
  await fast.post('/fs/pick', {}, { timeout: 0 });
  assert.equal(seen[seen.length - 1].init.signal, undefined, 'the folder dialog is waited for');
  const { READ_TIMEOUT_MS, WRITE_TIMEOUT_MS } = await import('../../web/static/js/shell/api.js');
  assert.equal(READ_TIMEOUT_MS, 5000);
  assert.ok(WRITE_TIMEOUT_MS > READ_TIMEOUT_MS);
});

test('a dialog\'s own token is used but never stored in place of the interface\'s', async () => {
  const kept = new Map([['vtl_token', 'interface']]);
  globalThis.localStorage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: (k) => kept.delete(k) };
  try {
    const { api, seen } = client(response(200, '{"token":"dlg","scope":"dialog"}'), { token: '' });
    assert.equal(await api.exchange('c0de'), true);
    assert.equal(api.token, 'dlg');
    assert.equal(api.scoped, true);
    await api.get('/about');
    assert.equal(seen[1].init.headers['X-VTL-Token'], 'dlg');
    assert.equal(kept.get('vtl_token'), 'interface', 'the main window keeps its token');
    // The interface's own code stores its token as before.
    const main = client(response(200, '{"token":"full"}'), { token: '' });
    assert.equal(await main.api.exchange('c1de'), true);
    assert.equal(main.api.scoped, false);
    assert.equal(kept.get('vtl_token'), 'full');
  } finally {
    delete globalThis.localStorage;
  }
});
