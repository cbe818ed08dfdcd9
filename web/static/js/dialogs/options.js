// Options, scheduler and speed-limit dialogs.

import { h, clear, copyText, loadPrefs, savePrefs } from '../shell/util.js';
import { t, apiErrText } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { openDialog, toast, input, field, checkbox, select, tabStrip } from '../shell/win.js';
import { pickFolder } from './shared.js';
import {
  toForm, fromForm, boundsOf, connChoices, uiBrowserChoice, parseExts, idStart,
  SPEED_PRESETS, clampInt,
} from './dlgmodel.js';
import { openScheduler as openSchedulerDlg } from './scheduler.js';
import { toolList } from './video.js';

const LANGS = [['auto', null], ['vi', 'Tiếng Việt'], ['en', 'English']];

// Text input bound to a key of the form object.
function bound(f, key, o = {}) {
  // A number field takes its limits from the program's bounds of the setting.
  const b = o.bounds ? boundsOf(o.bounds, o.boundKey || key) : null;
  const lim = (x) => (b && Number.isFinite(x) ? x : undefined);
  const el = input({ value: f[key], placeholder: o.placeholder, type: o.type, className: o.className,
    min: b ? lim(b.min) : o.min, max: b ? lim(b.max) : o.max });
  el.addEventListener('input', () => { f[key] = el.value; });
  return el;
}

function boundCheck(f, key, label, o = {}) {
  return checkbox(label, { checked: f[key], hint: o.hint, disabled: o.disabled, onChange: (v) => { f[key] = v; if (o.onChange) o.onChange(v); } }).el;
}

function section(title, ...nodes) {
  return h('section', { class: 'opt-sec' }, title ? h('h3', { class: 'opt-h' }, title) : null, ...nodes);
}

function withUnit(ctrl, unit) {
  return h('div', { class: 'hrow unit-row' }, ctrl, h('span', { class: 'muted' }, unit));
}

function folderRow(store, get, set, label) {
  const inp = input({ value: get(), label });
  inp.addEventListener('input', () => set(inp.value));
  const b = h('button', { type: 'button', class: 'btn' }, icon('folder'), h('span', null, t('btn.browse')));
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      const p = await pickFolder(store.api, inp.value);
      if (p) { inp.value = p; set(p); }
    } finally { b.disabled = false; }
  });
  return { el: h('div', { class: 'hrow' }, inp, b), inp };
}

// --- the tabs ------------------------------------------------------------------
// Each tab is drawn again whenever it is shown. opt is the window's state
// that the tabs share: store, about, f (the form, replaced after a save),
// br (what /browsers told, and brLoaded once it answered), tools (the Video
// tab's live tool list) and show(tab).

function generalTab(opt) {
  const { f, br } = opt;
  const langSel = select(LANGS.map(([v, n]) => ({ value: v, label: n || t('opt.auto') })), f.language, (v) => { f.language = v; });
  const themeSel = select([
    { value: 'light', label: t('opt.themeLight') }, { value: 'dark', label: t('opt.themeDark') }, { value: 'auto', label: t('opt.themeAuto') },
  ], f.theme, (v) => { f.theme = v; });
  const brOpts = [{ value: 'auto', label: t('opt.auto') }].concat(
    br.browsers.filter((b) => b.chromium).map((b) => ({ value: b.id, label: b.name || b.id })));
  const brSel = select(brOpts, uiBrowserChoice(f.uiBrowser, br.browsers), (v) => { f.uiBrowser = v; });
  // The clipboard watch exists on Windows and on Linux desktops (X11).
  const clipOS = opt.about.os === 'windows' || opt.about.os === 'linux';
  return [
    section(t('opt.secLook'),
      h('div', { class: 'grid2' }, field(t('opt.language'), langSel), field(t('opt.theme'), themeSel)),
      field(t('opt.uiBrowser'), brSel)),
    section(t('opt.secStart'),
      boundCheck(f, 'autostart', t('opt.autostart')),
      boundCheck(f, 'resumeOnStart', t('opt.resumeOnStart')),
      boundCheck(f, 'completeDialog', t('opt.completeDialog')),
      boundCheck(f, 'notify', t('opt.notify')),
      boundCheck(f, 'clipboard', t('opt.clipboard'), {
        disabled: !clipOS,
        hint: opt.about.os === 'linux' ? t('opt.clipboardHintLinux') : clipOS ? '' : t('opt.clipboardHint') })),
  ];
}

