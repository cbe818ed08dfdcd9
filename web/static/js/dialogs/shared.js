// Dialogs shared by several screens: the folder picker, the save fields, the
// pairing question, the shutdown countdown, the language question, and the
// plain placeholder for windows that this version does not have yet.

import { h, clear, typedFolder } from '../shell/util.js';
import { t, apiErrText } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { openDialog, toast, input, field, checkbox, select, findDialog } from '../shell/win.js';
import { extensionId } from './dlgmodel.js';

// --- settings ---------------------------------------------------------------------

// Saves the whole settings record with fn applied to a copy of it.
export async function saveSettings(store, fn) {
  const s = JSON.parse(JSON.stringify(store.settings || {}));
  fn(s);
  const r = await store.api.put('/settings', s);
  store.applySettings(r);
  return r;
}

// --- placeholder ------------------------------------------------------------------

export function openSoon(key, title, iconName) {
  return openDialog({
    key: 'soon:' + key,
    title,
    width: 440,
    body: h('div', { class: 'soon' }, h('div', { class: 'soon-icon' }, icon(iconName || 'info')), h('p', null, t('win.soon'))),
    buttons: [{ id: 'close', label: t('btn.close'), primary: true }],
  });
}

// --- folder picker ------------------------------------------------------------------

let builtinOnly = false;

// Asks for a folder: the system's dialog first, the built-in list when the
// system has none. Resolves to the chosen path or null.
export async function pickFolder(api, start) {
  if (!builtinOnly) {
    const r = await nativePick(api, start);
    if (r.kind === 'path') return r.path;
    if (r.kind === 'cancel') return null;
  }
  // A window of the browser extension does not list the user's folders:
  // without the system's dialog the folder is typed.
  if (api.scoped) {
    toast(t('fp.typeIt'), 'info', 6000);
    return null;
  }
  return builtinPicker(api, start);
}

function nativePick(api, start) {
  return new Promise((resolve) => {
    let done = false;
    let veil = null;
    const finish = (r) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (veil) veil.close('auto');
      resolve(r);
    };
    const timer = setTimeout(() => {
      if (done) return;
      veil = openDialog({
        title: t('fp.title'),
        width: 420,
        closable: false,
        body: h('div', { class: 'fp-wait' }, h('span', { class: 'spinner' }), h('span', null, t('fp.waiting'))),
        buttons: [{
          id: 'own', label: t('fp.useOwn'), primary: true,
          action: () => {
            api.post('/fs/pick/cancel', {}, { quiet: true }).catch(() => {});
            veil = null;
            finish({ kind: 'fallback' });
          },
        }],
      });
    }, 900);
    api.post('/fs/pick', { path: start || '' }, { timeout: 0 }).then((r) => {
      if (r && typeof r.path === 'string' && r.path) finish({ kind: 'path', path: r.path });
      else if (r && r.canceled) finish({ kind: 'cancel' });
      else { builtinOnly = true; finish({ kind: 'fallback' }); }
    }, (e) => {
      if (e && e.status === 409) finish({ kind: 'cancel' });
      else { builtinOnly = true; finish({ kind: 'fallback' }); }
    });
  });
}

