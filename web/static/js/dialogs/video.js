// The video dialog (a video page looked up through yt-dlp, one choice
// downloaded) and the helper tool list of the options' Video tab.

import { h, clear, normalizeUrl } from '../shell/util.js';
import { t, apiErrText, fmtSize } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { openDialog, input, toast } from '../shell/win.js';
import { saveFields } from './shared.js';
import { fmtDuration, preselect, nameFor, categoryFor, videoNotes, installedKey } from './videomodel.js';

const TOOL_POLL_MS = 900;
const TOOL_NAMES = { 'yt-dlp': 'yt-dlp', ffmpeg: 'ffmpeg', deno: 'Deno' };

function toolName(n) { return TOOL_NAMES[n] || n; }

// Another listing is due while something installs, and a few times while a
// found tool's version is still being read.
function morePolls(tools, tries) {
  return tools.some((x) => x.installing) || (tries < 6 && tools.some((x) => x.installed && !x.version));
}

function noteEl(n) {
  const vars = Object.assign({}, n.vars || {});
  if (vars.name) vars.name = toolName(vars.name);
  return h('div', { class: ['note', n.kind], role: n.kind === 'error' ? 'alert' : null },
    icon(n.kind === 'info' ? 'info' : 'warn'), h('span', null, t(n.key, vars)));
}

async function installAll(store, names) {
  for (const name of names) await store.api.post('/tools/install', { name });
}

