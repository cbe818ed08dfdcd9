// Dialogs that work on one download: add an address, confirm a new download
// (file information), follow it (progress), completion, properties, a new
// address, and the delete question; and the video dialog with its download
// going on in the progress window.

import { h, clear, append, normalizeUrl, canStop, canPlay, isActive, setText } from '../shell/util.js';
import { t, fmtSize, fmtSpeed, fmtPercent, fmtDate, fmtDuration, errText, apiErrText, fmtNum } from '../i18n/i18n.js';
import { icon, catIconName } from '../shell/icons.js';
import {
  openDialog, toast, confirmBox, field, input, checkbox, select, tabStrip, facts, isStandalone, findDialog, setRoute,
} from '../shell/win.js';
import { saveFields, rememberCategoryDir, saveSettings } from './shared.js';
import { openVideo as openVideoPage } from './video.js';
import { recordSpeed } from '../shell/speedhist.js';
import { progressSummary, progressStatus, progressLimit, progressWhenDone, progressFiles } from './progress-parts.js';
import { openPlayer } from './player.js';
import { fileTree } from './torrent.js';

const progressDialogs = new Map();
const doneDialogs = new Set();

export const progressOpen = (id) => progressDialogs.has(id);
export const doneDialogOpen = () => doneDialogs.size > 0;

function detailPath(store, id) {
  const e = encodeURIComponent;
  return `/downloads/${e(id)}?cid=${e(store.cid)}&view=dlg&id=${e(id)}`;
}

export function getDetail(store, id) {
  return store.api.get(detailPath(store, id));
}

function hiddenPage() {
  return document.visibilityState === 'hidden';
}

function gone(d) {
  toast(t('info.gone'), 'error', 5000);
  d.close('gone');
}

// --- actions on one download ----------------------------------------------------

export async function openFile(store, id) {
  try {
    await store.api.post(`/downloads/${encodeURIComponent(id)}/open`, {});
  } catch (e) {
    toast(e.status === 410 ? t('msg.fileGone') : apiErrText(e), 'error', 6000);
  }
}

export async function revealFile(store, id) {
  try {
    await store.api.post(`/downloads/${encodeURIComponent(id)}/reveal`, {});
  } catch (e) {
    toast(e.status === 410 ? t('msg.fileGone') : apiErrText(e), 'error', 6000);
  }
}

async function action(store, id, what, body) {
  const r = await store.api.post(`/downloads/${encodeURIComponent(id)}/${what}`, body || {});
  store.refreshSoon();
  return r;
}

// Opens the completion dialog when the rules allow, else a toast.
export function completionFor(store, v, o = {}) {
  if (isStandalone() || o.force) { openDone(store, v.id, { view: v }); return; }
  const s = store.settings || {};
  // A queue's downloads get none, its last one too (its queue has stopped by
  // now: o.queued says it was running when the download completed).
  const byQueue = o.checkQueue && (o.queued || (v.queue && store.queueRunning(v.queue)));
  if (s.completeDialog !== false && !doneDialogOpen() && !byQueue) {
    openDone(store, v.id, { view: v, passive: !!o.passive });
  } else {
    // A burst of completions becomes one toast that counts them.
    toast(t('msg.completed', { name: v.fileName }), 'ok', 4200,
      { group: 'completed', many: (n) => t('msg.completedMany', { n: fmtNum(n) }) });
  }
}

// The video dialog: the download it adds goes on in its progress window.
export function openVideo(store, o = {}) {
  return openVideoPage(store, { ...o, onStarted: (v) => openProgress(store, v.id, { view: v }) });
}

// --- a .torrent file ------------------------------------------------------------------

// The largest .torrent the program takes (its API's body cap).
export const MAX_TORRENT_FILE = 8 * 1024 * 1024;

// A .torrent file picked or dropped: added for its dialog, which shows its
// files. False when it is refused (the reason is shown).
export async function addTorrentFile(store, file) {
  if (!file) return false;
  if (file.size > MAX_TORRENT_FILE) { toast(t('msg.torrentTooBig', { name: file.name || '' }), 'error', 7000); return false; }
  let r;
  try {
    r = await store.api.postFile('/torrents', file, 'application/x-bittorrent');
  } catch (e) {
    toast(t('msg.torrentRefused', { name: file.name || '', err: apiErrText(e) }), 'error', 8000);
    return false;
  }
  store.refreshSoon();
  const v = r.download;
  if (v && v.id) openFileInfo(store, v.id, { duplicates: r.duplicates || [], view: v });
  return true;
}

