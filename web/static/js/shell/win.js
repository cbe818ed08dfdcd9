// Window toolkit: dialogs, menus, toasts and small form helpers.

import { h, clear, isTypingTarget } from './util.js';
import { icon } from './icons.js';
import { t, apiErrText } from '../i18n/i18n.js';

let layer = null;
let toastBox = null;
const stack = [];
const keyed = new Map();
let menu = null;
let standalone = false;
let cascadeN = 0;
let zTop = 100;
let uid = 0;
let onEmpty = null;
let focusFallback = null;

export function setLayer(el) {
  layer = el;
  toastBox = h('div', { class: 'toasts', 'aria-live': 'polite', role: 'status' });
  layer.appendChild(toastBox);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('resize', () => placeToastsSoon());
}

// Where the focus goes when a dialog closes and neither its opener nor
// another dialog can take it (the main window's list).
export function setFocusFallback(fn) { focusFallback = fn; }

const focusable = (el) => !!(el && el.isConnected && el.focus && !el.disabled && el.getClientRects().length > 0);


// A standalone page shows one dialog filling the window; fn runs when its
// last dialog has closed.
export function setStandalone(on, fn) {
  standalone = !!on;
  onEmpty = fn || null;
}
export const isStandalone = () => standalone;

// Replaces a standalone page's route (what follows "#r=") in place, so that a
// reload shows what the page shows now and not the dialog it started with.
export function setRoute(route) {
  if (!standalone) return;
  try { history.replaceState(null, '', '/#r=' + encodeURIComponent(route)); } catch { /* ignore */ }
}
export const hasModal = () => stack.some((d) => d.modal);
export const menuOpen = () => !!menu;
export const findDialog = (key) => keyed.get(key) || null;

const newId = (p) => `${p}${++uid}`;

// --- dialogs -------------------------------------------------------------------

