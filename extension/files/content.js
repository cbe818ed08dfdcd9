// The page part, put into every http and https page and frame after
// i18n.js. It draws the "Download this video" button over videos, with the
// list of what can be downloaded, and shows the short messages of the
// background part. Everything lives in the overlay element "vtl-vantrel"
// under a closed shadow root, so the page's scripts and styles cannot reach
// it. It never talks to the program itself: it only sends messages to the
// background part, which holds the token.
//
// Its first half is pure rules (where the button goes, when it hides, which
// YouTube video a page names); they are also loaded by rules.js and the
// tests, which is why they are set as the global vtlPage before the page
// part starts (in a page that global lives in the extension's own world).
(() => {
  const MIN_W = 200;
  const MIN_H = 120;
  const INSET = 8;
  const HIDE_AFTER_MS = 1400;
  const PIN_MS = 4000;
  const PROGRAM_PORTS = [28640, 28641, 28642, 28643, 28644];

  // The program's own windows get no button.
  function isProgramWindow(hostname, port) {
    return (hostname === '127.0.0.1' || hostname === 'localhost') && PROGRAM_PORTS.includes(Number(port));
  }

  const bigEnough = (r) => !!r && r.width >= MIN_W && r.height >= MIN_H;
  const holds = (r, x, y) => !!r && x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;

  // The index of the largest big enough box that holds the point, -1 for none.
  function videoAt(boxes, x, y) {
    let best = -1;
    let bestArea = 0;
    boxes.forEach((r, i) => {
      if (!bigEnough(r) || !holds(r, x, y)) return;
      const area = r.width * r.height;
      if (area > bestArea) { best = i; bestArea = area; }
    });
    return best;
  }

  // Whether any part of the box is inside the window.
  const inView = (r, view) => r.left < view.width && r.top < view.height && r.left + r.width > 0 && r.top + r.height > 0;

  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

  // The button's top left corner: 8 pixels inside the video's top right
  // corner (top left when left is set), kept inside the window.
  function buttonPlace(video, button, view, left = false) {
    const x = left ? video.left + INSET : video.left + video.width - INSET - button.width;
    const y = video.top + INSET;
    return {
      left: Math.round(clamp(x, 0, Math.max(0, view.width - button.width))),
      top: Math.round(clamp(y, 0, Math.max(0, view.height - button.height))),
    };
  }

  // The list opens under the button, aligned with the button's outer edge;
  // above it when there is no room below; always inside the window.
  function listPlace(btn, button, list, view, left = false) {
    let x = left ? btn.left : btn.left + button.width - list.width;
    let y = btn.top + button.height + 4;
    if (y + list.height > view.height && btn.top - 4 - list.height >= 0) y = btn.top - 4 - list.height;
    x = clamp(x, 0, Math.max(0, view.width - list.width));
    y = clamp(y, 0, Math.max(0, view.height - list.height));
    return { left: Math.round(x), top: Math.round(y) };
  }

  // Whether the button goes now. s: {now, fits (the video is there, big
  // enough and in view), fullscreen, answering, listOpen, over (pointer on
  // the video or the button), leftAt (when the pointer left, 0 while over),
  // pinnedUntil (a video that just started playing keeps it until then)}.
  function shouldHide(s) {
    if (!s.fits || s.fullscreen) return true;
    if (s.answering || s.listOpen || s.over) return false;
    const until = Math.max(s.leftAt ? s.leftAt + HIDE_AFTER_MS : 0, s.pinnedUntil || 0);
    return s.now >= until;
  }

  // ---- YouTube

  const YT_HOSTS = ['youtube.com', 'youtube-nocookie.com'];
  const YT_SHORT = 'youtu.be';
  const YT_MUSIC = 'music.youtube.com';
  const YT_ID = /^[A-Za-z0-9_-]{11}$/;

  function hostOf(url) {
    try { return new URL(url).hostname.toLowerCase(); } catch { return ''; }
  }

  function isYouTube(url) {
    const h = hostOf(url);
    return h === YT_SHORT || YT_HOSTS.some((d) => h === d || h.endsWith('.' + d));
  }

  const validId = (id) => (YT_ID.test(id || '') && id !== 'videoseries' && id !== 'live_stream' ? id : '');

  // The video an address names, or "".
  function youTubeId(url) {
    let u;
    try { u = new URL(url); } catch { return ''; }
    const h = u.hostname.toLowerCase();
    const segs = u.pathname.split('/').filter(Boolean);
    if (h === YT_SHORT) return validId(segs[0]);
    if (!isYouTube(url)) return '';
    if (u.pathname === '/watch') return validId(u.searchParams.get('v'));
    if (['shorts', 'embed', 'live', 'v'].includes(segs[0])) return validId(segs[1]);
    return '';
  }

  // A watch page or a short: the page of the one video it plays.
  function isWatchPage(url) {
    try {
      const p = new URL(url).pathname;
      return isYouTube(url) && (p === '/watch' || p.startsWith('/shorts/')) && !!youTubeId(url);
    } catch { return false; }
  }

  // The watch address of a video: on the music host when the page is there.
  function watchUrl(id, pageUrl) {
    const host = hostOf(pageUrl) === YT_MUSIC ? YT_MUSIC : 'www.youtube.com';
    return `https://${host}/watch?v=${id}`;
  }

  // The nearest block (listed from the video outwards, each as its links)
  // with at most 40 links that all name one and the same video.
  function idFromBlocks(blocks) {
    for (const links of blocks.slice(0, 10)) {
      if (links.length > 40) continue;
      const ids = new Set(links.map(youTubeId).filter(Boolean));
      if (ids.size === 1) return [...ids][0];
    }
    return '';
  }

  globalThis.vtlPage = {
    MIN_W, MIN_H, HIDE_AFTER_MS, PIN_MS,
    isProgramWindow, bigEnough, videoAt, inView, buttonPlace, listPlace, shouldHide,
    isYouTube, youTubeId, isWatchPage, watchUrl, idFromBlocks,
  };

  // ================================================================ the page part

  if (typeof document === 'undefined' || typeof location === 'undefined' || !/^https?:$/.test(location.protocol)) return;
  if (isProgramWindow(location.hostname, location.port)) return;
  const ext = globalThis.chrome ?? globalThis.browser;
  if (!ext?.runtime?.sendMessage) return;

  // A newer copy (after the extension was reloaded) replaces this one.
  try { if (typeof window.__vtlStop === 'function') window.__vtlStop(); } catch { /* left by a page */ }
  for (const el of document.querySelectorAll('vtl-vantrel')) el.remove();

  const I = globalThis.vtlI18n;
  const top = window === window.top;
  const onYouTube = isYouTube(location.href);
  const CFG_EVERY_MS = 30000;
  const MOVE_EVERY_MS = 150;
  const LEARN_EVERY_MS = 700;
  const TICK_MS = 200;

  let lang = 'en';
  let wanted = false;
  let cfgAt = 0;
  let asking = null;
  let stopped = false;

  let host = null;
  let shadow = null;
  let btn = null;
  let list = null;
  let toastTimer = 0;

  let video = null;       // the video the button belongs to
  let answering = false;  // a press is being answered
  let listOpen = false;
  let pinnedUntil = 0;
  let leftAt = 0;
  let reported = '';      // the last source reported as elementSrc
  let tickTimer = 0;
  let gen = 0;            // bumped when the button goes: late answers are dropped
  const pointer = { x: -1, y: -1, onUs: false };
  const yt = { video: null, id: '', seq: 0, at: 0 };

  const t = (key, vars) => (I ? I.t(lang, key, vars) : key);
  const now = () => Date.now();

  // A message to the background part; null when it did not answer. A page
  // part whose extension has gone stops at its first failing message.
  async function send(msg) {
    try {
      const r = await ext.runtime.sendMessage(msg);
      return r ?? null;
    } catch {
      if (!ext.runtime?.id) stop();
      return null;
    }
  }

  function askCfg() {
    if (!asking) {
      // The top document says when it began, for the tab's media list.
      asking = send(top ? { type: 'cfg', docStart: performance.timeOrigin } : { type: 'cfg' }).then((r) => {
        if (r) {
          lang = r.lang || lang;
          wanted = r.media === true;
          cfgAt = now();
          if (btn) btn.lastChild.textContent = t('button');
        }
        if (!wanted) hide();
      }).finally(() => { asking = null; });
    }
    return asking;
  }
  const freshCfg = () => { if (now() - cfgAt > CFG_EVERY_MS) askCfg(); };

  // ---------------------------------------------------------------- overlay

  const MARK = '<svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true" fill="none" stroke="#0E1A2E" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">'
    + '<path d="M5.5 15.06A7 7 0 1 1 12.5 15.06"/><path d="M9 4.8v8.4M5.9 10.1 9 13.2l3.1-3.1"/></svg>';

  const STYLE = `
    :host { all: initial !important; }
    * { box-sizing: border-box; }
    .btn { position: fixed; display: flex; align-items: center; gap: 6px; height: 30px; margin: 0; padding: 0 11px 0 7px;
      border: 0; border-radius: 6px; background: #FF5A1F; color: #0E1A2E; cursor: pointer; pointer-events: auto;
      font: 600 13px/30px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; white-space: nowrap;
      box-shadow: 0 2px 8px rgba(0,0,0,.35); user-select: none; }
    .btn:hover { background: #E8501A; }
    .btn:focus-visible { outline: 2px solid #fff; outline-offset: 1px; }
    .btn svg { flex: none; }
    .list { position: fixed; min-width: 250px; max-width: 340px; max-height: 300px; overflow-y: auto; margin: 0; padding: 4px 0;
      border-radius: 6px; background: #fff; color: #0E1A2E; pointer-events: auto; box-shadow: 0 6px 24px rgba(0,0,0,.35);
      font: 13px/1.35 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; text-align: left; }
    .row { display: flex; align-items: baseline; gap: 10px; width: 100%; margin: 0; padding: 7px 12px; border: 0;
      background: transparent; color: inherit; font: inherit; text-align: left; cursor: pointer; }
    .row:hover, .row:focus-visible { background: #FFE7DD; outline: none; }
    .row .name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .row .tag { flex: none; color: #5B6577; font-size: 12px; }
    .row.page { border-top: 1px solid #E6E8EC; color: #B43E10; font-weight: 600; }
    .note { padding: 7px 12px; color: #4A5466; }
    .note.bad { color: #B42318; }
    .toast { position: fixed; right: 16px; bottom: 16px; max-width: 360px; padding: 10px 14px; border-radius: 6px;
      background: #0E1A2E; color: #fff; font: 13px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif;
      box-shadow: 0 4px 16px rgba(0,0,0,.3); pointer-events: none; }
    [hidden] { display: none !important; }
  `;

  // Events inside the overlay stay there: the page sees none of its clicks
  // and key presses. They are stopped at the window in the capture phase,
  // before the page's own listeners there (this part starts before the
  // page's scripts), and handled by keptEvent; the shadow root stops them
  // too, for a copy put into a page that was already running.
  const KEPT = ['click', 'dblclick', 'auxclick', 'mousedown', 'mouseup', 'pointerdown', 'pointerup', 'contextmenu',
    'keydown', 'keyup', 'keypress', 'wheel', 'touchstart', 'touchend', 'input', 'focusin', 'focusout'];
  const rowChoice = new WeakMap();  // a row of the list -> what choosing it does

  // The user's own presses and key strokes (trusted events only, which a
  // page cannot make), noted for the background part: it asks whether one
  // came just before a download. The page's activation alone does not tell:
  // a page can use it up (a pop-under window) before its download starts.
  const GESTURES = ['pointerdown', 'mousedown', 'pointerup', 'touchend', 'keydown', 'click'];
  function noteGesture(e) {
    if (e.isTrusted && !(e.type === 'keydown' && e.key === 'Escape')) window.__vtlGestureAt = Date.now();
  }

  function keptEvent(e) {
    if (!host || e.target !== host) return;
    e.stopImmediatePropagation();
    if (e.type === 'keydown') {
      if (e.key === 'Escape') closeList();
      return;
    }
    if (e.type !== 'click' || !e.isTrusted) return;
    e.preventDefault();
    // A click from the keyboard has no place: it is the focused button's.
    const at = e.detail === 0 ? shadow.activeElement : shadow.elementFromPoint(e.clientX, e.clientY);
    const b = at && at.closest ? at.closest('button') : null;
    if (!b) return;
    if (b === btn) press();
    else if (rowChoice.has(b)) rowChoice.get(b)();
  }

  function overlay() {
    if (host && host.isConnected) return shadow;
    host = document.createElement('vtl-vantrel');
    // Inline and important, so that page styles cannot move, hide or shape
    // it; the host itself takes no room and no events.
    host.style.cssText = 'all: initial !important; position: fixed !important; left: 0 !important; top: 0 !important;'
      + ' width: 0 !important; height: 0 !important; display: block !important; visibility: visible !important;'
      + ' opacity: 1 !important; pointer-events: none !important; z-index: 2147483647 !important;';
    shadow = host.attachShadow({ mode: 'closed' });
    const style = document.createElement('style');
    style.textContent = STYLE;
    shadow.append(style);
    for (const type of KEPT) shadow.addEventListener(type, (e) => e.stopPropagation());
    btn = null;
    list = null;
    (document.body || document.documentElement).append(host);
    return shadow;
  }

  function button() {
    const root = overlay();
    if (btn) return btn;
    btn = document.createElement('button');
    btn.className = 'btn';
    btn.type = 'button';
    btn.hidden = true;
    btn.innerHTML = MARK;
    btn.append(document.createElement('span'));
    btn.lastChild.textContent = t('button');
    list = document.createElement('div');
    list.className = 'list';
    list.hidden = true;
    list.setAttribute('role', 'menu');
    root.append(btn, list);
    return btn;
  }

  const view = () => ({ width: document.documentElement.clientWidth || innerWidth, height: document.documentElement.clientHeight || innerHeight });
  const previewLeft = () => onYouTube && !!video && isPreview(video);

  function place() {
    if (!btn || btn.hidden || !video) return;
    const r = video.getBoundingClientRect();
    const size = { width: btn.offsetWidth || 170, height: btn.offsetHeight || 30 };
    const p = buttonPlace(r, size, view(), previewLeft());
    btn.style.left = p.left + 'px';
    btn.style.top = p.top + 'px';
    if (!list.hidden) {
      const q = listPlace(p, size, { width: list.offsetWidth, height: list.offsetHeight }, view(), previewLeft());
      list.style.left = q.left + 'px';
      list.style.top = q.top + 'px';
    }
  }

  function showFor(v) {
    if (stopped || !wanted) return;
    freshCfg();
    if (video !== v) {
      if (answering || listOpen) return;
      closeList();
      video = v;
    }
    const b = button();
    b.lastChild.textContent = t('button');
    b.hidden = false;
    place();
    reportSource(v);
    if (!tickTimer) tickTimer = setInterval(tick, TICK_MS);
  }

  function hide() {
    gen++;
    answering = false;
    closeList(true);
    if (btn) btn.hidden = true;
    video = null;
    pinnedUntil = 0;
    leftAt = 0;
    clearInterval(tickTimer);
    tickTimer = 0;
  }

  function closeList(force = false) {
    if (!list || (answering && !force)) return;
    list.hidden = true;
    list.replaceChildren();
    listOpen = false;
  }

  const fullscreen = () => !!(document.fullscreenElement || document.webkitFullscreenElement);

  function tick() {
    if (stopped) return;
    const v = video;
    const r = v && v.isConnected ? v.getBoundingClientRect() : null;
    const fits = !!r && bigEnough(r) && inView(r, view());
    const over = pointer.onUs || (!!r && holds(r, pointer.x, pointer.y));
    if (over) leftAt = 0;
    else if (!leftAt) leftAt = now();
    if (shouldHide({ now: now(), fits, fullscreen: fullscreen(), answering, listOpen, over, leftAt, pinnedUntil })) {
      hide();
      return;
    }
    place();
  }

  // The size of a file as the page itself received it: a whole answer (200)
  // among the page's resource timings, not compressed on the way; 0 when
  // the page does not know (a range, another site that keeps its timings).
  function pageKnownSize(src) {
    let size = 0;
    try {
      for (const e of performance.getEntriesByName(src)) {
        if (e.responseStatus === 200 && e.encodedBodySize > 0 && e.encodedBodySize === e.decodedBodySize) {
          size = Math.max(size, e.encodedBodySize);
        }
      }
    } catch { /* no timings here */ }
    return size;
  }

  // The video's own source, when it is a web address, is noted for the tab.
  function reportSource(v) {
    const src = v.currentSrc || v.src || '';
    if (!/^https?:\/\//i.test(src) || src === reported) return;
    reported = src;
    send({ type: 'elementSrc', src, size: pageKnownSize(src) });
  }

  // ---------------------------------------------------------------- the list

  function note(text, bad = false) {
    const d = document.createElement('div');
    d.className = bad ? 'note bad' : 'note';
    d.textContent = String(text);
    return d;
  }

  function row(label, tag, onChoose, cls = '') {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls ? 'row ' + cls : 'row';
    b.setAttribute('role', 'menuitem');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = label;
    name.title = label;
    b.append(name);
    if (tag) {
      const tg = document.createElement('span');
      tg.className = 'tag';
      tg.textContent = tag;
      b.append(tg);
    }
    rowChoice.set(b, onChoose);
    return b;
  }

  function showList(...kids) {
    button();
    list.replaceChildren(...kids);
    list.hidden = false;
    listOpen = true;
    place();
  }

  // The video of the page: the frame's address for a video inside a frame
  // (the background part adds the tab's as the second), else this page's.
  function pageVideoMsg(url) {
    if (url) return { type: 'pageVideo', url };
    return top ? { type: 'pageVideo', url: location.href } : { type: 'pageVideo', frameUrl: location.href };
  }

  async function choose(msg) {
    if (answering) return;
    const g = gen;
    answering = true;
    showList(note(t('opening')));
    const r = await send(msg.type === 'download' ? { ...msg, referrer: location.href } : msg);
    if (stopped || g !== gen) return;
    answering = false;
    if (r && r.ok) {
      showList(note(t('sent')));
      setTimeout(() => { if (!answering) closeList(); }, 1500);
      return;
    }
    showList(note(r ? (r.error || t('errAdd')) : t('off'), true));
  }

  async function press() {
    if (answering || !video) return;
    if (listOpen) { closeList(); return; }
    const v = video;
    const g = gen;
    answering = true;
    showList(note(t('looking')));
    try {
      if (onYouTube) await pressYouTube(v, g);
      else await pressMedia(v, g);
    } finally {
      if (g === gen) answering = false;
    }
  }

  async function pressMedia(v, g) {
    const src = v.currentSrc || v.src || '';
    const web = /^https?:\/\//i.test(src);
    const r = await send({ type: 'media', src: web ? src : '', size: web ? pageKnownSize(src) : 0 });
    if (stopped || g !== gen) return;
    if (!r) { showList(note(t('off'), true)); return; }
    if (r.status !== 'ok') { showList(note(r.text || t('off'), true)); return; }
    const c = r.choices || { rows: [], notes: [], live: false };
    // Nothing to list, but the page plays a stream of its own making: the
    // program looks at the page itself.
    if (!c.rows.length && !c.live && (src.startsWith('blob:') || r.dash)) {
      answering = false;
      await choose(pageVideoMsg());
      return;
    }
    const kids = c.rows.map((x) => row(x.label, x.tag, () => choose(x.msg)));
    for (const n of c.notes) kids.push(note(n));
    if (r.web !== false) kids.push(row(t('pageVideo'), '', () => choose(pageVideoMsg()), 'page'));
    showList(...kids);
  }

  // ---------------------------------------------------------------- YouTube

  function isPreview(v) {
    return !!v.closest('ytd-video-preview, #video-preview, #inline-preview-player, ytd-inline-player-container, ytd-thumbnail');
  }

  const idOf = (a) => (a && a.href ? youTubeId(a.href) : '');

  // Which video this is, by the clues in order; "" when none tells.
  async function findVideo(v) {
    const preview = isPreview(v);
    if (!preview && isWatchPage(location.href)) return youTubeId(location.href);
    if (preview) {
      const box = v.closest('ytd-video-preview, #video-preview, #inline-preview-player') || v;
      const id = idOf(v.closest('a[href]')) || idOf(box.querySelector('a[href*="/watch"], a[href*="/shorts/"]'));
      if (id) return id;
    }
    const mark = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
    v.setAttribute('data-vtl-probe', mark);
    let probed = '';
    try { probed = validOrEmpty((await send({ type: 'ytProbe', mark }))?.id); } finally { v.removeAttribute('data-vtl-probe'); }
    if (probed) return probed;
    const player = v.closest('.html5-video-player, #movie_player');
    const titled = idOf(player?.querySelector('a.ytp-title-link[href]'));
    if (titled) return titled;
    const own = youTubeId(location.href);
    if (own) return own;
    const blocks = [];
    for (let el = v.parentElement; el && blocks.length < 10; el = el.parentElement) {
      blocks.push(Array.from(el.querySelectorAll('a[href]'), (a) => a.href).slice(0, 41));
    }
    return idFromBlocks(blocks);
  }
  const validOrEmpty = (id) => (typeof id === 'string' && YT_ID.test(id) ? id : '');

  // While the pointer rests on a preview, learn its video, so that it is
  // known after the preview stops; the newest lookup wins.
  function learn(v) {
    if (!onYouTube || !isPreview(v) || now() - yt.at < LEARN_EVERY_MS) return;
    yt.at = now();
    const seq = ++yt.seq;
    findVideo(v).then((id) => {
      if (seq === yt.seq && id) { yt.video = v; yt.id = id; }
    }, () => {});
  }

  async function pressYouTube(v, g) {
    let id = yt.video === v && yt.id ? yt.id : '';
    if (!id) {
      yt.seq++;
      id = await findVideo(v);
    }
    if (stopped || g !== gen) return;
    if (!id) { showList(note(t('ytWhich'))); return; }
    answering = false;
    await choose(pageVideoMsg(watchUrl(id, location.href)));
  }

  // ---------------------------------------------------------------- the page's events

  function videoUnderPointer() {
    const vids = Array.from(document.getElementsByTagName('video'));
    const i = videoAt(vids.map((x) => x.getBoundingClientRect()), pointer.x, pointer.y);
    return i < 0 ? null : vids[i];
  }

  function onPointer() {
    if (stopped || !wanted || fullscreen()) return;
    if (pointer.onUs) { leftAt = 0; return; }
    const v = videoUnderPointer();
    if (v) {
      leftAt = 0;
      showFor(v);
      learn(v);
    }
  }

  let moveTimer = 0;
  let lastMove = 0;
  function onMove(e) {
    pointer.x = e.clientX;
    pointer.y = e.clientY;
    pointer.onUs = !!host && e.target === host;
    if (moveTimer) return;
    moveTimer = setTimeout(() => {
      moveTimer = 0;
      lastMove = now();
      onPointer();
    }, Math.max(0, lastMove + MOVE_EVERY_MS - now()));
  }
  function onLeave() {
    pointer.x = -1;
    pointer.y = -1;
    pointer.onUs = false;
  }

  // A large video that starts playing shows the button for a while.
  function onPlay(e) {
    const v = e.target;
    if (stopped || !wanted || !(v instanceof HTMLVideoElement) || fullscreen()) return;
    const r = v.getBoundingClientRect();
    if (!bigEnough(r) || !inView(r, view()) || (video && video !== v && (answering || listOpen))) return;
    showFor(v);
    pinnedUntil = now() + PIN_MS;
  }

  function onDown(e) {
    if (listOpen && !answering && e.target !== host) closeList();
  }

  function showToast(text) {
    if (!top || stopped || !text) return;
    const root = overlay();
    root.querySelector('.toast')?.remove();
    const box = document.createElement('div');
    box.className = 'toast';
    box.textContent = String(text);
    root.append(box);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => box.remove(), 4500);
  }

  // A link that names its download (download="..."): the browser honours
  // the name for links of the page's own origin, and the program should too.
  function onClick(e) {
    const a = e.target instanceof Element ? e.target.closest('a[download], area[download]') : null;
    if (!a || !a.getAttribute('download') || !/^https?:\/\//i.test(a.href)) return;
    let same = false;
    try { same = new URL(a.href).origin === location.origin; } catch { /* not an address */ }
    if (same) send({ type: 'linkName', url: a.href });
  }

  function onMessage(msg) {
    if (msg && msg.type === 'vtl-toast') showToast(msg.text);
  }

  const listeners = [
    [document, 'mousemove', onMove, { capture: true, passive: true }],
    [document.documentElement, 'mouseleave', onLeave, { passive: true }],
    [document, 'play', onPlay, true],
    [document, 'mousedown', onDown, true],
    [document, 'click', onClick, true],
    ...GESTURES.map((type) => [window, type, noteGesture, true]),
    ...KEPT.map((type) => [window, type, keptEvent, true]),
    [document, 'fullscreenchange', () => { if (fullscreen()) hide(); }, false],
  ];

  function stop() {
    if (stopped) return;
    stopped = true;
    clearTimeout(toastTimer);
    clearTimeout(moveTimer);
    clearInterval(tickTimer);
    for (const [target, type, fn, opts] of listeners) target.removeEventListener(type, fn, opts);
    try { ext.runtime.onMessage.removeListener(onMessage); } catch { /* extension gone */ }
    host?.remove();
  }
  window.__vtlStop = stop;

  try { ext.runtime.onMessage.addListener(onMessage); } catch { stop(); return; }
  for (const [target, type, fn, opts] of listeners) target.addEventListener(type, fn, opts);

  // A video that was already playing before this part arrived counts as
  // just started.
  askCfg().then(() => {
    if (stopped || !wanted) return;
    const playing = Array.from(document.getElementsByTagName('video'))
      .filter((v) => !v.paused && !v.ended && bigEnough(v.getBoundingClientRect()) && inView(v.getBoundingClientRect(), view()))
      .sort((a, b) => b.clientWidth * b.clientHeight - a.clientWidth * a.clientHeight);
    if (playing.length) onPlay({ target: playing[0] });
  });
})();
