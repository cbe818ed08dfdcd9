// The main window: menus, toolbar, notes, sidebar, the download list and the
// status bar, and the reactions to what the polls bring.
//
// The list renders only the rows in view (plus a margin) on a spacer as tall
// as the whole list; a poll refills the cells of the changed rows in place,
// and the order is kept by ListModel without sorting on the poll path.

import {
  h, clear, setText, debounce, isActive, canResume, canStop, findUrls, urlLines,
  loadPrefs, savePrefs, storeGet, storeSet, copyText, saveTextFile, isTypingTarget, applyTheme,
} from '../shell/util.js';
import {
  t, fmtSize, fmtSpeed, fmtEta, fmtDate, percentOf, statusText, errText, apiErrText, fmtNum,
} from '../i18n/i18n.js';
import { icon, logo, catIconName } from '../shell/icons.js';
import {
  openMenu, closeMenu, currentMenu, toast, confirmBox, hasModal, menuOpen, isInDialog, findDialog,
  roving, setFocusFallback,
} from '../shell/win.js';
import {
  openAddUrl, openProgress, openProps, openRefresh, confirmDelete, bulk, openFile, revealFile,
  progressOpen, progressToDone, completionFor, openVideo,
} from '../dialogs/download.js';
import { openPairing, openShutdown, askLanguage, setLanguage } from '../dialogs/shared.js';
import { openOptions, openScheduler, openLimiter } from '../dialogs/options.js';
import { openBatch, openStats, openAbout, openShortcuts } from '../dialogs/tools.js';
import { ListModel, rowWindow, scrollFor } from './listmodel.js';
import { recordSpeed } from '../shell/speedhist.js';

export { visibleIds, compareBy, matchesFilter } from './listmodel.js';

const COLS = [
  { id: 'name', sort: 'name', label: 'col.name' },
  { id: 'q', sort: 'qpos', label: 'col.q', iconOnly: 'clock' },
  { id: 'size', sort: 'size', label: 'col.size', num: true },
  { id: 'status', sort: 'status', label: 'col.status' },
  { id: 'eta', sort: 'eta', label: 'col.eta', num: true },
  { id: 'speed', sort: 'speed', label: 'col.speed', num: true },
  { id: 'last', sort: 'last', label: 'col.last' },
  { id: 'desc', sort: 'desc', label: 'col.desc' },
];

const COPY_LATER_KEY = 'vtl_copy_later';
const WEEK_MS = 7 * 24 * 3600 * 1000;
const MOD = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform || '') ? '⌘' : 'Ctrl+';
const OVERSCAN = 6;
const ALL = 'all';