export const isTorrentFile = (f) => !!f && (/\.torrent$/i.test(f.name || '') || f.type === 'application/x-bittorrent');

// --- add address -------------------------------------------------------------------

export function openAddUrl(store, o = {}) {
  const s = store.settings || {};
  const urlIn = input({ value: o.url || '', placeholder: 'https://' });
  const auth = checkbox(t('add.useAuth'));
  const userIn = input({});
  const passIn = input({ type: 'password' });
  const authBox = h('div', { class: 'sub-fields', hidden: true },
    h('div', { class: 'grid2' }, field(t('add.user'), userIn), field(t('add.pass'), passIn)));
  auth.input.addEventListener('change', () => { authBox.hidden = !auth.input.checked; if (auth.input.checked) userIn.focus(); });
  const more = checkbox(t('add.more'));
  const refIn = input({});
  const sumIn = input({ placeholder: 'SHA-256 / SHA-1 / MD5' });
  const conns = s.maxConns >= 1 && s.maxConns <= 32 ? s.maxConns : 8;
  const connIn = input({ type: 'number', value: conns, min: 1, max: 32 });
  connIn.classList.add('num');
  // A .torrent file instead of an address.
  const torrentIn = h('input', { type: 'file', accept: '.torrent,application/x-bittorrent', class: 'offscreen', tabindex: '-1', 'aria-label': t('add.torrentFile') });
  const torrentBtn = h('button', { type: 'button', class: 'btn small add-torrent' }, icon('file'), h('span', null, t('add.torrentFile')));
  torrentBtn.addEventListener('click', () => torrentIn.click());
  const moreBox = h('div', { class: 'sub-fields', hidden: true },
    field(t('add.referer'), refIn, t('add.refererHint')),
    field(t('add.checksum'), sumIn, t('add.checksumHint')),
    field(t('add.conns'), connIn));
  more.input.addEventListener('change', () => { moreBox.hidden = !more.input.checked; });

  const addDlg = openDialog({
    key: 'addUrl',
    title: t('add.title'),
    titleIcon: 'link',
    width: 580,
    body: [field(t('add.address'), urlIn, t('add.addressHint')), auth.el, authBox, more.el, moreBox,
      h('div', { class: 'hrow' }, torrentBtn), torrentIn],
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      {
        id: 'ok', label: t('btn.ok'), primary: true,
        action: async (d) => {
          const url = normalizeUrl(urlIn.value);
          if (!url) { d.setError(t('add.badUrl')); urlIn.focus(); return false; }
          const body = { url, pending: true };
          if (auth.input.checked) {
            if (userIn.value) body.user = userIn.value;
            if (passIn.value) body.pass = passIn.value;
          }
          if (more.input.checked) {
            if (refIn.value.trim()) body.referer = refIn.value.trim();
            if (sumIn.value.trim()) body.checksum = sumIn.value.trim();
            const n = Number(connIn.value);
            if (Number.isInteger(n) && n >= 1 && n <= 32) body.maxConns = n;
          }
          let r;
          try {
            r = await store.api.post('/downloads', body);
          } catch (e) {
            d.setError(apiErrText(e));
            return false;
          }
          store.refreshSoon();
          const v = r.download;
          if (v && v.id) {
            setTimeout(() => openFileInfo(store, v.id, { duplicates: r.duplicates || [], view: v }), 0);
          }
          return 'ok';
        },
      },
    ],
  });
  torrentIn.addEventListener('change', async () => {
    const f = torrentIn.files && torrentIn.files[0];
    torrentIn.value = '';
    if (f && await addTorrentFile(store, f)) addDlg.close('torrent');
  });
  return addDlg;
}

// --- file information (a pending download) --------------------------------------------

function kindText(v) {
  if (v.kind === 'torrent') return t('info.kindTorrent');
  if (v.kind === 'hls') return t('info.kindHls');
  if (v.kind === 'dash') return t('info.kindDash');
  if (v.kind === 'ytdlp') return t('info.kindVideo');
  if (v.resumable === 1) return t('info.resumeYes');
  if (v.resumable === -1) return t('info.resumeNo');
  return '';
}

