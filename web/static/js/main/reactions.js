// What the main window does about what a poll brought: the completion
// window or toast of each finished download, the toast of each failure,
// the pairing questions of browser extensions and the shutdown countdown.

import { t, errText, fmtNum } from '../i18n/i18n.js';
import { toast, findDialog } from '../shell/win.js';
import { progressOpen, progressToDone, completionFor } from '../dialogs/download.js';
import { openPairing, openShutdown } from '../dialogs/shared.js';

// Gives react(ev), called with each poll's event after the window shows it.
export function pollReactions(store) {
  let shutdownShown = false;
  const pairClosed = new Map();
  const pairOpen = new Map();  // origin -> its open question

  return function react(ev) {
    // The engine hands on every completion and final failure, also those
    // that began and ended between two polls, whatever the statuses show now.
    // A download still waiting for its add dialog shows its completion
    // there; the main window reacts once it is confirmed.
    const done = ev.events.slice();
    for (const tr of ev.transitions) {
      const v = store.items.get(tr.id);
      if (v && tr.wasPending && !v.pending && tr.to === 'completed' && !done.some((e) => e.id === v.id))
        done.push({ type: 'completed', id: v.id, name: v.fileName });
    }
    for (const e of done) {
      const v = store.items.get(e.id) || { id: e.id, fileName: e.name, err: e.error || '' };
      if (v.pending) continue;
      if (e.type === 'completed') {
        if (findDialog('done:' + v.id)) continue;
        if (progressOpen(v.id)) progressToDone(v.id, v);
        else completionFor(store, v, { checkQueue: true, queued: !!e.queued, passive: true });
      } else if (!progressOpen(v.id)) {
        toast(t('msg.failed', { name: v.fileName || e.name, err: errText(v) }), 'error', 7000,
          { group: 'failed', many: (n) => t('msg.failedMany', { n: fmtNum(n) }) });
      }
    }
    const now = Date.now();
    const asked = new Set();
    for (const p of store.pairing) {
      if (!p || !p.origin) continue;
      asked.add(p.origin);
      if (now - (pairClosed.get(p.origin) || 0) < 5000) continue;
      const d = openPairing(store, p);
      if (d) {
        pairOpen.set(p.origin, d);
        d.closed.then(() => { pairOpen.delete(p.origin); pairClosed.set(p.origin, Date.now()); });
      }
    }
    // A question answered elsewhere (another main window) closes here too,
    // without an answer of this window's.
    for (const [origin, d] of pairOpen) if (!asked.has(origin)) d.close('answered');
    if (store.shutdown > 0) {
      if (!shutdownShown) { shutdownShown = true; openShutdown(store); }
    } else shutdownShown = false;
  };
}
