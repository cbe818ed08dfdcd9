// The main window: menus, toolbar, notes, sidebar, the download list and the
// status bar, and the reactions to what the polls bring.

import {
  h, clear, setText, debounce, isActive, canResume, canStop, findUrls, urlLines,
  loadPrefs, savePrefs, storeGet, storeSet, copyText, saveTextFile, isTypingTarget, applyTheme,
} from './util.js';
import {
  t, fmtSize, fmtSpeed, fmtEta, fmtDate, percentOf, statusText, errText, apiErrText, fmtNum,
} from './i18n.js';
import { icon, logo, catIconName } from './icons.js';
import {
  openMenu, closeMenu, currentMenu, toast, confirmBox, hasModal, menuOpen, isInDialog, findDialog,
} from './win.js';
import {
  openAddUrl, openProgress, openProps, openRefresh, confirmDelete, bulk, openFile, revealFile,
  progressOpen, progressToDone, completionFor,
} from './dlg-download.js';
import { openPairing, openShutdown, askLanguage, setLanguage } from './dialogs.js';
import { openOptions, openScheduler, openLimiter } from './dlg-options.js';
import { openBatch, openVideo, openStats, openAbout, openShortcuts } from './dlg-tools.js';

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

const RANK = { downloading: 0, connecting: 1, finishing: 2, queued: 3, paused: 4, error: 5, completed: 6 };
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const COPY_LATER_KEY = 'vtl_copy_later';
const WEEK_MS = 7 * 24 * 3600 * 1000;
const MOD = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform || '') ? '⌘' : 'Ctrl+';