export function openDialog(o) {
  if (o.key && keyed.has(o.key)) {
    const d = keyed.get(o.key);
    d.raise();
    return d;
  }
  const modal = standalone ? true : o.modal !== false;
  const closable = o.closable !== false;
  // What had the focus: it gets it back when the dialog closes.
  const opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
  // A window the program opens by itself never takes the focus from what
  // the user is working in.
  const passive = !!o.passive && !!opener;
  const titleId = newId('dt');
  const titleEl = h('div', { class: 'dlg-title', id: titleId }, o.title || '');
  const xBtn = closable ? h('button', { class: 'dlg-x', type: 'button', title: t('btn.close'), 'aria-label': t('btn.close') }, icon('close')) : null;
  const head = h('div', { class: 'dlg-head' }, o.titleIcon ? icon(o.titleIcon, 'dlg-ticon') : null, titleEl, xBtn);
  const body = h('div', { class: 'dlg-body' });
  const errEl = h('div', { class: 'dlg-error', role: 'alert', hidden: true });
  const footLeft = h('div', { class: 'dlg-foot-left' });
  const footRight = h('div', { class: 'dlg-foot-right' });
  const foot = h('div', { class: 'dlg-foot' }, footLeft, footRight);
  const el = h('div', {
    class: ['dlg', o.className, standalone && 'standalone', modal ? 'is-modal' : 'is-free'],
    role: 'dialog', 'aria-modal': modal ? 'true' : 'false', 'aria-labelledby': titleId, tabindex: '-1',
  }, head, body, errEl, foot);
  if (!standalone && o.width) el.style.width = `min(${o.width}px, calc(100vw - 24px))`;
  const veil = modal && !standalone ? h('div', { class: 'veil' }) : null;

  let resolveClosed;
  const closedP = new Promise((r) => { resolveClosed = r; });
  const buttons = new Map();
  let open = true;

  const d = {
    el, body, foot, footLeft, modal, closable, passive, key: o.key || '', closed: closedP,
    get isOpen() { return open; },
    setTitle(s) {
      titleEl.textContent = s;
      if (standalone && stack[0] === d) document.title = s;
    },
    setError(msg) {
      errEl.textContent = msg || '';
      errEl.hidden = !msg;
    },
    button(id) { return buttons.get(id) || null; },
    setBody(...nodes) { clear(body); for (const n of nodes.flat()) if (n) body.appendChild(n); },
    raise() {
      const i = stack.indexOf(d);
      if (i >= 0 && i !== stack.length - 1) { stack.splice(i, 1); stack.push(d); }
      el.style.zIndex = String(++zTop);
      if (veil) veil.style.zIndex = String(zTop - 1);
      if (!el.contains(document.activeElement)) el.focus({ preventScroll: true });
    },
    // Closing asked by the user (close button, Escape, a plain footer
    // button): the dialog may ask first.
    async requestClose(result) {
      if (!open) return;
      if (o.beforeClose) {
        let ok = false;
        try { ok = await o.beforeClose(result); } catch (e) { console.error(e); }
        if (!ok) return;
      }
      d.close(result);
    },
    close(result) {
      if (!open) return;
      open = false;
      const hadFocus = el.contains(document.activeElement) || document.activeElement === document.body;
      const i = stack.indexOf(d);
      if (i >= 0) stack.splice(i, 1);
      if (d.key) keyed.delete(d.key);
      if (ro) ro.disconnect();
      el.remove();
      if (veil) veil.remove();
      if (!d.modal && cascadeN > 0 && !stack.some((x) => !x.modal)) cascadeN = 0;
      try { if (o.onClose) o.onClose(result); } catch (e) { console.error(e); }
      resolveClosed(result);
      if (hadFocus) restoreFocus(opener);
      placeToastsSoon();
      if (standalone && stack.length === 0) {
        setTimeout(() => { if (stack.length === 0 && onEmpty) onEmpty(); }, 60);
      }
    },
    // Presses the primary button (Enter).
    pressPrimary() {
      for (const [, b] of buttons) if (b.classList.contains('primary') && !b.disabled && !b.hidden) { b.click(); return true; }
      return false;
    },
  };

  for (const n of [o.body].flat()) if (n) body.appendChild(n);
  for (const n of [o.footLeft].flat()) if (n) footLeft.appendChild(n);
  for (const b of o.buttons || []) {
    const btn = h('button', {
      type: 'button', class: ['btn', b.primary && 'primary', b.danger && 'danger'], id: b.domId,
    }, b.icon ? icon(b.icon) : null, h('span', { class: 'lbl' }, b.label));
    btn.addEventListener('click', async () => {
      if (btn.disabled) return;
      btn.disabled = true;
      let r;
      try {
        d.setError('');
        r = b.action ? await b.action(d) : b.id;
      } catch (e) {
        d.setError(apiErrText(e));
        r = false;
      } finally {
        btn.disabled = false;
      }
      if (!open || b.keepOpen || r === false) return;
      if (b.action) d.close(r === undefined ? b.id : r); else d.requestClose(b.id);
    });
    buttons.set(b.id || b.label, btn);
    footRight.appendChild(btn);
  }
  if (!(o.buttons && o.buttons.length) && !(o.footLeft)) foot.hidden = true;
  if (xBtn) xBtn.addEventListener('click', () => d.requestClose(undefined));

  if (veil) layer.appendChild(veil);
  layer.appendChild(el);
  stack.push(d);
  if (d.key) keyed.set(d.key, d);
  el.addEventListener('pointerdown', () => { if (stack[stack.length - 1] !== d) d.raise(); });
  if (passive) {
    el.style.zIndex = String(++zTop);
    if (veil) veil.style.zIndex = String(zTop - 1);
  } else d.raise();

  let ro = null;
  if (standalone) {
    if (stack.length === 1) document.title = o.title || document.title;
    ro = fitWindow(d);
  } else {
    place(d, o);
    makeDraggable(d, head);
    // Content that grows later (loaded details) must not push the dialog
    // off the bottom of the window.
    if (typeof ResizeObserver !== 'undefined') {
      ro = new ResizeObserver(() => {
        const top = el.offsetTop;
        const hh = el.offsetHeight;
        if (top + hh > window.innerHeight - 8) el.style.top = Math.max(8, window.innerHeight - hh - 8) + 'px';
        placeToastsSoon();
      });
      ro.observe(el);
    }
  }
  if (!passive) focusFirst(d, o.focus);
  placeToastsSoon();
  return d;
}

