// The toolbar window: the connection state and what can be done from here.
// It talks only to the background part.
import { popupReloadAllowed, reloadNow, folderState } from './update.js';

const ext = globalThis.chrome ?? globalThis.browser;
const I = globalThis.vtlI18n;
const main = document.getElementById('main');
let lang = 'en';
let again = 0;

const t = (key, vars) => I.t(lang, key, vars);

function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'onclick') e.addEventListener('click', v);
    else e.setAttribute(k, v);
  }
  e.append(...kids);
  return e;
}

async function send(msg) {
  try { return await ext.runtime.sendMessage(msg); } catch { return null; }
}

async function storedLang() {
  try {
    const { cfg } = await ext.storage.local.get('cfg');
    return I.resolve(cfg?.language, navigator.language);
  } catch { return I.resolve('auto', navigator.language); }
}

async function render(force) {
  clearTimeout(again);
  const st = await send({ type: 'status', force });
  if (!st) {
    main.replaceChildren(el('div', { class: 'status' }, t('off')));
    return;
  }
  lang = st.lang || lang;
  const rows = [el('div', { class: 'status ' + st.status }, st.text || t('off'))];
  const folder = await folderState();
  if (folder.newer) rows.push(el('div', {}, t('updateByHand', { old: folder.running, v: folder.folder })));
  if (st.status === 'ok') {
    rows.push(el('div', {}, el('button', { class: 'primary', onclick: async () => { if ((await send({ type: 'openVtl' }))?.ok) window.close(); } }, t('openVtl'))));
  } else {
    rows.push(el('div', {}, el('button', { onclick: () => render(true) }, t('retry'))));
    // While the user is asked in the program, the window follows the answer.
    if (st.status === 'pending') again = setTimeout(() => render(true), 2000);
  }
  main.replaceChildren(...rows);
}

(async () => {
  lang = await storedLang();
  const up = await popupReloadAllowed();
  if (up.reload) {
    main.replaceChildren(el('div', { class: 'status pending' }, t('updating', { v: up.folder })));
    setTimeout(reloadNow, 900);
    return;
  }
  await render(false);
})();
