// The download list: its head with the sort, the rows in view, the
// selection with its cursor, the mouse on it and what is dropped on it.
//
// The list renders only the rows in view (plus a margin) on a spacer as tall
// as the whole list; a poll refills the cells of the changed rows in place,
// and the order is kept by ListModel without sorting on the poll path.

import { h, clear, urlLines, savePrefs } from '../shell/util.js';
import { t } from '../i18n/i18n.js';
import { icon, logo } from '../shell/icons.js';
import { openMenu, toast, roving } from '../shell/win.js';
import { openAddUrl, addTorrentFile, isTorrentFile } from '../dialogs/download.js';
import { openOptions } from '../dialogs/options.js';
import { openBatch } from '../dialogs/tools.js';
import { rowWindow, scrollFor } from './listmodel.js';
import { makeRow, fillRow } from './rows.js';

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

const OVERSCAN = 6;
// render(ALL) refills every row in view.
export const ALL = 'all';

// The column heads: a click sorts by the column, again the other way.
function columnHeads(prefs, onSort) {
  const headBtns = [];
  const headCells = COLS.map((c) => {
    const b = h('button', { type: 'button', class: 'lh-btn', title: t(c.label), 'aria-label': t(c.label), dataset: { sort: c.sort } },
      c.iconOnly ? icon(c.iconOnly) : h('span', { class: 'lh-text' }, t(c.label)),
      h('span', { class: 'sort-mark' }));
    b.addEventListener('click', () => onSort(c.sort));
    headBtns.push(b);
    return h('div', { class: ['lh', 'c-' + c.id, c.num && 'num'], role: 'columnheader', 'aria-sort': 'none', dataset: { sort: c.sort } }, b);
  });
  const el = h('div', { class: 'list-head', role: 'row', 'aria-rowindex': '1' }, headCells);
  roving(el, () => headBtns).refresh();

  function update() {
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

  return { el, update };
}

// What an empty list says: how to begin when there are no downloads, else
// that the search or the filter hides them all.
function emptyNote(store, model, emptyBox, list, searchText) {
  let emptySig = '';
  function update(query) {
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
      emptyBox.append(h('div', { class: 'empty-line' }, query ? t('empty.search', { q: searchText() }) : t('empty.filter')));
    }
  }
  return { update };
}

// Addresses, .torrent files or a link-list file dropped on the list.
function takeDrops(list, store, importList) {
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
    // Dropped .torrent files are added (each for its dialog); another
    // dropped file is a link list, read as Import list reads one.
    if (dt && dt.files && dt.files.length) {
      const torrents = [...dt.files].filter(isTorrentFile);
      if (torrents.length) { for (const f of torrents.slice(0, 20)) addTorrentFile(store, f); return; }
      importList(dt.files[0]);
      return;
    }
    const text = (dt && (dt.getData('text/uri-list') || dt.getData('text/plain'))) || '';
    const urls = urlLines(text);
    if (urls.length === 1) openAddUrl(store, { url: urls[0] });
    else if (urls.length > 1) openBatch(store, { text: urls.join('\n') });
    else if (text.trim()) {
      const shown = text.trim().replace(/\s+/g, ' ');
      toast(t('msg.dropNoUrl', { text: shown.length > 60 ? shown.slice(0, 60) + '…' : shown }), 'error', 7000);
    }
  });
}

// The rows in view: only those (plus a margin) are in the document, on a
// spacer as tall as the whole list; rows that leave the window are kept
// for reuse. cursorOf() is the cursor row's id; els: the list, its head,
// its body and its scroller.
function rowsInView(store, model, sel, cursorOf, els) {
  const { list, listHead, listBody, scroller } = els;
  let rowH = 34;
  let headH = 32;
  let viewH = 0;
  const rows = new Map();
  const spare = [];
  let lastCount = -1;

  // Selection, cursor and the row's place among all rows.
  function markRow(r, force) {
    const s = sel.has(r.id);
    const c = cursorOf() === r.id;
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
        fillRow(r, v, store, markRow);
        markRow(r, true);
      } else if (dirty === ALL || (dirty && dirty.has(id))) fillRow(r, v, store, markRow);
      placeRow(r, i);
    }
    for (const r of free) { r.id = ''; r.el.remove(); if (spare.length < 32) spare.push(r); }
    updateActive();
  }

  // The focused list announces its cursor row.
  function updateActive() {
    const cursor = cursorOf();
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

  function refillAll() {
    for (const [id, r] of rows) { const v = store.items.get(id); if (v) { r.m = { i: r.m.i }; fillRow(r, v, store, markRow); markRow(r, true); } }
  }

  return {
    rows, measure, render, updateActive, refillAll,
    markRow,
    rowH: () => rowH,
    viewH: () => viewH,
  };
}

