// Recent speeds of each download, for the progress window's graph. The main
// window's polls and the progress window's own polls both feed it, so a
// graph opened late already shows the last minutes.

export const GRAPH_SPAN_MS = 3 * 60 * 1000;
const MIN_GAP_MS = 300;

const hist = new Map();
let calls = 0;

export function recordSpeed(id, t, bps) {
  let a = hist.get(id);
  if (!a) { a = []; hist.set(id, a); }
  const last = a[a.length - 1];
  const v = bps > 0 ? bps : 0;
  if (last && t - last.t < MIN_GAP_MS) last.v = v;
  else a.push({ t, v });
  while (a.length && a[0].t < t - GRAPH_SPAN_MS) a.shift();
  // Now and then forget the downloads that have not moved for a while.
  if (++calls % 200 === 0) {
    for (const [k, s] of hist) if (!s.length || s[s.length - 1].t < t - GRAPH_SPAN_MS) hist.delete(k);
  }
}

// Samples of the last GRAPH_SPAN_MS before now, oldest first.
export function speedSeries(id, now) {
  const a = hist.get(id) || [];
  return a.filter((p) => p.t >= now - GRAPH_SPAN_MS && p.t <= now + 1000);
}

export function forgetSpeeds(id) { hist.delete(id); }

// The graph's line as canvas points: x by age over the span (now at the
// right edge), y by speed with top the largest value shown.
export function graphPoints(samples, now, w, hgt, top) {
  const span = GRAPH_SPAN_MS;
  const max = top > 0 ? top : 1;
  return samples.map((p) => [
    Math.max(0, Math.min(w, w - ((now - p.t) / span) * w)),
    Math.max(0, Math.min(hgt, hgt - (p.v / max) * hgt)),
  ]);
}

// A round upper bound for the graph: the largest sample with some room,
// rounded up to 1, 2 or 5 times a power of two's worth of bytes (so the
// label reads 2 MB/s, 5 MB/s, 10 MB/s...).
export function graphTop(samples) {
  let m = 0;
  for (const p of samples) if (p.v > m) m = p.v;
  if (m <= 0) return 0;
  const want = m * 1.1;
  let unit = 1;
  while (unit * 1024 <= want) unit *= 1024;
  const x = want / unit;
  const step = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000].find((k) => k >= x) || 1024;
  return step * unit;
}