function builtinPicker(api, start) {
  return new Promise((resolve) => {
    let cur = '';
    let chosen = null;
    const pathIn = input({ value: start || '' });
    pathIn.id = 'fp-path';
    pathIn.dataset.enter = 'own';
    const goBtn = h('button', { type: 'button', class: 'btn' }, t('fp.go'));
    const roots = h('div', { class: 'fp-roots', role: 'listbox', 'aria-label': t('fp.folders') });
    const list = h('div', { class: 'fp-list', role: 'listbox', 'aria-label': t('fp.folders') });
    const err = h('div', { class: 'fp-err', hidden: true });
    const newName = input({ placeholder: t('fp.newName'), label: t('fp.newName') });
    newName.dataset.enter = 'own';
    const newRow = h('div', { class: 'fp-new', hidden: true }, newName,
      h('button', { type: 'button', class: 'btn', onclick: () => mkdir() }, t('btn.create')));

    const entry = (name, path, ic, cls) => {
      const b = h('button', { type: 'button', class: ['fp-item', cls], role: 'option', title: path }, icon(ic), h('span', null, name));
      b.addEventListener('click', () => load(path));
      b.addEventListener('dblclick', () => load(path));
      return b;
    };
    const render = (r) => {
      cur = r.path || cur;
      pathIn.value = cur;
      clear(roots);
      for (const e of r.roots || []) roots.appendChild(entry(e.name, e.path, 'folder', e.path === cur ? 'on' : ''));
      clear(list);
      if (r.parent) list.appendChild(entry(t('fp.up'), r.parent, 'up', 'fp-up'));
      for (const e of r.entries || []) list.appendChild(entry(e.name, e.path, 'folder'));
      if (!(r.entries && r.entries.length)) list.appendChild(h('div', { class: 'fp-none' }, t('fp.empty')));
      err.textContent = r.error || '';
      err.hidden = !r.error;
    };
    const load = async (p) => {
      try {
        render(await api.get('/fs?path=' + encodeURIComponent(p || '')));
      } catch (e) {
        err.textContent = apiErrText(e);
        err.hidden = false;
      }
    };
    const mkdir = async () => {
      const name = newName.value.trim();
      if (!name) { newName.focus(); return; }
      try {
        render(await api.post('/fs/mkdir', { path: cur, name }));
        newName.value = '';
        newRow.hidden = true;
      } catch (e) {
        err.textContent = apiErrText(e);
        err.hidden = false;
      }
    };
    pathIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); load(pathIn.value.trim()); } });
    newName.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); mkdir(); } });
    goBtn.addEventListener('click', () => load(pathIn.value.trim()));

    const d = openDialog({
      title: t('fp.title'),
      width: 640,
      className: 'dlg-fp',
      body: [
        h('div', { class: 'fp-bar' }, h('label', { class: 'fl', for: 'fp-path' }, t('fp.path')), pathIn, goBtn),
        h('div', { class: 'fp-panes' }, roots, list),
        newRow, err,
      ],
      footLeft: h('button', { type: 'button', class: 'btn ghost', onclick: () => { newRow.hidden = !newRow.hidden; if (!newRow.hidden) newName.focus(); } }, icon('add'), h('span', null, t('fp.new'))),
      buttons: [
        { id: 'cancel', label: t('btn.cancel') },
        {
          id: 'choose', label: t('fp.choose'), primary: true,
          action: () => {
            chosen = typedFolder(pathIn.value) || cur || null;
            return 'ok';
          },
        },
      ],
      onClose: () => resolve(chosen),
    });
    void d;
    load(start || '');
  });
}

// --- save fields -----------------------------------------------------------------------

// Category, folder, file name and the "remember" box shared by every dialog
// that asks where to save. Fields the user has not touched follow setValues.
export function saveFields(store, o = {}) {
  const cats = (store.settings && store.settings.categories) || [];
  const edited = { category: false, dir: false, fileName: false };
  const catOpts = cats.map((c) => ({ value: c.id, label: store.categoryName(c.id) }));
  if (o.autoCategory) catOpts.unshift({ value: '', label: o.autoCategory });
  const catSel = select(catOpts, o.category || '', (v) => {
    edited.category = true;
    const c = cats.find((x) => x.id === v);
    if (c && c.dir) { dirIn.value = c.dir; edited.dir = true; clearDirErr(); }
    updateRemember();
  });
  const dirIn = input({ value: o.dir || '' });
  dirIn.addEventListener('input', () => { edited.dir = true; clearDirErr(); });
  const browse = h('button', { type: 'button', class: 'btn' }, icon('folderOpen'), h('span', null, t('btn.browse')));
  browse.addEventListener('click', async () => {
    browse.disabled = true;
    try {
      const p = await pickFolder(store.api, typedFolder(dirIn.value) || dirIn.value);
      if (p) { dirIn.value = p; edited.dir = true; clearDirErr(); }
    } finally { browse.disabled = false; }
  });
  const nameIn = input({ value: o.fileName || '' });
  nameIn.addEventListener('input', () => { edited.fileName = true; });
  const dirErr = h('div', { class: 'field-err', hidden: true });
  const remember = checkbox('', { hint: t('info.rememberHint') });
  const updateRemember = () => {
    remember.el.querySelector('.check-label').textContent = t('info.rememberFor', { cat: store.categoryName(catSel.value) });
    remember.el.hidden = !catSel.value;
  };
  const clearDirErr = () => { dirErr.hidden = true; dirIn.classList.remove('bad'); };
  updateRemember();

  const el = h('div', { class: 'save-fields' },
    o.noCategory ? null : field(t('info.category'), catSel),
    h('div', { class: 'field' },
      h('label', { class: 'fl', for: (dirIn.id = 'sf-dir' + Math.random().toString(36).slice(2, 7)) }, t('info.saveTo')),
      h('div', { class: 'hrow' }, dirIn, browse), dirErr),
    o.noName ? null : field(t('info.fileName'), nameIn),
    o.noRemember ? null : remember.el);

  return {
    el, edited, catSel, dirIn, nameIn,
    setValues(v) {
      if (!edited.category && v.category !== undefined && catSel.value !== v.category) { catSel.value = v.category; updateRemember(); }
      if (!edited.dir && v.dir !== undefined && dirIn.value !== v.dir) dirIn.value = v.dir;
      if (!edited.fileName && v.fileName !== undefined && nameIn.value !== v.fileName && document.activeElement !== nameIn) nameIn.value = v.fileName;
    },
    showDirError(msg) {
      dirErr.textContent = msg;
      dirErr.hidden = false;
      dirIn.classList.add('bad');
      dirIn.focus();
    },
    // The folder as typed, checked; null (with the error shown) when it is
    // not a full path.
    folder() {
      const raw = dirIn.value;
      if (!raw.trim()) return '';
      const f = typedFolder(raw);
      if (!f) { this.showDirError(t('info.fullPath')); return null; }
      return f;
    },
    get remember() { return !remember.el.hidden && remember.input.checked; },
    get category() { return catSel.value; },
    get fileName() { return nameIn.value.trim(); },
  };
}

