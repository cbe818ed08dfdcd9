// Batch, statistics, about and shortcut dialogs.

import { h, clear, nameFromUrl } from '../shell/util.js';
import { t, apiErrText, fmtSize, fmtNum, lang } from '../i18n/i18n.js';
import { icon, logo } from '../shell/icons.js';
import { openDialog, toast, input, field, select, tabStrip, isStandalone } from '../shell/win.js';
import { pickFolder } from './shared.js';
import { previewSlice, extChips, urlExt, chartBars, tableDays, sumDays, dayOfMs } from './dlgmodel.js';

// --- batch ----------------------------------------------------------------------

// o: {text} (a pasted or imported list), {batchId} (a stored batch), {standalone}.
export function openBatch(store, o = {}) {
  let urls = [];
  let chosen = new Set();
  let referrer = '';
  const batchId = o.batchId || '';
  let tab = 'pattern';

  const pat = input({ placeholder: 'https://example.com/file[001-100].jpg', label: t('lbl.batchPattern') });
  pat.dataset.enter = 'own';
  const patBtn = h('button', { type: 'button', class: 'btn' }, icon('list'), h('span', null, t('bat.makeList')));
  const txt = h('textarea', { class: 'inp bat-text', rows: '5', spellcheck: 'false', placeholder: t('bat.listPh'), 'aria-label': t('bat.listPh'), value: o.text || '' });
  const txtBtn = h('button', { type: 'button', class: 'btn' }, icon('search'), h('span', null, t('bat.findLinks')));
  const patPane = h('div', null, h('div', { class: 'hrow' }, pat, patBtn), h('div', { class: 'hint' }, t('bat.patternHint')));
  const txtPane = h('div', { hidden: true }, txt, h('div', { class: 'hrow spread' }, h('div', { class: 'hint' }, t('bat.listHint')), txtBtn));
  const strip = tabStrip([{ id: 'pattern', label: t('bat.tabPattern') }, { id: 'list', label: t('bat.tabList') }], {
    onSelect: (id) => { tab = id; patPane.hidden = id !== 'pattern'; txtPane.hidden = id !== 'list'; },
  });

  const chips = h('div', { class: 'chips' });
  const list = h('div', { class: 'bat-list', role: 'list' });
  const count = h('div', { class: 'bat-count muted' });
  const msg = h('div', { class: 'muted list-none' }, t('bat.empty'));

  const cats = (store.settings && store.settings.categories) || [];
  const catSel = select([{ value: '', label: t('bat.catAuto') }].concat(cats.map((c) => ({ value: c.id, label: store.categoryName(c.id) }))), '');
  const dirIn = input({ placeholder: t('bat.dirAuto') });
  const browse = h('button', { type: 'button', class: 'btn' }, icon('folder'), h('span', null, t('btn.browse')));
  browse.addEventListener('click', async () => {
    browse.disabled = true;
    try { const p = await pickFolder(store.api, dirIn.value); if (p) dirIn.value = p; } finally { browse.disabled = false; }
  });
  const queues = (store.settings && store.settings.queues) || [];
  const qSel = select(queues.map((q) => ({ value: q.id, label: store.queueName(q.id) })), 'main');

  const updateCount = () => {
    count.textContent = t('bat.count', { n: fmtNum(chosen.size), total: fmtNum(urls.length) });
    const add = d && d.button('queue');
    const st = d && d.button('start');
    if (add) add.disabled = chosen.size === 0;
    if (st) st.disabled = chosen.size === 0;
  };
  const drawList = () => {
    clear(list);
    clear(chips);
    msg.hidden = urls.length > 0;
    if (!urls.length) { updateCount(); return; }
    const { shown, rest } = previewSlice(urls);
    for (const u of shown) {
      const cb = h('input', { type: 'checkbox', checked: chosen.has(u) });
      cb.addEventListener('change', () => { if (cb.checked) chosen.add(u); else chosen.delete(u); updateCount(); });
      list.appendChild(h('label', { class: 'bat-row', role: 'listitem', title: u }, cb,
        h('span', { class: 'bat-name' }, nameFromUrl(u) || u), h('span', { class: 'bat-url muted' }, u)));
    }
    if (rest > 0) list.appendChild(h('div', { class: 'bat-more muted' }, t('bat.more', { n: fmtNum(rest) })));
    const chip = (label, fn) => {
      const b = h('button', { type: 'button', class: 'chip' }, label);
      b.addEventListener('click', () => { fn(); drawList(); });
      chips.appendChild(b);
    };
    chip(t('bat.all'), () => { chosen = new Set(urls); });
    chip(t('bat.none'), () => { chosen = new Set(); });
    for (const c of extChips(urls)) {
      chip(`${c.ext ? t('bat.onlyType', { ext: c.ext }) : t('bat.noExt')} (${fmtNum(c.count)})`,
        () => { chosen = new Set(urls.filter((u) => urlExt(u) === c.ext)); });
    }
    updateCount();
  };
  const setUrls = (list2) => {
    urls = list2 || [];
    chosen = new Set(urls);
    drawList();
  };
  const expand = async (body, btn) => {
    btn.disabled = true;
    d.setError('');
    try {
      const r = await store.api.post('/batch/expand', body);
      setUrls(r.urls || []);
      if (!urls.length) d.setError(t('bat.nothingFound'));
    } catch (e) { d.setError(apiErrText(e)); } finally { btn.disabled = false; }
  };
  patBtn.addEventListener('click', () => { if (pat.value.trim()) expand({ pattern: pat.value.trim() }, patBtn); });
  pat.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); patBtn.click(); } });
  txtBtn.addEventListener('click', () => { if (txt.value.trim()) expand({ text: txt.value }, txtBtn); });

  const add = async (dd, start) => {
    const dir = dirIn.value.trim();
    const body = {
      urls: urls.filter((u) => chosen.has(u)), start, category: catSel.value, dir, batch: batchId, referrer,
    };
    if (!start) body.queue = qSel.value;
    try {
      const r = await store.api.post('/batch/add', body);
      toast(t('bat.added', { added: fmtNum(r.added || 0), failed: fmtNum(r.failed || 0) }), r.failed ? 'error' : 'ok');
      if (store.refreshSoon) store.refreshSoon();
      if (isStandalone()) { setTimeout(() => dd.close('added'), 900); return false; }
      return 'added';
    } catch (e) { dd.setError(apiErrText(e)); return false; }
  };

  const d = openDialog({
    key: 'batch', title: t('tb.batch'), titleIcon: 'batch', width: 760, className: 'dlg-batch', modal: true,
    body: h('div', null, strip.el, patPane, txtPane,
      h('div', { class: 'bat-head' }, h('div', { class: 'fl' }, t('bat.preview')), count), chips, h('div', { class: 'bat-box' }, msg, list),
      h('div', { class: 'grid3' }, field(t('info.category'), catSel),
        h('div', { class: 'field' }, h('label', { class: 'fl', for: (dirIn.id = 'bat-dir') }, t('info.saveTo')), h('div', { class: 'hrow' }, dirIn, browse)),
        field(t('props.queue'), qSel))),
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      { id: 'queue', label: t('bat.addQueue'), icon: 'list', action: (dd) => add(dd, false) },
      { id: 'start', label: t('bat.startNow'), icon: 'download', primary: true, action: (dd) => add(dd, true) },
    ],
  });
  strip.select(o.text ? 'list' : 'pattern');
  drawList();
  if (o.text) txtBtn.click();
  if (batchId) {
    store.api.get('/batch/' + encodeURIComponent(batchId)).then((r) => {
      referrer = r.referrer || r.pageUrl || '';
      if (r.title) d.setTitle(`${t('tb.batch')}: ${r.title}`);
      setUrls(r.urls || []);
    }, () => { d.setError(t('bat.expired')); });
  }
  void tab;
  return d;
}

