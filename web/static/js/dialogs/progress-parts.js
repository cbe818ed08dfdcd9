// The sections of the progress window: the summary at the top, and the
// Status, Speed limit and When done tabs. Each is built once and shown again
// from every poll's view of the download; the window (openProgress in
// download.js) polls and puts them together.

import { h, clear, append, isActive, setText, elapsedMs, averageSpeed } from '../shell/util.js';
import {
  t, fmtSize, fmtSpeed, fmtEta, fmtPercent, percentOf, fmtClock, fmtDuration, statusText, errText, fmtNum,
} from '../i18n/i18n.js';
import { icon, catIconName } from '../shell/icons.js';
import { input, field, checkbox, facts } from '../shell/win.js';
import { speedSeries, graphPoints, graphTop, GRAPH_SPAN_MS } from '../shell/speedhist.js';
import { fileTree } from './torrent.js';

// The texts of a torrent session's network notes, by their codes.
const NET_NOTES = { proxytcp: 'pg.noteProxyTcp', port: 'pg.notePort' };

function cssVar(el, name, fallback) {
  const v = getComputedStyle(el).getPropertyValue(name).trim();
  return v || fallback;
}

// Draws each segment's range and its received part. A torrent's segments
// are runs of its pieces, over the whole torrent (files left out included).
function drawSegments(canvas, v, segs) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const hh = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== hh) canvas.height = hh;
  const g = canvas.getContext('2d');
  if (!g) return;
  g.clearRect(0, 0, w, hh);
  g.fillStyle = cssVar(canvas, '--seg-bg', '#e6e8ec');
  g.fillRect(0, 0, w, hh);
  const pieces = v.kind === 'torrent' && segs.length > 0;
  const total = pieces ? segs[segs.length - 1].end : v.size > 0 ? v.size : 0;
  if (!(total > 0)) return;
  const done = cssVar(canvas, '--seg-done', '#36b37e');
  const busy = cssVar(canvas, '--accent', '#FF5A1F');
  const gap = cssVar(canvas, '--seg-gap', '#fff');
  const x = (b) => Math.round((b / total) * w);
  for (const s of segs) {
    const end = s.end >= 0 ? s.end : total;
    const x0 = x(s.start);
    const x1 = x(Math.min(s.recv, end));
    if (x1 > x0) {
      g.fillStyle = s.busy ? busy : done;
      g.fillRect(x0, 0, Math.max(1, x1 - x0), hh);
    }
    if (s.start > 0 && !pieces) {
      g.fillStyle = gap;
      g.fillRect(x0, 0, Math.max(1, Math.round(dpr)), hh);
    }
  }
}

// The speed of the last minutes, newest at the right; graphMax shows the
// top of the scale.
function drawGraph(graph, graphMax, id) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(graph.clientWidth * dpr));
  const hh = Math.max(1, Math.round(graph.clientHeight * dpr));
  if (graph.width !== w) graph.width = w;
  if (graph.height !== hh) graph.height = hh;
  const g = graph.getContext('2d');
  if (!g) return;
  g.clearRect(0, 0, w, hh);
  const now = Date.now();
  const samples = speedSeries(id, now);
  const top = graphTop(samples);
  setText(graphMax, top > 0 ? fmtSpeed(top) : '');
  g.strokeStyle = cssVar(graph, '--border', '#ddd');
  g.lineWidth = 1;
  for (const f of [0.5, 1]) {
    const y = Math.round(hh * (1 - f)) + 0.5;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
  }
  if (samples.length < 2 || top <= 0) return;
  const pts = graphPoints(samples, now, w, hh - 2 * dpr, top).map(([x, y]) => [x, y + 2 * dpr]);
  const accent = cssVar(graph, '--accent', '#FF5A1F');
  g.beginPath();
  g.moveTo(pts[0][0], hh);
  for (const [x, y] of pts) g.lineTo(x, y);
  g.lineTo(pts[pts.length - 1][0], hh);
  g.closePath();
  g.fillStyle = cssVar(graph, '--accent-soft', 'rgba(255,90,31,0.12)');
  g.fill();
  g.beginPath();
  pts.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
  g.strokeStyle = accent;
  g.lineWidth = 1.5 * dpr;
  g.stroke();
}

// --- summary ---------------------------------------------------------------------------

