import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store, POLL_VISIBLE_MS, POLL_HIDDEN_MS, POLL_RETRY_MS, REFRESH_SOON_MS } from '../../web/static/js/shell/store.js';
import { setLang } from '../../web/static/js/i18n/i18n.js';

const view = (id, status = 'paused', extra = {}) => ({ id, status, fileName: id + '.bin', size: 100, done: 0, rev: 1, ...extra });

// An API stub answering GET /state from a list of canned answers and
// recording every call.
function fakeApi(states, settings = { settings: { queues: [] }, rev: 1, defaultExts: ['zip'], defaultUA: 'UA' }) {
  const calls = [];
  return {
    calls,
    async get(path) {
      calls.push(path);
      if (path.startsWith('/state')) {
        const next = states.shift();
        if (next instanceof Error) throw next;
        if (!next) throw Object.assign(new Error('offline'), { status: 0 });
        return next;
      }
      if (path === '/settings') return settings;
      throw new Error('unexpected ' + path);
    },
  };
}

// Timers that run only when the test says so.
function fakeTimers() {
  const q = [];
  return {
    q,
    setTimeout: (fn, ms) => { const h = { fn, ms, live: true }; q.push(h); return h; },
    clearTimeout: (h) => { if (h) h.live = false; },
    live() { return q.filter((h) => h.live); },
    async runNext() {
      const h = q.find((x) => x.live);
      if (!h) return null;
      h.live = false;
      await h.fn();
      await new Promise((r) => setImmediate(r));
      return h.ms;
    },
  };
}

const snap = (o) => ({ rev: 1, full: false, items: [], queues: [], settingsRev: 1, speed: 0, active: 0, limitOn: false, limitKB: 0, now: 1000, ...o });

test('first poll takes the full list and reports no transitions', async () => {
  const api = fakeApi([snap({ rev: 5, full: true, items: [view('a'), view('b', 'downloading')], speed: 42, active: 1, limitOn: true, limitKB: 300, pairing: [{ origin: 'x' }], extOld: true, otherCopy: '/o', saveError: 'disk full', shutdown: 30, now: 5000 })]);
  const s = new Store(api, { cid: 'c'.repeat(16), now: () => 4000 });
  s.settingsRev = 1;
  const events = [];
  s.subscribe((e) => events.push(e));
  await s.pollOnce();
  assert.equal(api.calls[0], '/state?since=0&cid=cccccccccccccccc&view=main');
  assert.deepEqual([...s.items.keys()], ['a', 'b']);
  assert.equal(s.rev, 5);
  assert.equal(events.length, 1);
  assert.deepEqual(events[0].changed, ['a', 'b']);
  assert.deepEqual(events[0].transitions, []);
  assert.equal(events[0].first, true);
  assert.deepEqual([s.speed, s.active, s.limitOn, s.limitKB, s.extOld, s.otherCopy, s.saveError, s.shutdown, s.skew],
    [42, 1, true, 300, true, '/o', 'disk full', 30, 1000]);
  assert.equal(s.pairing.length, 1);
});

test('later polls merge changed rows, tombstones and transitions', async () => {
  const api = fakeApi([
    snap({ rev: 3, full: true, items: [view('a'), view('b'), view('c', 'downloading'), view('p', 'connecting', { pending: true })] }),
    snap({ rev: 7, items: [view('a', 'downloading'), view('n', 'queued'), view('p', 'connecting')], removed: ['b', 'ghost'] }),
  ]);
  const s = new Store(api, { cid: 'x' });
  s.settingsRev = 1;
  const events = [];
  s.subscribe((e) => events.push(e));
  await s.pollOnce();
  await s.pollOnce();
  assert.match(api.calls[1], /since=3&/);
  const ev = events[1];
  assert.deepEqual(ev.changed, ['a', 'n', 'p']);
  assert.deepEqual(ev.removed, ['b'], 'an unknown tombstone is not reported');
  assert.deepEqual(ev.transitions, [
    { id: 'a', from: 'paused', to: 'downloading', wasPending: false, added: false },
    { id: 'n', from: '', to: 'queued', wasPending: false, added: true },
    { id: 'p', from: 'connecting', to: 'connecting', wasPending: true, added: false },
  ]);
  assert.equal(ev.first, false);
  assert.deepEqual([...s.items.keys()].sort(), ['a', 'c', 'n', 'p']);
  assert.equal(s.items.get('c').status, 'downloading', 'unchanged rows stay');
  assert.equal(s.rev, 7);
});

test('a full answer drops rows the engine no longer lists', async () => {
  const api = fakeApi([
    snap({ rev: 2, full: true, items: [view('a'), view('b')] }),
    snap({ rev: 1, full: true, items: [view('b', 'completed')] }),
  ]);
  const s = new Store(api);
  s.settingsRev = 1;
  const events = [];
  s.subscribe((e) => events.push(e));
  await s.pollOnce();
  await s.pollOnce();
  assert.deepEqual([...s.items.keys()], ['b']);
  assert.deepEqual(events[1].removed, ['a']);
  assert.equal(s.rev, 1, 'the revision of a restarted engine is taken as it is');
  assert.deepEqual(events[1].transitions, [{ id: 'b', from: 'paused', to: 'completed', wasPending: false, added: false }]);
});