// o: {url, url2 (a second address to try), downloadId, onStarted(view) (what
// follows once the chosen download was added)}
export function openVideo(store, o = {}) {
  let tools = [];
  let probe = null;
  let probedUrl = '';
  let lastCode = '';
  let looking = false;
  let again = false;
  let chosen = -1;
  let toolsKey = null;
  let pollTimer = 0;
  let versionTries = 0;
  let d = null;
  const url2 = o.url2 || '';

  const urlIn = input({ value: o.url || '', placeholder: 'https://' });
  urlIn.dataset.enter = 'own';
  const lookBtn = h('button', { type: 'button', class: 'btn', 'data-id': 'lookup' }, icon('search'), h('span', null, t('vid.lookup')));
  const head = h('div', { class: 'vid-head' });
  const formatsEl = h('div', { class: 'radios vid-formats', role: 'radiogroup', 'aria-label': t('info.quality') });
  const cats = (store.settings && store.settings.categories) || [];
  const sf = saveFields(store, { noRemember: true, category: '', dir: '', fileName: '' });
  sf.el.hidden = true;
  const notesEl = h('div', { class: 'vid-notes', 'aria-live': 'polite' });

  const setLooking = (on) => {
    looking = on;
    lookBtn.disabled = on;
    lookBtn.querySelector('span').textContent = on ? t('vid.looking') : t('vid.lookup');
  };

  const choose = (i) => {
    chosen = i;
    const f = probe && probe.formats ? probe.formats[i] : null;
    const dl = d && d.button('download');
    if (dl) dl.disabled = !f;
    if (!f) return;
    const cat = categoryFor(f, cats);
    const c = cats.find((x) => x.id === (sf.edited.category ? sf.category : cat));
    const v = { fileName: nameFor(probe.fileName, f.ext, sf.edited.fileName ? sf.fileName : '') };
    if (cat) v.category = cat;
    if (c && c.dir) v.dir = c.dir;
    sf.setValues(v);
    if (sf.edited.fileName) sf.nameIn.value = nameFor(probe.fileName, f.ext, sf.fileName);
  };

  const drawAnswer = () => {
    clear(head);
    clear(formatsEl);
    if (!probe) { sf.el.hidden = true; return; }
    if (probe.title) head.appendChild(h('div', { class: 'vid-title' }, probe.title));
    const dur = fmtDuration(probe.duration);
    if (dur) head.appendChild(h('div', { class: 'muted' }, t('vid.duration', { d: dur })));
    const list = probe.formats || [];
    if (!list.length) formatsEl.appendChild(h('div', { class: 'muted' }, t('vid.noFormats')));
    list.forEach((f, i) => {
      const r = h('input', { type: 'radio', name: 'vid-format', value: String(i), checked: i === chosen });
      r.addEventListener('change', () => { if (r.checked) choose(i); });
      formatsEl.appendChild(h('label', { class: 'radio' }, r, h('span', null, f.label),
        f.size > 0 ? h('span', { class: 'muted' }, '~' + fmtSize(f.size)) : null));
    });
    sf.el.hidden = !list.length;
  };

  const drawNotes = () => {
    clear(notesEl);
    const n = videoNotes(tools, probe, { lastCode });
    for (const x of n.notes) notesEl.appendChild(noteEl(x));
    const row = h('div', { class: 'hrow' });
    if (n.install.names.length) {
      const b = h('button', { type: 'button', class: 'btn', 'data-id': 'install' }, icon('download'),
        h('span', null, n.install.mb > 0 ? t('vid.installBtn', { mb: n.install.mb }) : t('vid.installPlain')));
      b.addEventListener('click', () => startInstall(b, n.install.names));
      row.appendChild(b);
    }
    if (n.update) {
      const b = h('button', { type: 'button', class: 'btn', 'data-id': 'update' }, icon('refresh'), h('span', null, t('vid.updateYtdlp')));
      b.addEventListener('click', () => startInstall(b, ['yt-dlp']));
      row.appendChild(b);
    }
    if (row.children.length) notesEl.appendChild(row);
    if (n.manual.length) notesEl.appendChild(h('div', { class: 'hint' }, t('vid.manual', { names: n.manual.map(toolName).join(', ') })));
    notesEl.appendChild(h('div', { class: 'hint' }, t('vid.rights')));
  };

  const startInstall = async (btn, names) => {
    btn.disabled = true;
    try { await installAll(store, names); } catch (e) { d.setError(apiErrText(e)); }
    versionTries = 0;
    loadTools();
  };

  const loadTools = async () => {
    clearTimeout(pollTimer);
    if (!d || !d.isOpen) return;
    try {
      const r = await store.api.get('/tools');
      tools = r.tools || [];
    } catch { /* keep the last list */ }
    if (!d.isOpen) return;
    const key = installedKey(tools);
    // A tool came or went: the answer may differ now.
    if (toolsKey !== null && key !== toolsKey && urlIn.value.trim()) lookup();
    toolsKey = key;
    drawNotes();
    if (morePolls(tools, versionTries++)) pollTimer = setTimeout(loadTools, TOOL_POLL_MS);
  };

  const ask = async (url) => store.api.post('/probe', { url, kind: 'video' });
  const hasYtdlp = () => tools.some((x) => x.name === 'yt-dlp' && x.installed);

  async function lookup() {
    if (looking) { again = true; return; }
    const url = normalizeUrl(urlIn.value);
    if (!url) { d.setError(t('add.badUrl')); urlIn.focus(); return; }
    setLooking(true);
    d.setError('');
    let answer = null;
    let used = url;
    let failure = null;
    try {
      answer = await ask(url);
    } catch (e) { failure = e; }
    const empty = answer && !(answer.formats || []).length && !answer.needFfmpeg;
    if (url2 && url2 !== url && (empty || (failure && hasYtdlp()))) {
      try {
        answer = await ask(url2);
        used = url2;
        failure = null;
      } catch (e) { if (!answer) failure = e; }
    }
    if (!d.isOpen) return;
    if (failure) {
      probe = null;
      lastCode = failure.code || '';
      d.setError(apiErrText(failure));
    } else {
      probe = answer;
      probedUrl = used;
      lastCode = '';
    }
    chosen = preselect(probe);
    drawAnswer();
    choose(chosen);
    drawNotes();
    setLooking(false);
    if (again) { again = false; lookup(); }
  }

  lookBtn.addEventListener('click', () => lookup());
  urlIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); lookup(); } });

  const download = async (dd) => {
    const f = probe && probe.formats ? probe.formats[chosen] : null;
    if (!f) return false;
    const dir = sf.folder();
    if (dir === null) return false;
    const body = {
      url: probedUrl, kind: 'ytdlp', format: f.selector, label: f.label, audioOnly: !!f.audio,
      title: probe.title || '', start: true, category: sf.category,
    };
    if (dir) body.dir = dir;
    if (sf.fileName) body.fileName = sf.fileName;
    let r;
    try {
      r = await store.api.post('/downloads', body);
    } catch (e) {
      if (e.code === 'folder') { sf.showDirError(t('err.folder')); return false; }
      dd.setError(apiErrText(e));
      return false;
    }
    if (store.refreshSoon) store.refreshSoon();
    const v = r.download;
    dd.close('download');
    if (v && v.id && o.onStarted) o.onStarted(v);
    return false;
  };

  d = openDialog({
    key: 'video', title: t('tb.video'), titleIcon: 'video', width: 600, className: 'dlg-video',
    body: h('div', null,
      h('div', { class: 'field' }, h('label', { class: 'fl', for: (urlIn.id = 'vid-url') }, t('vid.address')),
        h('div', { class: 'hrow' }, urlIn, lookBtn), h('div', { class: 'hint' }, t('vid.hint'))),
      head, formatsEl, sf.el, notesEl),
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      { id: 'download', label: t('vid.download'), icon: 'download', primary: true, action: download },
    ],
    onClose: () => clearTimeout(pollTimer),
  });
  d.button('download').disabled = true;
  drawNotes();
  loadTools().then(() => { if (urlIn.value.trim()) lookup(); });
  return d;
}

