// Self-reload. The extension runs from the folder the program writes at
// each start, so the browser never updates it by itself: an unpacked
// extension compares the version of the "manifest.json" in its folder with
// the version it runs, and reloads itself when the folder is newer.
import { compareVersions } from './rules.js';

const ext = globalThis.chrome ?? globalThis.browser;

// {running, folder, newer}: folder is "" when it cannot be read or the
// extension is not loaded from a folder.
export async function folderState() {
  const running = ext.runtime.getManifest().version;
  const out = { running, folder: '', newer: false };
  try {
    const self = await ext.management?.getSelf?.();
    if (!self || self.installType !== 'development') return out;
    const r = await fetch(ext.runtime.getURL('manifest.json'), { cache: 'no-store' });
    const m = await r.json();
    out.folder = typeof m.version === 'string' ? m.version : '';
    out.newer = !!out.folder && compareVersions(out.folder, running) > 0;
  } catch { /* no folder to look at */ }
  return out;
}

async function getLocal(key) {
  try { return (await ext.storage.local.get(key))[key]; } catch { return undefined; }
}

async function setLocal(obj) {
  try { await ext.storage.local.set(obj); return true; } catch { return false; }
}

// The background part reloads once per folder version; a reload that did
// not happen is not tried again for the same version. Without storage it
// never reloads (it could not tell a second try from the first).
export async function backgroundReload() {
  const st = await folderState();
  if (!st.newer) return false;
  if ((await getLocal('reloadedFor')) === st.folder) return false;
  if (!(await setLocal({ reloadedFor: st.folder }))) return false;
  ext.runtime.reload();
  return true;
}

// The toolbar window may reload at most twice per folder version; gives the
// folder state and whether it will reload (after showing a note).
export async function popupReloadAllowed() {
  const st = await folderState();
  if (!st.newer) return { ...st, reload: false };
  const tries = (await getLocal('reloadTries')) || {};
  const n = tries.v === st.folder ? Number(tries.n) || 0 : 0;
  if (n >= 2) return { ...st, reload: false };
  if (!(await setLocal({ reloadTries: { v: st.folder, n: n + 1 } }))) return { ...st, reload: false };
  return { ...st, reload: true };
}

export function reloadNow() { ext.runtime.reload(); }