function typesTab(opt) {
  const { store, f } = opt;
  const exts = h('textarea', { class: 'inp opt-exts', rows: '4', spellcheck: 'false', value: f.exts });
  exts.addEventListener('input', () => { f.exts = exts.value; });
  exts.addEventListener('change', () => { f.exts = parseExts(exts.value).join(' '); exts.value = f.exts; });
  const reset = h('button', { type: 'button', class: 'btn small' }, icon('refresh'), h('span', null, t('opt.extsDefault')));
  reset.addEventListener('click', () => { f.exts = (store.defaults.exts || []).join(' '); exts.value = f.exts; });
  const minKB = bound(f, 'minKB', { type: 'number', className: 'num', bounds: store.bounds, boundKey: 'capture.minKB' });
  const hosts = h('textarea', { class: 'inp', rows: '4', spellcheck: 'false', value: f.skipHosts });
  hosts.addEventListener('input', () => { f.skipHosts = hosts.value; });
  return [section(t('opt.secCapture'),
    boundCheck(f, 'captureOn', t('opt.captureOn')),
    boundCheck(f, 'captureDialog', t('opt.captureDialog')),
    boundCheck(f, 'captureMedia', t('opt.captureMedia')),
    h('div', { class: 'field' }, h('label', { class: 'fl', for: (exts.id = 'opt-exts') }, t('opt.exts')), exts,
      h('div', { class: 'hrow spread' }, h('div', { class: 'hint' }, t('opt.extsHint')), reset)),
    field(t('opt.minKB'), withUnit(minKB, t('opt.minKBUnit'))),
    field(t('opt.skipHosts'), hosts, t('opt.skipHostsHint')))];
}

function saveTab(opt) {
  const { store, f } = opt;
  const dd = folderRow(store, () => f.defaultDir, (v) => { f.defaultDir = v; });
  const rows = f.categories.map((c) => {
    const gen = c.id === 'general';
    const name = store.categoryName(c.id);
    const ex = input({ value: gen ? '' : c.exts, readOnly: gen, placeholder: gen ? t('opt.catGeneralHint') : '', label: t('lbl.catExts', { cat: name }) });
    ex.addEventListener('input', () => { c.exts = ex.value; });
    const dir = folderRow(store, () => c.dir, (v) => { c.dir = v; }, t('lbl.catDir', { cat: name }));
    return h('div', { class: 'cat-row' },
      h('div', { class: 'cat-name' }, store.categoryName(c.id)), ex, dir.el);
  });
  return [
    section(t('opt.secFolders'), field(t('opt.defaultDir'), dd.el)),
    section(t('opt.categories'),
      h('div', { class: 'cat-row cat-head' }, h('div', null, t('opt.catName')), h('div', null, t('opt.catExts')), h('div', null, t('opt.catDir'))),
      ...rows, h('div', { class: 'hint' }, t('opt.catGeneralHint'))),
  ];
}

function connTab(opt) {
  const { store, f } = opt;
  const conns = select(connChoices(f.maxConns).map((n) => ({ value: String(n), label: String(n) })), String(f.maxConns),
    (v) => { f.maxConns = Number(v); });
  const ua = bound(f, 'userAgent', { placeholder: store.defaults.ua || '' });
  return [section(t('opt.secNetwork'),
    h('div', { class: 'grid2' },
      field(t('opt.maxConns'), conns),
      field(t('opt.maxRetries'), bound(f, 'maxRetries', { type: 'number', className: 'num', bounds: store.bounds }))),
    field(t('opt.idleTimeout'), withUnit(bound(f, 'idleTimeoutSec', { type: 'number', className: 'num', bounds: store.bounds }), t('opt.idleUnit'))),
    boundCheck(f, 'autoRetry', t('opt.autoRetry')),
    boundCheck(f, 'serverTime', t('opt.serverTime')),
    field(t('opt.userAgent'), ua, t('opt.userAgentHint')),
    field(t('opt.caFile'), bound(f, 'caFile', { placeholder: '/usr/local/share/ca-certificates/company.pem' }), t('opt.caFileHint')))];
}

