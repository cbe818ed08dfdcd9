// The main window's commands on the selection and on the program: start,
// stop, delete, the queues, the speed limit, the link lists in and out,
// and the exit.

import { h, isActive, canResume, canStop, copyText, saveTextFile } from '../shell/util.js';
import { t, apiErrText } from '../i18n/i18n.js';
import { toast, confirmBox, openMenu } from '../shell/win.js';
import { openProgress, confirmDelete, bulk, openFile, addTorrentFile } from '../dialogs/download.js';
import { openLimiter } from '../dialogs/options.js';
import { openBatch } from '../dialogs/tools.js';

// The selected downloads' views, in the order they were selected.
export const selViews = (store, sel) => [...sel].map((id) => store.items.get(id)).filter(Boolean);

const ids = (vs) => vs.map((v) => v.id);

// o: store, model, sel (the selected ids), queueAnchor() (where the queue
// menu opens when no button is given).
export function mainCommands(o) {
  const { store, model, sel } = o;
  const allViews = () => [...store.items.values()].filter((v) => !v.pending);
  const selected = () => selViews(store, sel);

  function activate(id) {
    const v = store.items.get(id);
    if (!v) return;
    if (v.status === 'completed') openFile(store, id);
    else openProgress(store, id, { view: v });
  }

  function cmdResume() { bulk(store, ids(selected().filter(canResume)), 'start'); }
  function cmdStop() { bulk(store, ids(selected().filter(canStop)), 'pause'); }
  function cmdSpace() {
    const vs = selected();
    if (!vs.length) return;
    if (vs.some((v) => isActive(v.status))) bulk(store, ids(vs.filter((v) => v.status !== 'completed')), 'pause');
    else bulk(store, ids(vs.filter(canResume)), 'start');
  }
  async function cmdStopAll() {
    try { await store.api.post('/stop-all', {}); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdDelete() {
    const vs = selected();
    if (vs.length) confirmDelete(store, ids(vs));
  }
  async function cmdDeleteDone() {
    const n = model.count('finished');
    if (!n) { toast(t('msg.noCompleted')); return; }
    const r = await confirmBox({ title: t('tb.deleteDone'), text: t('ask.deleteCompleted', { n }), check: t('ask.alsoFiles'), ok: t('tb.delete'), danger: true });
    if (!r.ok) return;
    try { await store.api.post('/remove-completed', { deleteFiles: r.checked }); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  async function cmdRedownload() {
    const vs = selected();
    if (!vs.length) return;
    const r = await confirmBox({ title: t('act.redownload').replace(/…$/, ''), text: t('ask.redownload', { n: vs.length }), icon: 'refresh' });
    if (r.ok) bulk(store, ids(vs), 'restart');
  }
  async function cmdExit() {
    const r = await confirmBox({
      title: t('act.exit'), icon: 'exit',
      text: model.activeN > 0 ? t('ask.exitActive', { n: model.activeN }) : t('ask.exit'),
      ok: t('act.exit'),
    });
    if (!r.ok) return;
    store.stopPolling();
    try { await store.api.post('/app/quit', {}); } catch { /* closing anyway */ }
    // A window the browser will not close keeps saying that the program ended.
    window.dispatchEvent(new Event('vtl:ended'));
    setTimeout(() => window.close(), 300);
  }
  function queueList() {
    const qs = (store.settings && store.settings.queues) || [];
    return qs.length ? qs : [{ id: 'main', name: '' }];
  }
  async function queueAct(id, what) {
    try { await store.api.post(`/queues/${encodeURIComponent(id)}/${what}`, {}); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdQueue(what, anchorEl) {
    const qs = queueList();
    if (qs.length <= 1) { queueAct(qs[0].id, what); return; }
    openMenu(qs.map((q) => ({
      label: store.queueName(q.id),
      icon: store.queueRunning(q.id) ? 'queueStart' : 'list',
      disabled: what === 'stop' ? !store.queueRunning(q.id) : store.queueRunning(q.id),
      action: () => queueAct(q.id, what),
    })), { anchor: anchorEl || o.queueAnchor() });
  }
  async function cmdLimitToggle() {
    if (!store.limitOn && !(store.limitKB > 0)) { openLimiter(store); return; }
    try { await store.api.post('/limit', { on: !store.limitOn, kb: 0 }); } catch (e) { toast(apiErrText(e), 'error'); }
    store.refreshSoon();
  }
  function cmdCopy() {
    const text = selected().map((v) => v.url).join('\n');
    if (text) copyText(text).then((ok) => { if (ok) toast(t('msg.copied'), 'ok', 2000); });
  }
  function cmdExport() {
    const vs = sel.size ? selected() : allViews();
    const urls = vs.filter((v) => !v.pending).map((v) => v.url);
    if (!urls.length) { toast(t('msg.nothingToExport')); return; }
    saveTextFile('vtl-links.txt', urls.join('\r\n') + '\r\n');
  }
  const fileIn = h('input', { type: 'file', accept: '.txt,.csv,.html,.htm', class: 'offscreen', tabindex: '-1', 'aria-label': t('act.import') });
  // A link list from a file (chosen or dropped): .txt, .csv, .html or .htm
  // of at most 8 MiB goes into the batch dialog.
  async function importList(f) {
    if (!/\.(txt|csv|html?)$/i.test(f.name || '')) { toast(t('msg.dropNotList', { name: f.name || '' }), 'error', 7000); return; }
    if (f.size > 8 * 1024 * 1024) { toast(t('msg.fileTooBig'), 'error'); return; }
    try { openBatch(store, { text: await f.text() }); } catch (e) { toast(String(e), 'error'); }
  }
  fileIn.addEventListener('change', () => {
    const f = fileIn.files && fileIn.files[0];
    fileIn.value = '';
    if (f) importList(f);
  });
  // .torrent files chosen: each added for its dialog.
  const torrentIn = h('input', { type: 'file', accept: '.torrent,application/x-bittorrent', multiple: true, class: 'offscreen', tabindex: '-1', 'aria-label': t('act.openTorrent') });
  torrentIn.addEventListener('change', () => {
    const fs = [...(torrentIn.files || [])];
    torrentIn.value = '';
    for (const f of fs.slice(0, 20)) addTorrentFile(store, f);
  });
  async function moveToQueue(q) { await bulk(store, ids(selected().filter((v) => v.status !== 'completed')), 'queue', { queue: q }); }

  return {
    activate, queueList, importList, moveToQueue,
    // The file chooser of Import list; the window places it in the page.
    fileIn,
    chooseList: () => fileIn.click(),
    // The file chooser of Open torrent file.
    torrentIn,
    chooseTorrent: () => torrentIn.click(),
    resume: cmdResume, stop: cmdStop, space: cmdSpace, stopAll: cmdStopAll, del: cmdDelete, deleteDone: cmdDeleteDone,
    redownload: cmdRedownload, exit: cmdExit, queue: cmdQueue, limitToggle: cmdLimitToggle, copy: cmdCopy, export: cmdExport,
  };
}