export function openFileInfo(store, id, o = {}) {
  const key = 'info:' + id;
  const existing = findDialog(key);
  if (existing) { existing.raise(); return existing; }
  let v = o.view || store.items.get(id) || null;
  // decided: the user chose, or the dialog handed over; nothing is discarded
  // then. deciding: a confirmation is on its way.
  let decided = false;
  let deciding = false;
  let timer = 0;
  let polling = true;
  const standalone = isStandalone();

  const urlEl = h('div', { class: 'url-line' }, icon('link'), h('span', { class: 'url-text' }, v ? v.url : ''));
  // A window of the browser extension changes this download only, not the
  // category's folder for later ones.
  const sf = saveFields(store, { category: v ? v.category : '', dir: v ? v.dir : '', fileName: v ? v.fileName : '', noRemember: store.api.scoped });
  const qualSel = h('select', { class: 'inp sel' });
  const qualField = field(t('info.quality'), qualSel);
  qualField.hidden = true;
  // A stream with several sound tracks (languages): which one to keep.
  const soundSel = h('select', { class: 'inp sel' });
  const soundField = field(t('info.sound'), soundSel);
  soundField.hidden = true;
  let sounds = [];
  let variants = [];
  const descIn = input({ value: v && v.desc ? v.desc : '' });
  let descEdited = false;
  descIn.addEventListener('input', () => { descEdited = true; });
  const infoLine = h('div', { class: 'info-line' });
  // Shown once the download completed while the dialog waited: Cancel then
  // keeps the saved file unless this is ticked.
  const delSaved = checkbox(t('info.deleteSaved'));
  delSaved.el.hidden = true;
  const dupNote = h('div', { class: 'note warn', hidden: !(o.duplicates && o.duplicates.length) }, icon('warn'), h('span', null, t('info.duplicate')));
  // A torrent's files, once its file list is known.
  const tree = fileTree();
  const treeField = h('div', { class: 'field tt-field', hidden: true }, h('div', { class: 'fl' }, t('tt.files')), tree.el);
  const head = h('div', { class: 'file-head' },
    h('div', { class: 'file-icon' }, icon(catIconName(v ? v.category : ''))),
    h('div', { class: 'file-head-text' }, h('div', { class: 'file-name' }, v ? v.fileName : ''), urlEl));

  const d = openDialog({
    key,
    title: t('info.title'),
    titleIcon: 'download',
    width: 600,
    modal: !standalone,
    className: 'dlg-info',
    body: [head, sf.el, qualField, soundField, treeField, field(t('info.desc'), descIn), infoLine, delSaved.el, dupNote],
    buttons: [
      { id: 'later', label: t('btn.later'), action: () => confirm(true) },
      { id: 'cancel', label: t('btn.cancel') },
      { id: 'start', label: t('btn.start'), primary: true, icon: 'download', action: () => confirm(false) },
    ],
    onClose: () => {
      polling = false;
      clearTimeout(timer);
      window.removeEventListener('pagehide', onLeave);
      onLeave();
    },
  });

  // Only a download that still waits for this dialog's decision is thrown
  // away, and the engine checks that again (pendingOnly): a page reopened on
  // an old route must never delete a download the user kept.
  function discard() {
    decided = true;
    setRoute('dlg');
    // A part file always goes; a file that was saved only when asked.
    const deleteFile = !(v && v.status === 'completed') || delSaved.input.checked;
    store.api.post(`/downloads/${encodeURIComponent(id)}/remove`, { deleteFile, pendingOnly: true }, { keepalive: true, quiet: true })
      .catch(() => {}).finally(() => store.refreshSoon());
  }
  function onLeave() { if (!decided && !deciding && (!v || v.pending)) discard(); }
  if (standalone) window.addEventListener('pagehide', onLeave);

  // The download no longer waits for a decision (an old route, or it was
  // decided elsewhere): show it as it is now instead.
  function handOver() {
    decided = true;
    polling = false;
    clearTimeout(timer);
    d.close('stale');
    if (v.status === 'completed') {
      setRoute('dlg/done/' + id);
      completionFor(store, v, { force: true });
    } else {
      setRoute('dlg/progress/' + id);
      openProgress(store, id, { view: v });
    }
  }

  function render() {
    if (!v) return;
    setText(head.querySelector('.file-name'), sf.fileName || v.fileName);
    setText(urlEl.querySelector('.url-text'), v.url);
    urlEl.title = v.url;
    sf.setValues({ category: v.category, dir: v.dir, fileName: v.fileName });
    if (!descEdited && v.desc !== undefined && document.activeElement !== descIn) descIn.value = v.desc || '';
    const startBtn = d.button('start');
    const isErr = v.status === 'error';
    setText(startBtn.querySelector('.lbl'), isErr ? t('btn.retry') : t('btn.start'));
    clear(infoLine);
    infoLine.className = 'info-line';
    if (isErr) {
      infoLine.classList.add('bad');
      append(infoLine, [icon('warn'), h('span', null, errText(v))]);
      if (v.err && v.err !== errText(v)) infoLine.append(h('span', { class: 'muted' }, ' — ' + v.err));
    } else if (v.kind === 'torrent' && !(v.torrent && v.torrent.meta)) {
      // A magnet link: its files come from the peers.
      append(infoLine, [h('span', { class: 'spinner' }), h('span', null, t('info.fetchingList'))]);
      if (v.errCode) infoLine.append(h('span', { class: 'muted' }, ' — ' + errText(v)));
    } else if (v.status === 'connecting' && !(v.size > 0)) {
      append(infoLine, [h('span', { class: 'spinner' }), h('span', null, v.errCode ? t('info.retrying') : t('info.connecting'))]);
      if (v.errCode) infoLine.append(h('span', { class: 'muted' }, ' — ' + errText(v)));
    } else {
      const parts = [v.size > 0 ? fmtSize(v.size) : t('info.sizeUnknown')];
      const k = kindText(v);
      if (k) parts.push(k);
      if (v.status === 'completed') parts.push(t('st.completed'));
      else if (v.done > 0) parts.push(t('info.already', { size: fmtSize(v.done) }));
      infoLine.append(icon(v.status === 'completed' ? 'finished' : 'info'), h('span', null, parts.join(' · ')));
      if (v.status === 'completed') {
        infoLine.classList.add('ok');
        infoLine.append(h('span', null, ' — ' + t('done.subtitle')));
      }
    }
    delSaved.el.hidden = v.status !== 'completed';
    if (Array.isArray(v.files) && v.files.length) {
      tree.setFiles(v.files);
      treeField.hidden = false;
    }
  }

  // Once the download is known to be a stream (at once for an address that
  // says so, else after its first answer): its qualities and sound tracks.
  let probed = false;
  async function probeQualities() {
    if (probed || !v || (v.kind !== 'hls' && v.kind !== 'dash')) return;
    probed = true;
    try {
      const r = await store.api.post('/probe', { url: v.url, kind: v.kind, referer: v.referer || '' }, { timeout: 60000 });
      variants = Array.isArray(r.variants) ? r.variants : [];
      sounds = Array.isArray(r.audios) ? r.audios.filter((a) => a && a.url) : [];
      if (sounds.length > 1) {
        clear(soundSel);
        const inUse = (v.hls && v.hls.audio) || '';
        sounds.forEach((a, i) => soundSel.appendChild(h('option', { value: String(i), selected: a.url === inUse }, a.label || a.lang || a.url)));
        const idx = sounds.findIndex((a) => a.url === inUse);
        soundSel.value = String(idx >= 0 ? idx : 0);
        soundField.hidden = false;
      }
      if (variants.length > 1) {
        clear(qualSel);
        const inUse = (v.hls && v.hls.variant) || '';
        variants.forEach((x, i) => qualSel.appendChild(h('option', { value: String(i), selected: x.url === inUse }, x.label || x.url)));
        const idx = variants.findIndex((x) => x.url === inUse);
        qualSel.value = String(idx >= 0 ? idx : 0);
        qualField.hidden = false;
      }
    } catch { /* no choice then */ }
  }

  async function poll() {
    if (!polling) return;
    try {
      v = await getDetail(store, id);
      if (!v.pending && !decided && !deciding) { handOver(); return; }
      probeQualities();
      render();
    } catch (e) {
      if (e.status === 404) { decided = true; gone(d); return; }
    }
    if (polling) timer = setTimeout(poll, 500);
  }

  async function confirm(later) {
    const dir = sf.edited.dir ? sf.folder() : '';
    if (dir === null) return false;
    const body = { later, desc: descIn.value };
    if (sf.edited.dir && dir) body.dir = dir;
    if (sf.edited.fileName && sf.fileName) body.fileName = sf.fileName;
    if (sf.edited.category) body.category = sf.category;
    if (!treeField.hidden) {
      body.skip = tree.skip();
      if (body.skip.length >= tree.count()) { d.setError(t('tt.noneChosen')); return false; }
    }
    if (!qualField.hidden && variants.length > 1) {
      const q = variants[Number(qualSel.value)] || null;
      if (q) { body.variant = q.url; body.audioUrl = q.audioUrl || ''; body.label = q.label || ''; }
    }
    if (!soundField.hidden && sounds.length > 1) {
      const a = sounds[Number(soundSel.value)] || null;
      if (a) body.audioUrl = a.url;
    }
    let r;
    deciding = true;
    try {
      r = await store.api.post(`/downloads/${encodeURIComponent(id)}/confirm`, body);
    } catch (e) {
      deciding = false;
      if (e.code === 'folder') { sf.showDirError(t('err.folder')); return false; }
      if (e.status === 404) { decided = true; gone(d); return false; }
      try {
        const now = await getDetail(store, id);
        if (!now.pending) {
          decided = true;
          setRoute('dlg/progress/' + id);
          d.close('progress');
          openProgress(store, id);
          return false;
        }
      } catch { /* stay */ }
      d.setError(apiErrText(e));
      return false;
    }
    decided = true;
    deciding = false;
    polling = false;
    clearTimeout(timer);
    store.refreshSoon();
    setRoute((r && r.status === 'completed' && !later ? 'dlg/done/' : 'dlg/progress/') + id);
    const category = sf.category;
    if (sf.remember && category) await rememberCategoryDir(store, category, (r && r.dir) || dir || sf.dirIn.value);
    if (later) {
      toast(t('info.addedLater'), 'ok');
      if (standalone) {
        d.setError('');
        setTimeout(() => d.close('later'), 640);
        return false;
      }
      return 'later';
    }
    d.close('start');
    if (r && r.status === 'completed') completionFor(store, r, { force: standalone });
    else openProgress(store, id, { view: r });
    return false;
  }

  render();
  poll();
  probeQualities();
  return d;
}