// Gives the focus back to the opener of a closed dialog, else to the top
// dialog, else to the fallback.
function restoreFocus(opener) {
  const top = stack[stack.length - 1];
  const inTop = (x) => !top || top.el.contains(x);
  if (focusable(opener) && opener !== document.body && inTop(opener) && !opener.closest('.menu')) {
    opener.focus({ preventScroll: true });
    return;
  }
  if (top) { top.el.focus({ preventScroll: true }); return; }
  if (focusFallback) focusFallback();
}

function place(d, o) {
  const el = d.el;
  const w = el.offsetWidth;
  const hgt = el.offsetHeight;
  let left = Math.max(12, (window.innerWidth - w) / 2);
  let top = Math.max(16, (window.innerHeight - hgt) / 3);
  if (!d.modal) {
    left += cascadeN * 22;
    top += cascadeN * 22;
    cascadeN = (cascadeN + 1) % 8;
  }
  left = Math.max(8, Math.min(left, window.innerWidth - w - 8));
  top = Math.max(8, Math.min(top, window.innerHeight - hgt - 8));
  if (o.at) { left = o.at.x; top = o.at.y; }
  el.style.left = Math.round(left) + 'px';
  el.style.top = Math.round(top) + 'px';
}

function makeDraggable(d, head) {
  head.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    const el = d.el;
    const sx = e.clientX;
    const sy = e.clientY;
    const ox = el.offsetLeft;
    const oy = el.offsetTop;
    head.setPointerCapture(e.pointerId);
    el.classList.add('dragging');
    const move = (ev) => {
      const w = el.offsetWidth;
      let x = ox + ev.clientX - sx;
      let y = oy + ev.clientY - sy;
      // Keep at least 80 pixels of the dialog on screen.
      x = Math.min(window.innerWidth - 80, Math.max(80 - w, x));
      y = Math.min(window.innerHeight - 40, Math.max(0, y));
      el.style.left = x + 'px';
      el.style.top = y + 'px';
    };
    const up = () => {
      el.classList.remove('dragging');
      placeToastsSoon();
      head.removeEventListener('pointermove', move);
      head.removeEventListener('pointerup', up);
      head.removeEventListener('pointercancel', up);
    };
    head.addEventListener('pointermove', move);
    head.addEventListener('pointerup', up);
    head.addEventListener('pointercancel', up);
  });
}

// Standalone pages size their browser window to the dialog: at 90, 650 and
// 1600 ms, then growing only when the content changes.
function fitWindow(d) {
  const fit = (growOnly) => {
    if (!d.isOpen || stack[0] !== d) return;
    try {
      const el = d.el;
      // The body is stretched to the page; its content decides the height.
      const b = d.body;
      let content = 0;
      for (const c of b.children) if (!c.hidden) content = Math.max(content, c.offsetTop - b.offsetTop + c.offsetHeight);
      const cs = getComputedStyle(b);
      const bodyH = content + parseFloat(cs.paddingBottom || '0') + 2;
      const need = [...el.children].reduce((s, c) => s + (c.hidden ? 0 : (c === b ? bodyH : c.offsetHeight)), 0);
      const chrome = Math.max(0, window.outerHeight - window.innerHeight);
      const maxH = (screen.availHeight || 800) - 24;
      let hgt = Math.min(maxH, Math.max(240, need + chrome));
      const w = window.outerWidth;
      if (growOnly && hgt <= window.outerHeight) return;
      if (Math.abs(hgt - window.outerHeight) < 2) return;
      window.resizeTo(w, hgt);
      const availL = screen.availLeft || 0;
      const availT = screen.availTop || 0;
      const sx = window.screenX;
      const sy = window.screenY;
      const onThis = sx >= availL - 20 && sx < availL + screen.availWidth;
      if (onThis) {
        let nx = sx;
        let ny = sy;
        if (sy + hgt > availT + screen.availHeight) ny = Math.max(availT, availT + screen.availHeight - hgt);
        if (sx + w > availL + screen.availWidth) nx = Math.max(availL, availL + screen.availWidth - w);
        if (nx !== sx || ny !== sy) window.moveTo(nx, ny);
      }
    } catch { /* the browser may refuse */ }
  };
  for (const ms of [90, 650, 1600]) setTimeout(() => fit(false), ms);
  let timer = 0;
  if (typeof ResizeObserver === 'undefined') return null;
  const ro = new ResizeObserver(() => {
    clearTimeout(timer);
    timer = setTimeout(() => fit(true), 180);
  });
  ro.observe(d.body);
  return ro;
}