// The name, the big bar with the percentage, the status line, and the note
// that the figures are old while the program does not answer.
export function progressSummary() {
  const nameEl = h('div', { class: 'file-name' });
  const catIco = h('div', { class: 'file-icon' });
  const bar = h('div', { class: 'pbar big', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': t('pg.done') }, h('div', { class: 'pbar-fill' }));
  const pctEl = h('div', { class: 'pg-pct' });
  const lineEl = h('div', { class: 'pg-line' });
  const staleEl = h('div', { class: 'pg-stale', role: 'status', hidden: true }, h('span', { class: 'spinner' }), h('span', null, t('net.reconnecting')));
  const el = h('div', { class: 'pg-summary' },
    h('div', { class: 'file-head' }, catIco, h('div', { class: 'file-head-text' }, nameEl, lineEl), pctEl), bar, staleEl);

  function render(v, skew) {
    const pctText = fmtPercent(v);
    setText(nameEl, v.fileName);
    nameEl.title = v.path || '';
    if (catIco.dataset.cat !== v.category) { catIco.dataset.cat = v.category || ''; clear(catIco).appendChild(icon(catIconName(v.category))); }
    const pct = percentOf(v);
    const active = isActive(v.status);
    bar.classList.toggle('stripe', pct < 0 && active);
    bar.classList.toggle('done', v.status === 'completed');
    bar.classList.toggle('err', v.status === 'error');
    bar.firstChild.style.transform = `scaleX(${(pct < 0 ? (active ? 100 : 0) : pct) / 100})`;
    if (pct >= 0) bar.setAttribute('aria-valuenow', String(pct)); else bar.removeAttribute('aria-valuenow');
    setText(pctEl, pctText);
    const sp = v.status === 'downloading' ? fmtSpeed(v.speed) : '';
    const eta = v.status === 'downloading' ? fmtEta(v.eta) : '';
    setText(lineEl, [statusText(v, skew), sp, eta].filter(Boolean).join(' · '));
    lineEl.classList.toggle('bad', v.status === 'error');
  }

  return { el, render, setStale: (on) => { staleEl.hidden = !on; } };
}

// --- status tab -------------------------------------------------------------------------

// The facts, the speed graph, the segments, the working connections and
// the error with what can be done about it. errorActions(v) gives the
// buttons for a failed download (or null).
export function progressStatus(id, errorActions) {
  const val = {};
  const fv = (k) => (val[k] = h('span'));
  const factsEl = facts([
    [t('add.address'), fv('url'), 'url'],
    [t('pg.status'), fv('status')],
    [t('pg.size'), fv('size')],
    [t('pg.done'), fv('done')],
    [t('pg.speed'), fv('speed')],
    [t('pg.eta'), fv('eta')],
    [t('pg.elapsed'), fv('elapsed')],
    [t('pg.avgSpeed'), fv('avg')],
    [t('pg.resume'), fv('resume')],
  ]);
  // A torrent's peers and what it sent.
  const swarmFacts = facts([
    [t('pg.peers'), fv('peers')],
    [t('pg.upSpeed'), fv('up')],
    [t('pg.sent'), fv('sent')],
  ]);
  swarmFacts.hidden = true;
  const netNote = h('div', { class: 'note warn', hidden: true }, icon('warn'), h('span'));
  const graphTitle = t('pg.graph', { n: Math.round(GRAPH_SPAN_MS / 60000) });
  const graph = h('canvas', { class: 'speedgraph', role: 'img', 'aria-label': graphTitle });
  const graphMax = h('span', { class: 'graph-max' });
  const canvas = h('canvas', { class: 'segbar', role: 'img', 'aria-label': t('pg.segments') });
  const segTitle = h('span', null, t('pg.segments'));
  const connBody = h('tbody');
  const connNone = h('div', { class: 'muted small' }, t('pg.connNone'));
  const connTable = h('table', { class: 'conn-table' },
    h('thead', null, h('tr', null, h('th', null, '#'), h('th', null, t('pg.connDone')), h('th', null, t('pg.connInfo')))), connBody);
  const errBox = h('div', { class: 'err-box', hidden: true });
  const el = h('div', { class: 'pane' }, factsEl, swarmFacts, netNote,
    h('div', { class: 'seg-head' }, h('span', null, graphTitle), graphMax), h('div', { class: 'graph-wrap' }, graph),
    h('div', { class: 'seg-head' }, segTitle), canvas, connTable, connNone, errBox);

  const draw = (v, segs) => { drawSegments(canvas, v, segs); drawGraph(graph, graphMax, id); };

  let lastErrKey = '';
  // shown: the details are open (the graphs are drawn only then).
  function render(v, segs, skew, shown) {
    const pctText = fmtPercent(v);
    const pct = percentOf(v);
    const sp = v.status === 'downloading' ? fmtSpeed(v.speed) : '';
    const eta = v.status === 'downloading' ? fmtEta(v.eta) : '';
    setText(val.url, v.url);
    val.url.title = v.url;
    setText(val.status, statusText(v, skew));
    setText(val.size, v.size > 0 ? fmtSize(v.size) : t('info.sizeUnknown'));
    setText(val.done, fmtSize(v.done || 0) + (pct >= 0 ? ` (${pctText})` : ''));
    setText(val.speed, sp || '—');
    setText(val.eta, eta || '—');
    const now = Date.now() + skew;
    const spent = elapsedMs(v, now);
    setText(val.elapsed, spent > 0 ? fmtDuration(spent) : '—');
    setText(val.avg, fmtSpeed(averageSpeed(v, now)) || '—');
    setText(val.resume, v.resumable === 1 ? t('pg.resumeYes') : v.resumable === -1 ? t('pg.resumeNo') : t('pg.resumeUnknown'));
    swarmFacts.hidden = v.kind !== 'torrent';
    const segText = v.kind === 'torrent' ? t('pg.pieces') : t('pg.segments');
    setText(segTitle, segText);
    canvas.setAttribute('aria-label', segText);
    if (v.kind === 'torrent') {
      const tr = v.torrent || {};
      setText(val.peers, tr.peers !== undefined ? t('pg.peersSeeds', { peers: fmtNum(tr.peers), seeds: fmtNum(tr.seeds || 0) }) : '—');
      setText(val.up, tr.upSpeed > 0 ? fmtSpeed(tr.upSpeed) : '—');
      setText(val.sent, fmtSize(tr.uploaded || 0));
      // What the session could not do on this network, by its codes.
      const notes = String(tr.note || '').split(',').map((c) => NET_NOTES[c]).filter(Boolean);
      netNote.hidden = !notes.length;
      setText(netNote.lastChild, notes.map((k) => t(k)).join(' '));
    }

    // connections
    clear(connBody);
    // A torrent's peers are counted in the facts: its segments are pieces.
    const working = v.kind === 'torrent' ? [] : segs.filter((s) => s.busy || s.state === 'retry').slice(0, 32);
    segs.forEach((s, i) => { s._n = i + 1; });
    for (const s of working) {
      connBody.appendChild(h('tr', { class: 'st-' + s.state },
        h('td', null, String(s._n)),
        h('td', null, fmtSize(Math.max(0, s.recv - s.start))),
        h('td', null, h('span', { class: 'conn-dot' }), t('conn.' + s.state))));
    }
    connTable.hidden = working.length === 0;
    connNone.hidden = working.length > 0 || v.status === 'completed' || v.kind === 'torrent';
    if (shown && !el.hidden) draw(v, segs);

    // error box
    const showErr = v.status === 'error' || (!!v.errCode && (v.status === 'connecting' || v.status === 'queued'));
    const errKey = showErr ? [v.status, v.errCode, v.err, v.retryAt].join('|') : '';
    if (errKey !== lastErrKey) {
      lastErrKey = errKey;
      clear(errBox);
      errBox.hidden = !showErr;
      if (showErr) {
        const et = errText(v);
        // Only what there is: a missing line must not become text.
        append(errBox, [
          h('div', { class: 'err-title' }, icon('warn'), h('span', null, et)),
          v.err && v.err !== et ? h('div', { class: 'err-msg' }, v.err) : null,
          v.retryAt > 0 ? h('div', { class: 'err-retry' }, t('pg.autoRetry', { time: fmtClock(v.retryAt - skew, true) })) : null,
          v.status === 'error' ? errorActions(v) : null]);
      }
    }
  }

  return { el, render, draw };
}

// --- speed limit tab ----------------------------------------------------------------------

// update(patch) changes the download's own settings.
export function progressLimit(v, update) {
  const limOn = checkbox(t('pg.limitThis'), { checked: v.limit > 0 });
  const limIn = input({ type: 'number', value: v.limit > 0 ? Math.max(1, Math.round(v.limit / 1024)) : 500, min: 1, max: 9999999 });
  limIn.classList.add('num');
  const sendLimit = async () => {
    let kb = Math.round(Number(limIn.value));
    if (!Number.isFinite(kb) || kb < 1) kb = 1;
    if (kb > 9999999) kb = 9999999;
    limIn.value = String(kb);
    await update({ limit: limOn.input.checked ? kb * 1024 : 0 });
  };
  limOn.input.addEventListener('change', sendLimit);
  limIn.addEventListener('change', () => { if (limOn.input.checked) sendLimit(); });
  const el = h('div', { class: 'pane', hidden: true }, limOn.el,
    field(t('pg.limitMax'), limIn, t('pg.limitHint')));

  // The field being edited keeps what is typed.
  function render(now) {
    if (document.activeElement !== limIn) {
      if ((now.limit > 0) !== limOn.input.checked) limOn.input.checked = now.limit > 0;
      if (now.limit > 0) limIn.value = String(Math.max(1, Math.round(now.limit / 1024)));
    }
  }

  return { el, render };
}

// --- when-done tab -------------------------------------------------------------------------

export function progressWhenDone(v, update) {
  const openDoneBox = checkbox(t('pg.openDone'), { checked: !!v.openDone });
  openDoneBox.input.addEventListener('change', () => update({ openDone: openDoneBox.input.checked }));
  const el = h('div', { class: 'pane', hidden: true }, openDoneBox.el);

  function render(now) {
    if (!!now.openDone !== openDoneBox.input.checked) openDoneBox.input.checked = !!now.openDone;
  }

  return { el, render };
}

// --- files tab (a torrent) ----------------------------------------------------------------

// A torrent's files as a tree with each one's part. update(patch) sends a
// changed choice at once; setError shows a refusal.
export function progressFiles(update, setError) {
  const tree = fileTree({
    progress: true,
    onChange: (skip) => {
      if (skip.length >= tree.count()) { setError(t('tt.noneChosen')); return; }
      setError('');
      update({ skip });
    },
  });
  const el = h('div', { class: 'pane', hidden: true }, tree.el);
  return { el, render: (v) => { if (Array.isArray(v.files)) tree.setFiles(v.files); } };
}