function proxyTab(opt) {
  const { f } = opt;
  const manual = h('div', { class: 'sub-fields' });
  const pass = passInput(f.proxyHasPass, (v) => { f.proxyPass = v; });
  manual.append(
    field(t('opt.proxyUrl'), bound(f, 'proxyUrl', { placeholder: 'http://127.0.0.1:8080  /  socks5://127.0.0.1:1080' })),
    h('div', { class: 'grid2' }, field(t('opt.proxyUser'), bound(f, 'proxyUser')), field(t('opt.proxyPass'), pass)),
    field(t('opt.proxyBypass'), bound(f, 'proxyBypass', { placeholder: 'localhost; *.local; 192.168.*' }), t('opt.proxyBypassHint')));
  const radios = h('div', { class: 'radios', role: 'radiogroup', 'aria-label': t('opt.proxy') });
  for (const [v, k] of [['system', 'opt.proxySystem'], ['none', 'opt.proxyNone'], ['manual', 'opt.proxyManual']]) {
    const r = h('input', { type: 'radio', name: 'opt-proxy', value: v, checked: f.proxyMode === v });
    r.addEventListener('change', () => { if (r.checked) { f.proxyMode = v; manual.hidden = v !== 'manual'; } });
    radios.appendChild(h('label', { class: 'radio' }, r, h('span', null, t(k))));
  }
  manual.hidden = f.proxyMode !== 'manual';
  return [section(t('opt.proxy'), radios, manual)];
}

function loginsTab(opt) {
  const { f } = opt;
  const list = h('div', { class: 'login-list' });
  const draw = () => {
    clear(list);
    if (!f.logins.length) list.appendChild(h('div', { class: 'muted list-none' }, t('opt.loginsEmpty')));
    else list.appendChild(h('div', { class: 'login-row login-head' }, h('div', null, t('opt.loginHost')), h('div', null, t('opt.loginUser')), h('div', null, t('opt.loginPass')), h('div')));
    f.logins.forEach((l, i) => {
      const host = input({ value: l.host, placeholder: 'example.com' });
      host.addEventListener('input', () => { l.host = host.value; });
      const user = input({ value: l.user });
      user.addEventListener('input', () => { l.user = user.value; });
      const pass = passInput(l.hasPass, (v) => { l.pass = v; });
      host.setAttribute('aria-label', t('opt.loginHost'));
      user.setAttribute('aria-label', t('opt.loginUser'));
      pass.setAttribute('aria-label', t('opt.loginPass'));
      const del = h('button', { type: 'button', class: 'btn icon-btn', title: t('opt.loginDelete'), 'aria-label': t('opt.loginDelete') }, icon('trash'));
      del.addEventListener('click', () => { f.logins.splice(i, 1); draw(); });
      list.appendChild(h('div', { class: 'login-row' }, host, user, pass, del));
    });
  };
  draw();
  const add = h('button', { type: 'button', class: 'btn small' }, icon('add'), h('span', null, t('opt.loginAdd')));
  add.addEventListener('click', () => {
    f.logins.push({ host: '', user: '', pass: '', hasPass: false });
    draw();
    const ins = list.querySelectorAll('.login-row:last-child input');
    if (ins[0]) ins[0].focus();
  });
  return [section(t('opt.tabLogins'), h('p', { class: 'hint' }, t('opt.loginsHint')), list, h('div', { class: 'hrow' }, add))];
}