// --- the tool list of the options' Video tab -----------------------------------------

// A live list of the tools with their state and install or update buttons;
// refreshed every 900 ms while something installs. stop() ends the polling.
export function toolList(store) {
  const el = h('div', { class: 'tool-list' }, h('div', { class: 'muted' }, '…'));
  let timer = 0;
  let tries = 0;
  let stopped = false;
  const draw = (tools) => {
    clear(el);
    for (const x of tools) {
      const state = x.installed
        ? h('span', { class: 'tool-ok' }, icon('check'), t('opt.vidReady'), x.version ? ' · ' + t('opt.vidVersion', { v: x.version }) : '')
        : h('span', { class: 'tool-missing' }, icon('cross'), t('opt.vidMissing'));
      const btns = h('div', { class: 'tool-btns' });
      if (x.canInstall && !x.installing) {
        const b = h('button', { type: 'button', class: 'btn small', 'data-tool': x.name },
          h('span', null, x.installed ? t('opt.vidUpdate') : t('opt.vidInstall') + (x.approxMB ? ` (${x.approxMB} MB)` : '')));
        b.addEventListener('click', async () => {
          b.disabled = true;
          tries = 0;
          try { await installAll(store, [x.name]); } catch (e) { toast(apiErrText(e), 'error', 7000); }
          refresh();
        });
        btns.appendChild(b);
      }
      const pct = Math.round((x.progress || 0) * 100);
      const bar = x.installing ? h('div', { class: 'tool-progress' },
        h('div', { class: 'pbar big', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(pct) },
          h('div', { class: 'pbar-fill', style: `width:${pct}%` })),
        h('span', { class: 'muted' }, t('opt.vidInstalling', { pct: pct + '%' }))) : null;
      el.appendChild(h('div', { class: 'tool-row', 'data-tool': x.name },
        h('div', { class: 'tool-text' },
          h('div', { class: 'tool-name' }, toolName(x.name), ' ', state),
          x.path ? h('div', { class: 'muted sel-text', title: x.path }, t('opt.vidPath') + ': ' + x.path) : null,
          x.error && !x.installing ? h('div', { class: 'field-err', role: 'alert' }, t('vid.installFailed', { name: toolName(x.name), err: x.error })) : null,
          bar),
        btns));
    }
  };
  async function refresh() {
    clearTimeout(timer);
    if (stopped) return;
    let tools;
    try {
      tools = (await store.api.get('/tools')).tools || [];
    } catch (e) {
      clear(el);
      el.appendChild(h('div', { class: 'field-err' }, apiErrText(e)));
      return;
    }
    if (stopped || !el.isConnected) return;
    draw(tools);
    if (morePolls(tools, tries++)) timer = setTimeout(refresh, TOOL_POLL_MS);
  }
  refresh();
  return { el, stop() { stopped = true; clearTimeout(timer); } };
}

