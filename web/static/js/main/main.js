// The main window: menus, toolbar, notes, side panel, the download list and
// the status bar, each a module of this folder, put together here with the
// reactions to what the polls bring.
//
// The pieces share the page's state, handed to each when it is made: the
// store, the list model, the set of selected ids and the saved view
// preferences. A poll, a new filter or a new order goes through refresh(),
// which updates each piece in turn.

import { h, clear, isActive, loadPrefs, savePrefs, applyTheme } from '../shell/util.js';
import { t } from '../i18n/i18n.js';
import { setFocusFallback } from '../shell/win.js';
import { askLanguage } from '../dialogs/shared.js';
import { recordSpeed } from '../shell/speedhist.js';
import { ListModel } from './listmodel.js';
import { mainCommands } from './commands.js';
import { mainMenus } from './menus.js';
import { mainToolbar } from './toolbar.js';
import { mainNotes } from './notes.js';
import { mainSidebar } from './sidebar.js';
import { mainList, ALL } from './list.js';
import { mainStatusbar } from './statusbar.js';
import { listenKeys } from './keys.js';
import { pollReactions } from './reactions.js';

export { visibleIds, compareBy, matchesFilter } from './listmodel.js';

export function mountMain(store, root) {
  const prefs = loadPrefs();
  const sel = new Set();
  const model = new ListModel(store.items, { filter: prefs.filter, sort: prefs.sort });

  document.title = 'Vantrel';
  clear(root);
  root.className = 'main-win';

  const cmds = mainCommands({ store, model, sel, queueAnchor: () => toolbar.tb.startQueue });
  const menus = mainMenus({ store, prefs, sel, cmds, stopAllOff: () => toolbar.tb.stopAll.disabled, toggleSidebar });
  const toolbar = mainToolbar({ store, model, sel, cmds, onSearch: (q) => list.applyQuery(q) });
  const notes = mainNotes(store);
  const offBar = h('div', { class: 'offline-bar', role: 'status', hidden: true },
    h('span', { class: 'spinner' }), h('strong', null, t('net.reconnecting')), h('span', null, t('net.reconnectingText')));
  const sidebar = mainSidebar({ store, model, prefs, onPick: setFilter });
  const list = mainList({
    store, model, sel, prefs, refresh,
    afterSel: () => { status.update(); toolbar.update(); },
    activate: cmds.activate,
    contextItems: menus.contextItems,
    importList: cmds.importList,
    searchText: () => toolbar.searchIn.value.trim(),
  });
  const body = h('div', { class: 'main-body' }, sidebar.el, list.el);
  const status = mainStatusbar({ store, model, sel, cmds });

  root.append(menus.el, toolbar.el, offBar, notes.el, body, status.el);
  body.classList.toggle('no-side', !!prefs.noSidebar);
  setFocusFallback(() => list.el.focus({ preventScroll: true }));
  listenKeys({ store, model, sel, list, searchIn: toolbar.searchIn, cmds });
  root.appendChild(cmds.fileIn);
  root.appendChild(cmds.torrentIn);

  // After a poll: the model takes the changes; the rows in view follow.
  function refresh(changed, refillRows, full) {
    sidebar.build();
    if (full) {
      model.reset();
      list.dropHidden();
    } else if (changed) {
      model.apply(changed, []);
      for (const id of changed) if (sel.has(id) && !list.isShown(id)) sel.delete(id);
    }
    list.render(full || refillRows ? ALL : changed ? new Set(changed) : null);
    sidebar.update();
    list.updateEmpty();
    list.updateHead();
    status.update();
    toolbar.update();
    notes.update();
  }

  function setFilter(f) {
    prefs.filter = f;
    savePrefs(prefs);
    list.clearSelection();
    model.setFilter(f);
    sidebar.mark();
    list.toTop();
    refresh(null);
    list.markAll();
  }

  function toggleSidebar() {
    prefs.noSidebar = !prefs.noSidebar;
    savePrefs(prefs);
    body.classList.toggle('no-side', prefs.noSidebar);
  }

  function setOffline(off) {
    offBar.hidden = !off;
    root.classList.toggle('is-offline', off);
  }

  const react = pollReactions(store);
  store.subscribe((ev) => {
    if (ev.offline) { setOffline(true); status.update(); return; }
    if (ev.back || ev.first) setOffline(false);
    if (ev.settings) { sidebar.invalidate(); applyTheme((store.settings || {}).theme); }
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
    if (ev.settings) list.refillAll();
    react(ev);
  });

  list.measure();
  refresh(null, false, true);
  const s = store.settings || {};
  const about = store.about || {};
  setTimeout(() => {
    if ((s.language || 'auto') === 'auto' && !about.langChosen && about.sysLang !== 'vi') askLanguage(store);
  }, 400);
  // The list takes the keys from the start, without a focus ring.
  list.el.focus({ preventScroll: true, focusVisible: false });
  return { refresh, model };
}