function browserTab(opt) {
  const { store, about, br } = opt;
  const steps = h('ol', { class: 'br-steps' });
  const btns = h('div', { class: 'hrow wrap' });
  if (!br.browsers.length) btns.appendChild(h('span', { class: 'muted' }, opt.brLoaded ? t('opt.brNone') : '…'));
  for (const b of br.browsers) {
    const btn = h('button', { type: 'button', class: 'btn small', disabled: !b.chromium }, icon('external'), h('span', null, t('opt.brOpen', { name: b.name || b.id })));
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try {
        // A browser started with its extension page as argument ignores it,
        // so the address goes to the clipboard first.
        if (b.extPage) await copyText(b.extPage);
        await store.api.post('/browsers/open', { id: b.id });
        toast(t('opt.brStep1Hint'), 'info', 6000);
      } catch (e) { toast(apiErrText(e), 'error', 7000); } finally { btn.disabled = false; }
    });
    btns.appendChild(b.chromium ? btn : h('span', { class: 'br-nc' }, btn, h('span', { class: 'hint' }, t('opt.brNotChromium'))));
  }
  const dir = input({ value: br.extDir || about.extDir || '', readOnly: true });
  dir.setAttribute('aria-label', t('opt.brFolder'));
  const copy = h('button', { type: 'button', class: 'btn' }, icon('copy'), h('span', null, t('opt.brCopyPath')));
  copy.addEventListener('click', async () => { if (await copyText(dir.value)) toast(t('msg.copied'), 'ok'); });
  steps.append(
    h('li', null, h('div', null, t('opt.brStep1')), btns, h('div', { class: 'hint' }, t('opt.brStep1Hint'))),
    h('li', null, t('opt.brStep2')),
    h('li', null, h('div', null, t('opt.brStep3')), h('div', { class: 'hrow' }, dir, copy)),
    h('li', null, t('opt.brStep4')));
  const paired = h('div', { class: 'paired' });
  if (!br.paired.length) paired.appendChild(h('div', { class: 'muted' }, t('opt.brPairedNone')));
  for (const p of br.paired) {
    const rv = h('button', { type: 'button', class: 'btn small danger' }, h('span', null, t('opt.brRevoke')));
    rv.addEventListener('click', async () => {
      rv.disabled = true;
      try {
        await store.api.post('/pairing/revoke', { origin: p.origin });
        opt.br.paired = opt.br.paired.filter((x) => x.origin !== p.origin);
        opt.show('browser');
      } catch (e) { rv.disabled = false; toast(apiErrText(e), 'error', 7000); }
    });
    // Which is which: name, browser, the start of the ID, and whether it
    // is the program's own extension (it paired with the folder's secret).
    const name = [p.name || '—', p.browser].filter(Boolean).join(' · ');
    paired.appendChild(h('div', { class: 'paired-row' },
      h('div', { class: 'paired-text' },
        h('div', { class: 'paired-name' }, name, p.own ? h('span', { class: 'tag-own' }, t('opt.brOwn')) : null),
        h('div', { class: 'muted', title: p.origin }, t('opt.brId', { id: idStart(p.origin) }))), rv));
  }
  return [
    section(t('opt.secBrowser'), h('p', null, t('opt.brWhy')), steps,
      h('ul', { class: 'notes-list hint' }, h('li', null, t('opt.brNoteProfiles')), h('li', null, t('opt.brNoteUpdate')), h('li', null, t('opt.brNoteStore')))),
    section(t('opt.brPaired'), paired),
  ];
}

function videoTab(opt) {
  const { f } = opt;
  if (opt.tools) opt.tools.stop();
  opt.tools = toolList(opt.store);
  return [
    section(t('opt.secTools'), opt.tools.el),
    section('', boundCheck(f, 'hlsToMp4', t('opt.hlsToMp4'))),
    section(t('opt.secPaths'),
      h('div', { class: 'grid2' }, field(t('opt.ytdlpPath'), bound(f, 'ytdlpPath', { placeholder: t('opt.pathAutoHint') })),
        field(t('opt.ffmpegPath'), bound(f, 'ffmpegPath', { placeholder: t('opt.pathAutoHint') })))),
  ];
}

