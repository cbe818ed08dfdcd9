// The toolbar window: the connection and pairing state, the switches of
// capture in this browser, the media noted in the tab and what can be sent
// from here. It talks only to the background part, which holds the token.
// Opened as "popup.html?tab=ID" it is about that tab instead of the active
// one (so it also works in a tab of its own).
import { popupReloadAllowed, reloadNow, folderState } from './update.js';
import { normPattern } from './rules.js';

const ext = globalThis.chrome ?? globalThis.browser;
const I = globalThis.vtlI18n;
const main = document.getElementById('main');
const tabParam = Number.parseInt(new URLSearchParams(location.search).get('tab') ?? '', 10);
const tabId = Number.isInteger(tabParam) ? tabParam : undefined;
let lang = 'en';
let again = 0;

const t = (key, vars) => I.t(lang, key, vars);

function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'onclick') e.addEventListener('click', v);
    else if (k === 'onchange') e.addEventListener('change', v);
    else if (v === true) e.setAttribute(k, '');
    else if (v !== false && v !== undefined && v !== null) e.setAttribute(k, v);
  }
  e.append(...kids);
  return e;
}

async function send(msg) {
  try { return (await ext.runtime.sendMessage(tabId === undefined ? msg : { ...msg, tabId })) ?? null; } catch { return null; }
}

async function storedLang() {
  try {
    const { cfg } = await ext.storage.local.get('cfg');
    return I.resolve(cfg?.language, navigator.language);
  } catch { return I.resolve('auto', navigator.language); }
}

function setLang(l) {
  lang = l || lang;
  document.documentElement.lang = lang;
}

// A line for what went wrong; empty until something does.
const problem = () => el('div', { class: 'problem', role: 'alert', hidden: true });
function tell(box, text) {
  box.textContent = text;
  box.hidden = !text;
}

// Runs one action; a successful one closes the window.
async function act(box, msg, buttonEl) {
  if (buttonEl) buttonEl.disabled = true;
  tell(box, '');
  const r = await send(msg);
  if (r && r.ok) {
    window.close();
    return;
  }
  if (buttonEl) buttonEl.disabled = false;
  tell(box, r ? (r.error || t('errAdd')) : t('off'));
}

function switches(st) {
  const out = [];
  let prefs = { paused: st.paused === true, skip: Array.isArray(st.skip) ? [...st.skip] : [] };
  const save = () => send({ type: 'setPrefs', paused: prefs.paused, skip: prefs.skip });

  const capture = el('input', { type: 'checkbox', id: 'capture', checked: !prefs.paused && st.enabled !== false, disabled: st.enabled === false });
  capture.addEventListener('change', () => {
    prefs = { ...prefs, paused: !capture.checked };
    save();
  });
  out.push(el('label', { class: 'switch' + (st.enabled === false ? ' off' : '') }, capture, el('span', {}, t('capture'))));
  if (st.enabled === false) out.push(el('div', { class: 'hint' }, t('captureOffInVtl')));

  if (st.web && st.host) {
    const host = normPattern(st.host);
    const skip = el('input', { type: 'checkbox', id: 'skip', checked: prefs.skip.some((h) => normPattern(h) === host) });
    skip.addEventListener('change', () => {
      const rest = prefs.skip.filter((h) => normPattern(h) !== host);
      prefs = { ...prefs, skip: skip.checked ? [...rest, host] : rest };
      save();
    });
    out.push(el('label', { class: 'switch' }, skip, el('span', {}, t('skipSite', { host: st.host }))));
  }
  return out;
}

// The tab's media, filled in when the background part has asked the
// program (HLS qualities may take a moment).
function mediaSection(st, box) {
  const listEl = el('div', { class: 'media', id: 'media' }, el('div', { class: 'note' }, t('looking')));
  (async () => {
    const r = await send({ type: 'media' });
    if (!r || r.status !== 'ok') {
      listEl.replaceChildren(el('div', { class: 'note' }, r?.text || t('off')));
      return;
    }
    const c = r.choices || { rows: [], notes: [] };
    const kids = c.rows.map((x) => {
      const b = el('button', { class: 'choice', title: x.label }, el('span', { class: 'name' }, x.label), el('span', { class: 'tag' }, x.tag || ''));
      b.addEventListener('click', () => act(box, x.msg, b));
      return b;
    });
    for (const n of c.notes) kids.push(el('div', { class: 'note' }, n));
    if (st.web) {
      const b = el('button', { class: 'choice page' }, el('span', { class: 'name' }, t('pageVideo')));
      b.addEventListener('click', () => act(box, { type: 'pageVideo' }, b));
      kids.push(b);
    }
    listEl.replaceChildren(...kids);
  })();
  return [el('h2', {}, t('mediaTitle')), listEl];
}

async function render(force) {
  clearTimeout(again);
  const st = await send({ type: 'status', force });
  if (!st) {
    main.replaceChildren(el('div', { class: 'status off' }, t('off')));
    return;
  }
  setLang(st.lang);
  const rows = [el('div', { class: 'status ' + st.status, id: 'status' }, st.text || t('off'))];
  const folder = await folderState();
  if (folder.newer) rows.push(el('div', { class: 'hint' }, t('updateByHand', { old: folder.running, v: folder.folder })));
  if (st.status === 'ok') {
    const box = problem();
    rows.push(...switches(st), ...mediaSection(st, box));
    const all = el('button', { id: 'allLinks', disabled: !st.web }, t('allLinks'));
    all.addEventListener('click', () => act(box, { type: 'allLinks' }, all));
    const open = el('button', { class: 'primary', id: 'openVtl' }, t('openVtl'));
    open.addEventListener('click', () => act(box, { type: 'openVtl' }, open));
    rows.push(box, el('div', { class: 'actions' }, all, open));
  } else {
    rows.push(el('div', { class: 'actions' }, el('button', { id: 'retry', onclick: () => render(true) }, t('retry'))));
    // While the user is asked in the program, the window follows the answer.
    if (st.status === 'pending') again = setTimeout(() => render(true), 2000);
  }
  main.replaceChildren(...rows);
}

(async () => {
  setLang(await storedLang());
  const up = await popupReloadAllowed();
  if (up.reload) {
    main.replaceChildren(el('div', { class: 'status pending' }, t('updating', { v: up.folder })));
    setTimeout(reloadNow, 900);
    return;
  }
  await render(false);
})();
