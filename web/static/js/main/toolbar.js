// The toolbar with the search box: the buttons, which of them the
// selection allows, and the labels dropped in a narrow window.

import { h, debounce, canResume, canStop } from '../shell/util.js';
import { t } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { roving } from '../shell/win.js';
import { openAddUrl, openVideo } from '../dialogs/download.js';
import { openOptions, openScheduler } from '../dialogs/options.js';
import { openBatch } from '../dialogs/tools.js';

// o: store, model, sel (the selected ids), cmds (the window's commands),
// onSearch(query) (the search box changed, lower case).
export function mainToolbar(o) {
  const { store, model, sel, cmds } = o;
  const tb = {};
  const tbtn = (id, ic, label, fn, cls) => {
    const b = h('button', { type: 'button', class: ['tb-btn', cls], title: label }, icon(ic), h('span', { class: 'tb-lbl' }, label));
    b.addEventListener('click', (e) => fn(e, b));
    tb[id] = b;
    return b;
  };
  const searchIn = h('input', { type: 'search', class: 'search-in', placeholder: t('ph.search'), 'aria-label': t('ph.search'), spellcheck: 'false' });
  const applySearch = debounce(() => o.onSearch(searchIn.value.trim().toLowerCase()), 120);
  searchIn.addEventListener('input', applySearch);
  searchIn.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && searchIn.value) { e.preventDefault(); e.stopPropagation(); searchIn.value = ''; applySearch(); }
  });
  const toolbar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': t('a11y.toolbar') },
    h('div', { class: 'tb-group' },
      tbtn('add', 'add', t('tb.add'), () => openAddUrl(store), 'primary'),
      tbtn('resume', 'play', t('tb.resume'), () => cmds.resume()),
      tbtn('stop', 'pause', t('tb.stop'), () => cmds.stop()),
      tbtn('stopAll', 'stopAll', t('tb.stopAll'), () => cmds.stopAll()),
      tbtn('delete', 'trash', t('tb.delete'), () => cmds.del()),
      tbtn('deleteDone', 'trashDone', t('tb.deleteDone'), () => cmds.deleteDone())),
    h('div', { class: 'tb-sep' }),
    h('div', { class: 'tb-group' },
      tbtn('options', 'gear', t('tb.options'), () => openOptions(store)),
      tbtn('scheduler', 'calendar', t('tb.scheduler'), () => openScheduler(store)),
      tbtn('startQueue', 'queueStart', t('tb.startQueue'), (e, b) => cmds.queue('start', b)),
      tbtn('stopQueue', 'queueStop', t('tb.stopQueue'), (e, b) => cmds.queue('stop', b))),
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

  function update() {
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

  return { el: toolrow, tb, searchIn, update };
}