function torrentTab(opt) {
  const { store, f } = opt;
  const enc = select([
    { value: 'prefer', label: t('opt.btEncPrefer') }, { value: 'require', label: t('opt.btEncRequire') }, { value: 'off', label: t('opt.btEncOff') },
  ], f.btEncryption, (v) => { f.btEncryption = v; });
  const ratio = bound(f, 'btSeedRatio', { type: 'number', className: 'num', bounds: store.bounds, boundKey: 'torrent.seedRatio' });
  ratio.step = '0.1';
  const minutes = bound(f, 'btSeedMinutes', { type: 'number', className: 'num', bounds: store.bounds, boundKey: 'torrent.seedMinutes' });
  const ratioRow = field(t('opt.btSeedRatio'), ratio);
  const timeRow = field(t('opt.btSeedMinutes'), withUnit(minutes, t('opt.btMinutesUnit')));
  const showSeed = () => { ratioRow.hidden = f.btSeed !== 'ratio'; timeRow.hidden = f.btSeed !== 'time'; };
  const seed = select([
    { value: 'stop', label: t('opt.btSeedStop') }, { value: 'ratio', label: t('opt.btSeedRatioOpt') },
    { value: 'time', label: t('opt.btSeedTime') }, { value: 'forever', label: t('opt.btSeedForever') },
  ], f.btSeed, (v) => { f.btSeed = v; showSeed(); });
  showSeed();
  return [
    section(t('opt.secBtNetwork'),
      field(t('opt.btPort'), bound(f, 'btPort', { type: 'number', className: 'num', bounds: store.bounds, boundKey: 'torrent.port' }), t('opt.btPortHint')),
      boundCheck(f, 'btDht', t('opt.btDht')),
      boundCheck(f, 'btPex', t('opt.btPex')),
      boundCheck(f, 'btLsd', t('opt.btLsd')),
      boundCheck(f, 'btUpnp', t('opt.btUpnp'), { hint: t('opt.btUpnpHint') }),
      field(t('opt.btEncryption'), enc),
      field(t('opt.btMetadataSec'), withUnit(bound(f, 'btMetadataSec', { type: 'number', className: 'num', bounds: store.bounds, boundKey: 'torrent.metadataSec' }), t('opt.btSecondsUnit')), t('opt.btMetadataHint')),
      h('p', { class: 'hint' }, t('opt.btProxyHint'))),
    section(t('opt.secBtSeed'), field(t('opt.btSeed'), seed), ratioRow, timeRow),
  ];
}

const TABS = {
  general: generalTab, types: typesTab, save: saveTab, conn: connTab,
  proxy: proxyTab, logins: loginsTab, browser: browserTab, video: videoTab, torrent: torrentTab,
};

// --- the window -----------------------------------------------------------------