// --- progress ------------------------------------------------------------------------

// What the progress window offers for a failed download: a new address, a
// new choice of quality, or downloading it again.
function errorActions(store, id, v, o) {
  const code = v.errCode || '';
  if (v.kind !== 'ytdlp' && (code === 'gone' || code === 'auth' || code === 'http')) {
    return h('button', { type: 'button', class: 'btn', onclick: () => openRefresh(store, id) }, icon('refresh'), h('span', null, t('act.refreshAddr')));
  }
  if (v.kind === 'ytdlp' && ['format', 'needffmpeg', 'tool', 'site'].includes(code)) {
    return h('button', { type: 'button', class: 'btn', onclick: () => openVideo(store, { url: v.pageUrl || v.url, downloadId: id }) }, icon('video'), h('span', null, t('act.pickQuality')));
  }
  if (code === 'changed') {
    return h('button', {
      type: 'button', class: 'btn',
      onclick: async () => { try { await action(store, id, 'restart'); o.poll(); } catch (e) { o.setError(apiErrText(e)); } },
    }, icon('refresh'), h('span', null, t('act.redownload').replace(/…$/, '')));
  }
  return null;
}

export function openProgress(store, id, o = {}) {
  const existing = progressDialogs.get(id);
  if (existing) { existing.d.raise(); return existing.d; }
  let v = o.view || store.items.get(id) || { id, fileName: '', url: '', size: -1, done: 0, status: '' };
  let segs = [];
  let timer = 0;
  let polling = true;
  let finished = false;
  const standalone = isStandalone();

  // A change of the download's own settings; a refusal shows in the window.
  const update = async (patch) => {
    try { await action(store, id, 'update', patch); } catch (e) { d.setError(apiErrText(e)); }
  };
  const summary = progressSummary();
  const status = progressStatus(id, (now) => errorActions(store, id, now, { poll, setError: (m) => d.setError(m) }));
  const limit = progressLimit(v, update);
  const whenDone = progressWhenDone(v, update);
  // A torrent's files, with each one's part; a changed choice is sent at once.
  const isTorrent = v.kind === 'torrent';
  const files = progressFiles(update, (m) => d.setError(m));

  const panes = { status: status.el, files: files.el, limit: limit.el, done: whenDone.el };
  // Opening the file by itself once done is not for a window of the
  // browser extension.
  const tabs = tabStrip([
    { id: 'status', label: t('pg.tabStatus') },
    isTorrent ? { id: 'files', label: t('pg.tabFiles') } : null,
    { id: 'limit', label: t('pg.tabLimit') },
    store.api.scoped ? null : { id: 'done', label: t('pg.tabDone') },
  ].filter(Boolean), { onSelect: (tid) => { for (const [k, p] of Object.entries(panes)) p.hidden = k !== tid; if (tid === 'status') status.draw(v, segs); } });
  const details = h('div', { class: 'pg-details' }, tabs.el, status.el, files.el, limit.el, whenDone.el);

  const d = openDialog({
    key: 'pg:' + id,
    title: t('pg.tabStatus'),
    width: 620,
    modal: false,
    className: 'dlg-pg',
    body: [summary.el, details],
    footLeft: h('button', {
      type: 'button', class: 'btn ghost pg-toggle',
      onclick: (e) => {
        details.hidden = !details.hidden;
        setText(e.currentTarget.querySelector('span'), details.hidden ? t('pg.showDetails') : t('pg.hideDetails'));
        if (!details.hidden) status.draw(v, segs);
      },
    }, icon('chevronDown'), h('span', null, t('pg.hideDetails'))),
    buttons: [
      {
        id: 'toggle', label: t('btn.pause'), keepOpen: true,
        action: async (dd) => {
          try {
            await action(store, id, canStop(v) ? 'pause' : 'start');
            poll();
          } catch (e) { dd.setError(apiErrText(e)); }
        },
      },
      // Watch it while it downloads.
      { id: 'play', label: t('act.play'), icon: 'video', keepOpen: true, action: () => openPlayer(id) },
      { id: 'close', label: t('btn.close'), primary: true },
    ],
    onClose: () => { polling = false; clearTimeout(timer); progressDialogs.delete(id); },
  });
  tabs.select('status');

  const ctl = {
    d,
    toDone(view) {
      if (finished) return;
      finished = true;
      d.close('done');
      completionFor(store, view || v, { force: standalone });
    },
  };
  progressDialogs.set(id, ctl);

  function render() {
    d.setTitle(t('pg.title', { pct: fmtPercent(v), name: v.fileName || '' }).trim());
    summary.render(v, store.skew);
    status.render(v, segs, store.skew, !details.hidden);
    const tb = d.button('toggle');
    const stop = canStop(v);
    setText(tb.querySelector('.lbl'), stop ? t('btn.pause') : t('btn.resume'));
    tb.hidden = v.status === 'completed';
    d.button('play').hidden = !canPlay(v);
    limit.render(v);
    whenDone.render(v);
    if (isTorrent) files.render(v);
  }

  function setStale(on) {
    summary.setStale(on);
    d.el.classList.toggle('is-stale', on);
  }

  let inflight = false;
  let again = false;
  async function poll() {
    if (!polling) return;
    if (inflight) { again = true; return; }
    inflight = true;
    clearTimeout(timer);
    try {
      const r = await getDetail(store, id);
      v = r;
      segs = Array.isArray(r.segs) ? r.segs : [];
      setStale(false);
      if (isActive(v.status) || v.speed > 0) recordSpeed(id, Date.now(), v.speed || 0);
      render();
      if (v.status === 'completed') { ctl.toDone(v); return; }
    } catch (e) {
      if (e.status === 404) { polling = false; gone(d); return; }
      // The program does not answer: the figures shown are old.
      if (e.status === 0) setStale(true);
    } finally {
      inflight = false;
    }
    if (!polling || finished) return;
    const wait = again ? 60 : hiddenPage() ? 1500 : 400;
    again = false;
    timer = setTimeout(poll, wait);
  }

  render();
  poll();
  return d;
}

