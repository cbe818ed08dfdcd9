import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ListModel, natKey, rowWindow, scrollFor, visibleIds } from '../../web/static/js/main/listmodel.js';

// A small seeded generator, so a failure can be replayed.
function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
}

const STATUSES = ['downloading', 'connecting', 'finishing', 'queued', 'paused', 'error', 'completed'];

function randomView(r, id) {
  const size = r() < 0.2 ? -1 : Math.floor(r() * 1000) + 1;
  return {
    id, fileName: `file${Math.floor(r() * 30)}${r() < 0.3 ? 'Ä' : ''}.bin`, url: `https://h/${id}`,
    status: STATUSES[Math.floor(r() * STATUSES.length)], size, done: size > 0 ? Math.floor(r() * size) : Math.floor(r() * 50),
    speed: Math.floor(r() * 5) * 1000, eta: Math.floor(r() * 4) * 10, created: Math.floor(r() * 20), lastTry: Math.floor(r() * 40),
    category: ['video', 'music', 'general'][Math.floor(r() * 3)], queue: r() < 0.4 ? 'main' : '', qpos: Math.floor(r() * 5),
    desc: r() < 0.2 ? 'Holiday ' + Math.floor(r() * 3) : '', pending: r() < 0.1,
  };
}

test('changes applied one by one give the same rows and counts as a full rebuild', () => {
  const cases = [
    [{ type: 'all' }, { col: 'speed', dir: -1 }, ''],
    [{ type: 'unfinished' }, { col: 'status', dir: 1 }, ''],
    [{ type: 'queue', id: 'main' }, { col: 'qpos', dir: 1 }, ''],
    [{ type: 'cat', id: 'video' }, { col: 'name', dir: 1 }, 'file1'],
    [{ type: 'finished' }, { col: 'eta', dir: -1 }, ''],
    [{ type: 'all' }, { col: 'last', dir: 1 }, 'holi'],
    [{ type: 'all' }, { col: 'created', dir: -1 }, ''],
  ];
  for (const [filter, sort, query] of cases) {
    const r = rng(7 + sort.col.length);
    const items = new Map();
    for (let i = 0; i < 120; i++) { const v = randomView(r, 'id' + i); items.set(v.id, v); }
    const live = new ListModel(items, { filter, sort, query });
    for (let round = 0; round < 40; round++) {
      const changed = [];
      const removed = [];
      for (let k = 0; k < 12; k++) {
        const id = 'id' + Math.floor(r() * 140);
        if (r() < 0.1 && items.has(id)) { items.delete(id); removed.push(id); continue; }
        const old = items.get(id);
        // Views are replaced, never changed in place, as the store does.
        items.set(id, old && r() < 0.6 ? { ...old, speed: Math.floor(r() * 9) * 700, done: old.done + 1, status: STATUSES[Math.floor(r() * 7)] } : randomView(r, id));
        changed.push(id);
      }
      live.apply(changed, removed);
      const fresh = new ListModel(items, { filter, sort, query });
      const what = JSON.stringify([filter, sort, query, round]);
      assert.deepEqual(live.shown, fresh.shown, 'rows ' + what);
      assert.deepEqual(Object.fromEntries([...live.counts].filter(([, n]) => n)), Object.fromEntries([...fresh.counts].filter(([, n]) => n)), 'counts ' + what);
      assert.equal(live.activeN, fresh.activeN, 'active ' + what);
      assert.equal(live.activeSpeed, fresh.activeSpeed, 'speed ' + what);
    }
  }
});

test('pending downloads are neither shown nor counted, not even as running', () => {
  const items = new Map([
    ['a', { id: 'a', status: 'downloading', speed: 100, created: 1, category: 'video' }],
    ['p', { id: 'p', status: 'downloading', speed: 900, created: 2, category: 'video', pending: true }],
  ]);
  const m = new ListModel(items, {});
  assert.deepEqual(m.shown, ['a']);
  assert.equal(m.count('all'), 1);
  assert.equal(m.count('cat:video'), 1);
  assert.deepEqual([m.activeN, m.activeSpeed], [1, 100]);
  items.set('p', { ...items.get('p'), pending: false });
  m.apply(['p'], []);
  assert.deepEqual([m.activeN, m.activeSpeed, m.count('all')], [2, 1000, 2], 'counted once confirmed');
});

test('sorting keys: numbers by value, case and accents ignored, punctuation before digits before letters', () => {
  const names = ['file10.zip', 'File2.zip', 'file1.zip', 'éclair.txt', 'Eagle.txt', '_notes', '2024 report', 'a-b', 'ab', 'file02.zip'];
  const sorted = names.slice().sort((x, y) => (natKey(x) < natKey(y) ? -1 : natKey(x) > natKey(y) ? 1 : 0));
  assert.deepEqual(sorted, ['_notes', '2024 report', 'a-b', 'ab', 'Eagle.txt', 'éclair.txt', 'file1.zip', 'File2.zip', 'file02.zip', 'file10.zip']);
  assert.deepEqual(visibleIds([{ id: 'b', fileName: 'x9', created: 1 }, { id: 'a', fileName: 'X10', created: 2 }], { type: 'all' }, '', { col: 'name', dir: 1 }), ['b', 'a']);
});

test('the rendered window covers the view and a margin, and the cursor is scrolled into view', () => {
  const cases = [
    // scrollTop, view height, row height, count, overscan -> first, end
    [0, 340, 34, 10000, 6, 0, 16],
    [3400, 340, 34, 10000, 6, 94, 116],
    [339990, 340, 34, 10000, 6, 9993, 10000],
    [0, 340, 34, 3, 6, 0, 3],
    [0, 0, 34, 0, 6, 0, 0],
    [-50, 340, 34, 100, 0, 0, 10],
  ];
  for (const [top, viewH, rowH, n, over, first, end] of cases) {
    assert.deepEqual(rowWindow(top, viewH, rowH, n, over), { first, end }, JSON.stringify([top, viewH, n]));
  }
  assert.equal(scrollFor(0, 340, 340, 34), 0, 'above: to its top');
  assert.equal(scrollFor(20, 0, 340, 34), 374, 'below: its bottom at the bottom');
  assert.equal(scrollFor(5, 100, 340, 34), 100, 'in view: unchanged');
});
