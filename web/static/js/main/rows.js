// One row of the download list: its cells, and their filling from a
// download's view. A row remembers what it shows (r.m), so a poll changes
// only the parts that differ.

import { h, isActive } from '../shell/util.js';
import { t, fmtSize, fmtEta, fmtDate, percentOf, statusText, speedText, errText } from '../i18n/i18n.js';
import { icon, catIconName } from '../shell/icons.js';

// Each cell's text is one text node whose data is replaced.
const txt = (el) => el.appendChild(document.createTextNode(''));

export function makeRow() {
  const el = h('div', { class: 'row', role: 'row' });
  const ico = h('span', { class: 'cat-ico' });
  const nm = h('span', { class: 'nm' });
  const name = h('div', { class: 'c c-name', role: 'gridcell' }, ico, nm);
  const q = h('div', { class: 'c c-q', role: 'gridcell' });
  const size = h('div', { class: 'c c-size num', role: 'gridcell' });
  const dot = h('span', { class: 'sdot', 'aria-hidden': 'true' });
  const stText = h('span', { class: 'st-text' });
  const barText = h('span', { class: 'rbar-text' });
  const fillText = h('span', { class: 'rbar-text', 'aria-hidden': 'true' });
  const fill = h('span', { class: 'rbar-fill' }, fillText);
  const bar = h('span', { class: 'rbar', role: 'progressbar', 'aria-label': t('col.status'), 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true }, barText, fill);
  const status = h('div', { class: 'c c-status', role: 'gridcell' }, dot, stText, bar);
  const eta = h('div', { class: 'c c-eta num', role: 'gridcell' });
  const speed = h('div', { class: 'c c-speed num', role: 'gridcell' });
  const last = h('div', { class: 'c c-last', role: 'gridcell' });
  const desc = h('div', { class: 'c c-desc', role: 'gridcell' });
  el.append(name, q, size, status, eta, speed, last, desc);
  return {
    el, id: '', m: {}, ico, name, q, status, bar, fill, desc,
    t: {
      nm: txt(nm), size: txt(size), st: txt(stText), bar: txt(barText), fill: txt(fillText),
      eta: txt(eta), speed: txt(speed), last: txt(last), desc: txt(desc),
    },
    stText,
  };
}

// Sets a property only when it changed since the row last showed it.
const put = (r, k, val, fn) => { if (r.m[k] !== val) { r.m[k] = val; fn(val); } };
const putText = (r, k, val) => { if (r.m[k] !== val) { r.m[k] = val; r.t[k].data = val; } };

// mark(r, force) sets the row's selection and cursor marks again, which a
// new class name drops.
export function fillRow(r, v, store, mark) {
  const pct = percentOf(v);
  const active = isActive(v.status);
  const downloading = v.status === 'downloading';
  put(r, 'cls', 'row st-' + v.status, (c) => { r.el.className = c; mark(r, true); });
  put(r, 'cat', v.category || 'general', (c) => { r.ico.className = 'cat-ico cat-' + c; r.ico.replaceChildren(icon(catIconName(v.category))); });
  putText(r, 'nm', v.fileName || v.url || '');
  put(r, 'path', v.path || v.fileName || '', (x) => { r.name.title = x; });
  const qOn = !!(v.queue && v.status === 'queued');
  put(r, 'q', qOn ? v.queue : '', (x) => {
    r.q.title = x ? t('col.qTitle', { queue: store.queueName(x) }) : '';
    if (x) r.q.replaceChildren(icon('clock')); else r.q.replaceChildren();
  });
  putText(r, 'size', v.size > 0 ? fmtSize(v.size) : '');
  const st = statusText(v, store.skew);
  // An error shows its text, which matters more than how far it got.
  const withBar = active || (pct > 0 && pct < 100 && v.status !== 'error');
  put(r, 'withBar', withBar, (on) => { r.bar.hidden = !on; r.stText.hidden = on; });
  if (withBar) {
    const indet = pct < 0;
    put(r, 'indet', indet, (x) => { r.bar.classList.toggle('indet', x); if (x) r.bar.removeAttribute('aria-valuenow'); });
    putText(r, 'bar', st);
    put(r, 'fill', st, (x) => { r.t.fill.data = x; r.bar.setAttribute('aria-valuetext', x); });
    if (!indet) {
      put(r, 'pct', pct, (x) => {
        r.fill.style.clipPath = `inset(0 ${(100 - x).toFixed(1)}% 0 0)`;
        r.bar.setAttribute('aria-valuenow', String(x));
      });
    }
  } else {
    putText(r, 'st', st);
  }
  put(r, 'stTitle', v.status === 'error' ? (v.err || errText(v)) : st, (x) => { r.status.title = x; });
  putText(r, 'eta', downloading ? fmtEta(v.eta) : '');
  putText(r, 'speed', speedText(v));
  putText(r, 'last', fmtDate(v.lastTry || v.created));
  put(r, 'desc', v.desc || '', (x) => { r.t.desc.data = x; r.desc.title = x; });
}
