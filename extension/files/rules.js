// The extension's decisions that depend on nothing but their inputs: where
// to look for the program, which browser downloads to take over, which
// network responses are media worth noting, and small text helpers. The
// background part feeds them what the browser reports.

// Sets globalThis.vtlPage, the page part's own rules, without starting a
// page part outside a web page.
import './content.js';

export const PORTS = [28640, 28641, 28642, 28643, 28644];
export const MAX_MEDIA = 40;
export const MAX_SKIP = 500;
export const MAX_LINKS = 5000;
export const MAX_COOKIE = 8000;
export const MAX_PAGE_URL = 4096;
export const POST_KEEP_MS = 120000;
export const POST_MAX = 200;
const SMALL_FILE = 300 * 1024;

// The last port that answered first, then the program's ports in order.
export function portOrder(last) {
  const out = [];
  if (Number.isInteger(last) && last > 0 && last < 65536) out.push(last);
  for (const p of PORTS) if (!out.includes(p)) out.push(p);
  return out;
}

// -1, 0 or 1: dot-separated parts compared as decimal integers; an
// unparsable or missing part counts as 0 ("1.0" equals "1.0.0").
export function compareVersions(a, b) {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = part(pa[i]);
    const y = part(pb[i]);
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}
function part(s) {
  const t = String(s ?? '').trim();
  return /^\d+$/.test(t) ? Number(t) : 0;
}

