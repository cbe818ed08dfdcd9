// Scheduler: the queues with their schedule, when-done action and files.

import { h, clear } from '../shell/util.js';
import { t, apiErrText, statusText } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { openDialog, toast, input, field, checkbox, select, tabStrip, confirmBox, choiceBox, timeInput } from '../shell/win.js';
import {
  deepCopy, tickedDays, toggleDay, newQueue, isMainQueue, queueFiles, moved, normTime, clampInt, boundsOf,
} from './dlgmodel.js';

const DAY_KEYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

// --- the queue list ------------------------------------------------------------

// The queues at the side, the chosen one (index sel) marked.
function drawQueues(side, qs, sel, o) {
  clear(side);
  qs.forEach((q, i) => {
    const b = h('button', { type: 'button', class: ['sch-q', i === sel && 'on'], role: 'option', 'aria-selected': String(i === sel) },
      icon('list'), h('span', { class: 'sch-qn' }, o.name(q)),
      o.running(q) ? h('span', { class: 'side-badge' }, t('queue.running')) : null);
    b.addEventListener('click', () => o.pick(i));
    side.appendChild(b);
  });
}

// --- schedule tab ----------------------------------------------------------------

// The queue's name, when it starts (and on which days), when it stops, and
// what follows once it is done. onName(text) follows the name as typed.
function scheduleTab(store, q, onName) {
  const main = isMainQueue(q);
  const name = input({ value: main ? store.queueName('main') : q.name, readOnly: main });
  name.addEventListener('input', () => { q.name = name.value; onName(name.value || q.id); });
  const sc = q.schedule;
  const en = checkbox(t('sch.enable'), { checked: sc.enabled, onChange: (v) => { sc.enabled = v; } });
  const start = timeInput({ value: sc.start, normalize: normTime, badText: t('sch.timeBad'), onChange: (v) => { sc.start = v; } });
  const days = h('div', { class: 'days' });
  const drawDays = () => {
    clear(days);
    const on = tickedDays(sc);
    DAY_KEYS.forEach((k, i) => {
      const c = checkbox(t('day.' + k), {
        checked: on.includes(i), className: 'day',
        onChange: (v) => {
          Object.assign(sc, toggleDay(sc, i, v));
          en.input.checked = sc.enabled;
          drawDays();
        },
      });
      days.appendChild(c.el);
    });
  };
  drawDays();
  const stop = timeInput({ value: sc.stop, label: t('lbl.stopTime'), normalize: normTime, badText: t('sch.timeBad'), disabled: !sc.stopOn, onChange: (v) => { sc.stop = v; } });
  const stopOn = checkbox(t('sch.stopAt'), { checked: sc.stopOn, onChange: (v) => { sc.stopOn = v; stop.disabled = !v; } });
  const hint = h('div', { class: 'hint', hidden: q.onDone !== 'shutdown' }, t('sch.shutdownHint'));
  const done = select([
    { value: '', label: t('sch.doneNothing') }, { value: 'exit', label: t('sch.doneExit') }, { value: 'shutdown', label: t('sch.doneShutdown') },
  ], q.onDone || '', (v) => { q.onDone = v; hint.hidden = v !== 'shutdown'; });
  return [
    field(t('sch.name'), name),
    en.el,
    h('div', { class: 'sub-fields' },
      field(t('sch.startAt'), start, t('sch.timeBad')),
      h('div', { class: 'field' }, h('div', { class: 'fl' }, t('sch.onDays')), days),
      h('div', { class: 'hrow' }, stopOn.el, stop)),
    h('div', { class: 'field' }, h('label', { class: 'fl', for: (done.id = 'sch-done') }, t('sch.onDone')), done, hint),
  ];
}

// --- files tab -------------------------------------------------------------------