function focusables(root) {
  return [...root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.disabled && !e.hidden && e.offsetParent !== null);
}

function focusFirst(d, buttonId) {
  const want = buttonId && d.button(buttonId);
  if (want && !want.hidden && !want.disabled) { want.focus(); return; }
  const field = d.body.querySelector('input:not([type=checkbox]):not([type=radio]):not([type=hidden]):not([readonly]):not([disabled]), textarea:not([readonly])');
  if (field && field.offsetParent !== null) { field.focus(); if (field.select && field.value) field.select(); return; }
  if (d.pressPrimary && d.button) {
    const prim = d.foot.querySelector('.btn.primary');
    if (prim) { prim.focus(); return; }
  }
  d.el.focus({ preventScroll: true });
}

function topDialog() {
  return stack[stack.length - 1] || null;
}

function onKey(e) {
  if (menu) return; // the menu has its own keys
  const d = topDialog();
  if (!d) return;
  const a0 = document.activeElement;
  const inside = d.el.contains(a0);
  if (!inside && !d.modal) return;
  if (!inside && a0 && a0 !== document.body) {
    // A modal window that did not take the focus (the program opened it
    // while the user worked in a field): Tab enters it, other keys stay
    // with the field.
    if (e.key === 'Tab') { e.preventDefault(); focusFirst(d); }
    return;
  }
  if (e.key === 'Escape') {
    if (d.closable) { e.preventDefault(); e.stopPropagation(); d.requestClose(undefined); }
    return;
  }
  if (e.key === 'Tab') {
    const f = focusables(d.el);
    if (!f.length) { e.preventDefault(); return; }
    const i = f.indexOf(document.activeElement);
    const n = e.shiftKey ? (i <= 0 ? f.length - 1 : i - 1) : (i < 0 || i === f.length - 1 ? 0 : i + 1);
    e.preventDefault();
    f[n].focus();
    return;
  }
  if (e.key === 'Enter' && !e.isComposing) {
    const a = document.activeElement;
    const tag = a && a.tagName;
    if (tag === 'TEXTAREA' || tag === 'BUTTON' || tag === 'SELECT' || (a && a.closest && a.closest('[role=menu],[role=listbox]'))) return;
    if (a && a.dataset && a.dataset.enter === 'own') return;
    if (d.pressPrimary()) { e.preventDefault(); e.stopPropagation(); }
  }
}

// --- menus ------------------------------------------------------------------------