// o: store, model, sel (the selected ids, shared with the window), prefs
// (the saved sort), refresh(changed) (the window after a change of order),
// afterSel() (the selection changed), activate(id), contextItems(),
// importList(file), searchText() (the search box as typed).
export function mainList(o) {
  const { store, model, sel, prefs } = o;
  let anchor = '';
  let cursor = '';
  let query = '';

  const head = columnHeads(prefs, (col) => setSort(col));
  const listHead = head.el;
  const listBody = h('div', { class: 'list-body list-rows', role: 'rowgroup' });
  const inner = h('div', { class: 'list-inner' }, h('div', { role: 'rowgroup', class: 'list-headgroup' }, listHead), listBody);
  const scroller = h('div', { class: 'list-scroll' }, inner);
  const emptyBox = h('div', { class: 'list-empty', hidden: true });
  const list = h('section', {
    class: 'list', role: 'grid', 'aria-label': t('a11y.list'), 'aria-multiselectable': 'true', tabindex: '0', 'aria-rowcount': '1',
  }, scroller, emptyBox);

  const isShown = (id) => { const e = model.entries.get(id); return !!(e && e.match); };

  const view = rowsInView(store, model, sel, () => cursor, { list, listHead, listBody, scroller });
  const { rows, markRow, render, updateActive } = view;

  const empty = emptyNote(store, model, emptyBox, list, o.searchText);

  // --- search, sort, selection ---------------------------------------------------------------
  // Hidden rows leave the selection.
  function dropHidden() {
    for (const id of [...sel]) if (!isShown(id)) sel.delete(id);
  }

  function applyQuery(q) {
    query = q;
    if (model.setQuery(query)) {
      dropHidden();
      scroller.scrollTop = 0;
      o.refresh(null);
    }
  }

  function setSort(col) {
    if (prefs.sort.col === col) prefs.sort.dir = -prefs.sort.dir;
    else prefs.sort = { col, dir: col === 'name' || col === 'desc' ? 1 : -1 };
    savePrefs(prefs);
    model.setSort(prefs.sort);
    o.refresh(null);
  }

  const markIds = (ids) => { for (const id of ids) { const r = rows.get(id); if (r) markRow(r, false); } };
  const markAll = () => { for (const r of rows.values()) markRow(r, false); };

  function selectOnly(id) {
    const prev = [...sel];
    const oldCursor = cursor;
    sel.clear();
    if (id) sel.add(id);
    anchor = cursor = id;
    if (prev.length > 64) markAll();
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
    markAll();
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
    markAll();
    afterSel();
  }

  function afterSel() {
    o.afterSel();
    revealCursor();
  }

  // Scrolls the cursor row into view (rendering it if it was not).
  function revealCursor() {
    const i = cursor ? model.indexOf(cursor) : -1;
    if (i >= 0) {
      const top = scrollFor(i, scroller.scrollTop, Math.max(view.rowH(), view.viewH()), view.rowH());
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

  // --- mouse -----------------------------------------------------------------------------------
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
  listBody.addEventListener('dblclick', (e) => { const r = rowOf(e); if (r) o.activate(r.id.slice(4)); });
  const openContext = (x, y) => openMenu(o.contextItems(), { x, y, returnTo: list });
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

  // The context menu from the keyboard opens at the cursor row.
  function contextAtCursor() {
    if (!sel.size) return;
    const r = rows.get(cursor) || rows.get([...sel][0]);
    const box = (r ? r.el : list).getBoundingClientRect();
    openContext(box.left + 40, box.top + Math.min(box.height, view.rowH()));
  }

  takeDrops(list, store, o.importList);

  return {
    el: list,
    isShown, dropHidden, applyQuery, measure: view.measure, render, refillAll: view.refillAll, markAll,
    updateHead: head.update,
    updateEmpty: () => empty.update(query),
    selectOnly, selectAll, moveCursor, contextAtCursor,
    cursor: () => cursor,
    cursorIndex: () => model.indexOf(cursor),
    pageRows: () => Math.max(1, Math.floor(view.viewH() / view.rowH()) - 1),
    // A new filter starts with nothing selected, at the top.
    clearSelection() { sel.clear(); anchor = cursor = ''; },
    toTop() { scroller.scrollTop = 0; },
  };
}