// Sort key comparison for one column; ties go by creation time.
export function compareBy(col) {
  const num = (f) => (a, b) => f(a) - f(b);
  const str = (f) => (a, b) => collator.compare(f(a), f(b));
  const pct = (v) => Math.max(0, percentOf(v));
  const cmp = {
    name: str((v) => v.fileName || ''),
    qpos: num((v) => (v.queue && v.qpos > 0 ? v.qpos : Number.MAX_SAFE_INTEGER)),
    size: num((v) => v.size || 0),
    status: num((v) => (RANK[v.status] ?? 7) * 1000 - pct(v)),
    eta: num((v) => (v.status === 'downloading' && v.eta > 0 ? v.eta : Number.MAX_SAFE_INTEGER)),
    speed: num((v) => (v.status === 'downloading' ? v.speed || 0 : 0)),
    last: num((v) => v.lastTry || v.created || 0),
    desc: str((v) => v.desc || ''),
    created: num((v) => v.created || 0),
  }[col] || ((a, b) => (a.created || 0) - (b.created || 0));
  return (a, b) => cmp(a, b) || (a.created || 0) - (b.created || 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

// The list's rows: pending downloads never, then the filter and the search
// text (file name, address or description), in the chosen order.
export function matchesFilter(v, f) {
  switch (f && f.type) {
    case 'cat': return v.category === f.id;
    case 'unfinished': return v.status !== 'completed';
    case 'finished': return v.status === 'completed';
    case 'queue': return v.queue === f.id && v.status !== 'completed';
    default: return true;
  }
}

export function visibleIds(views, filter, query, sort) {
  const q = (query || '').trim().toLowerCase();
  const cmp = compareBy(sort.col);
  const dir = sort.dir === 1 ? 1 : -1;
  return views
    .filter((v) => !v.pending && matchesFilter(v, filter) && (!q ||
      (v.fileName || '').toLowerCase().includes(q) ||
      (v.url || '').toLowerCase().includes(q) ||
      (v.desc || '').toLowerCase().includes(q)))
    .sort((a, b) => dir * cmp(a, b))
    .map((v) => v.id);
}

export function mountMain(store, root) {
  const prefs = loadPrefs();
  const sel = new Set();
  let anchor = '';
  let cursor = '';
  let query = '';
  let shown = [];
  const rows = new Map();
  let extOldDismissed = false;
  let shutdownShown = false;
  let lastSbw = -1;
  const pairClosed = new Map();

  document.title = 'Vantrel';
  clear(root);
  root.className = 'main-win';

  // --- brand bar and menus ----------------------------------------------------
  const menuNames = ['tasks', 'file', 'downloads', 'view', 'help'];
  const menuBtns = menuNames.map((n) => h('button', { type: 'button', class: 'mb-item', role: 'menuitem', 'aria-haspopup': 'true', dataset: { menu: n } }, t('menu.' + n)));
  const menubar = h('nav', { class: 'menubar', role: 'menubar', 'aria-label': t('a11y.menubar') }, menuBtns);
  const brand = h('header', { class: 'brand' }, h('div', { class: 'brand-mark' }, logo(24), h('span', { class: 'brand-name' }, 'Vantrel')), menubar);

  let openMenuName = '';
  const showMenu = (name) => {
    const i = menuNames.indexOf(name);
    const btn = menuBtns[i];
    openMenuName = name;
    for (const b of menuBtns) b.classList.toggle('on', b === btn);
    openMenu(menuItems(name), {
      anchor: btn,
      onClose: () => { if (openMenuName === name) { openMenuName = ''; btn.classList.remove('on'); } },
      onLeft: () => showMenu(menuNames[(i + menuNames.length - 1) % menuNames.length]),
      onRight: () => showMenu(menuNames[(i + 1) % menuNames.length]),
    });
  };
  for (const b of menuBtns) {
    b.addEventListener('click', () => {
      const name = b.dataset.menu;
      if (openMenuName === name && currentMenu()) { closeMenu(); return; }
      showMenu(name);
    });
    b.addEventListener('pointerenter', () => {
      if (openMenuName && openMenuName !== b.dataset.menu && currentMenu()) showMenu(b.dataset.menu);
    });
  }

  // --- toolbar -------------------------------------------------------------------
  const tb = {};
  const tbtn = (id, ic, label, fn, cls) => {
    const b = h('button', { type: 'button', class: ['tb-btn', cls], title: label }, icon(ic), h('span', { class: 'tb-lbl' }, label));
    b.addEventListener('click', (e) => fn(e, b));
    tb[id] = b;
    return b;
  };
  const searchIn = h('input', { type: 'search', class: 'search-in', placeholder: t('ph.search'), 'aria-label': t('ph.search'), spellcheck: 'false' });
  const applySearch = debounce(() => { query = searchIn.value.trim().toLowerCase(); refresh(null, true); }, 120);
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
      tbtn('batch', 'batch', t('tb.batch'), () => openBatch(store))),
    h('div', { class: 'tb-fill' }),
    h('label', { class: 'search' }, icon('search'), searchIn));

  const notes = h('div', { class: 'notes' });

  // --- sidebar -----------------------------------------------------------------------
  const sidebar = h('aside', { class: 'sidebar', 'aria-label': t('side.title') });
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
    clear(sidebar);
    sideEntries.clear();
    const entry = (f, ic, label, extraCls) => {
      const count = h('span', { class: 'side-count' });
      const badge = h('span', { class: 'side-badge', hidden: true, title: t('queue.running'), role: 'img', 'aria-label': t('queue.running') });
      const b = h('button', { type: 'button', class: ['side-item', extraCls] }, icon(ic), h('span', { class: 'side-label' }, label), badge, count);
      b.addEventListener('click', () => setFilter(f));
      sideEntries.set(filterKey(f), { b, count, badge, f });
      return b;
    };
    sidebar.append(
      h('div', { class: 'side-sec' },
        entry({ type: 'all' }, 'inbox', t('side.all'), 'side-all'),
        ...cats.map((c) => entry({ type: 'cat', id: c.id }, catIconName(c.id), store.categoryName(c.id), 'side-cat'))),
      h('div', { class: 'side-sec' },
        entry({ type: 'unfinished' }, 'unfinished', t('side.unfinished')),
        entry({ type: 'finished' }, 'finished', t('side.finished'))),
      h('div', { class: 'side-head' }, t('side.queues')),
      h('div', { class: 'side-sec' }, ...qs.map((q) => entry({ type: 'queue', id: q.id }, 'list', store.queueName(q.id)))));
  };
  const updateSidebar = (all) => {
    const counts = new Map();
    const inc = (k) => counts.set(k, (counts.get(k) || 0) + 1);
    for (const v of all) {
      inc('all');
      inc('cat:' + v.category);
      if (v.status === 'completed') inc('finished');
      else {
        inc('unfinished');
        if (v.queue) inc('queue:' + v.queue);
      }
    }
    const cur = filterKey(prefs.filter);
    for (const [k, e] of sideEntries) {
      setText(e.count, fmtNum(counts.get(k) || 0));
      e.b.classList.toggle('on', k === cur);
      e.b.setAttribute('aria-current', k === cur ? 'true' : 'false');
      if (e.f.type === 'queue') e.badge.hidden = !store.queueRunning(e.f.id);
    }
  };

  // --- list -----------------------------------------------------------------------------
  const headCells = COLS.map((c) => {
    const b = h('button', { type: 'button', class: ['lh', 'c-' + c.id, c.num && 'num'], role: 'columnheader', title: t(c.label) },
      c.iconOnly ? icon(c.iconOnly) : h('span', { class: 'lh-text' }, t(c.label)),
      h('span', { class: 'sort-mark' }));
    b.addEventListener('click', () => setSort(c.sort));
    b.dataset.sort = c.sort;
    return b;
  });
  const listHead = h('div', { class: 'list-head', role: 'row' }, headCells);
  const listRows = h('div', { class: 'list-rows', role: 'rowgroup' });
  const emptyBox = h('div', { class: 'list-empty', hidden: true });
  const list = h('section', { class: 'list', role: 'grid', 'aria-label': t('a11y.list'), 'aria-multiselectable': 'true', tabindex: '0' }, listHead, listRows, emptyBox);
  const body = h('div', { class: 'main-body' }, sidebar, list);

  // --- status bar ---------------------------------------------------------------------------
  const sbFiles = h('span', { class: 'sb-files' });
  const sbState = h('span', { class: 'sb-state' });
  const sbQueue = h('span', { class: 'sb-queue', hidden: true }, icon('queueStart'), h('span', null, t('sb.queueRunning')));
  const sbLimit = h('button', { type: 'button', class: 'sb-limit' }, icon('gauge'), h('span'));
  sbLimit.addEventListener('click', () => cmdLimitToggle());
  sbLimit.addEventListener('contextmenu', (e) => { e.preventDefault(); openLimiter(store); });
  const statusbar = h('footer', { class: 'statusbar' }, sbFiles, h('span', { class: 'sb-div' }), sbState, sbQueue, h('span', { class: 'tb-fill' }), sbLimit);

  root.append(brand, toolbar, notes, body, statusbar);
  body.classList.toggle('no-side', !!prefs.noSidebar);

  // --- data helpers ----------------------------------------------------------------------------
  const allViews = () => [...store.items.values()].filter((v) => !v.pending);
  const selViews = () => [...sel].map((id) => store.items.get(id)).filter(Boolean);

  // --- rows -----------------------------------------------------------------------------------
  function makeRow(id) {
    const r = h('div', { class: 'row', role: 'row', dataset: { id } });
    rows.set(id, r);
    return r;
  }

  function fillRow(r, v) {
    clear(r);
    const pct = percentOf(v);
    const active = isActive(v.status);
    const downloading = v.status === 'downloading';
    r.className = ['row', 'st-' + v.status, sel.has(v.id) ? 'sel' : '', cursor === v.id ? 'cursor' : ''].filter(Boolean).join(' ');
    r.setAttribute('aria-selected', String(sel.has(v.id)));
    const nameCell = h('div', { class: 'c c-name', role: 'gridcell', title: v.path || v.fileName },
      h('span', { class: 'cat-ico cat-' + (v.category || 'general') }, icon(catIconName(v.category))),
      h('span', { class: 'nm' }, v.fileName || v.url));
    const qCell = h('div', { class: 'c c-q', role: 'gridcell' });
    if (v.queue && v.status === 'queued') {
      qCell.title = t('col.qTitle', { queue: store.queueName(v.queue) });
      qCell.appendChild(icon('clock'));
    }
    const stCell = h('div', { class: 'c c-status', role: 'gridcell' },
      h('span', { class: 'sdot' }),
      h('span', { class: 'st-text', title: v.status === 'error' ? (v.err || errText(v)) : '' }, statusText(v, store.skew)));
    if (active || (pct > 0 && pct < 100)) {
      const bar = h('span', { class: ['pbar', 'mini', pct < 0 && active && 'stripe'] }, h('span', { class: 'pbar-fill' }));
      bar.firstChild.style.width = (pct < 0 ? 100 : pct) + '%';
      stCell.appendChild(bar);
    }
    r.append(
      nameCell, qCell,
      h('div', { class: 'c c-size num', role: 'gridcell' }, v.size > 0 ? fmtSize(v.size) : ''),
      stCell,
      h('div', { class: 'c c-eta num', role: 'gridcell' }, downloading ? fmtEta(v.eta) : ''),
      h('div', { class: 'c c-speed num', role: 'gridcell' }, downloading ? fmtSpeed(v.speed) : ''),
      h('div', { class: 'c c-last', role: 'gridcell' }, fmtDate(v.lastTry || v.created)),
      h('div', { class: 'c c-desc', role: 'gridcell', title: v.desc || '' }, v.desc || ''));
  }

  function markSel(id) {
    const r = rows.get(id);
    if (!r) return;
    r.classList.toggle('sel', sel.has(id));
    r.classList.toggle('cursor', cursor === id);
    r.setAttribute('aria-selected', String(sel.has(id)));
  }

  // Rebuilds the order when it changed and refills only the changed rows.
  function refresh(changed, orderDirty) {
    buildSidebar();
    const all = allViews();
    const next = visibleIds(all, prefs.filter, query, prefs.sort);
    const fresh = new Set();
    const same = !orderDirty && next.length === shown.length && next.every((id, i) => id === shown[i]);
    const nextSet = new Set(next);
    for (const id of [...sel]) if (!store.items.has(id) || !nextSet.has(id)) sel.delete(id);
    if (!same) {
      for (const [id, r] of rows) if (!nextSet.has(id)) { r.remove(); rows.delete(id); }
      const frag = document.createDocumentFragment();
      for (const id of next) {
        let r = rows.get(id);
        if (!r) { r = makeRow(id); fillRow(r, store.items.get(id)); fresh.add(id); }
        frag.appendChild(r);
      }
      listRows.appendChild(frag);
      shown = next;
    }
    const refill = changed === null ? [] : changed;
    for (const id of refill) {
      const r = rows.get(id);
      const v = store.items.get(id);
      if (r && v && !fresh.has(id)) fillRow(r, v);
    }
    // Keep the header over the columns when the rows show a scroll bar.
    const sbw = listRows.offsetWidth - listRows.clientWidth;
    if (sbw !== lastSbw) { lastSbw = sbw; list.style.setProperty('--sbw', sbw + 'px'); }
    updateSidebar(all);
    updateEmpty(all.length);
    updateHead();
    updateStatus(all.length);
    updateToolbar(all);
    updateNotes();
  }

  function refillAll() {
    for (const [id, r] of rows) { const v = store.items.get(id); if (v) fillRow(r, v); }
  }

  function updateHead() {
    for (const b of headCells) {
      const on = b.dataset.sort === prefs.sort.col;
      b.classList.toggle('sorted', on);
      b.setAttribute('aria-sort', on ? (prefs.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
      const m = b.querySelector('.sort-mark');
      clear(m);
      if (on) m.appendChild(icon(prefs.sort.dir > 0 ? 'up' : 'down'));
    }
  }

  function updateEmpty(total) {
    clear(emptyBox);
    if (shown.length) { emptyBox.hidden = true; list.classList.remove('is-empty'); return; }
    emptyBox.hidden = false;
    list.classList.add('is-empty');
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

  function updateStatus(total) {
    setText(sbFiles, sel.size > 1 ? t('sb.selected', { n: fmtNum(sel.size), total: fmtNum(total) }) : t('sb.files', { n: fmtNum(total) }));
    sbState.classList.toggle('bad', !store.online);
    if (!store.online) setText(sbState, t('sb.offline'));
    else if (store.active > 0) setText(sbState, t('sb.active', { n: store.active, speed: fmtSpeed(store.speed) || '0 B/' + t('unit.sec') }));
    else setText(sbState, t('sb.idle'));
    sbQueue.hidden = !store.anyQueueRunning();
    setText(sbLimit.lastChild, store.limitOn ? t('sb.limitOn', { kb: fmtNum(store.limitKB) }) : t('sb.limitOff'));
    sbLimit.classList.toggle('on', store.limitOn);
    statusbar.classList.toggle('offline', !store.online);
  }

  function updateToolbar(all) {
    const vs = selViews();
    tb.resume.disabled = !vs.some(canResume);
    tb.stop.disabled = !vs.some(canStop);
    tb.delete.disabled = vs.length === 0;
    const qRun = store.anyQueueRunning();
    tb.stopAll.disabled = !(store.active > 0 || qRun || all.some((v) => isActive(v.status) || v.status === 'queued'));
    tb.stopQueue.disabled = !qRun;
    tb.startQueue.classList.toggle('running', qRun);
  }

  // --- notes ---------------------------------------------------------------------------------
  let notesSig = '';
  function updateNotes() {
    if (!store.extOld) extOldDismissed = false;
    const later = Number(storeGet(COPY_LATER_KEY) || 0);
    const showExt = store.extOld && !extOldDismissed;
    const showCopy = !!store.otherCopy && !(later > 0 && Date.now() - later < WEEK_MS);
    const sig = [showExt, showCopy && store.otherCopy].join('|');
    if (sig === notesSig) return;
    notesSig = sig;
    clear(notes);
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
    refresh(null, true);
    refillAll();
  }

  function setSort(col) {
    if (prefs.sort.col === col) prefs.sort.dir = -prefs.sort.dir;
    else prefs.sort = { col, dir: col === 'name' || col === 'desc' ? 1 : -1 };
    savePrefs(prefs);
    refresh(null, true);
  }

  function selectOnly(id) {
    const prev = [...sel];
    sel.clear();
    if (id) sel.add(id);
    anchor = cursor = id;
    for (const x of prev) markSel(x);
    if (id) markSel(id);
    afterSel();
  }

  function selectRange(to, keep) {
    const a = shown.indexOf(anchor || to);
    const b = shown.indexOf(to);
    if (a < 0 || b < 0) { selectOnly(to); return; }
    const prev = [...sel];
    if (!keep) sel.clear();
    const [lo, hi] = a < b ? [a, b] : [b, a];
    for (let i = lo; i <= hi; i++) sel.add(shown[i]);
    const oldCursor = cursor;
    cursor = to;
    for (const x of prev) markSel(x);
    for (let i = lo; i <= hi; i++) markSel(shown[i]);
    if (oldCursor) markSel(oldCursor);
    afterSel();
  }

  function toggle(id) {
    if (sel.has(id)) sel.delete(id); else sel.add(id);
    const oldCursor = cursor;
    anchor = cursor = id;
    markSel(id);
    if (oldCursor) markSel(oldCursor);
    afterSel();
  }

  function afterSel() {
    const all = allViews();
    updateStatus(all.length);
    updateToolbar(all);
    const r = rows.get(cursor);
    if (r) r.scrollIntoView({ block: 'nearest' });
  }

  function moveCursor(to, extend) {
    if (!shown.length) return;
    const i = Math.max(0, Math.min(shown.length - 1, to));
    const id = shown[i];
    if (extend) selectRange(id, false);
    else selectOnly(id);
  }

  const rowOf = (e) => e.target.closest && e.target.closest('.row');
  listRows.addEventListener('mousedown', (e) => {
    const r = rowOf(e);
    if (!r || e.button !== 0) return;
    const id = r.dataset.id;
    if (e.shiftKey) { e.preventDefault(); selectRange(id, e.ctrlKey || e.metaKey); }
    else if (e.ctrlKey || e.metaKey) toggle(id);
    else selectOnly(id);
    list.focus({ preventScroll: true });
  });
  listRows.addEventListener('dblclick', (e) => { const r = rowOf(e); if (r) activate(r.dataset.id); });
  list.addEventListener('contextmenu', (e) => {
    const r = rowOf(e);
    e.preventDefault();
    if (!r) return;
    const id = r.dataset.id;
    if (!sel.has(id)) selectOnly(id);
    openMenu(contextItems(), { x: e.clientX, y: e.clientY });
  });
  list.addEventListener('mousedown', (e) => {
    if (!rowOf(e) && e.target.closest('.list-rows, .list-empty') && e.button === 0) selectOnly('');
  });

  // --- drop and paste -----------------------------------------------------------------------
  list.addEventListener('dragover', (e) => {
    const types = [...(e.dataTransfer && e.dataTransfer.types) || []];
    if (types.includes('text/uri-list') || types.includes('text/plain')) { e.preventDefault(); list.classList.add('drop'); }
  });
  list.addEventListener('dragleave', () => list.classList.remove('drop'));
  list.addEventListener('drop', (e) => {
    e.preventDefault();
    list.classList.remove('drop');
    const dt = e.dataTransfer;
    const text = (dt && (dt.getData('text/uri-list') || dt.getData('text/plain'))) || '';
    const urls = urlLines(text);
    if (urls.length === 1) openAddUrl(store, { url: urls[0] });
    else if (urls.length > 1) openBatch(store, { text: urls.join('\n') });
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
    if (mod && (k === 'a' || k === 'A')) {
      e.preventDefault();
      for (const id of shown) sel.add(id);
      for (const id of shown) markSel(id);
      afterSel();
      return;
    }
    if (e.target && e.target.closest && e.target.closest('button, .menubar, .toolbar') && (k === 'Enter' || k === ' ')) return;
    const i = shown.indexOf(cursor);
    switch (k) {
      case 'Delete': e.preventDefault(); cmdDelete(); break;
      case 'Escape': if (sel.size) { e.preventDefault(); selectOnly(''); } break;
      case ' ': e.preventDefault(); cmdSpace(); break;
      case 'Enter': if (cursor || sel.size) { e.preventDefault(); activate(cursor || [...sel][0]); } break;
      case 'ArrowDown': e.preventDefault(); moveCursor(i < 0 ? 0 : i + 1, e.shiftKey); break;
      case 'ArrowUp': e.preventDefault(); moveCursor(i < 0 ? 0 : i - 1, e.shiftKey); break;
      case 'Home': e.preventDefault(); moveCursor(0, e.shiftKey); break;
      case 'End': e.preventDefault(); moveCursor(shown.length - 1, e.shiftKey); break;
      case 'PageDown': e.preventDefault(); moveCursor((i < 0 ? 0 : i) + 12, e.shiftKey); break;
      case 'PageUp': e.preventDefault(); moveCursor((i < 0 ? 0 : i) - 12, e.shiftKey); break;
      default: break;
    }
  };
  document.addEventListener('keydown', onKey);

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
    const n = allViews().filter((v) => v.status === 'completed').length;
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
      text: store.active > 0 ? t('ask.exitActive', { n: store.active }) : t('ask.exit'),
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
  const fileIn = h('input', { type: 'file', accept: '.txt,.csv,.html,.htm', class: 'offscreen', tabindex: '-1' });
  fileIn.addEventListener('change', async () => {
    const f = fileIn.files && fileIn.files[0];
    fileIn.value = '';
    if (!f) return;
    if (f.size > 8 * 1024 * 1024) { toast(t('msg.fileTooBig'), 'error'); return; }
    try { openBatch(store, { text: await f.text() }); } catch (e) { toast(String(e), 'error'); }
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
    for (const tr of ev.transitions) {
      const v = store.items.get(tr.id);
      if (!v) continue;
      if (tr.to === 'completed' && !tr.added && (isActive(tr.from) || tr.wasPending)) {
        if (findDialog('done:' + v.id)) continue;
        if (progressOpen(v.id)) progressToDone(v.id, v);
        else completionFor(store, v, { checkQueue: true });
      } else if (tr.to === 'error' && isActive(tr.from) && !(v.retryAt > 0) && !progressOpen(v.id)) {
        toast(t('msg.failed', { name: v.fileName, err: errText(v) }), 'error', 7000);
      }
    }
    const now = Date.now();
    for (const p of store.pairing) {
      if (!p || !p.origin) continue;
      if (now - (pairClosed.get(p.origin) || 0) < 5000) continue;
      const d = openPairing(store, p);
      if (d) d.closed.then(() => pairClosed.set(p.origin, Date.now()));
    }
    if (store.shutdown > 0) {
      if (!shutdownShown) { shutdownShown = true; openShutdown(store); }
    } else shutdownShown = false;
  }

  store.subscribe((ev) => {
    if (ev.offline) { updateStatus(allViews().length); return; }
    if (ev.settings) { sideSig = ''; applyTheme((store.settings || {}).theme); }
    const orderDirty = ev.first || ev.settings || ev.removed.length > 0;
    refresh(ev.changed, orderDirty);
    if (ev.settings) refillAll();
    react(ev);
  });

  refresh(null, true);
  const s = store.settings || {};
  const about = store.about || {};
  setTimeout(() => {
    if ((s.language || 'auto') === 'auto' && !about.langChosen && about.sysLang !== 'vi') askLanguage(store);
  }, 400);
  list.focus({ preventScroll: true });
  return { refresh };
}