// Called by the main window when a download it watches completed.
export function progressToDone(id, view) {
  const c = progressDialogs.get(id);
  if (c) c.toDone(view);
  return !!c;
}

// --- completion ----------------------------------------------------------------------

export function openDone(store, id, o = {}) {
  const key = 'done:' + id;
  const ex = findDialog(key);
  if (ex) { ex.raise(); return ex; }
  let v = o.view || store.items.get(id) || { id, fileName: '', url: '', path: '', size: -1 };
  const noMore = checkbox(t('done.noMore'));
  const body = h('div', { class: 'done-body' });
  const d = openDialog({
    key,
    title: t('done.title'),
    titleIcon: 'finished',
    width: 560,
    modal: false,
    passive: !!o.passive,
    className: 'dlg-done',
    // A window of the browser extension shows the folder; opening the file
    // and the settings stay with the program's own windows.
    body: [body, store.api.scoped ? null : noMore.el],
    buttons: [
      { id: 'folder', label: t('act.openFolder'), icon: 'folder', action: () => revealFile(store, id) },
      store.api.scoped ? null : { id: 'open', label: t('act.open'), icon: 'external', primary: true, action: () => openFile(store, id) },
      { id: 'close', label: t('btn.close') },
    ].filter(Boolean),
    onClose: () => {
      doneDialogs.delete(id);
      if (noMore.input.checked) {
        saveSettings(store, (s) => { s.completeDialog = false; }).catch((e) => toast(apiErrText(e), 'error'));
      }
    },
  });
  doneDialogs.add(id);

  const render = () => {
    clear(body);
    const time = v.activeMs > 0 ? fmtDuration(v.activeMs) + (v.avgSpeed > 0 ? ' · ' + fmtSpeed(v.avgSpeed) : '') : '';
    const ck = v.checksum && v.checksum.ok ? h('span', { class: 'ok-mark' }, icon('check'), t('done.verified', { algo: String(v.checksum.algo || '').toUpperCase() })) : null;
    body.append(
      h('div', { class: 'done-hero' },
        h('div', { class: 'done-badge' }, icon('check')),
        h('div', null, h('div', { class: 'file-name' }, v.fileName), h('div', { class: 'muted' }, t('done.subtitle')))),
      facts([
        [t('done.address'), h('span', { title: v.url }, v.url), 'url'],
        [t('done.savedAs'), h('span', { title: v.path }, v.path), 'url'],
        [t('pg.size'), v.size > 0 ? fmtSize(v.size) : fmtSize(v.done || 0)],
        time ? [t('done.time'), time] : null,
        ck ? ['', ck] : null,
      ]));
    d.setTitle(t('done.title'));
  };
  render();
  getDetail(store, id).then((r) => {
    v = r;
    if (d.isOpen) render();
  }, (e) => { if (e.status === 404) gone(d); });
  if (v.openDone && !store.api.scoped) openFile(store, id);
  return d;
}