// items: {label, icon, shortcut, checked, disabled, danger, action} or {sep: true}.
export function openMenu(items, o = {}) {
  closeMenu();
  const el = h('div', { class: ['menu', o.className], role: 'menu', tabindex: '-1' });
  const entries = [];
  for (const it of items) {
    if (!it) continue;
    if (it.sep) {
      if (el.lastChild && !el.lastChild.classList.contains('menu-sep')) el.appendChild(h('div', { class: 'menu-sep', role: 'separator' }));
      continue;
    }
    if (it.heading) { el.appendChild(h('div', { class: 'menu-head' }, it.heading)); continue; }
    const row = h('div', {
      class: ['mi', it.disabled && 'disabled', it.danger && 'danger'],
      role: it.checked === undefined ? 'menuitem' : 'menuitemcheckbox',
      'aria-checked': it.checked === undefined ? null : String(!!it.checked),
      'aria-disabled': it.disabled ? 'true' : null, tabindex: '-1',
    },
    h('span', { class: 'mi-check' }, it.checked ? icon('check') : null),
    h('span', { class: 'mi-icon' }, it.icon ? icon(it.icon) : null),
    h('span', { class: 'mi-label' }, it.label),
    h('span', { class: 'mi-key' }, it.shortcut || ''));
    row.addEventListener('click', (e) => {
      e.stopPropagation();
      if (it.disabled) return;
      // The focus goes back first, so that a dialog the action opens knows
      // where to return it.
      closeMenu(true);
      if (it.action) it.action();
    });
    row.addEventListener('pointermove', () => { if (document.activeElement !== row) row.focus({ preventScroll: true }); });
    el.appendChild(row);
    entries.push({ row, it });
  }
  while (el.lastChild && el.lastChild.classList.contains('menu-sep')) el.lastChild.remove();
  layer.appendChild(el);
  el.style.zIndex = String(zTop + 50);

  // Position under the anchor or at the point, inside the window.
  const w = el.offsetWidth;
  const hgt = el.offsetHeight;
  let x;
  let y;
  if (o.anchor) {
    const r = o.anchor.getBoundingClientRect();
    x = r.left;
    y = r.bottom + 2;
    if (y + hgt > window.innerHeight - 4) y = Math.max(4, r.top - hgt - 2);
  } else {
    x = o.x || 0;
    y = o.y || 0;
    if (y + hgt > window.innerHeight - 4) y = Math.max(4, y - hgt);
  }
  x = Math.max(4, Math.min(x, window.innerWidth - w - 4));
  y = Math.max(4, Math.min(y, window.innerHeight - hgt - 4));
  el.style.left = Math.round(x) + 'px';
  el.style.top = Math.round(y) + 'px';

  const enabled = () => entries.filter((x2) => !x2.it.disabled).map((x2) => x2.row);
  const move = (dir) => {
    const rows = enabled();
    if (!rows.length) return;
    const i = rows.indexOf(document.activeElement);
    const n = i < 0 ? (dir > 0 ? 0 : rows.length - 1) : (i + dir + rows.length) % rows.length;
    rows[n].focus({ preventScroll: true });
  };
  const onKeyM = (e) => {
    if (e.key === 'ArrowDown') { e.preventDefault(); move(1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); move(-1); }
    else if (e.key === 'Home') { e.preventDefault(); const r = enabled(); if (r[0]) r[0].focus(); }
    else if (e.key === 'End') { e.preventDefault(); const r = enabled(); if (r.length) r[r.length - 1].focus(); }
    else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const a = document.activeElement;
      if (a && el.contains(a)) a.click();
    } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMenu(true); }
    else if (e.key === 'Tab') { e.preventDefault(); closeMenu(true); }
    else if (e.key === 'ArrowLeft' && o.onLeft) { e.preventDefault(); closeMenu(); o.onLeft(); }
    else if (e.key === 'ArrowRight' && o.onRight) { e.preventDefault(); closeMenu(); o.onRight(); }
    e.stopPropagation();
  };
  const onDown = (e) => {
    if (el.contains(e.target)) return;
    if (o.anchor && o.anchor.contains(e.target)) { closeMenu(); e.stopPropagation(); e.preventDefault(); return; }
    closeMenu();
  };
  const onBlur = () => closeMenu();
  document.addEventListener('keydown', onKeyM, true);
  document.addEventListener('pointerdown', onDown, true);
  window.addEventListener('blur', onBlur);
  window.addEventListener('resize', onBlur);
  const prevFocus = o.returnTo || document.activeElement;
  menu = {
    el, anchor: o.anchor || null,
    close(restore) {
      document.removeEventListener('keydown', onKeyM, true);
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('resize', onBlur);
      el.remove();
      if (o.onClose) o.onClose();
      if (restore && prevFocus && prevFocus.focus) prevFocus.focus({ preventScroll: true });
    },
  };
  if (o.focusFirst !== false) move(1); else el.focus({ preventScroll: true });
  return menu;
}

export function closeMenu(restore) {
  if (!menu) return;
  const m = menu;
  menu = null;
  m.close(restore);
}

export const currentMenu = () => menu;

// --- toasts -----------------------------------------------------------------------

const MAX_TOASTS = 4;
const groups = new Map();

