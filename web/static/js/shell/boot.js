// Start-up: code exchange, about and settings, language and theme, then the
// main window or one standalone dialog.

import { api } from './api.js';
import { Store } from './store.js';
import { t, setLang, browserLang, effectiveLang } from '../i18n/i18n.js';
import { h, clear, applyTheme, b64urlDecode } from './util.js';
import { logo, icon } from './icons.js';
import { setLayer, setStandalone } from './win.js';

const app = document.getElementById('app');
let screenShown = false;

// The locked and offline screens replace the page.
function screen(kind, o = {}) {
  if (screenShown) return;
  screenShown = true;
  if (store) store.stopPolling();
  const layerEl = document.getElementById('layer');
  if (layerEl) for (const c of [...layerEl.children]) if (!c.classList.contains('toasts')) c.remove();
  document.documentElement.classList.remove('is-dialog');
  clear(app);
  app.className = 'screen screen-' + kind;
  app.append(h('div', { class: 'screen-box' },
    logo(56),
    h('div', { class: 'screen-icon' }, icon(kind === 'lock' ? 'warn' : 'globe')),
    h('h1', null, o.title || t(kind + '.title')),
    h('p', null, o.text || t(kind + '.text')),
    o.noRetry ? null : h('button', { type: 'button', class: 'btn primary', onclick: () => location.reload() }, icon('refresh'), h('span', null, t('btn.retry')))));
  document.title = 'Vantrel';
}

function showLocked() { screen('lock'); }
// After Exit (main/main.js) the page tells that the program has ended.
window.addEventListener('vtl:ended', () => screen('ended', { noRetry: true }));

let store = null;

async function openRoute(route) {
  // dlg/add/ID, dlg/progress/ID, dlg/done/ID, dlg/batch/ID, dlg/video/A[/B]
  const parts = route.split('/');
  const kind = parts[1] || '';
  const arg = parts.slice(2).join('/');
  const dl = await import('../dialogs/download.js');
  const tools = await import('../dialogs/tools.js');
  switch (kind) {
    case 'add': return arg ? dl.openFileInfo(store, arg) : null;
    case 'progress': return arg ? dl.openProgress(store, arg) : null;
    case 'done': return arg ? dl.openDone(store, arg) : null;
    case 'batch': return arg ? tools.openBatch(store, { batchId: arg }) : null;
    case 'video': {
      const [a, b] = arg.split('/');
      return dl.openVideo(store, { url: b64urlDecode(a || ''), url2: b ? b64urlDecode(b) : '' });
    }
    default: return null;
  }
}

function pageClosed() {
  setTimeout(() => {
    try { window.close(); } catch { /* refused */ }
    setTimeout(() => {
      clear(app);
      app.className = 'screen screen-closed';
      app.append(h('div', { class: 'screen-box' }, logo(48), h('p', null, t('win.canClose'))));
    }, 250);
  }, 0);
}

async function boot() {
  setLayer(document.getElementById('layer'));
  setLang(browserLang(navigator.language));
  applyTheme('');
  api.setLockedHandler(showLocked);

  const frag = new URLSearchParams(location.hash.replace(/^#/, ''));
  const code = frag.get('c') || '';
  const route = frag.get('r') || 'main';
  // The code must not stay in the address bar or the history.
  try { history.replaceState(null, '', '/#r=' + encodeURIComponent(route)); } catch { /* ignore */ }
  if (code) {
    try { await api.exchange(code); } catch { /* the token test below decides */ }
  }
  if (!api.token) { showLocked(); return; }

  store = new Store(api);
  try {
    store.about = await api.get('/about', { quiet: true });
    await store.loadSettings();
  } catch (e) {
    if (e && e.status === 401) showLocked(); else screen('off');
    return;
  }
  const s = store.settings || {};
  setLang(effectiveLang(s.language, store.about.sysLang, navigator.language));
  applyTheme(s.theme);
  if (globalThis.matchMedia) {
    globalThis.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => applyTheme((store.settings || {}).theme));
  }

  if (route.startsWith('play/')) {
    const { mountPlayer } = await import('../dialogs/player.js');
    await mountPlayer(store, app, route.slice(5));
    return;
  }
  if (route.startsWith('dlg/')) {
    document.documentElement.classList.add('is-dialog');
    clear(app);
    app.className = 'dialog-page';
    setStandalone(true, pageClosed);
    let d = null;
    try { d = await openRoute(route); } catch (e) { console.error(e); d = null; }
    if (!d) screen('off', { text: t('info.gone'), noRetry: true });
    return;
  }
  const { mountMain } = await import('../main/main.js');
  mountMain(store, app);
  store.startPolling('main');
}

boot();
