// The player: a page of its own (route "play/ID", opened in a window by
// openPlayer) with a media element on the download's stream address, which
// serves what is written so far and waits for what is not. A stream of
// pieces comes as an HLS playlist: played natively where the browser can,
// else through the embedded hls.js. "Open in player" hands the same address
// to the desktop's player.

import { h, clear } from '../shell/util.js';
import { icon } from '../shell/icons.js';
import { t, apiErrText } from '../i18n/i18n.js';
import { toast } from '../shell/win.js';

// Opens the player window of a download (one per download).
export function openPlayer(id) {
  const route = 'play/' + id;
  const w = window.open('/#r=' + encodeURIComponent(route), 'vtl-play-' + id, 'popup,width=960,height=600');
  if (!w) toast(t('player.blocked'), 'error', 6000);
}

export async function openInPlayer(store, id) {
  try {
    await store.api.post(`/downloads/${encodeURIComponent(id)}/openPlayer`, {});
  } catch (e) {
    toast(apiErrText(e), 'error', 6000);
  }
}

const isAudio = (v) => /^audio\//.test(v.contentType || '') || v.category === 'music';

let hlsLoad = null;
// The embedded hls.js (window.Hls), or null when the build has none.
function loadHls() {
  if (!hlsLoad) {
    hlsLoad = new Promise((resolve) => {
      if (globalThis.Hls) { resolve(globalThis.Hls); return; }
      const s = document.createElement('script');
      s.src = '/vendor/hls.min.js';
      s.onload = () => resolve(globalThis.Hls || null);
      s.onerror = () => resolve(null);
      document.head.appendChild(s);
    });
  }
  return hlsLoad;
}

// Whether the address answers with a playlist (a stream still in pieces).
async function isPlaylist(url) {
  try {
    const r = await fetch(url, { method: 'HEAD', cache: 'no-store' });
    return /mpegurl/i.test(r.headers.get('Content-Type') || '');
  } catch { return false; }
}

export async function mountPlayer(store, app, id) {
  clear(app);
  app.className = 'player-page';
  let v;
  try {
    v = await store.api.get(`/downloads/${encodeURIComponent(id)}`);
  } catch (e) {
    app.append(h('p', { class: 'player-note error' }, e.status === 404 ? t('info.gone') : apiErrText(e)));
    return null;
  }
  document.title = (v.fileName || '') + ' — ' + t('act.play');
  const media = h(isAudio(v) ? 'audio' : 'video', { class: 'player-media', controls: true, autoplay: true, preload: 'auto' });
  const note = h('p', { class: 'player-note', role: 'status' });
  const bar = h('div', { class: 'player-bar' },
    h('span', { class: 'player-name', title: v.fileName || '' }, v.fileName || ''),
    h('button', { type: 'button', class: 'btn', onclick: () => openInPlayer(store, id) }, icon('external'), h('span', null, t('act.openInPlayer'))));
  app.append(bar, media, note);
  const say = (text, bad) => { note.textContent = text || ''; note.classList.toggle('error', !!bad); };
  media.addEventListener('waiting', () => say(t('player.waiting')));
  media.addEventListener('playing', () => say(''));
  media.addEventListener('error', () => say(t('player.error', { msg: (media.error && media.error.message) || '' }), true));

  const url = v.streamUrl;
  // hls.js first where it runs: it starts a growing playlist at its start
  // and behaves the same in every browser; the browser's own HLS otherwise.
  const playlist = await isPlaylist(url);
  const Hls = playlist ? await loadHls() : null;
  if (Hls && Hls.isSupported()) {
    const hls = new Hls({ enableWorker: false, startPosition: 0 });
    hls.on(Hls.Events.ERROR, (_e, data) => { if (data && data.fatal) say(t('player.error', { msg: data.details || '' }), true); });
    hls.loadSource(url);
    hls.attachMedia(media);
    media.dataset.engine = 'hls.js';
  } else if (playlist && !media.canPlayType('application/vnd.apple.mpegurl')) {
    say(t('player.noHls'), true);
    return media;
  } else {
    media.src = url;
    media.dataset.engine = 'native';
  }
  media.play().catch(() => { /* autoplay refused: the controls start it */ });
  return media;
}