// Where the toast stack goes: bottom right by default, but never over the
// title bar or the buttons of a dialog, and preferably not over a dialog at
// all. view {w, h}; box {w, h}; dialogs [{rect, zones: [rect]}] with rects
// {left, top, right, bottom}. Returns {left, top}.
export function toastSpot(view, box, dialogs, o = {}) {
  const margin = o.margin ?? 16;
  const xs = [view.w - margin - box.w, margin];
  const ys = [view.h - (o.bottom ?? 40) - box.h];
  for (const d of dialogs) {
    for (const r of [d.rect, ...d.zones]) ys.push(r.top - 8 - box.h, r.bottom + 8);
  }
  ys.push(o.top ?? 52);
  const hit = (x, y, r) => x < r.right && x + box.w > r.left && y < r.bottom && y + box.h > r.top;
  let best = null;
  for (const x of xs) {
    for (const y of ys) {
      if (y < 4 || y + box.h > view.h - 4) continue;
      if (dialogs.some((d) => d.zones.some((z) => hit(x, y, z)))) continue;
      const score = dialogs.some((d) => hit(x, y, d.rect)) ? 1 : 0;
      if (!best || score < best.score) best = { left: x, top: y, score };
      if (score === 0) return { left: best.left, top: best.top };
    }
  }
  return best ? { left: best.left, top: best.top } : { left: xs[0], top: ys[0] };
}

const rectOf = (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
};

function placeToasts() {
  if (!toastBox || !toastBox.isConnected) return;
  if (!toastBox.childElementCount) return;
  const dialogs = stack.map((d) => ({
    rect: rectOf(d.el),
    zones: [d.el.querySelector('.dlg-head'), d.foot].filter((z) => z && !z.hidden).map(rectOf),
  }));
  const spot = toastSpot({ w: window.innerWidth, h: window.innerHeight }, { w: toastBox.offsetWidth, h: toastBox.offsetHeight }, dialogs);
  toastBox.style.left = Math.round(spot.left) + 'px';
  toastBox.style.top = Math.round(spot.top) + 'px';
}

let placeTimer = 0;
function placeToastsSoon() {
  if (placeTimer || typeof requestAnimationFrame === 'undefined') return;
  placeTimer = requestAnimationFrame(() => { placeTimer = 0; placeToasts(); });
}

// o.group names a kind of news: while a toast of the group is shown, the
// next one joins it and o.many(n) gives the text for n of them.
export function toast(text, kind = 'info', ms = 4200, o = {}) {
  if (!toastBox) return null;
  const g = o.group ? groups.get(o.group) : null;
  if (g && !g.gone) {
    g.n++;
    g.setText(o.many ? o.many(g.n) : text);
    g.restart(ms);
    return g.remove;
  }
  const textEl = h('span', { class: 'toast-text' }, text);
  const el = h('div', { class: ['toast', 'toast-' + kind] },
    icon(kind === 'error' ? 'warn' : kind === 'ok' ? 'check' : 'info'), textEl);
  const x = h('button', { class: 'toast-x', type: 'button', 'aria-label': t('btn.close') }, icon('close'));
  el.appendChild(x);
  toastBox.appendChild(el);
  while (toastBox.childElementCount > MAX_TOASTS) {
    const old = toastBox.firstElementChild;
    if (old.vtlToast) old.vtlToast.remove();
    old.remove();
  }
  let timer = 0;
  const entry = {
    n: 1, gone: false,
    setText: (s) => { textEl.textContent = s; },
    restart: (wait) => { clearTimeout(timer); timer = setTimeout(remove, wait); },
    remove: () => remove(),
  };
  function remove() {
    if (entry.gone) return;
    entry.gone = true;
    clearTimeout(timer);
    if (o.group && groups.get(o.group) === entry) groups.delete(o.group);
    el.classList.add('out');
    setTimeout(() => { el.remove(); placeToasts(); }, 200);
  }
  if (o.group) groups.set(o.group, entry);
  el.vtlToast = entry;
  x.addEventListener('click', remove);
  entry.restart(ms);
  placeToasts();
  return remove;
}

// --- confirmation ------------------------------------------------------------------