export function isWeb(url) { return /^https?:\/\//i.test(String(url || '')); }
export function isFetchable(url) { return /^(https?|ftp):\/\//i.test(String(url || '')); }

// The host of an address in lower case, "" when it has none.
export function hostOf(url) {
  try { return new URL(url).hostname.toLowerCase(); } catch { return ''; }
}

// A skip pattern as it is compared: trimmed, lower case, without a leading
// "*." or ".".
export function normPattern(p) {
  let s = String(p ?? '').trim().toLowerCase();
  if (s.startsWith('*.')) s = s.slice(2);
  else if (s.startsWith('.')) s = s.slice(1);
  return s;
}

// A host matches a pattern equal to it or that it ends in after a dot.
export function hostMatches(host, pattern) {
  const h = String(host || '').toLowerCase();
  const p = normPattern(pattern);
  if (!h || !p) return false;
  return h === p || h.endsWith('.' + p);
}

export function anyHostMatches(host, patterns) {
  for (const p of patterns || []) if (hostMatches(host, p)) return true;
  return false;
}

// The extension of a file name: after the last dot, lower case, 1 to 8
// letters or digits; a name that starts with its only dot has none.
export function fileExt(name) {
  const n = String(name || '');
  const dot = n.lastIndexOf('.');
  if (dot < 0 || dot === 0) return '';
  const ext = n.slice(dot + 1).toLowerCase();
  return /^[a-z0-9]{1,8}$/.test(ext) ? ext : '';
}

// The last element of a path written with either separator.
export function baseName(path) {
  const p = String(path || '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// A download's extension: from the browser's file name, else from the last
// segment of the address path (decoded).
export function downloadExt(filename, url) {
  const fromName = fileExt(baseName(filename));
  if (fromName) return fromName;
  try {
    const seg = new URL(url).pathname.split('/').pop() || '';
    let decoded = seg;
    try { decoded = decodeURIComponent(seg); } catch { /* keep it raw */ }
    return fileExt(decoded);
  } catch { return ''; }
}

// The addresses a capture tries, final first: distinct, http, https or ftp.
export function captureUrls(dl) {
  const out = [];
  for (const u of [dl.finalUrl, dl.url]) if (u && isFetchable(u) && !out.includes(u)) out.push(u);
  return out;
}

// Which browser downloads are handed to the program. Gives "" when the
// download is taken over, else the first rule that keeps it in the browser.
//   dl:  {url, finalUrl, filename, totalBytes, fileSize, byExtensionId, referrer}
//   env: {paused, cfg: {enabled, exts, minKB, skipHosts}, skip, postedRecently(url)}
export function shouldCapture(dl, env) {
  const cfg = env.cfg || {};
  if (env.paused) return 'paused';
  if (cfg.enabled === false) return 'disabled';
  if (dl.byExtensionId) return 'extension';
  const url = dl.finalUrl || dl.url || '';
  if (!isFetchable(url) || !hostOf(url)) return 'address';
  const skip = [...(cfg.skipHosts || []), ...(env.skip || [])];
  if (anyHostMatches(hostOf(url), skip) || (dl.referrer && anyHostMatches(hostOf(dl.referrer), skip))) return 'skipped';
  const ext = downloadExt(dl.filename, url);
  if (!ext || !(cfg.exts || []).includes(ext)) return 'type';
  const size = dl.totalBytes > 0 ? dl.totalBytes : (dl.fileSize > 0 ? dl.fileSize : 0);
  if (size > 0 && size < (Number(cfg.minKB) || 0) * 1024) return 'small';
  if (env.postedRecently && (env.postedRecently(dl.finalUrl) || env.postedRecently(dl.url))) return 'form';
  return '';
}

// Addresses requested with POST lately (a form's answer cannot be fetched
// again by the program).
export class PostLog {
  constructor(now = () => Date.now()) { this.now = now; this.seen = new Map(); }
  note(url) {
    if (!url) return;
    const t = this.now();
    this.seen.delete(url);
    this.seen.set(url, t);
    this.prune(t);
  }
  has(url) {
    if (!url) return false;
    const t = this.seen.get(url);
    return t !== undefined && this.now() - t <= POST_KEEP_MS;
  }
  prune(t) {
    for (const [u, at] of this.seen) if (t - at > POST_KEEP_MS) this.seen.delete(u);
    while (this.seen.size > POST_MAX) this.seen.delete(this.seen.keys().next().value);
  }
}

// Addresses of links with a download attribute clicked lately: the browser
// names such a download as the page asked, and so does the program.
export const LINK_NAME_KEEP_MS = 30000;
const LINK_NAME_MAX = 50;
export class LinkNames {
  constructor(now = () => Date.now()) { this.now = now; this.seen = new Map(); }
  note(url) {
    if (!url) return;
    const t = this.now();
    this.seen.delete(url);
    this.seen.set(url, t);
    for (const [u, at] of this.seen) if (t - at > LINK_NAME_KEEP_MS) this.seen.delete(u);
    while (this.seen.size > LINK_NAME_MAX) this.seen.delete(this.seen.keys().next().value);
  }
  has(url) {
    if (!url) return false;
    const t = this.seen.get(url);
    return t !== undefined && this.now() - t <= LINK_NAME_KEEP_MS;
  }
}

// ---- media noted from network responses

const MEDIA_EXTS = ['mp4', 'm4v', 'webm', 'mkv', 'mov', 'flv', 'avi', 'wmv', 'mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'flac', 'wav'];
const PIECE_EXTS = ['ts', 'm4s', 'cmfv', 'cmfa'];
export const NOTED_TYPES = ['main_frame', 'media', 'xmlhttprequest', 'object', 'other'];

function headerOf(headers, name) {
  for (const h of headers || []) if (String(h.name).toLowerCase() === name) return h.value ?? '';
  return '';
}

export function mimeOf(contentType) { return String(contentType || '').split(';')[0].trim().toLowerCase(); }

function pathExt(url) {
  try { return fileExt(new URL(url).pathname.split('/').pop() || ''); } catch { return ''; }
}

// The kind of a response: "hls", "dash", "file", or "" when it is not media
// (stream pieces are never media of their own).
export function mediaKind(url, contentType, resourceType) {
  const mime = mimeOf(contentType);
  const ext = pathExt(url);
  if (mime.includes('mpegurl') || ext === 'm3u8') return 'hls';
  if (mime === 'application/dash+xml' || ext === 'mpd') return 'dash';
  if (mime === 'video/mp2t' || PIECE_EXTS.includes(ext)) return '';
  const av = mime.startsWith('video/') || mime.startsWith('audio/');
  const mediaExt = MEDIA_EXTS.includes(ext);
  if (resourceType === 'media' && (av || mediaExt)) return 'file';
  if (av && mediaExt) return 'file';
  return '';
}

// The size of a response: the total of Content-Range, else the length of a
// 200 answer; -1 when unknown.
export function responseSize(status, headers) {
  const range = headerOf(headers, 'content-range');
  const m = /\/\s*(\d+)\s*$/.exec(range);
  if (m) return Number(m[1]);
  if (status === 200) {
    const len = headerOf(headers, 'content-length').trim();
    if (/^\d+$/.test(len)) return Number(len);
  }
  return -1;
}

// The media item of a response, or null. r: {url, statusCode, type, responseHeaders}.
export function mediaFromResponse(r) {
  if (!isWeb(r.url) || !NOTED_TYPES.includes(r.type)) return null;
  if (!(r.statusCode >= 200 && r.statusCode <= 299)) return null;
  const ctype = headerOf(r.responseHeaders, 'content-type');
  const kind = mediaKind(r.url, ctype, r.type);
  if (!kind) return null;
  const size = responseSize(r.statusCode, r.responseHeaders);
  // Interface sounds and the like are not what anyone wants to download.
  if (kind === 'file' && size >= 0 && size < SMALL_FILE) return null;
  return { url: r.url, type: kind, mime: mimeOf(ctype), size: size > 0 ? size : 0 };
}

// An address without its fragment.
export function pageKey(url) {
  const s = String(url || '');
  const i = s.indexOf('#');
  return i < 0 ? s : s.slice(0, i);
}

// ---- the page a tab's media belong to
//
// A tab's record: {page, items, since, next, unsure}
//   page:   the address (without fragment) the items belong to
//   since:  when that page's main-frame answer arrived, ms (0: not known)
//   next:   {page, at}: a main-frame answer for another address that the tab
//           does not show yet; it may still become a download
//   unsure: the tab reached its address without a main-frame answer (a
//           history change in the same document, or a page the network did
//           not serve): the page part of the document settles it
//   items[].at: when the item was seen, ms
// The functions give the changed record, or null when nothing changes.

export function tabRecord(stored) {
  const r = stored && typeof stored === 'object' ? stored : {};
  return {
    page: typeof r.page === 'string' ? r.page : '',
    items: Array.isArray(r.items) ? r.items : [],
    since: Number(r.since) || 0,
    next: r.next && typeof r.next.page === 'string' ? { page: r.next.page, at: Number(r.next.at) || 0 } : null,
    unsure: r.unsure === true,
  };
}

// A main-frame answer starts no page by itself: a file link's answer turns
// into a download, and the tab keeps its page and its media.
export function mainFrameAnswered(rec, url, at) {
  const page = pageKey(url);
  if (page === rec.page) return null;
  return { ...rec, next: { page, at } };
}

// The tab shows another address. The one of the last main-frame answer
// starts a new page that keeps what was seen since that answer (a page's
// first fetches may be reported before the tab's address changes). Another
// web address keeps the page's media (the document is likely the same); an
// address off the web has none.
export function addressChanged(rec, url, now) {
  const page = pageKey(url);
  if (page === rec.page) return null;
  if (rec.next && rec.next.page === page) {
    const since = rec.next.at;
    return { page, items: rec.items.filter((i) => (Number(i.at) || 0) >= since), since, next: null, unsure: false };
  }
  if (!isWeb(url)) return { page, items: [], since: now, next: null, unsure: false };
  return { ...rec, page, unsure: true };
}

// The page part of the tab's top document reports when the document began
// (performance.timeOrigin). After an address reached without a main-frame
// answer, a document begun after the known page is a new one: what was seen
// before it belongs to earlier pages.
export function documentStarted(rec, url, origin) {
  if (!rec.unsure || pageKey(url) !== rec.page || !(origin > 0)) return null;
  if (origin <= rec.since) return { ...rec, unsure: false };
  return { ...rec, items: rec.items.filter((i) => (Number(i.at) || 0) >= origin), since: origin, unsure: false };
}

// The items with one more noted: an address already there is not added
// again (though a size or type learned later is kept, as a video element's
// source is noted without them), and the oldest go past MAX_MEDIA. Gives
// null when nothing changed.
export function addMedia(items, item) {
  const list = items || [];
  if (!item || !item.url) return null;
  const at = list.findIndex((i) => i.url === item.url);
  if (at >= 0) {
    const old = list[at];
    if ((old.size > 0 || !(item.size > 0)) && (old.mime || !item.mime)) return null;
    const out = [...list];
    out[at] = { ...old, size: old.size > 0 ? old.size : item.size, mime: old.mime || item.mime };
    return out;
  }
  const out = [...list, item];
  while (out.length > MAX_MEDIA) out.shift();
  return out;
}

// The badge counts what can be offered: files and streams.
export function badgeText(items) {
  const n = (items || []).filter(Boolean).length;
  return n ? String(n) : '';
}

const isStream = (i) => i.type === 'hls' || i.type === 'dash';

// The tab's media list as the program answered it: an HLS item that is a
// variant or the audio of another one goes, and so does one that failed and
// has no variants.
export function tidyMedia(items) {
  const inner = new Set();
  for (const i of items) for (const v of i.variants || []) {
    if (v.url) inner.add(v.url);
    if (v.audioUrl) inner.add(v.audioUrl);
  }
  return items.filter((i) => {
    if (!isStream(i)) return true;
    if (inner.has(i.url)) return false;
    if (i.error && !(i.variants && i.variants.length)) return false;
    return true;
  });
}

// A size in KB, MB or GB (of 1024), one decimal below 100; "" when unknown.
export function sizeText(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '';
  const units = [['GB', 1024 ** 3], ['MB', 1024 ** 2], ['KB', 1024]];
  const [unit, div] = units.find(([, d]) => n >= d) || units[2];
  const v = n / div;
  const one = Math.round(v * 10) / 10;
  return (one < 100 ? one.toFixed(1) : String(Math.round(v))) + ' ' + unit;
}

// The file name an address ends in (decoded), "" for none.
export function fileNameOf(url) {
  try {
    const seg = new URL(url).pathname.split('/').pop() || '';
    try { return decodeURIComponent(seg); } catch { return seg; }
  } catch { return ''; }
}

const AUDIO_EXTS = ['mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'flac', 'wav'];

// What the page button and the toolbar window offer for the tab's media
// list: one row per HLS quality (one row for the whole stream while its
// qualities are not known), one per file with its size, and notes. Each
// row carries the "download" message that hands it to the program.
//   t: the texts of the current language (key, values) -> text
// Gives {rows: [{label, tag, msg}], notes: [text], live}.
export function mediaChoices(items, t) {
  const rows = [];
  let live = false;
  for (const i of items || []) {
    if (!i || !isFetchable(i.url)) continue;
    if (i.live) { live = true; continue; }
    if (isStream(i)) {
      const kind = i.type;
      const tag = kind === 'dash' ? 'DASH' : 'HLS';
      const name = t(kind === 'dash' ? 'dashStream' : 'stream');
      const variants = (i.variants || []).filter((v) => v && isFetchable(v.url));
      if (!variants.length) {
        rows.push({ label: name, tag, msg: { type: 'download', url: i.url, kind } });
        continue;
      }
      for (const v of variants) {
        rows.push({
          label: v.label || name,
          tag,
          msg: { type: 'download', url: i.url, kind, variant: v.url, audioUrl: v.audioUrl || '', label: v.label || '' },
        });
      }
      continue;
    }
    const audio = String(i.mime || '').startsWith('audio/') || AUDIO_EXTS.includes(fileExt(fileNameOf(i.url)));
    const tag = [audio ? t('audio') : '', sizeText(i.size)].filter(Boolean).join(' · ');
    rows.push({ label: fileNameOf(i.url) || t(audio ? 'audio' : 'file'), tag, msg: { type: 'download', url: i.url, kind: '' } });
  }
  const notes = [];
  if (live) notes.push(t('live'));
  if (!rows.length && !live) notes.push(t('none'), t('nonePlay'));
  return { rows, notes, live };
}

// ---- configuration and preferences

export const DEFAULT_CFG = { enabled: true, exts: [], minKB: 0, media: true, dialog: true, skipHosts: [], language: 'auto', at: 0 };

export function applyConfig(raw, now = Date.now()) {
  const r = raw || {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  return {
    enabled: r.enabled !== false,
    exts: list(r.exts).map((e) => e.toLowerCase()),
    minKB: Number.isFinite(r.minKB) && r.minKB > 0 ? r.minKB : 0,
    media: r.media !== false,
    dialog: r.dialog !== false,
    skipHosts: list(r.skipHosts),
    language: typeof r.language === 'string' && r.language ? r.language : 'auto',
    at: now,
  };
}

export function cleanPrefs(p) {
  const skip = Array.isArray(p?.skip) ? p.skip.filter((x) => typeof x === 'string').slice(0, MAX_SKIP) : [];
  return { paused: p?.paused === true, skip };
}

// Cookies as one header text, at most MAX_COOKIE characters (whole pairs only).
export function cookieHeader(cookies) {
  let out = '';
  for (const c of cookies || []) {
    const pair = `${c.name}=${c.value}`;
    const next = out ? out + '; ' + pair : pair;
    if (next.length > MAX_COOKIE) break;
    out = next;
  }
  return out;
}

// Where a popup of w by h goes: centred over win, at a third of its height.
export function popupBounds(win, w, h) {
  if (!win || !Number.isFinite(win.width) || !Number.isFinite(win.height)) return { width: w, height: h };
  return {
    width: w,
    height: h,
    left: Math.max(0, Math.round((win.left || 0) + (win.width - w) / 2)),
    top: Math.max(0, Math.round((win.top || 0) + (win.height - h) / 3)),
  };
}

// The links of all frames as one list: each once, not the page itself, at
// most MAX_LINKS.
export function mergeLinks(frames, pageUrl) {
  const self = pageKey(pageUrl);
  const seen = new Set();
  const out = [];
  for (const list of frames) {
    for (const u of list || []) {
      if (typeof u !== 'string' || !isFetchable(u) || seen.has(u) || pageKey(u) === self) continue;
      seen.add(u);
      out.push(u);
      if (out.length >= MAX_LINKS) return out;
    }
  }
  return out;
}

// ---- YouTube

// The page part holds the YouTube rules (it needs them in pages); both
// sides use that one copy.
const page = globalThis.vtlPage;
export const isYouTube = page.isYouTube;
export const youTubeId = page.youTubeId;

// A YouTube address that is one video's page (or a playlist page).
export function isOneVideoPage(url) {
  if (youTubeId(url)) return true;
  try {
    const u = new URL(url);
    return u.pathname === '/playlist' && !!u.searchParams.get('list');
  } catch { return false; }
}

// The addresses of "the video of this page": the page part's own, else the
// tab's; a frame's address goes first with the tab's as the second. Gives
// {pageUrl, altUrl}, or {refused: "address"} without a web address and
// {refused: "youtube"} for a YouTube page that is not one video's page.
export function videoTargets(wanted, tabUrl) {
  const ok = (u) => isWeb(u) && String(u).length <= MAX_PAGE_URL;
  const page = ok(wanted) ? wanted : (ok(tabUrl) ? tabUrl : '');
  let alt = page && ok(tabUrl) && tabUrl !== page ? tabUrl : '';
  if (!page) return { refused: 'address' };
  if (isYouTube(page) && !isOneVideoPage(page)) return { refused: 'youtube' };
  if (alt && isYouTube(alt) && !isOneVideoPage(alt)) alt = '';
  return { pageUrl: page, altUrl: alt };
}