// --- properties -----------------------------------------------------------------------

export function openProps(store, id) {
  const key = 'props:' + id;
  const ex = findDialog(key);
  if (ex) { ex.raise(); return ex; }
  const box = h('div', { class: 'props-body' }, h('span', { class: 'spinner' }));
  let form = null;
  const d = openDialog({
    key,
    title: t('props.title'),
    titleIcon: 'props',
    width: 600,
    body: box,
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      {
        id: 'save', label: t('btn.save'), primary: true,
        action: async (dd) => {
          if (!form) return 'ok';
          const patch = form.patch();
          if (patch === null) return false;
          if (!Object.keys(patch).length) return 'ok';
          try {
            await action(store, id, 'update', patch);
          } catch (e) { dd.setError(apiErrText(e)); return false; }
          toast(t('msg.saved'), 'ok', 2500);
          return 'ok';
        },
      },
    ],
  });
  getDetail(store, id).then((v) => {
    if (!d.isOpen) return;
    form = propsForm(store, v);
    clear(box).appendChild(form.el);
  }, (e) => { if (e.status === 404) gone(d); else d.setError(apiErrText(e)); });
  return d;
}

function propsForm(store, v) {
  const unfinished = v.status !== 'completed';
  const ck = v.checksum || null;
  const ckMark = ck && ck.actual
    ? h('span', { class: ck.ok ? 'ok-mark' : 'bad-mark' }, icon(ck.ok ? 'check' : 'cross'), `${String(ck.algo || '').toUpperCase()} ${ck.actual}`)
    : null;
  let sizeText = fmtSize(v.size > 0 ? v.size : v.done || 0);
  if (unfinished && v.size > 0) sizeText = t('props.have', { done: fmtSize(v.done || 0), size: fmtSize(v.size) });
  else if (unfinished) sizeText = v.done > 0 ? t('props.haveNoSize', { done: fmtSize(v.done) }) : t('info.sizeUnknown');
  const info = facts([
    [t('add.address'), h('span', { title: v.url }, v.url), 'url'],
    v.finalUrl && v.finalUrl !== v.url ? [t('props.finalUrl'), h('span', { title: v.finalUrl }, v.finalUrl), 'url'] : null,
    [t('info.saveTo'), h('span', { title: v.path }, v.dir), 'url'],
    [t('info.fileName'), v.fileName],
    [t('pg.size'), sizeText],
    [t('props.added'), fmtDate(v.created)],
    v.finished ? [t('props.finished'), fmtDate(v.finished)] : null,
    ckMark ? [t('add.checksum'), ckMark] : null,
    v.pageUrl ? [t('props.page'), h('span', { title: v.pageUrl }, v.pageUrl), 'url'] : null,
  ]);
  const init = {
    desc: v.desc || '',
    queue: v.queue || '',
    referer: v.referer || '',
    user: v.user || '',
    checksum: ck && !ck.auto && ck.expected ? `${ck.algo}:${ck.expected}` : '',
    maxConns: v.maxConns || 0,
  };
  const descIn = input({ value: init.desc });
  const fields = [field(t('info.desc'), descIn)];
  let queueSel = null;
  let refIn = null;
  let userIn = null;
  let passIn = null;
  let sumIn = null;
  let connIn = null;
  if (unfinished) {
    const qs = (store.settings && store.settings.queues) || [];
    queueSel = select([{ value: '', label: t('props.noQueue') }, ...qs.map((q) => ({ value: q.id, label: store.queueName(q.id) }))], init.queue);
    refIn = input({ value: init.referer });
    userIn = input({ value: init.user });
    passIn = input({ type: 'password', placeholder: v.hasPass ? '••••••••' : '' });
    sumIn = input({ value: init.checksum, placeholder: 'sha256:…' });
    connIn = input({ type: 'number', value: init.maxConns || 8, min: 1, max: 32 });
    connIn.classList.add('num');
    fields.push(
      h('div', { class: 'grid2' }, field(t('props.queue'), queueSel), field(t('add.conns'), connIn)),
      field(t('add.referer'), refIn),
      h('div', { class: 'grid2' }, field(t('add.user'), userIn), field(t('add.pass'), passIn)),
      field(t('add.checksum'), sumIn));
  }
  const el = h('div', null, info, h('div', { class: 'props-edit' }, fields));
  return {
    el,
    patch() {
      const p = {};
      if (descIn.value !== init.desc) p.desc = descIn.value;
      if (unfinished) {
        if (queueSel.value !== init.queue) p.queue = queueSel.value;
        if (refIn.value.trim() !== init.referer) p.referer = refIn.value.trim();
        if (userIn.value !== init.user) p.user = userIn.value;
        if (passIn.value) p.pass = passIn.value;
        if (sumIn.value.trim() !== init.checksum) p.checksum = sumIn.value.trim();
        const n = Number(connIn.value);
        if (!Number.isInteger(n) || n < 1 || n > 32) { connIn.classList.add('bad'); connIn.focus(); return null; }
        if (n !== init.maxConns) p.maxConns = n;
      }
      return p;
    },
  };
}