// Resolves to {ok, checked}. A dangerous question starts on Cancel, so that
// a quick Enter never deletes.
export function confirmBox(o) {
  const cb = o.check ? checkbox(o.check, { checked: !!o.checked }) : null;
  const body = h('div', { class: 'confirm' },
    h('div', { class: ['confirm-icon', o.danger && 'danger'] }, icon(o.icon || (o.danger ? 'trash' : 'info'))),
    h('div', { class: 'confirm-main' },
      h('p', { class: 'confirm-text' }, o.text || ''),
      o.note ? h('p', { class: 'confirm-note' }, o.note) : null,
      cb ? cb.el : null));
  return new Promise((resolve) => {
    let answered = false;
    openDialog({
      title: o.title || '',
      width: o.width || 460,
      body,
      className: 'dlg-confirm',
      passive: !!o.passive,
      focus: o.danger ? 'cancel' : undefined,
      buttons: [
        { id: 'cancel', label: o.cancel || t('btn.cancel') },
        { id: 'ok', label: o.ok || t('btn.ok'), primary: true, danger: !!o.danger, action: () => { answered = true; return 'ok'; } },
      ],
      onClose: () => resolve({ ok: answered, checked: cb ? cb.input.checked : false }),
    });
  });
}

// A question with several answers: choices [{id, label, primary, danger}];
// resolves to the chosen id, or '' when closed without an answer.
export function choiceBox(o) {
  return new Promise((resolve) => {
    let chosen = '';
    openDialog({
      title: o.title || '',
      width: o.width || 460,
      className: 'dlg-confirm',
      body: h('div', { class: 'confirm' },
        h('div', { class: 'confirm-icon' }, icon(o.icon || 'info')),
        h('div', { class: 'confirm-main' }, h('p', { class: 'confirm-text' }, o.text || ''))),
      focus: o.focus,
      buttons: o.choices.map((c) => ({ ...c, action: () => { chosen = c.id; return c.id; } })),
      onClose: () => resolve(chosen),
    });
  });
}

// --- form helpers --------------------------------------------------------------------

// A labelled field. The label names the control itself or, for a row that
// wraps it (a value with its unit, a path with its button), the first
// control inside; the hint describes it.
export function field(label, control, hint) {
  const isCtrl = (el) => /^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
  const target = isCtrl(control) ? control : control.querySelector('input, select, textarea');
  if (target && !target.id) target.id = newId('f');
  const hintEl = hint ? h('div', { class: 'hint', id: newId('fh') }, hint) : null;
  if (target && hintEl) target.setAttribute('aria-describedby', hintEl.id);
  return h('div', { class: 'field' },
    h('label', { class: 'fl', for: target ? target.id : null }, label),
    control,
    hintEl);
}

// A 24-hour time field (HH:MM) whatever the browser's own locale: the
// browser's time control would show "11:00 PM" on an English system.
export function timeInput(o = {}) {
  const el = input({ value: o.value || '', placeholder: 'HH:MM', className: ['num', 'time-in'].join(' '), maxLength: 5 });
  el.inputMode = 'numeric';
  if (o.label) el.setAttribute('aria-label', o.label);
  if (o.disabled) el.disabled = true;
  const check = () => {
    const v = o.normalize ? o.normalize(el.value) : el.value;
    const bad = !v;
    el.classList.toggle('bad', bad);
    el.setAttribute('aria-invalid', String(bad));
    el.title = bad ? (o.badText || '') : '';
    if (!bad) { if (el.value !== v) el.value = v; if (o.onChange) o.onChange(v); }
  };
  el.addEventListener('change', check);
  el.addEventListener('blur', check);
  return el;
}

// Roving focus: one tab stop for a group, arrow keys move between its
// items (Home and End to the ends). items() gives the current items.
export function roving(container, items, o = {}) {
  const keys = o.vertical ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight'];
  const live = () => items().filter((b) => !b.disabled && !b.hidden && b.getClientRects().length > 0);
  const mark = (cur) => {
    const all = items();
    const list = live();
    const keep = list.includes(cur) ? cur : list[0];
    for (const b of all) b.tabIndex = b === keep ? 0 : -1;
  };
  container.addEventListener('focusin', (e) => { if (items().includes(e.target)) mark(e.target); });
  container.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const list = live();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    let n = -1;
    if (e.key === keys[1]) n = (i + 1) % list.length;
    else if (e.key === keys[0]) n = (i - 1 + list.length) % list.length;
    else if (e.key === 'Home') n = 0;
    else if (e.key === 'End') n = list.length - 1;
    if (n < 0) return;
    e.preventDefault();
    list[n].focus();
  });
  return {
    // Keeps exactly one tab stop after items were added, removed or disabled.
    refresh() {
      const cur = items().find((b) => b.tabIndex === 0);
      mark(cur && !cur.disabled ? cur : (items().includes(document.activeElement) ? document.activeElement : null));
    },
  };
}