// --- statistics ----------------------------------------------------------------------

const STATUSES = ['completed', 'downloading', 'paused', 'queued', 'error'];

function dayLabel(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || '');
  if (!m) return day || '';
  return lang() === 'vi' ? `${m[3]}/${m[2]}/${m[1]}` : day;
}

export function openStats(store) {
  const body = h('div', { class: 'stats' }, h('div', { class: 'muted' }, '…'));
  const d = openDialog({
    key: 'stats', title: t('act.stats'), titleIcon: 'chart', width: 720, className: 'dlg-stats', body,
    buttons: [{ id: 'close', label: t('btn.close'), primary: true }],
  });
  store.api.get('/stats?days=30').then((s) => { if (d.isOpen) d.setBody(statsBody(s)); }, (e) => d.setError(apiErrText(e)));
  return d;
}

function tile(label, value, sub) {
  return h('div', { class: 'tile' }, h('div', { class: 'tile-v' }, value), h('div', { class: 'tile-l' }, label), sub ? h('div', { class: 'tile-s muted' }, sub) : null);
}

function statsBody(s) {
  const days = s.days || [];
  const last = sumDays(days);
  // "since" is a time in milliseconds.
  const since = dayLabel(dayOfMs(s.since));
  const tiles = h('div', { class: 'tiles' },
    tile(t('stat.total'), fmtSize(s.totalBytes || 0), since),
    tile(t('stat.totalFiles'), fmtNum(s.totalFiles || 0)),
    tile(t('stat.last30'), fmtSize(last.bytes)),
    tile(`${t('stat.files')} · ${t('stat.last30')}`, fmtNum(last.files)));
  const chartBox = h('div', { class: 'chart-box' });
  let asTable = false;
  const toggle = h('button', { type: 'button', class: 'btn small' });
  const draw = () => {
    clear(chartBox);
    toggle.textContent = asTable ? t('stat.showChart') : t('stat.showTable');
    if (!days.some((x) => x.bytes > 0 || x.files > 0)) { chartBox.appendChild(h('div', { class: 'muted list-none' }, t('stat.none'))); return; }
    chartBox.appendChild(asTable ? dayTable(days) : barChart(days));
  };
  toggle.addEventListener('click', () => { asTable = !asTable; draw(); });
  draw();
  const counts = (obj, keys, name) => {
    const rows = keys.filter((k) => (obj || {})[k] > 0);
    if (!rows.length) return h('div', { class: 'muted' }, '—');
    return h('div', { class: 'facts' }, ...rows.flatMap((k) => [h('div', { class: 'fk' }, name(k)), h('div', { class: 'fv' }, fmtNum(obj[k]))]));
  };
  const cats = Object.keys(s.byCategory || {}).sort();
  return h('div', { class: 'stats' }, tiles,
    h('div', { class: 'hrow spread' }, h('h3', { class: 'opt-h' }, t('stat.chartTitle')), toggle), chartBox,
    h('h3', { class: 'opt-h' }, `${t('stat.listTitle')} · ${fmtNum(s.listCount || 0)} · ${fmtSize(s.listBytes || 0)}`),
    h('div', { class: 'grid2' },
      h('div', null, h('div', { class: 'fl' }, t('stat.byStatus')), counts(s.byStatus, STATUSES, (k) => (k === 'downloading' ? t('conn.receiving') : t('st.' + k)))),
      h('div', null, h('div', { class: 'fl' }, t('stat.byCategory')), counts(s.byCategory, cats, (k) => (t('cat.' + k) !== 'cat.' + k ? t('cat.' + k) : k)))));
}