// After the engine accepted a folder: make it the category's folder.
export async function rememberCategoryDir(store, category, dir) {
  try {
    const r = await store.api.post('/categories/dir', { id: category, dir });
    store.applySettings(r);
  } catch (e) {
    toast(apiErrText(e), 'error', 7000);
  }
}

// --- pairing --------------------------------------------------------------------------------

// The question closes without an answer of its own once it is no longer
// asked (answered in another window): close('answered').
export function openPairing(store, req) {
  const key = 'pair:' + req.origin;
  if (findDialog(key)) return null;
  let answered = false;
  const decide = async (allow) => {
    answered = true;
    try { await store.api.post('/pairing', { origin: req.origin, allow }); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  };
  return openDialog({
    key,
    passive: true,
    title: t('pair.title'),
    titleIcon: 'puzzle',
    width: 480,
    body: h('p', { class: 'pair-text' }, t('pair.text', { name: req.name || '?', browser: req.browser || '?', id: extensionId(req.origin) || req.origin })),
    buttons: [
      { id: 'deny', label: t('pair.deny'), action: () => decide(false) },
      { id: 'allow', label: t('pair.allow'), primary: true, action: () => decide(true) },
    ],
    onClose: (result) => { if (!answered && result !== 'answered') decide(false); },
  });
}

// --- shutdown countdown ----------------------------------------------------------------------

export function openShutdown(store) {
  if (findDialog('shutdown')) return null;
  const n = h('div', { class: 'shut-n' }, String(store.shutdown));
  const text = h('p', null, t('shut.text', { n: store.shutdown }));
  let timer = 0;
  const d = openDialog({
    key: 'shutdown',
    passive: true,
    title: t('shut.title'),
    titleIcon: 'warn',
    width: 420,
    closable: false,
    className: 'dlg-shut',
    body: [n, text, h('p', { class: 'hint' }, t('shut.hint'))],
    buttons: [{
      id: 'cancel', label: t('shut.cancel'), primary: true,
      action: async () => {
        await store.api.post('/shutdown/cancel', {});
        store.refreshSoon();
      },
    }],
    onClose: () => clearInterval(timer),
  });
  timer = setInterval(() => {
    if (store.shutdown <= 0) { d.close(); return; }
    n.textContent = String(store.shutdown);
    text.textContent = t('shut.text', { n: store.shutdown });
  }, 500);
  return d;
}

// --- language question -------------------------------------------------------------------------

export function askLanguage(store) {
  const pick = async (l) => {
    try {
      await saveSettings(store, (s) => { s.language = l; });
      location.reload();
    } catch (e) {
      toast(apiErrText(e), 'error');
    }
  };
  // Asked once at the first start and modal: it takes the focus, so Enter
  // answers it.
  return openDialog({
    key: 'language',
    title: 'Ngôn ngữ / Language',
    titleIcon: 'globe',
    width: 420,
    closable: false,
    body: h('p', null, 'Chọn ngôn ngữ cho Vantrel. / Choose the language of Vantrel.'),
    buttons: [
      { id: 'vi', label: 'Tiếng Việt', action: () => pick('vi') },
      { id: 'en', label: 'English', primary: true, action: () => pick('en') },
    ],
  });
}

// Changes the language setting and reloads the page.
export async function setLanguage(store, l) {
  try {
    await saveSettings(store, (s) => { s.language = l; });
    location.reload();
  } catch (e) {
    toast(apiErrText(e), 'error');
  }
}
