// The brand bar with the menu bar, the menus' items, and the list's
// context menu.

import { h, canResume, canStop, canPlay, savePrefs, applyTheme } from '../shell/util.js';
import { t } from '../i18n/i18n.js';
import { logo } from '../shell/icons.js';
import { openMenu, closeMenu, currentMenu, roving } from '../shell/win.js';
import { openAddUrl, openProgress, openProps, openRefresh, openFile, revealFile, openVideo } from '../dialogs/download.js';
import { setLanguage } from '../dialogs/shared.js';
import { openPlayer, openInPlayer } from '../dialogs/player.js';
import { openOptions, openScheduler, openLimiter } from '../dialogs/options.js';
import { openBatch, openStats, openAbout, openShortcuts } from '../dialogs/tools.js';
import { selViews } from './commands.js';

const MOD = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform || '') ? '⌘' : 'Ctrl+';

// The other theme than the one shown, kept in this browser's preferences.
function toggleDark(store, prefs) {
  const cur = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
  prefs.theme = cur === 'dark' ? 'light' : 'dark';
  savePrefs(prefs);
  applyTheme((store.settings || {}).theme);
}

// The items are made each time a menu opens, from the window's state o
// (as given to mainMenus).

// The items on the selected downloads, shared by the File and context menus.
function fileItems(o) {
  const { store, sel, cmds } = o;
  const vs = selViews(store, sel);
  const one = vs.length === 1 ? vs[0] : null;
  return {
    open: { label: t('act.open'), icon: 'external', disabled: !(one && one.status === 'completed'), action: () => openFile(store, one.id) },
    play: { label: t('act.play'), icon: 'video', disabled: !(one && canPlay(one)), action: () => openPlayer(one.id) },
    openInPlayer: { label: t('act.openInPlayer'), icon: 'external', disabled: !(one && canPlay(one)), action: () => openInPlayer(store, one.id) },
    openFolder: { label: t('act.openFolder'), icon: 'folder', disabled: !one, action: () => revealFile(store, one.id) },
    resume: { label: t('act.resume'), icon: 'play', disabled: !vs.some(canResume), action: cmds.resume },
    stop: { label: t('act.stop'), icon: 'pause', disabled: !vs.some(canStop), action: cmds.stop },
    progress: { label: t('act.showProgress'), icon: 'gauge', disabled: !(one && one.status !== 'completed'), action: () => openProgress(store, one.id, { view: one }) },
    redownload: { label: t('act.redownload'), icon: 'refresh', disabled: !vs.length, action: cmds.redownload },
    refresh: { label: t('act.refreshAddr'), icon: 'link', disabled: !(one && one.status !== 'completed' && one.kind !== 'ytdlp'), action: () => openRefresh(store, one.id) },
    del: { label: t('act.delete'), icon: 'trash', shortcut: 'Del', disabled: !vs.length, danger: true, action: cmds.del },
    props: { label: t('act.props'), icon: 'props', disabled: !one, action: () => openProps(store, one.id) },
    copy: { label: t('act.copyUrl'), icon: 'copy', disabled: !vs.length, action: cmds.copy },
  };
}

function contextItems(o) {
  const { store, sel, cmds } = o;
  const f = fileItems(o);
  const vs = selViews(store, sel);
  const qItems = cmds.queueList().map((q) => ({
    label: t('act.moveToQueue', { queue: store.queueName(q.id) }), icon: 'list',
    disabled: vs.every((v) => v.status === 'completed' || v.queue === q.id),
    action: () => cmds.moveToQueue(q.id),
  }));
  return [
    f.open, f.play, f.openInPlayer, f.openFolder, { sep: true }, f.resume, f.stop, f.progress, f.redownload, f.refresh, { sep: true },
    ...qItems,
    { label: t('act.removeFromQueue'), icon: 'queueStop', disabled: !vs.some((v) => v.queue && v.status !== 'completed'), action: () => cmds.moveToQueue('') },
    { sep: true }, f.copy, f.del, { sep: true }, f.props,
  ];
}

// One menu's items; the queue menus of Downloads open below its button
// (menuBtns[2]).
function menuItems(name, o, menuBtns) {
  const { store, prefs, cmds } = o;
  const s = store.settings || {};
  switch (name) {
    case 'tasks': return [
      { label: t('act.addUrl'), icon: 'add', shortcut: MOD + 'N', action: () => openAddUrl(store) },
      { label: t('act.batch'), icon: 'batch', action: () => openBatch(store) },
      { label: t('act.video'), icon: 'video', action: () => openVideo(store) },
      { label: t('act.openTorrent'), icon: 'file', action: cmds.chooseTorrent },
      { sep: true },
      { label: t('act.import'), icon: 'import', action: cmds.chooseList },
      { label: t('act.export'), icon: 'export', action: cmds.export },
      { sep: true },
      { label: t('act.exit'), icon: 'exit', action: cmds.exit },
    ];
    case 'file': {
      const f = fileItems(o);
      return [f.open, f.play, f.openInPlayer, f.openFolder, { sep: true }, f.resume, f.stop, f.redownload, f.refresh, { sep: true }, f.del, f.props];
    }
    case 'downloads': return [
      { label: t('tb.stopAll'), icon: 'stopAll', disabled: o.stopAllOff(), action: cmds.stopAll },
      { label: t('tb.deleteDone'), icon: 'trashDone', action: cmds.deleteDone },
      { sep: true },
      { label: t('tb.scheduler'), icon: 'calendar', action: () => openScheduler(store) },
      { label: t('tb.startQueue'), icon: 'queueStart', action: () => cmds.queue('start', menuBtns[2]) },
      { label: t('tb.stopQueue'), icon: 'queueStop', disabled: !store.anyQueueRunning(), action: () => cmds.queue('stop', menuBtns[2]) },
      { sep: true },
      { label: t('act.limiterOn'), checked: store.limitOn, action: cmds.limitToggle },
      { label: t('act.limiterSet'), icon: 'gauge', action: () => openLimiter(store) },
      { sep: true },
      { label: t('tb.options'), icon: 'gear', action: () => openOptions(store) },
    ];
    case 'view': {
      const l = s.language || 'auto';
      return [
        { label: t('act.showCategories'), checked: !prefs.noSidebar, action: o.toggleSidebar },
        { label: t('act.darkTheme'), checked: document.documentElement.dataset.theme === 'dark', action: () => toggleDark(store, prefs) },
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

// o: store, prefs (the saved view preferences), sel (the selected ids),
// cmds (the window's commands), stopAllOff() (whether Stop all is off now),
// toggleSidebar().
export function mainMenus(o) {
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
    openMenu(menuItems(name, o, menuBtns), {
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

  return { el: brand, contextItems: () => contextItems(o) };
}