export function input(o = {}) {
  const el = h('input', {
    type: o.type || 'text', class: ['inp', o.className], value: o.value === undefined ? '' : String(o.value),
    placeholder: o.placeholder, readOnly: !!o.readOnly, spellcheck: 'false', autocomplete: 'off',
    min: o.min, max: o.max, step: o.step, maxlength: o.maxLength, 'aria-label': o.label,
  });
  if (o.onInput) el.addEventListener('input', o.onInput);
  if (o.onChange) el.addEventListener('change', o.onChange);
  return el;
}

export function select(options, value, onChange, label) {
  const el = h('select', { class: 'inp sel', 'aria-label': label });
  for (const op of options) {
    el.appendChild(h('option', { value: op.value, selected: op.value === value }, op.label));
  }
  el.value = value;
  if (onChange) el.addEventListener('change', () => onChange(el.value));
  return el;
}

export function checkbox(label, o = {}) {
  const inputEl = h('input', { type: 'checkbox', checked: !!o.checked, disabled: !!o.disabled });
  const el = h('label', { class: ['check', o.className] },
    inputEl, h('span', { class: 'check-box', 'aria-hidden': 'true' }, icon('check')),
    h('span', { class: 'check-text' }, h('span', { class: 'check-label' }, label), o.hint ? h('span', { class: 'hint' }, o.hint) : null));
  if (o.onChange) inputEl.addEventListener('change', () => o.onChange(inputEl.checked));
  return { el, input: inputEl };
}

// tabs: [{id, label, icon}]; onSelect(id). Arrow keys move between tabs.
export function tabStrip(tabs, o = {}) {
  const el = h('div', { class: ['tabs', o.vertical && 'vertical'], role: 'tablist', 'aria-orientation': o.vertical ? 'vertical' : 'horizontal' });
  const btns = new Map();
  let cur = '';
  const sel = (id, focus) => {
    if (!btns.has(id)) return;
    cur = id;
    for (const [k, b] of btns) {
      b.setAttribute('aria-selected', String(k === id));
      b.tabIndex = k === id ? 0 : -1;
      b.classList.toggle('on', k === id);
    }
    if (focus) btns.get(id).focus();
    if (o.onSelect) o.onSelect(id);
  };
  for (const tb of tabs) {
    const b = h('button', { type: 'button', class: 'tab', role: 'tab' }, tb.icon ? icon(tb.icon) : null, h('span', null, tb.label));
    b.addEventListener('click', () => sel(tb.id));
    b.addEventListener('keydown', (e) => {
      const ids = tabs.map((x) => x.id);
      const i = ids.indexOf(cur);
      const next = o.vertical ? 'ArrowDown' : 'ArrowRight';
      const prev = o.vertical ? 'ArrowUp' : 'ArrowLeft';
      if (e.key === next) { e.preventDefault(); sel(ids[(i + 1) % ids.length], true); }
      else if (e.key === prev) { e.preventDefault(); sel(ids[(i - 1 + ids.length) % ids.length], true); }
    });
    btns.set(tb.id, b);
    el.appendChild(b);
  }
  return { el, select: (id) => sel(id), get current() { return cur; } };
}

// A label/value grid of read-only facts: rows [[label, value node or text]].
export function facts(rows) {
  const el = h('div', { class: 'facts' });
  for (const r of rows) {
    if (!r) continue;
    el.appendChild(h('div', { class: 'fk' }, r[0]));
    el.appendChild(h('div', { class: ['fv', r[2]] }, r[1]));
  }
  return el;
}

export function isInDialog(el) {
  return !!(el && el.closest && el.closest('.dlg'));
}

export { isTypingTarget };