test('a new settings revision reloads the settings once for that poll', async () => {
  let loads = 0;
  const api = fakeApi([snap({ rev: 1, full: true, settingsRev: 4 }), snap({ rev: 1, settingsRev: 4 })]);
  const get = api.get;
  api.get = async (p) => { if (p === '/settings') { loads++; return { settings: { queues: [] }, rev: 4, defaultExts: ['a'], defaultUA: 'U' }; } return get(p); };
  const s = new Store(api);
  s.settingsRev = 3;
  const events = [];
  s.subscribe((e) => events.push(e));
  await s.pollOnce();
  await s.pollOnce();
  assert.equal(loads, 1);
  assert.equal(s.settingsRev, 4);
  assert.deepEqual(s.defaults, { exts: ['a'], ua: 'U' });
  assert.deepEqual(events.map((e) => e.settings), [true, false]);
});

test('the loop waits 600 ms visible, 2500 ms hidden, 1500 ms after a failure, and reports coming back', async () => {
  const tm = fakeTimers();
  let hidden = false;
  const api = fakeApi([snap({ full: true }), snap({}), Object.assign(new Error('offline'), { status: 0 }), snap({})]);
  const s = new Store(api, { setTimeout: tm.setTimeout, clearTimeout: tm.clearTimeout, isHidden: () => hidden });
  s.settingsRev = 1;
  const events = [];
  s.subscribe((e) => events.push(e));
  s.startPolling('main');
  assert.equal(await tm.runNext(), 0, 'the first poll starts at once');
  assert.equal(tm.live()[0].ms, POLL_VISIBLE_MS);
  hidden = true;
  await tm.runNext();
  assert.equal(tm.live()[0].ms, POLL_HIDDEN_MS);
  hidden = false;
  await tm.runNext();
  assert.equal(tm.live()[0].ms, POLL_RETRY_MS);
  assert.equal(s.online, false);
  assert.equal(events[2].offline, true);
  await tm.runNext();
  assert.equal(s.online, true);
  assert.equal(events[3].back, true);
  const states = api.calls.filter((c) => c.startsWith('/state'));
  assert.match(states[3], /since=0&/, 'after a failure the whole list is asked again');
  assert.ok(api.calls.lastIndexOf('/settings') > api.calls.indexOf(states[3]), 'and the settings');
  s.stopPolling();
  assert.equal(tm.live().length, 0, 'stopping clears the timer');
});

test('401 ends the loop; refreshSoon polls after 60 ms; a stopped loop never polls', async () => {
  const tm = fakeTimers();
  const api = fakeApi([snap({ full: true }), Object.assign(new Error('unauthorized'), { status: 401 })]);
  const s = new Store(api, { setTimeout: tm.setTimeout, clearTimeout: tm.clearTimeout, isHidden: () => false });
  s.settingsRev = 1;
  s.startPolling();
  await tm.runNext();
  s.refreshSoon();
  const live = tm.live();
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, REFRESH_SOON_MS);
  await tm.runNext();
  assert.equal(s.polling, false);
  assert.equal(tm.live().length, 0);
  s.refreshSoon();
  assert.equal(tm.live().length, 0);
  assert.equal(api.calls.filter((c) => c.startsWith('/state')).length, 2);
});

test('a poll in flight when stopped schedules nothing afterwards', async () => {
  const tm = fakeTimers();
  let release;
  const api = { calls: [], get: () => new Promise((r) => { release = () => r(snap({ full: true })); }) };
  const s = new Store(api, { setTimeout: tm.setTimeout, clearTimeout: tm.clearTimeout, isHidden: () => false });
  s.settingsRev = 1;
  s.startPolling();
  const run = tm.runNext();
  await new Promise((r) => setImmediate(r));
  s.stopPolling();
  release();
  await run;
  assert.equal(tm.live().length, 0);
});

test('queue and category names', () => {
  setLang('en');
  const s = new Store(fakeApi([]));
  s.settings = {
    queues: [{ id: 'main', name: 'Main queue' }, { id: 'q1', name: 'Night' }, { id: 'q2', name: '' }],
    categories: [{ id: 'video', name: 'Movies' }, { id: 'mine', name: 'My stuff' }, { id: 'x', name: '' }],
  };
  assert.equal(s.queueName('main'), 'Main queue');
  setLang('vi');
  assert.equal(s.queueName('main'), 'Hàng đợi chính');
  assert.equal(s.categoryName('video'), 'Video');
  assert.equal(s.categoryName('music'), 'Âm nhạc');
  setLang('en');
  s.settings.queues[0].name = 'Daytime';
  assert.equal(s.queueName('main'), 'Daytime');
  assert.equal(s.queueName('q1'), 'Night');
  assert.equal(s.queueName('q2'), 'q2');
  assert.equal(s.categoryName('mine'), 'My stuff');
  assert.equal(s.categoryName('x'), 'x');
});

test('ends the engine hands on come once each, from the poll after the first', async () => {
  const done = { type: 'completed', id: 'a', name: 'a.bin', queued: true };
  const failed = { type: 'failed', id: 'b', name: 'b.bin', error: 'gone' };
  const api = fakeApi([
    // Anything the first answer lists happened before the page came.
    snap({ rev: 2, full: true, evSeq: 7, events: [done] }),
    snap({ rev: 3, evSeq: 9, events: [done, failed, { type: 'added', id: 'c' }, null] }),
    snap({ rev: 4, evSeq: 9 }),
  ]);
  const s = new Store(api, { cid: 'c'.repeat(16) });
  s.settingsRev = 1;
  const seen = [];
  s.subscribe((e) => seen.push(e.events));
  await s.pollOnce();
  await s.pollOnce();
  await s.pollOnce();
  assert.equal(api.calls[0], '/state?since=0&cid=cccccccccccccccc&view=main');
  assert.equal(api.calls[1], '/state?since=2&cid=cccccccccccccccc&view=main&ev=7');
  assert.equal(api.calls[2], '/state?since=3&cid=cccccccccccccccc&view=main&ev=9');
  assert.deepEqual(seen, [[], [done, failed], []]);
});