// The queue's downloads in their order, moved up, down or out of the queue
// at once, and how many run together. o.busy() marks the list as being
// worked in; o.redraw() draws the tab again.
function filesTab(store, q, o) {
  const list = h('div', { class: 'sch-files' });
  list.addEventListener('pointerdown', () => o.busy());
  const files = q.id ? queueFiles([...store.items.values()], q.id) : [];
  if (!files.length) list.appendChild(h('div', { class: 'muted list-none' }, t('sch.noFiles')));
  const ids = files.map((v) => v.id);
  files.forEach((v, i) => {
    const up = h('button', { type: 'button', class: 'btn icon-btn', title: t('sch.up'), 'aria-label': t('sch.up'), disabled: i === 0 }, icon('up'));
    const down = h('button', { type: 'button', class: 'btn icon-btn', title: t('sch.down'), 'aria-label': t('sch.down'), disabled: i === files.length - 1 }, icon('down'));
    const rm = h('button', { type: 'button', class: 'btn icon-btn', title: t('act.removeFromQueue'), 'aria-label': t('act.removeFromQueue') }, icon('close'));
    const reorder = async (dir) => {
      const next = moved(ids, i, dir);
      if (!next) return;
      try {
        await store.api.post('/queues/' + encodeURIComponent(q.id) + '/order', { ids: next });
        next.forEach((id, k) => { const it = store.items.get(id); if (it) it.qpos = k + 1; });
        store.refreshSoon();
        o.redraw();
      } catch (e) { toast(apiErrText(e), 'error', 7000); }
    };
    up.addEventListener('click', () => reorder(-1));
    down.addEventListener('click', () => reorder(1));
    rm.addEventListener('click', async () => {
      try {
        const r = await store.api.post('/downloads/' + encodeURIComponent(v.id) + '/update', { queue: '' });
        if (r && r.id) store.items.set(r.id, r); else { const it = store.items.get(v.id); if (it) it.queue = ''; }
        store.refreshSoon();
        o.redraw();
      } catch (e) { toast(apiErrText(e), 'error', 7000); }
    });
    list.appendChild(h('div', { class: 'sch-file' }, h('span', { class: 'sch-fn', title: v.fileName }, v.fileName || v.url),
      h('span', { class: 'muted' }, statusText(v)), up, down, rm));
  });
  const lim = boundsOf(store.bounds, 'queues.maxActive');
  const max = input({ type: 'number', className: 'num', value: q.maxActive, min: lim.min, max: lim.max });
  max.addEventListener('input', () => { q.maxActive = clampInt(max.value, lim.min, lim.max, q.maxActive); });
  return [list, field(t('sch.maxActive'), h('div', { class: 'hrow unit-row' }, max, h('span', { class: 'muted' }, t('sch.maxActiveUnit'))),
    t('sch.maxActiveSmall'))];
}

// --- deleting a queue ------------------------------------------------------------

// Deletes queue q once confirmed. A confirmed deletion is carried out at
// once; other edits stay unsaved until Save. savedSig() is the queues as
// last saved; gives them without q, or null when nothing was deleted.
async function deleteQueue(store, q, name, savedSig, setError) {
  const a = await confirmBox({ title: t('sch.deleteQueue'), text: t('sch.deleteQueueAsk', { name }), danger: true, ok: t('tb.delete') });
  if (!a.ok) return null;
  const saved = (store.settings && store.settings.queues) || [];
  if (q.id && saved.some((x) => x.id === q.id)) {
    const s = deepCopy(store.settings || {});
    s.queues = saved.filter((x) => x.id !== q.id);
    try {
      store.applySettings(await store.api.put('/settings', s));
    } catch (e) { setError(apiErrText(e)); return null; }
    const base = JSON.parse(savedSig()).filter((x) => x.id !== q.id);
    toast(t('sch.deleted', { name }), 'ok');
    return JSON.stringify(base);
  }
  const base = JSON.parse(savedSig());
  const k = base.findIndex((x) => JSON.stringify(x) === JSON.stringify(q));
  if (k >= 0 && !q.id) { base.splice(k, 1); return JSON.stringify(base); }
  return savedSig();
}

// --- the window ------------------------------------------------------------------