// tab: "general", "types", "save", "conn", "proxy", "logins", "browser", "video", "torrent".
export function openOptions(store, tab) {
  const opt = {
    store,
    about: store.about || {},
    f: toForm(store.settings || {}),
    br: { browsers: [], extDir: '', paired: [] },
    brLoaded: false,
    tools: null,
    show: (id) => show(id),
  };
  const pane = h('div', { class: 'opt-pane', role: 'tabpanel' });
  const tabs = [
    ['general', 'opt.tabGeneral', 'gear'], ['types', 'opt.tabTypes', 'file'], ['save', 'opt.tabSave', 'folder'],
    ['conn', 'opt.tabConn', 'download'], ['proxy', 'opt.tabProxy', 'globe'], ['logins', 'opt.tabLogins', 'props'],
    ['browser', 'opt.tabBrowser', 'puzzle'], ['video', 'opt.tabVideo', 'video'], ['torrent', 'opt.tabTorrent', 'download'],
  ].map(([id, k, ic]) => ({ id, label: t(k), icon: ic }));

  let cur = '';
  const show = (id) => {
    if (opt.tools && id !== 'video') { opt.tools.stop(); opt.tools = null; }
    cur = id;
    clear(pane);
    for (const n of TABS[id](opt)) pane.appendChild(n);
  };
  const strip = tabStrip(tabs, { vertical: true, onSelect: (id) => show(id) });

  const save = async (d) => {
    const s = fromForm(opt.f, store.settings || {}, store.bounds);
    const langChanged = s.language !== (store.settings && store.settings.language);
    let r;
    try {
      r = await store.api.put('/settings', s);
    } catch (e) {
      d.setError(t('opt.saveFailed', { err: apiErrText(e) }));
      return false;
    }
    store.applySettings(r);
    // The saved theme is now the one to follow.
    const p = loadPrefs();
    if (p.theme) { p.theme = ''; savePrefs(p); }
    if (langChanged) setTimeout(() => location.reload(), 150);
    opt.f = toForm(r.settings || s);
    return true;
  };

  const d = openDialog({
    key: 'options', title: t('opt.title'), titleIcon: 'gear', width: 820, className: 'dlg-options',
    onClose: () => { if (opt.tools) opt.tools.stop(); },
    body: h('div', { class: 'opt-wrap' }, strip.el, pane),
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      { id: 'apply', label: t('btn.apply'), keepOpen: true, action: async (dd) => { if (await save(dd)) { show(cur); toast(t('msg.saved'), 'ok'); } return false; } },
      { id: 'ok', label: t('btn.ok'), primary: true, action: async (dd) => ((await save(dd)) ? 'ok' : false) },
    ],
  });
  strip.select(tabs.some((x) => x.id === tab) ? tab : 'general');
  store.api.get('/browsers').then((r) => {
    opt.br = { browsers: r.browsers || [], extDir: r.extDir || '', paired: r.paired || [] };
    opt.brLoaded = true;
    if (d.isOpen && (cur === 'browser' || cur === 'general')) show(cur);
  }, () => { opt.brLoaded = true; if (d.isOpen && cur === 'browser') show(cur); });
  return d;
}

// A password field that never shows the stored password: its placeholder
// tells that one is stored.
function passInput(hasPass, onInput) {
  const el = input({ type: 'password', placeholder: hasPass ? '••••••••' : '' });
  el.autocomplete = 'new-password';
  el.addEventListener('input', () => onInput(el.value));
  return el;
}

export function openScheduler(store, queueId) {
  return openSchedulerDlg(store, queueId);
}

// --- speed limit ---------------------------------------------------------------

export function openLimiter(store) {
  const cur = store.limitKB > 0 ? store.limitKB : ((store.settings && store.settings.speedLimitKB) || 1024);
  const on = checkbox(t('lim.on'), { checked: !!store.limitOn });
  const kb = input({ type: 'number', className: 'num', value: cur, min: 1, max: 9999999 });
  const presets = h('div', { class: 'chips' });
  const mark = () => {
    for (const b of presets.children) b.classList.toggle('on', Number(b.dataset.kb) === Number(kb.value));
  };
  for (const p of SPEED_PRESETS) {
    const b = h('button', { type: 'button', class: 'chip', dataset: { kb: String(p) } }, p >= 1024 ? `${p / 1024} MB/s` : `${p} KB/s`);
    b.addEventListener('click', () => { kb.value = String(p); on.input.checked = true; mark(); });
    presets.appendChild(b);
  }
  kb.addEventListener('input', mark);
  mark();
  return openDialog({
    key: 'limiter', title: t('lim.title'), titleIcon: 'gauge', width: 460,
    body: h('div', null, on.el,
      field(t('lim.max'), withUnit(kb, 'KB/s')), presets, h('p', { class: 'hint' }, t('lim.hint'))),
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      {
        id: 'ok', label: t('btn.ok'), primary: true,
        action: async (d) => {
          const n = clampInt(kb.value, 1, 9999999, 1024);
          try {
            await store.api.post('/limit', { on: on.input.checked, kb: n });
          } catch (e) { d.setError(apiErrText(e)); return false; }
          store.limitOn = on.input.checked;
          store.limitKB = n;
          store.refreshSoon();
          return 'ok';
        },
      },
    ],
  });
}