export function mountMain(store, root) {
  const prefs = loadPrefs();
  const sel = new Set();
  let anchor = '';
  let cursor = '';
  let query = '';
  const model = new ListModel(store.items, { filter: prefs.filter, sort: prefs.sort });
  let extOldDismissed = false;
  let shutdownShown = false;
  const pairClosed = new Map();
  const pairOpen = new Map();  // origin -> its open question

  document.title = 'Vantrel';
  clear(root);
  root.className = 'main-win';

  // --- brand bar and menus ----------------------------------------------------
  const menuNames = ['tasks', 'file', 'downloads', 'view', 'help'];
  const menuBtns = menuNames.map((n) => h('button', { type: 'button', class: 'mb-item', role: 'menuitem', 'aria-haspopup': 'menu', 'aria-expanded': 'false', dataset: { menu: n } }, t('menu.' + n)));
  const menubar = h('nav', { class: 'menubar', role: 'menubar', 'aria-label': t('a11y.menubar') }, menuBtns);
  const brand = h('header', { class: 'brand' }, h('div', { class: 'brand-mark' }, logo(24), h('span', { class: 'brand-name' }, 'Vantrel')), menubar);

  let openMenuName = '';
  const showMenu = (name) => {
    const i = menuNames.indexOf(name);
    const btn = menuBtns[i];
    openMenuName = name;
    for (const b of menuBtns) {
      b.classList.toggle('on', b === btn);
      b.setAttribute('aria-expanded', String(b === btn));
    }
    btn.focus({ preventScroll: true });
    openMenu(menuItems(name), {
      anchor: btn,
      returnTo: btn,
      onClose: () => {
        btn.setAttribute('aria-expanded', 'false');
        if (openMenuName === name) { openMenuName = ''; btn.classList.remove('on'); }
      },
      onLeft: () => showMenu(menuNames[(i + menuNames.length - 1) % menuNames.length]),
      onRight: () => showMenu(menuNames[(i + 1) % menuNames.length]),
    });
  };
  for (const b of menuBtns) {
    b.addEventListener('click', () => {
      const name = b.dataset.menu;
      if (openMenuName === name && currentMenu()) { closeMenu(true); return; }
      showMenu(name);
    });
    b.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') { e.preventDefault(); showMenu(b.dataset.menu); }
    });
    b.addEventListener('pointerenter', () => {
      if (openMenuName && openMenuName !== b.dataset.menu && currentMenu()) showMenu(b.dataset.menu);
    });
  }
  roving(menubar, () => menuBtns).refresh();

  // --- toolbar -------------------------------------------------------------------
  const tb = {};
  const tbtn = (id, ic, label, fn, cls) => {
    const b = h('button', { type: 'button', class: ['tb-btn', cls], title: label }, icon(ic), h('span', { class: 'tb-lbl' }, label));
    b.addEventListener('click', (e) => fn(e, b));
    tb[id] = b;
    return b;
  };
  const searchIn = h('input', { type: 'search', class: 'search-in', placeholder: t('ph.search'), 'aria-label': t('ph.search'), spellcheck: 'false' });
  const applySearch = debounce(() => {
    query = searchIn.value.trim().toLowerCase();
    if (model.setQuery(query)) {
      for (const id of [...sel]) if (!isShown(id)) sel.delete(id);
      scroller.scrollTop = 0;
      refresh(null);
    }
  }, 120);
  searchIn.addEventListener('input', applySearch);
  searchIn.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && searchIn.value) { e.preventDefault(); e.stopPropagation(); searchIn.value = ''; applySearch(); }
  });
  const toolbar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': t('a11y.toolbar') },
    h('div', { class: 'tb-group' },
      tbtn('add', 'add', t('tb.add'), () => openAddUrl(store), 'primary'),
      tbtn('resume', 'play', t('tb.resume'), () => cmdResume()),
      tbtn('stop', 'pause', t('tb.stop'), () => cmdStop()),
      tbtn('stopAll', 'stopAll', t('tb.stopAll'), () => cmdStopAll()),
      tbtn('delete', 'trash', t('tb.delete'), () => cmdDelete()),
      tbtn('deleteDone', 'trashDone', t('tb.deleteDone'), () => cmdDeleteDone())),
    h('div', { class: 'tb-sep' }),
    h('div', { class: 'tb-group' },
      tbtn('options', 'gear', t('tb.options'), () => openOptions(store)),
      tbtn('scheduler', 'calendar', t('tb.scheduler'), () => openScheduler(store)),
      tbtn('startQueue', 'queueStart', t('tb.startQueue'), (e, b) => cmdQueue('start', b)),
      tbtn('stopQueue', 'queueStop', t('tb.stopQueue'), (e, b) => cmdQueue('stop', b))),
    h('div', { class: 'tb-sep' }),
    h('div', { class: 'tb-group' },
      tbtn('video', 'video', t('tb.video'), () => openVideo(store)),
      tbtn('batch', 'batch', t('tb.batch'), () => openBatch(store))));
  const tbRoving = roving(toolbar, () => Object.values(tb));
  tbRoving.refresh();
  const searchBox = h('label', { class: 'search' }, icon('search'), searchIn);
  const toolrow = h('div', { class: 'toolrow' }, toolbar, h('div', { class: 'tb-fill' }), searchBox);

  // Narrow windows drop the button labels instead of clipping the row.
  let fullToolW = 0;
  const fitToolbar = () => {
    if (!fullToolW) {
      toolrow.classList.remove('compact');
      fullToolW = toolbar.scrollWidth + 200;
    }
    toolrow.classList.toggle('compact', toolrow.clientWidth < fullToolW);
  };
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(fitToolbar).observe(toolrow);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => { fullToolW = 0; fitToolbar(); });

  const notes = h('div', { class: 'notes' });
  const offBar = h('div', { class: 'offline-bar', role: 'status', hidden: true },
    h('span', { class: 'spinner' }), h('strong', null, t('net.reconnecting')), h('span', null, t('net.reconnectingText')));

  // --- sidebar -----------------------------------------------------------------------
  const sidebar = h('nav', { class: 'sidebar', 'aria-label': t('side.title') });
  const sideEntries = new Map();
  let sideSig = '';
  const filterKey = (f) => (f.type === 'cat' || f.type === 'queue' ? f.type + ':' + f.id : f.type);
  const buildSidebar = () => {
    const s = store.settings || {};
    const cats = s.categories || [];
    const qs = s.queues || [];
    const sig = JSON.stringify([cats.map((c) => [c.id, c.name]), qs.map((q) => [q.id, q.name])]);
    if (sig === sideSig) return;
    sideSig = sig;
    const hadFocus = sidebar.contains(document.activeElement);
    clear(sidebar);
    sideEntries.clear();
    const entry = (f, ic, label, extraCls) => {
      const count = h('span', { class: 'side-count' });
      const badge = h('span', { class: 'side-badge', hidden: true, title: t('queue.running'), role: 'img', 'aria-label': t('queue.running') });
      const b = h('button', { type: 'button', class: ['side-item', extraCls] }, icon(ic), h('span', { class: 'side-label' }, label), badge, count);
      b.addEventListener('click', () => setFilter(f));
      sideEntries.set(filterKey(f), { b, count, badge, f, n: -1 });
      return b;
    };
    sidebar.append(
      h('div', { class: 'side-sec' },
        entry({ type: 'all' }, 'inbox', t('side.all'), 'side-all'),
        ...cats.map((c) => entry({ type: 'cat', id: c.id }, catIconName(c.id), store.categoryName(c.id), 'side-cat'))),
      h('div', { class: 'side-sec' },
        entry({ type: 'unfinished' }, 'unfinished', t('side.unfinished')),
        entry({ type: 'finished' }, 'finished', t('side.finished'))),
      h('div', { class: 'side-head', id: 'side-queues' }, t('side.queues')),
      h('div', { class: 'side-sec', role: 'group', 'aria-labelledby': 'side-queues' }, ...qs.map((q) => entry({ type: 'queue', id: q.id }, 'list', store.queueName(q.id)))));
    markSidebar();
    if (hadFocus) { const on = sidebar.querySelector('.side-item[tabindex="0"]'); if (on) on.focus(); }
  };
  const markSidebar = () => {
    const cur = filterKey(prefs.filter);
    let any = false;
    for (const [k, e] of sideEntries) {
      const on = k === cur;
      any = any || on;
      e.b.classList.toggle('on', on);
      e.b.setAttribute('aria-current', on ? 'true' : 'false');
      e.b.tabIndex = on ? 0 : -1;
    }
    if (!any && sideEntries.size) sideEntries.values().next().value.b.tabIndex = 0;
  };
  roving(sidebar, () => [...sideEntries.values()].map((e) => e.b), { vertical: true });
  const updateSidebar = () => {
    for (const [k, e] of sideEntries) {
      const n = model.count(k);
      if (n !== e.n) { e.n = n; setText(e.count, fmtNum(n)); }
      if (e.f.type === 'queue') e.badge.hidden = !store.queueRunning(e.f.id);
    }
  };

  // --- list -----------------------------------------------------------------------------
  const headBtns = [];
  const headCells = COLS.map((c) => {
    const b = h('button', { type: 'button', class: 'lh-btn', title: t(c.label), 'aria-label': t(c.label), dataset: { sort: c.sort } },
      c.iconOnly ? icon(c.iconOnly) : h('span', { class: 'lh-text' }, t(c.label)),
      h('span', { class: 'sort-mark' }));
    b.addEventListener('click', () => setSort(c.sort));
    headBtns.push(b);
    return h('div', { class: ['lh', 'c-' + c.id, c.num && 'num'], role: 'columnheader', 'aria-sort': 'none', dataset: { sort: c.sort } }, b);
  });
  const listHead = h('div', { class: 'list-head', role: 'row', 'aria-rowindex': '1' }, headCells);
  roving(listHead, () => headBtns).refresh();
  const listBody = h('div', { class: 'list-body list-rows', role: 'rowgroup' });
  const inner = h('div', { class: 'list-inner' }, h('div', { role: 'rowgroup', class: 'list-headgroup' }, listHead), listBody);
  const scroller = h('div', { class: 'list-scroll' }, inner);
  const emptyBox = h('div', { class: 'list-empty', hidden: true });
  const list = h('section', {
    class: 'list', role: 'grid', 'aria-label': t('a11y.list'), 'aria-multiselectable': 'true', tabindex: '0', 'aria-rowcount': '1',
  }, scroller, emptyBox);
  const body = h('div', { class: 'main-body' }, sidebar, list);

  // --- status bar ---------------------------------------------------------------------------
  const sbFiles = h('span', { class: 'sb-files' });
  const sbState = h('span', { class: 'sb-state' });
  const sbQueue = h('span', { class: 'sb-queue', hidden: true }, icon('queueStart'), h('span', null, t('sb.queueRunning')));
  const sbLimit = h('button', { type: 'button', class: 'sb-limit' }, icon('gauge'), h('span'));
  sbLimit.addEventListener('click', () => cmdLimitToggle());
  sbLimit.addEventListener('contextmenu', (e) => { e.preventDefault(); openLimiter(store); });
  const statusbar = h('footer', { class: 'statusbar' }, sbFiles, h('span', { class: 'sb-div' }), sbState, sbQueue, h('span', { class: 'tb-fill' }), sbLimit);

  root.append(brand, toolrow, offBar, notes, body, statusbar);
  body.classList.toggle('no-side', !!prefs.noSidebar);
  setFocusFallback(() => list.focus({ preventScroll: true }));

  // --- data helpers ----------------------------------------------------------------------------
  const allViews = () => [...store.items.values()].filter((v) => !v.pending);
  const selViews = () => [...sel].map((id) => store.items.get(id)).filter(Boolean);
  const isShown = (id) => { const e = model.entries.get(id); return !!(e && e.match); };

  // --- rows -----------------------------------------------------------------------------------
  let rowH = 34;
  let headH = 32;
  let viewH = 0;
  const rows = new Map();
  const spare = [];
  let lastCount = -1;

  // Each cell's text is one text node whose data is replaced.
  const txt = (el) => el.appendChild(document.createTextNode(''));

  function makeRow() {
    const el = h('div', { class: 'row', role: 'row' });
    const ico = h('span', { class: 'cat-ico' });
    const nm = h('span', { class: 'nm' });
    const name = h('div', { class: 'c c-name', role: 'gridcell' }, ico, nm);
    const q = h('div', { class: 'c c-q', role: 'gridcell' });
    const size = h('div', { class: 'c c-size num', role: 'gridcell' });
    const dot = h('span', { class: 'sdot', 'aria-hidden': 'true' });
    const stText = h('span', { class: 'st-text' });
    const barText = h('span', { class: 'rbar-text' });
    const fillText = h('span', { class: 'rbar-text', 'aria-hidden': 'true' });
    const fill = h('span', { class: 'rbar-fill' }, fillText);
    const bar = h('span', { class: 'rbar', role: 'progressbar', 'aria-label': t('col.status'), 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true }, barText, fill);
    const status = h('div', { class: 'c c-status', role: 'gridcell' }, dot, stText, bar);
    const eta = h('div', { class: 'c c-eta num', role: 'gridcell' });
    const speed = h('div', { class: 'c c-speed num', role: 'gridcell' });
    const last = h('div', { class: 'c c-last', role: 'gridcell' });
    const desc = h('div', { class: 'c c-desc', role: 'gridcell' });
    el.append(name, q, size, status, eta, speed, last, desc);
    return {
      el, id: '', m: {}, ico, name, q, status, bar, fill, desc,
      t: {
        nm: txt(nm), size: txt(size), st: txt(stText), bar: txt(barText), fill: txt(fillText),
        eta: txt(eta), speed: txt(speed), last: txt(last), desc: txt(desc),
      },
      stText,
    };
  }

  // Sets a property only when it changed since the row last showed it.
  const put = (r, k, val, fn) => { if (r.m[k] !== val) { r.m[k] = val; fn(val); } };
  const putText = (r, k, val) => { if (r.m[k] !== val) { r.m[k] = val; r.t[k].data = val; } };

  function fillRow(r, v) {
    const pct = percentOf(v);
    const active = isActive(v.status);
    const downloading = v.status === 'downloading';
    put(r, 'cls', 'row st-' + v.status, (c) => { r.el.className = c; markRow(r, true); });
    put(r, 'cat', v.category || 'general', (c) => { r.ico.className = 'cat-ico cat-' + c; r.ico.replaceChildren(icon(catIconName(v.category))); });
    putText(r, 'nm', v.fileName || v.url || '');
    put(r, 'path', v.path || v.fileName || '', (x) => { r.name.title = x; });
    const qOn = !!(v.queue && v.status === 'queued');
    put(r, 'q', qOn ? v.queue : '', (x) => {
      r.q.title = x ? t('col.qTitle', { queue: store.queueName(x) }) : '';
      if (x) r.q.replaceChildren(icon('clock')); else r.q.replaceChildren();
    });
    putText(r, 'size', v.size > 0 ? fmtSize(v.size) : '');
    const st = statusText(v, store.skew);
    // An error shows its text, which matters more than how far it got.
    const withBar = active || (pct > 0 && pct < 100 && v.status !== 'error');
    put(r, 'withBar', withBar, (on) => { r.bar.hidden = !on; r.stText.hidden = on; });
    if (withBar) {
      const indet = pct < 0;
      put(r, 'indet', indet, (x) => { r.bar.classList.toggle('indet', x); if (x) r.bar.removeAttribute('aria-valuenow'); });
      putText(r, 'bar', st);
      put(r, 'fill', st, (x) => { r.t.fill.data = x; r.bar.setAttribute('aria-valuetext', x); });
      if (!indet) {
        put(r, 'pct', pct, (x) => {
          r.fill.style.clipPath = `inset(0 ${(100 - x).toFixed(1)}% 0 0)`;
          r.bar.setAttribute('aria-valuenow', String(x));
        });
      }
    } else {
      putText(r, 'st', st);
    }
    put(r, 'stTitle', v.status === 'error' ? (v.err || errText(v)) : st, (x) => { r.status.title = x; });
    putText(r, 'eta', downloading ? fmtEta(v.eta) : '');
    putText(r, 'speed', downloading ? fmtSpeed(v.speed) : '');
    putText(r, 'last', fmtDate(v.lastTry || v.created));
    put(r, 'desc', v.desc || '', (x) => { r.t.desc.data = x; r.desc.title = x; });
  }

  // Selection, cursor and the row's place among all rows.
  function markRow(r, force) {
    const s = sel.has(r.id);
    const c = cursor === r.id;
    if (force || r.m.sel !== s) { r.m.sel = s; r.el.classList.toggle('sel', s); r.el.setAttribute('aria-selected', String(s)); }
    if (force || r.m.cur !== c) { r.m.cur = c; r.el.classList.toggle('cursor', c); }
  }

  function placeRow(r, i) {
    if (r.m.i === i) return;
    r.m.i = i;
    r.el.style.transform = `translateY(${i * rowH}px)`;
    r.el.setAttribute('aria-rowindex', String(i + 2));
  }

  function measure() {
    const cs = getComputedStyle(list);
    const rh = parseFloat(cs.getPropertyValue('--row-h'));
    if (rh > 0) rowH = rh;
    headH = listHead.offsetHeight || headH;
    viewH = Math.max(0, scroller.clientHeight - headH);
  }

  // Puts the rows of the visible window in place. Rows that left the window
  // are kept for reuse; rows that stay are only moved.
  function render(dirty) {
    const shown = model.shown;
    const n = shown.length;
    // Reads first, then writes: no layout is forced in between.
    const { first, end } = rowWindow(scroller.scrollTop, viewH, rowH, n, OVERSCAN);
    const h0 = n * rowH + 'px';
    if (listBody.style.height !== h0) listBody.style.height = h0;
    if (lastCount !== n) { lastCount = n; list.setAttribute('aria-rowcount', String(n + 1)); }
    const want = new Set(shown.slice(first, end));
    // Rows that left the window take the ids that entered it; rows left
    // over leave the document (kept for later), so none shows stale text.
    const free = [];
    for (const [id, r] of rows) if (!want.has(id)) { rows.delete(id); free.push(r); }
    for (let i = first; i < end; i++) {
      const id = shown[i];
      let r = rows.get(id);
      const v = store.items.get(id);
      if (!v) continue;
      if (!r) {
        r = free.pop() || spare.pop() || makeRow();
        if (!r.el.isConnected) listBody.appendChild(r.el);
        // The memo still describes what the element shows, so a reused row
        // changes only what differs from its last download.
        r.id = id;
        r.el.id = 'row-' + id;
        rows.set(id, r);
        fillRow(r, v);
        markRow(r, true);
      } else if (dirty === ALL || (dirty && dirty.has(id))) fillRow(r, v);
      placeRow(r, i);
    }
    for (const r of free) { r.id = ''; r.el.remove(); if (spare.length < 32) spare.push(r); }
    updateActive();
  }

  // The focused list announces its cursor row.
  function updateActive() {
    const r = cursor ? rows.get(cursor) : null;
    if (r) list.setAttribute('aria-activedescendant', r.el.id);
    else list.removeAttribute('aria-activedescendant');
  }

  let rafPending = 0;
  scroller.addEventListener('scroll', () => {
    if (rafPending) return;
    rafPending = requestAnimationFrame(() => { rafPending = 0; render(null); });
  }, { passive: true });
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => { measure(); render(null); }).observe(scroller);

  // After a poll: the model takes the changes; the rows in view follow.
  function refresh(changed, refillRows, full) {
    buildSidebar();
    if (full) {
      model.reset();
      for (const id of [...sel]) if (!isShown(id)) sel.delete(id);
    } else if (changed) {
      model.apply(changed, []);
      for (const id of changed) if (sel.has(id) && !isShown(id)) sel.delete(id);
    }
    render(full || refillRows ? ALL : changed ? new Set(changed) : null);
    updateSidebar();
    updateEmpty();
    updateHead();
    updateStatus();
    updateToolbar();
    updateNotes();
  }

  function refillAll() {
    for (const [id, r] of rows) { const v = store.items.get(id); if (v) { r.m = { i: r.m.i }; fillRow(r, v); markRow(r, true); } }
  }

  function updateHead() {
    for (const cell of headCells) {
      const on = cell.dataset.sort === prefs.sort.col;
      const want = on ? (prefs.sort.dir > 0 ? 'ascending' : 'descending') : 'none';
      if (cell.getAttribute('aria-sort') === want) continue;
      cell.classList.toggle('sorted', on);
      cell.setAttribute('aria-sort', want);
      const m = cell.querySelector('.sort-mark');
      clear(m);
      if (on) m.appendChild(icon(prefs.sort.dir > 0 ? 'up' : 'down'));
    }
  }

  let emptySig = '';
  function updateEmpty() {
    const total = model.count('all');
    const sig = model.shown.length ? '' : total === 0 ? 'none' : 'hidden:' + query;
    if (sig === emptySig) return;
    emptySig = sig;
    clear(emptyBox);
    emptyBox.hidden = !sig;
    list.classList.toggle('is-empty', !!sig);
    if (!sig) return;
    if (total === 0) {
      emptyBox.append(h('div', { class: 'empty-hero' },
        logo(64),
        h('div', { class: 'empty-title' }, t('empty.title')),
        h('p', { class: 'empty-text' }, t('empty.text')),
        h('div', { class: 'empty-btns' },
          h('button', { type: 'button', class: 'btn primary', onclick: () => openAddUrl(store) }, icon('add'), h('span', null, t('act.addUrl'))),
          h('button', { type: 'button', class: 'btn', onclick: () => openOptions(store, 'browser') }, icon('puzzle'), h('span', null, t('act.browserSetup'))))));
    } else {
      emptyBox.append(h('div', { class: 'empty-line' }, query ? t('empty.search', { q: searchIn.value.trim() }) : t('empty.filter')));
    }
  }

  // Pending downloads (still waiting in their add window) count as nothing
  // here, although they already run.
  function updateStatus() {
    const total = model.count('all');
    setText(sbFiles, sel.size > 1 ? t('sb.selected', { n: fmtNum(sel.size), total: fmtNum(total) }) : t('sb.files', { n: fmtNum(total) }));
    sbState.classList.toggle('bad', !store.online);
    if (!store.online) setText(sbState, t('sb.offline'));
    else if (model.runningN > 0) setText(sbState, t('sb.active', { n: fmtNum(model.runningN), speed: fmtSpeed(model.activeSpeed) || '0 B/' + t('unit.sec') }));
    else setText(sbState, t('sb.idle'));
    sbQueue.hidden = !store.anyQueueRunning();
    setText(sbLimit.lastChild, store.limitOn ? t('sb.limitOn', { kb: fmtNum(store.limitKB) }) : t('sb.limitOff'));
    sbLimit.classList.toggle('on', store.limitOn);
    statusbar.classList.toggle('offline', !store.online);
  }

  function updateToolbar() {
    // Enough to know whether any selected one allows it.
    let resume = false;
    let stop = false;
    for (const id of sel) {
      const v = store.items.get(id);
      if (!v) continue;
      resume = resume || canResume(v);
      stop = stop || canStop(v);
      if (resume && stop) break;
    }
    const qRun = store.anyQueueRunning();
    const off = [!resume, !stop, sel.size === 0, !(model.activeN > 0 || qRun || model.count('st:queued') > 0), !qRun];
    const btns = [tb.resume, tb.stop, tb.delete, tb.stopAll, tb.stopQueue];
    let changed = false;
    btns.forEach((b, i) => { if (b.disabled !== off[i]) { b.disabled = off[i]; changed = true; } });
    tb.startQueue.classList.toggle('running', qRun);
    if (changed) tbRoving.refresh();
  }

  function setOffline(off) {
    offBar.hidden = !off;
    root.classList.toggle('is-offline', off);
  }

  // --- notes ---------------------------------------------------------------------------------
  let notesSig = '';
  function updateNotes() {
    if (!store.extOld) extOldDismissed = false;
    const later = Number(storeGet(COPY_LATER_KEY) || 0);
    const showExt = store.extOld && !extOldDismissed;
    const showCopy = !!store.otherCopy && !(later > 0 && Date.now() - later < WEEK_MS);
    const sig = [showExt, showCopy && store.otherCopy, store.saveError].join('|');
    if (sig === notesSig) return;
    notesSig = sig;
    clear(notes);
    if (store.saveError) {
      // The disk of the data folder is full, or the like: changes live in
      // memory until they can be written.
      notes.appendChild(h('div', { class: 'note-bar warn' }, icon('warn'),
        h('span', { class: 'note-text' }, t('save.failed'), ' ', h('span', null, store.saveError))));
    }
    if (showExt) {
      notes.appendChild(h('div', { class: 'note-bar info' }, icon('puzzle'), h('span', { class: 'note-text' }, t('ext.old')),
        h('button', { type: 'button', class: 'btn small', onclick: () => openOptions(store, 'browser') }, t('act.browserSetup')),
        h('button', { type: 'button', class: 'btn small ghost', onclick: () => { extOldDismissed = true; notesSig = ''; updateNotes(); } }, t('ext.oldOk'))));
    }
    if (showCopy) {
      notes.appendChild(h('div', { class: 'note-bar warn' }, icon('warn'), h('span', { class: 'note-text' }, t('copy.other', { dir: store.otherCopy })),
        h('button', {
          type: 'button', class: 'btn small',
          onclick: async (e) => {
            e.currentTarget.disabled = true;
            try {
              const r = await store.api.post('/app/remove-other', {});
              toast(r.started ? t('copy.started') : t('copy.settings'), 'ok', 12000);
            } catch (err) { toast(apiErrText(err), 'error', 9000); }
            e.currentTarget.disabled = false;
          },
        }, t('copy.remove')),
        h('button', { type: 'button', class: 'btn small ghost', onclick: () => { storeSet(COPY_LATER_KEY, String(Date.now())); notesSig = ''; updateNotes(); } }, t('copy.later'))));
    }
  }

  // --- filter, sort, selection ---------------------------------------------------------------
  function setFilter(f) {
    prefs.filter = f;
    savePrefs(prefs);
    sel.clear();
    anchor = cursor = '';
    model.setFilter(f);
    markSidebar();
    scroller.scrollTop = 0;
    refresh(null);
    for (const r of rows.values()) markRow(r, false);
  }

  function setSort(col) {
    if (prefs.sort.col === col) prefs.sort.dir = -prefs.sort.dir;
    else prefs.sort = { col, dir: col === 'name' || col === 'desc' ? 1 : -1 };
    savePrefs(prefs);
    model.setSort(prefs.sort);
    refresh(null);
  }

  const markIds = (ids) => { for (const id of ids) { const r = rows.get(id); if (r) markRow(r, false); } };

  function selectOnly(id) {
    const prev = [...sel];
    const oldCursor = cursor;
    sel.clear();
    if (id) sel.add(id);
    anchor = cursor = id;
    if (prev.length > 64) for (const r of rows.values()) markRow(r, false);
    else markIds(prev);
    markIds([id, oldCursor]);
    afterSel();
  }

  function selectRange(to, keep) {
    const a = model.indexOf(anchor || to);
    const b = model.indexOf(to);
    if (a < 0 || b < 0) { selectOnly(to); return; }
    if (!keep) sel.clear();
    const [lo, hi] = a < b ? [a, b] : [b, a];
    const shown = model.shown;
    for (let i = lo; i <= hi; i++) sel.add(shown[i]);
    cursor = to;
    for (const r of rows.values()) markRow(r, false);
    afterSel();
  }

  function toggle(id) {
    if (sel.has(id)) sel.delete(id); else sel.add(id);
    const oldCursor = cursor;
    anchor = cursor = id;
    markIds([id, oldCursor]);
    afterSel();
  }

  function selectAll() {
    for (const id of model.shown) sel.add(id);
    for (const r of rows.values()) markRow(r, false);
    afterSel();
  }

  function afterSel() {
    updateStatus();
    updateToolbar();
    revealCursor();
  }

  // Scrolls the cursor row into view (rendering it if it was not).
  function revealCursor() {
    const i = cursor ? model.indexOf(cursor) : -1;
    if (i >= 0) {
      const top = scrollFor(i, scroller.scrollTop, Math.max(rowH, viewH), rowH);
      if (top !== scroller.scrollTop) scroller.scrollTop = top;
      render(null);
    }
    updateActive();
  }

  function moveCursor(to, extend) {
    const n = model.shown.length;
    if (!n) return;
    const i = Math.max(0, Math.min(n - 1, to));
    const id = model.shown[i];
    if (extend) selectRange(id, false);
    else selectOnly(id);
  }

  const rowOf = (e) => e.target.closest && e.target.closest('.row');
  listBody.addEventListener('mousedown', (e) => {
    const r = rowOf(e);
    if (!r || e.button !== 0) return;
    const id = r.id.slice(4);
    if (e.shiftKey) { e.preventDefault(); selectRange(id, e.ctrlKey || e.metaKey); }
    else if (e.ctrlKey || e.metaKey) toggle(id);
    else selectOnly(id);
    list.focus({ preventScroll: true });
  });
  listBody.addEventListener('dblclick', (e) => { const r = rowOf(e); if (r) activate(r.id.slice(4)); });
  const openContext = (x, y) => openMenu(contextItems(), { x, y, returnTo: list });
  list.addEventListener('contextmenu', (e) => {
    const r = rowOf(e);
    e.preventDefault();
    if (!r) return;
    const id = r.id.slice(4);
    if (!sel.has(id)) selectOnly(id);
    openContext(e.clientX, e.clientY);
  });
  list.addEventListener('mousedown', (e) => {
    if (!rowOf(e) && e.target.closest('.list-body, .list-empty') && e.button === 0) selectOnly('');
  });

  // --- drop and paste -----------------------------------------------------------------------
  list.addEventListener('dragover', (e) => {
    const types = [...(e.dataTransfer && e.dataTransfer.types) || []];
    if (types.includes('Files') || types.includes('text/uri-list') || types.includes('text/plain')) {
      e.preventDefault();
      list.classList.add('drop');
    }
  });
  list.addEventListener('dragleave', () => list.classList.remove('drop'));
  list.addEventListener('drop', (e) => {
    e.preventDefault();
    list.classList.remove('drop');
    const dt = e.dataTransfer;
    // A dropped file is a link list, read as Import list reads one.
    if (dt && dt.files && dt.files.length) { importList(dt.files[0]); return; }
    const text = (dt && (dt.getData('text/uri-list') || dt.getData('text/plain'))) || '';
    const urls = urlLines(text);
    if (urls.length === 1) openAddUrl(store, { url: urls[0] });
    else if (urls.length > 1) openBatch(store, { text: urls.join('\n') });
    else if (text.trim()) {
      const shown = text.trim().replace(/\s+/g, ' ');
      toast(t('msg.dropNoUrl', { text: shown.length > 60 ? shown.slice(0, 60) + '…' : shown }), 'error', 7000);
    }
  });
  const onPaste = (e) => {
    if (isTypingTarget(e.target) || isInDialog(e.target) || hasModal()) return;
    const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
    const urls = findUrls(text);
    if (!urls.length) return;
    e.preventDefault();
    if (urls.length === 1) openAddUrl(store, { url: urls[0] });
    else openBatch(store, { text });
  };
  document.addEventListener('paste', onPaste);

  // --- keys ---------------------------------------------------------------------------------
  const onKey = (e) => {
    if (hasModal() || menuOpen() || e.defaultPrevented) return;
    const a = document.activeElement;
    if (isInDialog(a)) return;
    const mod = e.ctrlKey || e.metaKey;
    const typing = isTypingTarget(a);
    const k = e.key;
    if (mod && !e.altKey && (k === 'n' || k === 'N')) { e.preventDefault(); openAddUrl(store); return; }
    if (mod && !e.altKey && (k === 'f' || k === 'F')) { e.preventDefault(); searchIn.focus(); searchIn.select(); return; }
    if (typing) return;
    if (k === 'Insert') { e.preventDefault(); openAddUrl(store); return; }
    if (mod && (k === 'a' || k === 'A')) { e.preventDefault(); selectAll(); return; }
    // The list's own keys work where the list (or nothing) has the focus.
    if (!(list.contains(a) || !a || a === document.body)) return;
    if (k === 'ContextMenu' || (k === 'F10' && e.shiftKey)) {
      e.preventDefault();
      if (!sel.size) return;
      const r = rows.get(cursor) || rows.get([...sel][0]);
      const box = (r ? r.el : list).getBoundingClientRect();
      openContext(box.left + 40, box.top + Math.min(box.height, rowH));
      return;
    }
    const i = model.indexOf(cursor);
    switch (k) {
      case 'Delete': e.preventDefault(); cmdDelete(); break;
      case 'Escape': if (sel.size) { e.preventDefault(); selectOnly(''); } break;
      case ' ': e.preventDefault(); cmdSpace(); break;
      case 'Enter': if (cursor || sel.size) { e.preventDefault(); activate(cursor || [...sel][0]); } break;
      case 'ArrowDown': e.preventDefault(); moveCursor(i < 0 ? 0 : i + 1, e.shiftKey); break;
      case 'ArrowUp': e.preventDefault(); moveCursor(i < 0 ? 0 : i - 1, e.shiftKey); break;
      case 'Home': e.preventDefault(); moveCursor(0, e.shiftKey); break;
      case 'End': e.preventDefault(); moveCursor(model.shown.length - 1, e.shiftKey); break;
      case 'PageDown': e.preventDefault(); moveCursor((i < 0 ? 0 : i) + pageRows(), e.shiftKey); break;
      case 'PageUp': e.preventDefault(); moveCursor((i < 0 ? 0 : i) - pageRows(), e.shiftKey); break;
      default: break;
    }
  };
  document.addEventListener('keydown', onKey);
  const pageRows = () => Math.max(1, Math.floor(viewH / rowH) - 1);

  // --- commands -----------------------------------------------------------------------------
  function activate(id) {
    const v = store.items.get(id);
    if (!v) return;
    if (v.status === 'completed') openFile(store, id);
    else openProgress(store, id, { view: v });
  }

  const ids = (vs) => vs.map((v) => v.id);
  function cmdResume() { bulk(store, ids(selViews().filter(canResume)), 'start'); }
  function cmdStop() { bulk(store, ids(selViews().filter(canStop)), 'pause'); }
  function cmdSpace() {
    const vs = selViews();
    if (!vs.length) return;
    if (vs.some((v) => isActive(v.status))) bulk(store, ids(vs.filter((v) => v.status !== 'completed')), 'pause');
    else bulk(store, ids(vs.filter(canResume)), 'start');
  }
  async function cmdStopAll() {
    try { await store.api.post('/stop-all', {}); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdDelete() {
    const vs = selViews();
    if (vs.length) confirmDelete(store, ids(vs));
  }
  async function cmdDeleteDone() {
    const n = model.count('finished');
    if (!n) { toast(t('msg.noCompleted')); return; }
    const r = await confirmBox({ title: t('tb.deleteDone'), text: t('ask.deleteCompleted', { n }), check: t('ask.alsoFiles'), ok: t('tb.delete'), danger: true });
    if (!r.ok) return;
    try { await store.api.post('/remove-completed', { deleteFiles: r.checked }); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  async function cmdRedownload() {
    const vs = selViews();
    if (!vs.length) return;
    const r = await confirmBox({ title: t('act.redownload').replace(/…$/, ''), text: t('ask.redownload', { n: vs.length }), icon: 'refresh' });
    if (r.ok) bulk(store, ids(vs), 'restart');
  }
  async function cmdExit() {
    const r = await confirmBox({
      title: t('act.exit'), icon: 'exit',
      text: model.activeN > 0 ? t('ask.exitActive', { n: model.activeN }) : t('ask.exit'),
      ok: t('act.exit'),
    });
    if (!r.ok) return;
    store.stopPolling();
    try { await store.api.post('/app/quit', {}); } catch { /* closing anyway */ }
    // A window the browser will not close keeps saying that the program ended.
    window.dispatchEvent(new Event('vtl:ended'));
    setTimeout(() => window.close(), 300);
  }
  function queueList() {
    const qs = (store.settings && store.settings.queues) || [];
    return qs.length ? qs : [{ id: 'main', name: '' }];
  }
  async function queueAct(id, what) {
    try { await store.api.post(`/queues/${encodeURIComponent(id)}/${what}`, {}); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdQueue(what, anchorEl) {
    const qs = queueList();
    if (qs.length <= 1) { queueAct(qs[0].id, what); return; }
    openMenu(qs.map((q) => ({
      label: store.queueName(q.id),
      icon: store.queueRunning(q.id) ? 'queueStart' : 'list',
      disabled: what === 'stop' ? !store.queueRunning(q.id) : store.queueRunning(q.id),
      action: () => queueAct(q.id, what),
    })), { anchor: anchorEl || tb.startQueue });
  }
  async function cmdLimitToggle() {
    if (!store.limitOn && !(store.limitKB > 0)) { openLimiter(store); return; }
    try { await store.api.post('/limit', { on: !store.limitOn, kb: 0 }); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdCopy() {
    const text = selViews().map((v) => v.url).join('\n');
    if (text) copyText(text).then((ok) => { if (ok) toast(t('msg.copied'), 'ok', 2000); });
  }
  function cmdExport() {
    const vs = sel.size ? selViews() : allViews();
    const urls = vs.filter((v) => !v.pending).map((v) => v.url);
    if (!urls.length) { toast(t('msg.nothingToExport')); return; }
    saveTextFile('vtl-links.txt', urls.join('\r\n') + '\r\n');
  }
  const fileIn = h('input', { type: 'file', accept: '.txt,.csv,.html,.htm', class: 'offscreen', tabindex: '-1', 'aria-label': t('act.import') });
  // A link list from a file (chosen or dropped): .txt, .csv, .html or .htm
  // of at most 8 MiB goes into the batch dialog.
  async function importList(f) {
    if (!/\.(txt|csv|html?)$/i.test(f.name || '')) { toast(t('msg.dropNotList', { name: f.name || '' }), 'error', 7000); return; }
    if (f.size > 8 * 1024 * 1024) { toast(t('msg.fileTooBig'), 'error'); return; }
    try { openBatch(store, { text: await f.text() }); } catch (e) { toast(String(e), 'error'); }
  }
  fileIn.addEventListener('change', () => {
    const f = fileIn.files && fileIn.files[0];
    fileIn.value = '';
    if (f) importList(f);
  });
  root.appendChild(fileIn);
  async function moveToQueue(q) { await bulk(store, ids(selViews().filter((v) => v.status !== 'completed')), 'queue', { queue: q }); }
  function toggleSidebar() {
    prefs.noSidebar = !prefs.noSidebar;
    savePrefs(prefs);
    body.classList.toggle('no-side', prefs.noSidebar);
  }
  function toggleDark() {
    const cur = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
    prefs.theme = cur === 'dark' ? 'light' : 'dark';
    savePrefs(prefs);
    applyTheme((store.settings || {}).theme);
  }

  // --- menus ---------------------------------------------------------------------------------
  function fileItems() {
    const vs = selViews();
    const one = vs.length === 1 ? vs[0] : null;
    return {
      open: { label: t('act.open'), icon: 'external', disabled: !(one && one.status === 'completed'), action: () => openFile(store, one.id) },
      openFolder: { label: t('act.openFolder'), icon: 'folder', disabled: !one, action: () => revealFile(store, one.id) },
      resume: { label: t('act.resume'), icon: 'play', disabled: !vs.some(canResume), action: cmdResume },
      stop: { label: t('act.stop'), icon: 'pause', disabled: !vs.some(canStop), action: cmdStop },
      progress: { label: t('act.showProgress'), icon: 'gauge', disabled: !(one && one.status !== 'completed'), action: () => openProgress(store, one.id, { view: one }) },
      redownload: { label: t('act.redownload'), icon: 'refresh', disabled: !vs.length, action: cmdRedownload },
      refresh: { label: t('act.refreshAddr'), icon: 'link', disabled: !(one && one.status !== 'completed' && one.kind !== 'ytdlp'), action: () => openRefresh(store, one.id) },
      del: { label: t('act.delete'), icon: 'trash', shortcut: 'Del', disabled: !vs.length, danger: true, action: cmdDelete },
      props: { label: t('act.props'), icon: 'props', disabled: !one, action: () => openProps(store, one.id) },
      copy: { label: t('act.copyUrl'), icon: 'copy', disabled: !vs.length, action: cmdCopy },
    };
  }

  function contextItems() {
    const f = fileItems();
    const vs = selViews();
    const qItems = queueList().map((q) => ({
      label: t('act.moveToQueue', { queue: store.queueName(q.id) }), icon: 'list',
      disabled: vs.every((v) => v.status === 'completed' || v.queue === q.id),
      action: () => moveToQueue(q.id),
    }));
    return [
      f.open, f.openFolder, { sep: true }, f.resume, f.stop, f.progress, f.redownload, f.refresh, { sep: true },
      ...qItems,
      { label: t('act.removeFromQueue'), icon: 'queueStop', disabled: !vs.some((v) => v.queue && v.status !== 'completed'), action: () => moveToQueue('') },
      { sep: true }, f.copy, f.del, { sep: true }, f.props,
    ];
  }

  function menuItems(name) {
    const s = store.settings || {};
    switch (name) {
      case 'tasks': return [
        { label: t('act.addUrl'), icon: 'add', shortcut: MOD + 'N', action: () => openAddUrl(store) },
        { label: t('act.batch'), icon: 'batch', action: () => openBatch(store) },
        { label: t('act.video'), icon: 'video', action: () => openVideo(store) },
        { sep: true },
        { label: t('act.import'), icon: 'import', action: () => fileIn.click() },
        { label: t('act.export'), icon: 'export', action: cmdExport },
        { sep: true },
        { label: t('act.exit'), icon: 'exit', action: cmdExit },
      ];
      case 'file': {
        const f = fileItems();
        return [f.open, f.openFolder, { sep: true }, f.resume, f.stop, f.redownload, f.refresh, { sep: true }, f.del, f.props];
      }
      case 'downloads': return [
        { label: t('tb.stopAll'), icon: 'stopAll', disabled: tb.stopAll.disabled, action: cmdStopAll },
        { label: t('tb.deleteDone'), icon: 'trashDone', action: cmdDeleteDone },
        { sep: true },
        { label: t('tb.scheduler'), icon: 'calendar', action: () => openScheduler(store) },
        { label: t('tb.startQueue'), icon: 'queueStart', action: () => cmdQueue('start', menuBtns[2]) },
        { label: t('tb.stopQueue'), icon: 'queueStop', disabled: !store.anyQueueRunning(), action: () => cmdQueue('stop', menuBtns[2]) },
        { sep: true },
        { label: t('act.limiterOn'), checked: store.limitOn, action: cmdLimitToggle },
        { label: t('act.limiterSet'), icon: 'gauge', action: () => openLimiter(store) },
        { sep: true },
        { label: t('tb.options'), icon: 'gear', action: () => openOptions(store) },
      ];
      case 'view': {
        const l = s.language || 'auto';
        return [
          { label: t('act.showCategories'), checked: !prefs.noSidebar, action: toggleSidebar },
          { label: t('act.darkTheme'), checked: document.documentElement.dataset.theme === 'dark', action: toggleDark },
          { sep: true },
          { label: 'Tiếng Việt', checked: l === 'vi', action: () => setLanguage(store, 'vi') },
          { label: 'English', checked: l === 'en', action: () => setLanguage(store, 'en') },
          { label: t('act.langAuto'), checked: l !== 'vi' && l !== 'en', action: () => setLanguage(store, 'auto') },
          { sep: true },
          { label: t('act.stats'), icon: 'chart', action: () => openStats(store) },
        ];
      }
      case 'help': return [
        { label: t('act.browserSetup'), icon: 'puzzle', action: () => openOptions(store, 'browser') },
        { label: t('act.videoTools'), icon: 'video', action: () => openOptions(store, 'video') },
        { label: t('act.shortcuts'), icon: 'keyboard', action: () => openShortcuts(store) },
        { sep: true },
        { label: t('act.about'), icon: 'info', action: () => openAbout(store) },
      ];
      default: return [];
    }
  }

  // --- reactions to polls ---------------------------------------------------------------------
  function react(ev) {
    // The engine hands on every completion and final failure, also those
    // that began and ended between two polls, whatever the statuses show now.
    // A download still waiting for its add dialog shows its completion
    // there; the main window reacts once it is confirmed.
    const done = ev.events.slice();
    for (const tr of ev.transitions) {
      const v = store.items.get(tr.id);
      if (v && tr.wasPending && !v.pending && tr.to === 'completed' && !done.some((e) => e.id === v.id))
        done.push({ type: 'completed', id: v.id, name: v.fileName });
    }
    for (const e of done) {
      const v = store.items.get(e.id) || { id: e.id, fileName: e.name, err: e.error || '' };
      if (v.pending) continue;
      if (e.type === 'completed') {
        if (findDialog('done:' + v.id)) continue;
        if (progressOpen(v.id)) progressToDone(v.id, v);
        else completionFor(store, v, { checkQueue: true, queued: !!e.queued, passive: true });
      } else if (!progressOpen(v.id)) {
        toast(t('msg.failed', { name: v.fileName || e.name, err: errText(v) }), 'error', 7000,
          { group: 'failed', many: (n) => t('msg.failedMany', { n: fmtNum(n) }) });
      }
    }
    const now = Date.now();
    const asked = new Set();
    for (const p of store.pairing) {
      if (!p || !p.origin) continue;
      asked.add(p.origin);
      if (now - (pairClosed.get(p.origin) || 0) < 5000) continue;
      const d = openPairing(store, p);
      if (d) {
        pairOpen.set(p.origin, d);
        d.closed.then(() => { pairOpen.delete(p.origin); pairClosed.set(p.origin, Date.now()); });
      }
    }
    // A question answered elsewhere (another main window) closes here too,
    // without an answer of this window's.
    for (const [origin, d] of pairOpen) if (!asked.has(origin)) d.close('answered');
    if (store.shutdown > 0) {
      if (!shutdownShown) { shutdownShown = true; openShutdown(store); }
    } else shutdownShown = false;
  }

  store.subscribe((ev) => {
    if (ev.offline) { setOffline(true); updateStatus(); return; }
    if (ev.back || ev.first) setOffline(false);
    if (ev.settings) { sideSig = ''; applyTheme((store.settings || {}).theme); }
    const now = Date.now();
    for (const id of ev.changed) {
      const v = store.items.get(id);
      if (v && (isActive(v.status) || v.speed > 0)) recordSpeed(id, now, v.speed || 0);
    }
    if (!ev.full && ev.removed.length) {
      model.apply([], ev.removed);
      for (const id of ev.removed) sel.delete(id);
    }
    refresh(ev.full ? null : ev.changed, ev.settings, ev.full || ev.first);
    if (ev.settings) refillAll();
    react(ev);
  });

  measure();
  refresh(null, false, true);
  const s = store.settings || {};
  const about = store.about || {};
  setTimeout(() => {
    if ((s.language || 'auto') === 'auto' && !about.langChosen && about.sysLang !== 'vi') askLanguage(store);
  }, 400);
  // The list takes the keys from the start, without a focus ring.
  list.focus({ preventScroll: true, focusVisible: false });
  return { refresh, model };
}