export function openScheduler(store, queueId) {
  let qs = deepCopy((store.settings && store.settings.queues) || []);
  // The queues as last saved: Close asks before losing edits.
  let savedSig = JSON.stringify(qs);
  const dirty = () => JSON.stringify(qs) !== savedSig;
  let sel = Math.max(0, qs.findIndex((q) => q.id === queueId));
  let tab = 'schedule';
  let busyUntil = 0;
  const side = h('div', { class: 'sch-side', role: 'listbox', 'aria-label': t('side.queues') });
  const pane = h('div', { class: 'sch-pane' });
  const qname = (q) => (isMainQueue(q) ? store.queueName('main') : (q.name || q.id));
  const running = (q) => (store.queues || []).some((x) => x.id === q.id && x.running);

  const drawSide = () => drawQueues(side, qs, sel, { name: qname, running, pick: (i) => { sel = i; drawSide(); drawPane(); } });

  const strip = tabStrip([{ id: 'schedule', label: t('sch.tabSchedule') }, { id: 'files', label: t('sch.tabFiles') }],
    { onSelect: (id) => { tab = id; drawBody(); } });
  const body = h('div', { class: 'sch-body' });
  pane.append(strip.el, body);

  const drawPane = () => { drawBody(); updateButtons(); };

  const drawBody = () => {
    clear(body);
    const q = qs[sel];
    if (!q) return;
    if (tab === 'schedule') body.append(...scheduleTab(store, q, (text) => { side.children[sel].querySelector('.sch-qn').textContent = text; }));
    else body.append(...filesTab(store, q, { busy: () => { busyUntil = Date.now() + 2500; }, redraw: drawBody }));
  };

  // A save in flight: its answer replaces qs, so an add or a delete waits
  // for it and then works on what the engine kept (a new queue has its ID
  // only then).
  let saving = null;
  const afterSave = async () => { while (saving) await saving; };
  const save = (d) => {
    const p = saveNow(d).finally(() => { if (saving === p) saving = null; });
    saving = p;
    return p;
  };
  const saveNow = async (d) => {
    const s = deepCopy(store.settings || {});
    s.queues = qs;
    try {
      const r = await store.api.put('/settings', s);
      store.applySettings(r);
      // Continue on what the engine kept (new queues now have IDs).
      qs = deepCopy((r.settings && r.settings.queues) || qs);
      savedSig = JSON.stringify(qs);
      sel = Math.min(sel, qs.length - 1);
      drawSide();
      drawPane();
      return true;
    } catch (e) {
      d.setError(apiErrText(e));
      return false;
    }
  };

  const updateButtons = () => {
    const q = qs[sel];
    const del = d.button('delete');
    if (del) del.disabled = !q || isMainQueue(q);
    if (del) del.title = q && isMainQueue(q) ? t('sch.cannotDeleteMain') : '';
    const r = q && running(q);
    const st = d.button('start');
    const sp = d.button('stop');
    if (st) st.hidden = !!r;
    if (sp) sp.hidden = !r;
  };

  const addBtn = h('button', { type: 'button', class: 'btn' }, icon('add'), h('span', null, t('sch.newQueue')));
  const delBtn = h('button', { type: 'button', class: 'btn danger' }, icon('trash'), h('span', null, t('sch.deleteQueue')));
  addBtn.addEventListener('click', async () => {
    await afterSave();
    qs.push(newQueue(t('queue.new', { n: qs.length + 1 })));
    sel = qs.length - 1;
    tab = 'schedule';
    strip.select('schedule');
    drawSide();
    drawPane();
  });
  delBtn.addEventListener('click', async () => {
    await afterSave();
    const q = qs[sel];
    if (!q) return;
    if (isMainQueue(q)) { toast(t('sch.cannotDeleteMain'), 'error'); return; }
    const sig = await deleteQueue(store, q, qname(q), () => savedSig, (m) => d.setError(m));
    if (sig === null) return;
    savedSig = sig;
    qs.splice(qs.indexOf(q), 1);
    sel = Math.max(0, Math.min(sel, qs.length - 1));
    drawSide();
    drawPane();
  });

  const d = openDialog({
    key: 'scheduler', title: t('tb.scheduler'), titleIcon: 'calendar', width: 820, className: 'dlg-scheduler',
    body: h('div', { class: 'sch-wrap' }, side, pane),
    // Closing with unsaved edits asks whether to keep them.
    beforeClose: async () => {
      if (!dirty()) return true;
      const c = await choiceBox({
        title: t('tb.scheduler'), text: t('sch.unsaved'), icon: 'calendar', focus: 'save',
        choices: [{ id: 'cancel', label: t('btn.cancel') }, { id: 'discard', label: t('sch.discard') }, { id: 'save', label: t('btn.save'), primary: true }],
      });
      if (c === 'discard') return true;
      if (c === 'save') return save(d);
      return false;
    },
    footLeft: [addBtn, delBtn],
    buttons: [
      { id: 'close', label: t('btn.close') },
      { id: 'stop', label: t('tb.stopQueue'), icon: 'stop', keepOpen: true, action: async (dd) => {
        const q = qs[sel];
        try { await store.api.post('/queues/' + encodeURIComponent(q.id) + '/stop', {}); store.refreshSoon(); } catch (e) { dd.setError(apiErrText(e)); }
        return false;
      } },
      { id: 'start', label: t('tb.startQueue'), icon: 'play', keepOpen: true, action: async (dd) => {
        if (!(await save(dd))) return false;
        const q = qs[sel];
        try {
          await store.api.post('/queues/' + encodeURIComponent(q.id) + '/start', {});
          toast(t('sch.started'), 'ok');
          store.refreshSoon();
        } catch (e) { dd.setError(apiErrText(e)); }
        return false;
      } },
      { id: 'save', label: t('btn.save'), primary: true, keepOpen: true, action: async (dd) => { if (await save(dd)) toast(t('msg.saved'), 'ok'); return false; } },
    ],
  });
  d.button = d.button.bind(d);
  // The delete button lives in the footer's left part.
  const origButton = d.button;
  d.button = (id) => (id === 'delete' ? delBtn : origButton(id));
  drawSide();
  strip.select('schedule');
  updateButtons();
  // Files follow the polled list unless the user is working in it.
  const timer = setInterval(() => {
    if (!d.isOpen) { clearInterval(timer); return; }
    drawSide();
    updateButtons();
    if (tab === 'files' && Date.now() > busyUntil && !body.contains(document.activeElement)) drawBody();
  }, 2500);
  d.closed.then(() => clearInterval(timer));
  return d;
}
