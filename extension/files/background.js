// The background part: finds the program on the loopback address, pairs
// with it, takes over browser downloads, notes the media that pages load,
// offers the context menu, and answers the page part and the toolbar
// window, which never see the token. The browser may stop this worker at
// any time; what it needs survives in storage.
import './i18n.js';
import * as R from './rules.js';
import { backgroundReload } from './update.js';

const ext = globalThis.chrome ?? globalThis.browser;
const I = globalThis.vtlI18n;
const VERSION = ext.runtime.getManifest().version;
const ACCENT = '#FF5A1F';

// ---------------------------------------------------------------- storage

const local = ext.storage?.local;
const sessionArea = ext.storage?.session ?? local;

async function getKey(area, key) {
  try { return area ? (await area.get(key))[key] : undefined; } catch { return undefined; }
}
async function setKeys(area, obj) {
  try { if (area) await area.set(obj); } catch { /* in memory only */ }
}
async function removeKey(area, key) {
  try { if (area) await area.remove(key); } catch { /* nothing stored */ }
}
const ignore = (p) => { try { p?.catch?.(() => {}); } catch { /* call failed at once */ } };

// ---------------------------------------------------------------- state

// status: "unknown", "ok", "pending", "denied", "refused" or "off".
const state = { port: 0, token: '', status: 'unknown', version: '', checked: 0 };
let cfg = { ...R.DEFAULT_CFG };
let prefs = { paused: false, skip: [] };
let ytdlp = false;
const posts = new R.PostLog();
const linkNames = new R.LinkNames();

let loading = null;
function loadStored() {
  if (!loading) {
    loading = (async () => {
      const conn = await getKey(local, 'conn');
      if (conn) {
        state.port = Number(conn.port) || 0;
        state.token = typeof conn.token === 'string' ? conn.token : '';
      }
      prefs = R.cleanPrefs(await getKey(local, 'prefs'));
      const c = await getKey(local, 'cfg');
      if (c) cfg = R.applyConfig(c, Number(c.at) || 0);
    })();
  }
  return loading;
}

const lang = () => I.resolve(cfg.language, globalThis.navigator?.language);
const t = (key, vars) => I.t(lang(), key, vars);

function statusKey() {
  return { ok: 'connected', pending: 'pending', denied: 'denied', refused: 'refused' }[state.status] || 'off';
}
const statusText = () => t(statusKey(), { v: state.version });

let waitSince = 0;
function setStatus(s) {
  state.status = s;
  state.checked = Date.now();
  if (s !== 'pending') waitSince = 0;
  const icons = s === 'ok'
    ? { 16: 'icons/icon-16.png', 32: 'icons/icon-32.png' }
    : { 16: 'icons/off-16.png', 32: 'icons/off-32.png' };
  try { ignore(ext.action.setIcon({ path: icons })); } catch { /* no toolbar */ }
  try { ignore(ext.action.setTitle({ title: 'Vantrel — ' + statusText() })); } catch { /* no toolbar */ }
}

