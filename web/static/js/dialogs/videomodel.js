// Rules of the video dialog and the tool list, kept apart from the page so
// they can be tested under node.

const MEDIA_EXTS = new Set(['mp4', 'm4v', 'mkv', 'webm', 'mov', 'flv', 'avi', 'wmv', 'ts', '3gp', 'mp3', 'm4a',
  'aac', 'opus', 'ogg', 'oga', 'weba', 'wav', 'flac', 'mka', 'wma']);

// H:MM:SS from an hour on, else MM:SS; "" for no length.
export function fmtDuration(sec) {
  const s = Math.round(Number(sec) || 0);
  if (s <= 0) return '';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

// A yt-dlp version is a release date (yyyy.mm.dd); more than 60 days old
// asks for an update. Other texts never do.
export function ytdlpTooOld(version, nowMs = Date.now()) {
  const m = /^(\d{4})\.(\d{1,2})\.(\d{1,2})/.exec(String(version || '').trim());
  if (!m) return false;
  const at = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return (nowMs - at) / 86400000 > 60;
}

// The choice selected when an answer arrives: none when ffmpeg is needed,
// so a quick press cannot fetch the sound instead of the picture.
export function preselect(probe) {
  if (!probe || probe.needFfmpeg) return -1;
  return (probe.formats || []).length ? 0 : -1;
}

// The name to save under: the user's own name keeps its base, else the
// answer's; either gets the choice's extension.
export function nameFor(answerBase, ext, typed) {
  let base = String(typed || '').trim();
  if (base) {
    const dot = base.lastIndexOf('.');
    if (dot > 0 && MEDIA_EXTS.has(base.slice(dot + 1).toLowerCase())) base = base.slice(0, dot);
  } else {
    base = String(answerBase || '').trim();
  }
  if (!base) return '';
  return ext ? `${base}.${ext}` : base;
}

// The category a choice goes to, when the settings have it.
export function categoryFor(format, categories) {
  const want = format && format.audio ? 'music' : 'video';
  return (categories || []).some((c) => c.id === want) ? want : '';
}

// What the dialog tells about the tools and the last answer.
// tools: the /tools list; probe: the last answer (or null); o.lastCode: the
// error code of the last failed look-up; o.now: the time (ms).
// Returns {notes: [{kind, key, vars}], install: {names, mb}, manual: [names], update}.
export function videoNotes(tools, probe, o = {}) {
  const by = Object.fromEntries((tools || []).map((x) => [x.name, x]));
  const notes = [];
  const missing = (n) => by[n] && !by[n].installed;
  for (const x of tools || []) {
    if (x.installing) notes.push({ kind: 'info', key: 'vid.installing', vars: { name: x.name, pct: Math.round((x.progress || 0) * 100) + '%' } });
  }
  if (missing('yt-dlp')) notes.push({ kind: 'warn', key: 'vid.needAll' });
  if (missing('ffmpeg')) {
    notes.push(probe && probe.needFfmpeg ? { kind: 'warn', key: 'vid.needFfmpegNow' } : { kind: 'info', key: 'vid.needFfmpeg' });
    const offered = Math.max(0, ...((probe && probe.formats) || []).map((f) => f.height || 0));
    if (probe && probe.bestHeight > offered) notes.push({ kind: 'info', key: 'vid.moreWithFfmpeg', vars: { h: probe.bestHeight } });
  }
  if (missing('deno')) notes.push({ kind: 'info', key: 'vid.needDeno' });
  const yt = by['yt-dlp'];
  let update = false;
  if (yt && yt.installed && !yt.installing) {
    if (o.lastCode === 'site') { notes.push({ kind: 'info', key: 'vid.tryUpdate' }); update = !!yt.canInstall; }
    else if (ytdlpTooOld(yt.version, o.now)) { notes.push({ kind: 'info', key: 'vid.oldYtdlp' }); update = !!yt.canInstall; }
  }
  for (const x of tools || []) {
    if (x.error && !x.installing) notes.push({ kind: 'error', key: 'vid.installFailed', vars: { name: x.name, err: x.error } });
  }
  if (probe && probe.listCount > 1) notes.push({ kind: 'info', key: 'vid.listNote', vars: { n: probe.listCount } });
  const installable = (tools || []).filter((x) => !x.installed && !x.installing && x.canInstall);
  const manual = (tools || []).filter((x) => !x.installed && !x.canInstall).map((x) => x.name);
  return {
    notes,
    install: { names: installable.map((x) => x.name), mb: installable.reduce((s, x) => s + (x.approxMB || 0), 0) },
    manual,
    update,
  };
}

// The installed set, to notice a change.
export function installedKey(tools) {
  return (tools || []).filter((x) => x.installed).map((x) => x.name).sort().join(',');
}