// --- new address ------------------------------------------------------------------------

export function openRefresh(store, id) {
  const v = store.items.get(id);
  const urlIn = input({ value: v ? v.url : '' });
  return openDialog({
    key: 'refresh:' + id,
    title: t('act.refreshAddr').replace(/…$/, ''),
    titleIcon: 'refresh',
    width: 560,
    body: [h('p', { class: 'muted' }, t('refresh.text')), field(t('refresh.newUrl'), urlIn)],
    buttons: [
      { id: 'cancel', label: t('btn.cancel') },
      {
        id: 'go', label: t('refresh.go'), primary: true,
        action: async (d) => {
          const url = normalizeUrl(urlIn.value);
          if (!url) { d.setError(t('add.badUrl')); return false; }
          try {
            await action(store, id, 'update', { url });
            await action(store, id, 'start');
          } catch (e) { d.setError(apiErrText(e)); return false; }
          return 'ok';
        },
      },
    ],
  });
}

// --- delete ------------------------------------------------------------------------------

export async function confirmDelete(store, ids) {
  const views = ids.map((x) => store.items.get(x)).filter(Boolean);
  if (!views.length) return false;
  const anyDone = views.some((x) => x.status === 'completed');
  const anyOpen = views.some((x) => x.status !== 'completed');
  const r = await confirmBox({
    title: t('tb.delete'),
    text: views.length === 1 ? t('ask.deleteOne', { name: views[0].fileName }) : t('ask.deleteMany', { n: views.length }),
    note: anyOpen ? t('ask.deletePartial') : '',
    check: anyDone ? t('ask.alsoFiles') : '',
    ok: t('tb.delete'),
    danger: true,
  });
  if (!r.ok) return false;
  await bulk(store, views.map((x) => x.id), 'remove', { deleteFile: r.checked });
  return true;
}

// POST /bulk and report failures.
export async function bulk(store, ids, act, extra = {}) {
  if (!ids.length) return null;
  try {
    const r = await store.api.post('/bulk', { ids, action: act, ...extra });
    if (r.failed > 0) toast(t('msg.someFailed', { n: r.failed, err: r.error || '' }), 'error', 7000);
    store.refreshSoon();
    return r;
  } catch (e) {
    toast(apiErrText(e), 'error', 7000);
    return null;
  }
}