function browserName() {
  const nav = globalThis.navigator || {};
  const brands = (nav.userAgentData?.brands || []).map((b) => b.brand).filter((b) => b && !/not.?a.?brand/i.test(b));
  const named = brands.find((b) => b !== 'Chromium') || brands[0];
  if (named) return named.slice(0, 80);
  const ua = nav.userAgent || '';
  for (const [re, name] of [[/Edg\//, 'Microsoft Edge'], [/OPR\//, 'Opera'], [/Firefox\//, 'Firefox'], [/Chrome\//, 'Chrome']]) if (re.test(ua)) return name;
  return 'Browser';
}

// ---------------------------------------------------------------- pairing proofs

// The pairing secret the program wrote beside these files. Read anew for
// every hello, so a new secret (the program installed again) is used at
// once; a copy installed another way has none and asks the user instead.
async function pairingSecret() {
  try {
    const r = await fetch(ext.runtime.getURL('pairing.json'), { cache: 'no-store' });
    if (!r.ok) return '';
    const j = await r.json();
    return typeof j?.secret === 'string' && /^[0-9a-f]{64}$/.test(j.secret) ? j.secret : '';
  } catch { return ''; }
}

// Without the secret: a random key of this install, sent with every hello,
// so that only this extension gets the token the user allows.
async function pairingKey() {
  const kept = await getKey(local, 'pairKey');
  if (typeof kept === 'string' && /^[0-9a-f]{64}$/.test(kept)) return kept;
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  const key = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  await setKeys(local, { pairKey: key });
  return key;
}

async function helloBody() {
  const body = { name: 'VTL', browser: browserName(), version: VERSION };
  const secret = await pairingSecret();
  if (secret) body.secret = secret;
  else body.key = await pairingKey();
  return body;
}

// ---------------------------------------------------------------- calls to the program

async function call(port, method, path, { body, token, timeout = 5000 } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers['X-VTL-Token'] = token;
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: 'omit',
    cache: 'no-store',
    signal: AbortSignal.timeout(timeout),
  });
  let data = null;
  try { data = await r.json(); } catch { /* not JSON */ }
  return { status: r.status, data };
}

// The first port where the program answers, last good port first.
async function findProgram(last) {
  for (const port of R.portOrder(last)) {
    try {
      const r = await call(port, 'GET', '/api/ping', { timeout: 900 });
      if (r.status === 200 && r.data?.app === 'vtl') return { port, version: String(r.data.version || '') };
    } catch { /* nothing there */ }
  }
  return null;
}

// The configuration address; after an update it reports the version it was
// updated from until one configuration has been applied.
async function configPath() {
  const q = new URLSearchParams({ v: VERSION });
  const was = await getKey(local, 'was');
  if (typeof was === 'string' && was) q.set('was', was);
  return '/api/ext/config?' + q.toString();
}

async function applyCfg(raw) {
  const before = lang();
  cfg = R.applyConfig(raw);
  await setKeys(local, { cfg });
  await removeKey(local, 'was');
  if (lang() !== before) buildMenus();
}

async function fetchConfig(port, token) {
  const r = await call(port, 'GET', await configPath(), { token });
  if (r.status === 200 && r.data) await applyCfg(r.data);
  return r.status;
}

// One connection attempt at a time; concurrent callers share it.
let connecting = null;
function connect(force = false) {
  if (!connecting) connecting = doConnect(force).finally(() => { connecting = null; });
  return connecting;
}

async function doConnect(force) {
  await loadStored();
  if (!force && state.status === 'ok' && Date.now() - state.checked < 20000) return state;
  if (await backgroundReload()) return state;
  const found = await findProgram(state.port);
  if (!found) {
    setStatus('off');
    return state;
  }
  state.version = found.version;
  if (state.token && state.port === found.port) {
    try {
      if ((await fetchConfig(found.port, state.token)) === 200) {
        setStatus('ok');
        return state;
      }
    } catch {
      setStatus('off');
      return state;
    }
  }
  let r;
  try {
    r = await call(found.port, 'POST', '/api/ext/hello', { body: await helloBody() });
  } catch {
    setStatus('off');
    return state;
  }
  const answer = r.status === 200 ? r.data?.status : '';
  state.port = found.port;
  if (answer === 'ok' && typeof r.data.token === 'string' && r.data.token) {
    state.token = r.data.token;
    await setKeys(local, { conn: { port: state.port, token: state.token } });
    setStatus('ok');
    try { await fetchConfig(state.port, state.token); } catch { /* the next call tells */ }
    return state;
  }
  state.token = '';
  await setKeys(local, { conn: { port: state.port, token: '' } });
  if (answer === 'pending' || answer === 'busy') {
    setStatus('pending');
    waitForApproval();
  } else if (answer === 'denied') {
    setStatus('denied');
  } else if (r.status === 401) {
    // The program there did not write this folder (another copy of VTL).
    setStatus('refused');
  } else {
    setStatus('off');
  }
  return state;
}

// While the user has not decided, hello again every 2 s for at most 3 minutes.
let waitTimer = null;
function waitForApproval() {
  if (!waitSince) waitSince = Date.now();
  if (waitTimer || Date.now() - waitSince > 180000) return;
  waitTimer = setTimeout(async () => {
    waitTimer = null;
    if (state.status === 'pending') await connect(true);
  }, 2000);
}

async function dropToken() {
  state.token = '';
  await setKeys(local, { conn: { port: state.port, token: '' } });
}

// A call with the token: a 401 means the pairing is gone, so the extension
// says hello again and repeats the call once.
async function api(method, path, body, timeout) {
  let s = await connect();
  if (s.status !== 'ok') return { status: 0, offline: true };
  try {
    let r = await call(s.port, method, path, { body, token: s.token, timeout });
    if (r.status === 401) {
      await dropToken();
      s = await connect(true);
      if (s.status !== 'ok') return { status: 0, offline: true };
      r = await call(s.port, method, path, { body, token: s.token, timeout });
    }
    return r;
  } catch (e) {
    setStatus('off');
    return { status: 0, error: String(e?.message || e) };
  }
}

async function refreshConfig() {
  const r = await api('GET', await configPath());
  if (r.status === 200 && r.data) await applyCfg(r.data);
}

// ---------------------------------------------------------------- browser helpers

async function cookiesFor(url, incognito) {
  if (!ext.cookies || !R.isFetchable(url)) return '';
  try {
    const q = { url };
    if (incognito) {
      const stores = await ext.cookies.getAllCookieStores();
      const priv = stores.find((s) => s.incognito === true) || stores.find((s) => s.id !== '0');
      if (priv) q.storeId = priv.id;
    }
    return R.cookieHeader(await ext.cookies.getAll(q));
  } catch { return ''; }
}

async function activeTab() {
  try {
    const [tab] = await ext.tabs.query({ active: true, lastFocusedWindow: true });
    return tab || null;
  } catch { return null; }
}

async function tabGet(id) {
  try { return await ext.tabs.get(id); } catch { return null; }
}

async function openPopup(url, width, height) {
  try {
    let win = null;
    try { win = await ext.windows.getLastFocused(); } catch { /* none */ }
    await ext.windows.create({ url, type: 'popup', focused: true, ...R.popupBounds(win, width, height) });
  } catch {
    try { await ext.tabs.create({ url }); } catch { /* nowhere to show it */ }
  }
}

// A short message in the tab's page (its top frame).
function toast(tab, text) {
  if (!tab || tab.id === undefined || tab.id < 0 || !text) return;
  try { ignore(ext.tabs.sendMessage(tab.id, { type: 'vtl-toast', text }, { frameId: 0 })); } catch { /* no page part */ }
}

// ---------------------------------------------------------------- taking over downloads

// Whether the user's own click or key press started the download: the page
// that started it (the tab showing its referrer, else the active one), or
// the page that opened that tab, has a user activation, or a press the page
// part noted, of the last few seconds (in any of its frames). A script's
// click at load, on a page nobody touched, has neither; such a download
// stays with the browser, whatever the capture settings say. Unknown (no
// page part can be asked) counts as no.
const GESTURE_MS = 5000;  // as long as a browser's own user activation lasts
async function startedByUser(item) {
  const active = async (id) => {
    if (id === undefined || id < 0 || !ext.scripting) return false;
    try {
      const frames = await ext.scripting.executeScript({
        target: { tabId: id, allFrames: true },
        func: (within) => !!(globalThis.navigator?.userActivation?.isActive)
          || Date.now() - (globalThis.__vtlGestureAt || 0) < within,
        args: [GESTURE_MS],
      });
      return frames.some((f) => f?.result === true);
    } catch { return false; }
  };
  // The tab whose navigation asked for the address, when it was seen; else
  // the tabs showing the referring page (or its site, when only that was
  // sent); else the active one.
  let tabs = [];
  const nav = navTabOf(item.url) ?? navTabOf(item.finalUrl);
  if (nav !== undefined) {
    const t = await tabGet(nav);
    if (t) tabs = [t];
  }
  if (!tabs.length && item.referrer) {
    let all = [];
    try { all = await ext.tabs.query({}); } catch { /* none */ }
    const page = R.pageKey(item.referrer);
    tabs = all.filter((t) => t.url && R.pageKey(t.url) === page);
    if (!tabs.length) {
      let origin = '';
      try { origin = new URL(item.referrer).origin; } catch { /* not an address */ }
      if (origin) tabs = all.filter((t) => { try { return new URL(t.url).origin === origin; } catch { return false; } });
    }
  }
  if (!tabs.length) {
    const t = await activeTab();
    if (t) tabs = [t];
  }
  for (const t of tabs) {
    if (await active(t.id)) return true;
    if (t.openerTabId !== undefined && (await active(t.openerTabId))) return true;
  }
  return false;
}

async function takeOver(item) {
  await loadStored();
  const dl = {
    url: item.url, finalUrl: item.finalUrl, filename: item.filename, totalBytes: item.totalBytes,
    fileSize: item.fileSize, byExtensionId: item.byExtensionId, referrer: item.referrer,
  };
  const env = () => ({ paused: prefs.paused, cfg, skip: prefs.skip, postedRecently: (u) => posts.has(u) });
  if (R.shouldCapture(dl, env())) return false;
  // Asked at once: a user activation lasts a few seconds only.
  if (!(await startedByUser(item))) return false;
  const s = await connect();
  if (s.status !== 'ok') return false;
  if (Date.now() - (cfg.at || 0) > 30000) {
    await refreshConfig();
    if (R.shouldCapture(dl, env())) return false;
  }
  const tab = await activeTab();
  const page = tab && R.isWeb(tab.url) ? tab : null;
  const size = item.totalBytes > 0 ? item.totalBytes : (item.fileSize > 0 ? item.fileSize : 0);
  const named = linkNames.has(item.url) || linkNames.has(item.finalUrl);
  for (const url of R.captureUrls(dl)) {
    const body = {
      url,
      filename: R.baseName(item.filename),
      fileName: named ? R.baseName(item.filename) : '',
      size,
      mime: item.mime || '',
      referrer: item.referrer || '',
      cookie: await cookiesFor(url, item.incognito),
      userAgent: globalThis.navigator?.userAgent || '',
      pageUrl: page ? page.url : (item.referrer || ''),
      pageTitle: page ? (page.title || '') : '',
    };
    const r = await api('POST', '/api/ext/capture', body, 16000);
    if (r.status !== 200) return false;
    if (r.data?.ok) {
      // Only now is the browser's own download given up.
      try { await ext.downloads.cancel(item.id); } catch { /* already gone */ }
      try { await ext.downloads.erase({ id: item.id }); } catch { /* already gone */ }
      if (r.data.dialog && r.data.dialogUrl) await openPopup(r.data.dialogUrl, 640, 470);
      return true;
    }
    if (r.data?.reason === 'disabled') {
      cfg = { ...cfg, enabled: false };
      return false;
    }
  }
  return false;
}

if (ext.downloads?.onDeterminingFilename) {
  // The browser holds its save step until the answer.
  ext.downloads.onDeterminingFilename.addListener((item, suggest) => {
    takeOver(item).then((taken) => { if (!taken) suggest(); }, () => suggest());
    return true;
  });
} else if (ext.downloads?.onCreated) {
  ext.downloads.onCreated.addListener((item) => { ignore(takeOver(item)); });
}

// ---------------------------------------------------------------- media noted per tab

// Changes of one tab's record run one after another; each counts in
// mediaGen, so that an answer worked out while the record changed is not
// kept as the cached one.
const mediaChains = new Map();
const mediaCache = new Map();
const mediaGen = new Map();
const mediaKey = (tabId) => 'media:' + tabId;

function setBadge(tabId, items) {
  try {
    ignore(ext.action.setBadgeText({ tabId, text: R.badgeText(items) }));
    ignore(ext.action.setBadgeBackgroundColor({ tabId, color: ACCENT }));
  } catch { /* no toolbar */ }
}

function changeMedia(tabId, change) {
  const prev = mediaChains.get(tabId) || Promise.resolve();
  const next = prev.then(async () => {
    const key = mediaKey(tabId);
    const rec = R.tabRecord(await getKey(sessionArea, key));
    const out = change(rec);
    if (!out) return;
    mediaGen.set(tabId, (mediaGen.get(tabId) || 0) + 1);
    await setKeys(sessionArea, { [key]: out });
    mediaCache.delete(tabId);
    setBadge(tabId, out.items);
  }).catch(() => {});
  mediaChains.set(tabId, next);
  return next;
}

function noteMedia(tabId, item) {
  if (!(tabId >= 0) || !item) return Promise.resolve();
  return changeMedia(tabId, (rec) => {
    const items = R.addMedia(rec.items, item);
    return items ? { ...rec, items } : null;
  });
}

function tabChange(tabId, change) {
  if (!(tabId >= 0)) return Promise.resolve();
  return changeMedia(tabId, change);
}

// Which tab's navigation asked for an address lately (a download answers a
// navigation): at most 200, each kept 60 s.
const navTabs = new Map();
function noteNavTab(url, tabId) {
  if (!(tabId >= 0) || !url) return;
  const now = Date.now();
  for (const [k, v] of navTabs) if (now - v.at > 60000 || navTabs.size >= 200) navTabs.delete(k); else break;
  navTabs.delete(url);
  navTabs.set(url, { tabId, at: now });
}
function navTabOf(url) {
  const r = url ? navTabs.get(url) : undefined;
  return r && Date.now() - r.at <= 60000 ? r.tabId : undefined;
}

if (ext.webRequest) {
  try {
    ext.webRequest.onBeforeRequest.addListener((d) => {
      if (d.method === 'POST') posts.note(d.url);
      noteNavTab(d.url, d.tabId);
    }, { urls: ['<all_urls>'], types: ['main_frame', 'sub_frame'] });
    ext.webRequest.onResponseStarted.addListener((d) => {
      if (d.tabId < 0) return;
      const at = d.timeStamp || Date.now();
      if (d.type === 'main_frame') tabChange(d.tabId, (rec) => R.mainFrameAnswered(rec, d.url, at));
      const item = R.mediaFromResponse(d);
      if (item) noteMedia(d.tabId, { ...item, at });
    }, { urls: ['http://*/*', 'https://*/*'], types: R.NOTED_TYPES }, ['responseHeaders']);
  } catch { /* only the pages' own video sources are noted */ }
}

ext.tabs.onUpdated.addListener((tabId, change) => {
  if (change.url) tabChange(tabId, (rec) => R.addressChanged(rec, change.url, Date.now()));
});
ext.tabs.onRemoved.addListener((tabId) => {
  mediaChains.delete(tabId);
  mediaCache.delete(tabId);
  mediaGen.delete(tabId);
  ignore(removeKey(sessionArea, mediaKey(tabId)));
});

// The tab's media as it can be offered: HLS and DASH streams with their
// qualities (asked from the program). dash: the page had a DASH stream (when
// none can be offered, the page's own video is the choice).
async function mediaFor(tabId) {
  const cached = mediaCache.get(tabId);
  if (cached && Date.now() - cached.at < 20000) return cached.answer;
  await mediaChains.get(tabId);
  const gen = mediaGen.get(tabId) || 0;
  const rec = R.tabRecord(await getKey(sessionArea, mediaKey(tabId)));
  const dash = rec.items.some((i) => i.type === 'dash');
  let items = rec.items.slice(-24);
  if (items.some((i) => i.type === 'hls' || i.type === 'dash')) {
    const tab = await tabGet(tabId);
    const url = tab?.url || '';
    const r = await api('POST', '/api/ext/media', {
      items, referrer: url, cookie: await cookiesFor(url, tab?.incognito), userAgent: globalThis.navigator?.userAgent || '',
    }, 14000);
    if (r.status === 200 && Array.isArray(r.data?.items)) {
      items = r.data.items;
      ytdlp = (r.data.tools || []).some((x) => x && x.name === 'yt-dlp' && x.installed);
    }
  }
  const answer = { items: R.tidyMedia(items), dash, ytdlp };
  if ((mediaGen.get(tabId) || 0) === gen) mediaCache.set(tabId, { at: Date.now(), answer });
  return answer;
}

// ---------------------------------------------------------------- handing things to the program

async function addUrl(tab, o, quiet = false) {
  const s = await connect();
  const fail = (msg) => {
    if (!quiet) toast(tab, msg);
    return { ok: false, error: msg };
  };
  if (s.status !== 'ok') return fail(statusText());
  const body = {
    url: o.url,
    referrer: o.referrer || tab?.url || '',
    cookie: await cookiesFor(o.url, tab?.incognito),
    userAgent: globalThis.navigator?.userAgent || '',
    pageUrl: tab?.url || '',
    pageTitle: tab?.title || '',
    kind: o.kind || '',
    variant: o.variant || '',
    audioUrl: o.audioUrl || '',
    label: o.label || '',
  };
  const r = await api('POST', '/api/ext/add', body, 12000);
  if (r.status === 200 && r.data?.ok) {
    if (r.data.dialog && r.data.dialogUrl) await openPopup(r.data.dialogUrl, 640, 470);
    return { ok: true };
  }
  return fail(r.data?.error || t('errAdd'));
}

async function pageVideo(tab, o = {}, quiet = false) {
  const fail = (msg) => {
    if (!quiet) toast(tab, msg);
    return { ok: false, error: msg };
  };
  // A video inside a frame of another page: the frame's address first.
  const wanted = o.frameUrl && o.frameUrl !== tab?.url ? o.frameUrl : o.url;
  const target = R.videoTargets(wanted, tab?.url);
  if (target.refused) return fail(target.refused === 'youtube' ? t('ytOpenVideo') : t('errAdd'));
  const r = await api('POST', '/api/ext/video', { pageUrl: target.pageUrl, altUrl: target.altUrl, pageTitle: tab?.title || '' }, 5000);
  if (r.status === 200 && r.data?.ok && r.data.dialogUrl) {
    await openPopup(r.data.dialogUrl, 640, 560);
    return { ok: true };
  }
  return fail(r.status === 0 && r.offline ? statusText() : (r.data?.error || t('errAdd')));
}

// Runs in every frame of the page: its links (for a selection only those
// inside it and the addresses written in it), made absolute, each once.
function collectLinks(selectionOnly) {
  const max = 5000;
  const out = [];
  const seen = new Set();
  const add = (raw) => {
    if (out.length >= max || typeof raw !== 'string') return;
    let u;
    try { u = new URL(raw, document.baseURI).href; } catch { return; }
    if (!/^(https?|ftp):\/\//i.test(u) || seen.has(u)) return;
    seen.add(u);
    out.push(u);
  };
  const anchors = () => document.querySelectorAll('a[href], area[href]');
  if (selectionOnly) {
    const sel = getSelection();
    if (!sel || sel.isCollapsed) return out;
    for (let i = 0; i < sel.rangeCount; i++) {
      const range = sel.getRangeAt(i);
      for (const a of anchors()) if (range.intersectsNode(a)) add(a.href);
    }
    for (const m of sel.toString().matchAll(/\b(?:https?|ftp):\/\/[^\s<>"'`]+/gi)) add(m[0].replace(/[.,;:!?)\]}>]+$/, ''));
    return out;
  }
  for (const a of anchors()) add(a.href);
  for (const el of document.querySelectorAll('img[src], video[src], audio[src], source[src]')) add(el.src);
  return out;
}

async function sendLinks(tab, selectionOnly, quiet = false) {
  const fail = (msg) => {
    if (!quiet) toast(tab, msg);
    return { ok: false, error: msg };
  };
  if (!tab || tab.id === undefined) return fail(t('noLinks'));
  let frames = [];
  try {
    const res = await ext.scripting.executeScript({ target: { tabId: tab.id, allFrames: true }, func: collectLinks, args: [selectionOnly] });
    frames = res.map((x) => (Array.isArray(x.result) ? x.result : []));
  } catch { /* a page scripts may not run in */ }
  const links = R.mergeLinks(frames, tab.url);
  if (!links.length) return fail(t('noLinks'));
  if (selectionOnly && links.length === 1) return addUrl(tab, { url: links[0] }, quiet);
  const s = await connect();
  if (s.status !== 'ok') return fail(statusText());
  const r = await api('POST', '/api/ext/links', {
    urls: links, referrer: tab.url || '', cookie: await cookiesFor(tab.url, tab.incognito),
    userAgent: globalThis.navigator?.userAgent || '', pageUrl: tab.url || '', pageTitle: tab.title || '',
  }, 12000);
  if (r.status === 200 && r.data?.ok && r.data.dialogUrl) {
    await openPopup(r.data.dialogUrl, 800, 660);
    return { ok: true };
  }
  return fail(r.data?.error || t('errAdd'));
}

// Runs in the page's own world: which video the YouTube player under the
// marked element plays ("" while it shows an advertisement).
function probeYouTubePlayer(mark) {
  const v = document.querySelector('video[data-vtl-probe="' + CSS.escape(mark) + '"]');
  const player = v && (v.closest('.html5-video-player') || v.closest('#movie_player'));
  if (!player || player.classList.contains('ad-showing')) return '';
  try {
    const d = typeof player.getVideoData === 'function' ? player.getVideoData() : null;
    return d && typeof d.video_id === 'string' ? d.video_id : '';
  } catch { return ''; }
}

// ---------------------------------------------------------------- context menu

const MENUS = [
  ['vtl-link', ['link'], 'menuLink'],
  ['vtl-media', ['video', 'audio'], 'menuMedia'],
  ['vtl-image', ['image'], 'menuImage'],
  ['vtl-sel', ['selection'], 'menuSelection'],
  ['vtl-all', ['page'], 'menuAll'],
];

function buildMenus() {
  if (!ext.contextMenus) return;
  const L = lang();
  try {
    ext.contextMenus.removeAll(() => {
      void ext.runtime.lastError;
      for (const [id, contexts, key] of MENUS) {
        ext.contextMenus.create({ id, contexts, title: I.t(L, key) }, () => void ext.runtime.lastError);
      }
    });
  } catch { /* no menus here */ }
}

ext.contextMenus?.onClicked.addListener((info, tab) => {
  const referrer = info.frameUrl || info.pageUrl || '';
  switch (info.menuItemId) {
    case 'vtl-link':
      ignore(addUrl(tab, { url: info.linkUrl, referrer }));
      break;
    case 'vtl-media':
    case 'vtl-image':
      if (R.isFetchable(info.srcUrl)) ignore(addUrl(tab, { url: info.srcUrl, referrer }));
      else if (info.menuItemId === 'vtl-media') ignore(pageVideo(tab, { frameUrl: info.frameUrl }));
      break;
    case 'vtl-sel':
      ignore(sendLinks(tab, true));
      break;
    case 'vtl-all':
      ignore(sendLinks(tab, false));
      break;
    default:
      break;
  }
});

// ---------------------------------------------------------------- messages of the page part and the toolbar window

// The extension's own pages (the toolbar window, also when opened in a tab)
// as opposed to page parts, which run inside web pages.
const OWN_PAGES = ext.runtime.getURL('');
const fromOwnPage = (sender) => typeof sender.url === 'string' && sender.url.startsWith(OWN_PAGES);

// The tab a message is about: a page part's own tab; for the toolbar window
// the tab it names, else the active one.
async function tabFor(msg, sender) {
  if (!fromOwnPage(sender)) return sender.tab || null;
  if (Number.isInteger(msg.tabId)) return tabGet(msg.tabId);
  return activeTab();
}

// What only the toolbar window may ask: a page part (and so a page that
// might have taken over its renderer) gets no say over the switches.
const OWN_PAGE_ONLY = new Set(['status', 'setPrefs', 'allLinks', 'openVtl']);

const handlers = {
  async cfg(msg, sender) {
    await loadStored();
    if (state.status === 'unknown') ignore(connect());
    // The top document tells when it began (see R.documentStarted).
    if (sender.frameId === 0 && typeof sender.url === 'string' && Number.isFinite(msg.docStart)) {
      ignore(tabChange(sender.tab?.id, (rec) => R.documentStarted(rec, sender.url, msg.docStart)));
    }
    return { media: cfg.media && !prefs.paused, lang: lang(), status: state.status };
  },
  async status(msg, sender) {
    await connect(msg.force === true);
    if (state.status === 'ok' && Date.now() - (cfg.at || 0) > 5000) await refreshConfig();
    const tab = await tabFor(msg, sender);
    return {
      status: state.status,
      text: statusText(),
      version: state.version,
      lang: lang(),
      enabled: cfg.enabled,
      paused: prefs.paused,
      skip: prefs.skip,
      host: R.hostOf(tab?.url),
      tabId: tab?.id ?? -1,
      web: R.isWeb(tab?.url),
    };
  },
  async setPrefs(msg) {
    await loadStored();
    prefs = R.cleanPrefs(msg);
    await setKeys(local, { prefs });
    return { ok: true };
  },
  // A link with a download attribute was clicked: the name the browser then
  // chooses is the one to keep.
  async linkName(msg, sender) {
    if (typeof msg.url === 'string' && R.isFetchable(msg.url)) linkNames.note(msg.url);
    return { ok: true };
  },
  async elementSrc(msg, sender) {
    const url = String(msg.src || '');
    if (R.isWeb(url)) {
      let path = '';
      try { path = new URL(url).pathname.toLowerCase(); } catch { /* not an address */ }
      const type = path.endsWith('.m3u8') ? 'hls' : path.endsWith('.mpd') ? 'dash' : 'file';
      // The page part tells the size when the page received the whole file.
      const size = Number(msg.size) > 0 && Number.isSafeInteger(Number(msg.size)) ? Number(msg.size) : 0;
      await noteMedia(sender.tab?.id, { url, type, mime: '', size: type === 'file' ? size : 0, at: Date.now() });
    }
    return { ok: true };
  },
  async media(msg, sender) {
    const tab = await tabFor(msg, sender);
    if (msg.src) await handlers.elementSrc(msg, { tab });
    await connect();
    if (state.status !== 'ok') return { status: state.status, text: statusText() };
    const answer = await mediaFor(tab?.id);
    return { status: 'ok', ...answer, web: R.isWeb(tab?.url), choices: R.mediaChoices(answer.items, t) };
  },
  async download(msg, sender) {
    return addUrl(await tabFor(msg, sender), msg, true);
  },
  async pageVideo(msg, sender) {
    return pageVideo(await tabFor(msg, sender), { url: msg.url, frameUrl: msg.frameUrl }, true);
  },
  async ytProbe(msg, sender) {
    const tabId = sender.tab?.id;
    if (tabId === undefined || typeof msg.mark !== 'string' || !msg.mark) return { id: '' };
    try {
      const [res] = await ext.scripting.executeScript({
        target: { tabId, frameIds: [sender.frameId ?? 0] }, world: 'MAIN', func: probeYouTubePlayer, args: [msg.mark],
      });
      return { id: typeof res?.result === 'string' ? res.result : '' };
    } catch { return { id: '' }; }
  },
  async allLinks(msg, sender) {
    return sendLinks(await tabFor(msg, sender), false, true);
  },
  async openVtl() {
    const r = await api('POST', '/api/ext/show');
    return { ok: r.status === 200 };
  },
};

ext.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (sender.id !== ext.runtime.id || !msg || typeof msg.type !== 'string' || !Object.hasOwn(handlers, msg.type)) return false;
  if (OWN_PAGE_ONLY.has(msg.type) && !fromOwnPage(sender)) return false;
  Promise.resolve()
    .then(() => handlers[msg.type](msg, sender))
    .then((r) => sendResponse(r ?? {}), (e) => sendResponse({ ok: false, error: String(e?.message || e) }));
  return true;
});

// ---------------------------------------------------------------- start, install and update

// Open pages get the page part of this version (the old one stops itself).
async function injectPageParts() {
  try {
    const tabs = await ext.tabs.query({ url: ['http://*/*', 'https://*/*'] });
    for (const tab of tabs) {
      if (tab.discarded) continue;
      ignore(ext.scripting.executeScript({ target: { tabId: tab.id, allFrames: true }, files: ['i18n.js', 'content.js'] }));
    }
  } catch { /* no tabs to reach */ }
}

ext.runtime.onInstalled.addListener((details) => {
  ignore((async () => {
    if (details.reason === 'update' && details.previousVersion && details.previousVersion !== VERSION) {
      await setKeys(local, { was: details.previousVersion });
    }
    await injectPageParts();
    await loadStored();
    buildMenus();
    await connect(true);
  })());
});

ext.runtime.onStartup?.addListener(() => {
  ignore(loadStored().then(() => { buildMenus(); return connect(true); }));
});

try {
  ext.alarms.create('vtl-ping', { periodInMinutes: 1 });
  ext.alarms.onAlarm.addListener((a) => { if (a.name === 'vtl-ping') ignore(connect(true)); });
} catch { /* no alarms: checks happen on use */ }

ignore(loadStored().then(() => { buildMenus(); return connect(); }));