function dayTable(days) {
  const tb = h('tbody');
  for (const x of tableDays(days)) tb.appendChild(h('tr', null, h('td', null, dayLabel(x.day)), h('td', { class: 'num' }, fmtSize(x.bytes || 0)), h('td', { class: 'num' }, fmtNum(x.files || 0))));
  return h('div', { class: 'day-table-wrap' }, h('table', { class: 'day-table' },
    h('thead', null, h('tr', null, h('th', null, t('stat.day')), h('th', { class: 'num' }, t('stat.downloaded')), h('th', { class: 'num' }, t('stat.filesHead')))), tb));
}

function barChart(days) {
  const W = 660;
  const H = 170;
  const top = 18;
  const bottom = 18;
  const cv = h('canvas', { class: 'chart', width: String(W * 2), height: String(H * 2), role: 'img', 'aria-label': t('stat.chartTitle') });
  cv.style.width = W + 'px';
  cv.style.height = H + 'px';
  const tip = h('div', { class: 'chart-tip', hidden: true });
  const { bars, peak } = chartBars(days);
  const n = Math.max(1, days.length);
  const slot = W / n;
  const css = getComputedStyle(document.documentElement);
  const accent = css.getPropertyValue('--accent').trim() || '#FF5A1F';
  const muted = css.getPropertyValue('--text-2').trim() || '#888';
  const grid = css.getPropertyValue('--border').trim() || '#ddd';
  const drawC = (hover) => {
    const c = cv.getContext('2d');
    if (!c) return;
    c.setTransform(2, 0, 0, 2, 0, 0);
    c.clearRect(0, 0, W, H);
    c.strokeStyle = grid;
    c.beginPath(); c.moveTo(0, H - bottom + 0.5); c.lineTo(W, H - bottom + 0.5); c.stroke();
    const span = H - top - bottom;
    bars.forEach((pct, i) => {
      if (pct <= 0) return;
      const bh = (pct / 100) * span;
      c.fillStyle = accent;
      c.globalAlpha = hover === i || hover < 0 ? 1 : 0.55;
      c.fillRect(i * slot + slot * 0.18, H - bottom - bh, slot * 0.64, bh);
    });
    c.globalAlpha = 1;
    c.fillStyle = muted;
    c.font = '10px sans-serif';
    c.textAlign = 'center';
    if (days.length) {
      c.fillText(dayLabel(days[0].day), Math.min(W - 30, Math.max(30, slot / 2)), H - 4);
      c.fillText(t('stat.today'), W - 30, H - 4);
    }
    if (peak >= 0) {
      const x = Math.min(W - 30, Math.max(30, peak * slot + slot / 2));
      c.fillText(fmtSize(days[peak].bytes), x, top - 6);
    }
  };
  drawC(-1);
  cv.addEventListener('pointermove', (e) => {
    const r = cv.getBoundingClientRect();
    const i = Math.floor((e.clientX - r.left) / (r.width / n));
    const x = days[i];
    if (!x) { tip.hidden = true; return; }
    tip.textContent = `${dayLabel(x.day)} · ${fmtSize(x.bytes || 0)} · ${fmtNum(x.files || 0)} ${t('stat.files').toLowerCase()}`;
    tip.hidden = false;
    tip.style.left = Math.min(r.width - 160, Math.max(0, e.clientX - r.left - 80)) + 'px';
    drawC(i);
  });
  cv.addEventListener('pointerleave', () => { tip.hidden = true; drawC(-1); });
  return h('div', { class: 'chart-wrap' }, cv, tip);
}

