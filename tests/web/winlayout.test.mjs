import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toastSpot } from '../../web/static/js/shell/win.js';
import { graphTop, graphPoints, GRAPH_SPAN_MS } from '../../web/static/js/shell/speedhist.js';
import { elapsedMs, averageSpeed } from '../../web/static/js/shell/util.js';

const rect = (left, top, w, h) => ({ left, top, right: left + w, bottom: top + h });
const hit = (a, b) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;

test('toasts avoid the title bars and buttons of dialogs, and dialogs when they can', () => {
  const view = { w: 1024, h: 700 };
  const box = { w: 400, h: 120 };
  const dlg = (r) => ({ rect: r, zones: [rect(r.left, r.top, r.right - r.left, 44), rect(r.left, r.bottom - 56, r.right - r.left, 56)] });
  const cases = [
    ['no dialog: bottom right', [], (s) => s.left === 1024 - 16 - 400 && s.top === 700 - 40 - 120],
    ['a small centred dialog: still bottom right, beside it', [dlg(rect(282, 150, 460, 300))], null],
    ['a wide dialog down to the bottom: not over its buttons', [dlg(rect(102, 40, 820, 640))], null],
    ['a standalone page: over the body, off both bars', [dlg(rect(0, 0, 1024, 700))], null],
  ];
  for (const [what, dialogs, check] of cases) {
    const s = toastSpot(view, box, dialogs);
    const r = rect(s.left, s.top, box.w, box.h);
    for (const d of dialogs) for (const z of d.zones) assert.ok(!hit(r, z), what + ': covers a bar ' + JSON.stringify(s));
    assert.ok(r.top >= 0 && r.bottom <= view.h && r.left >= 0 && r.right <= view.w, what + ': on screen');
    if (check) assert.ok(check(s), what + ' ' + JSON.stringify(s));
  }
  const small = toastSpot(view, box, [dlg(rect(282, 150, 460, 300))]);
  assert.ok(!hit(rect(small.left, small.top, box.w, box.h), rect(282, 150, 460, 300)), 'beside a small dialog, not over it');
});

test('the speed graph: a round top, newest at the right edge', () => {
  assert.equal(graphTop([]), 0);
  assert.equal(graphTop([{ t: 0, v: 900 }]), 1000);
  assert.equal(graphTop([{ t: 0, v: 3 * 1024 * 1024 }]), 5 * 1024 * 1024);
  assert.equal(graphTop([{ t: 0, v: 1000 * 1024 }]), 2 * 1024 * 1024);
  const now = 1e6;
  const pts = graphPoints([{ t: now - GRAPH_SPAN_MS, v: 0 }, { t: now - GRAPH_SPAN_MS / 2, v: 50 }, { t: now, v: 100 }], now, 300, 80, 100);
  assert.deepEqual(pts, [[0, 80], [150, 40], [300, 0]]);
});

test('time spent and average speed include the run under way', () => {
  const now = 100000;
  const cases = [
    [{ status: 'downloading', activeMs: 10000, lastTry: now - 5000, done: 1500000 }, 15000, 100000],
    [{ status: 'paused', activeMs: 10000, lastTry: now - 5000, done: 1000000 }, 10000, 100000],
    [{ status: 'completed', activeMs: 4000, avgSpeed: 777, done: 1 }, 4000, 777],
    [{ status: 'connecting', lastTry: now - 500, done: 10 }, 500, 0],
    [{ status: 'queued' }, 0, 0],
  ];
  for (const [v, spent, avg] of cases) {
    assert.equal(elapsedMs(v, now), spent, JSON.stringify(v));
    assert.equal(averageSpeed(v, now), avg, JSON.stringify(v));
  }
});