// --- about and shortcuts ------------------------------------------------------------

export function openAbout(store) {
  const a = store.about || {};
  return openDialog({
    key: 'about', title: t('act.about'), titleIcon: 'info', width: 480, className: 'dlg-about',
    body: h('div', { class: 'about' },
      h('div', { class: 'about-head' }, logo(56), h('div', null, h('div', { class: 'about-name' }, a.name || 'Vantrel'),
        h('div', { class: 'muted' }, t('about.version', { v: a.version || '', os: a.os || '', arch: a.arch || '' })))),
      h('div', { class: 'facts' },
        h('div', { class: 'fk' }, t('about.data')), h('div', { class: 'fv sel-text' }, a.dataDir || ''),
        h('div', { class: 'fk' }, t('about.port')), h('div', { class: 'fv' }, '127.0.0.1:' + (a.port || ''))),
      h('p', { class: 'hint' }, t('about.privacy')), h('p', { class: 'hint' }, t('about.fonts'))),
    buttons: [{ id: 'close', label: t('btn.close'), primary: true }],
  });
}

// The keys of the main window, as they work.
export function openShortcuts() {
  const mod = { mod: typeof navigator !== 'undefined' && /Mac/.test(navigator.platform || '') ? '⌘' : 'Ctrl+' };
  const rows = [
    ['key.add', 'kd.add'], ['key.find', 'kd.find'], ['key.click', 'kd.select'], ['key.move', 'kd.move'],
    ['key.multi', 'kd.extend'], ['key.selectAll', 'kd.selectAll'], ['key.enter', 'kd.open'], ['key.space', 'kd.space'],
    ['key.del', 'kd.delete'], ['key.menu', 'kd.menu'], ['key.paste', 'kd.paste'], ['key.esc', 'kd.esc'], ['key.menus', 'kd.menus'],
  ];
  const tb = h('tbody');
  for (const [k, v] of rows) tb.appendChild(h('tr', null, h('td', null, h('kbd', null, t(k, mod))), h('td', null, t(v))));
  return openDialog({
    key: 'shortcuts', title: t('act.shortcuts'), titleIcon: 'keyboard', width: 520, className: 'dlg-keys',
    body: h('table', { class: 'key-table' }, h('thead', null, h('tr', null, h('th', null, t('kd.key')), h('th', null, t('kd.action')))), tb),
    buttons: [{ id: 'close', label: t('btn.close'), primary: true }],
  });
}
