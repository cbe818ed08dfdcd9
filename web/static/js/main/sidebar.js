// The side panel: all downloads, the categories, finished and unfinished,
// and the queues, each with its count; the entry of the list's filter is
// marked.

import { h, clear, setText } from '../shell/util.js';
import { t, fmtNum } from '../i18n/i18n.js';
import { icon, catIconName } from '../shell/icons.js';
import { roving } from '../shell/win.js';

const filterKey = (f) => (f.type === 'cat' || f.type === 'queue' ? f.type + ':' + f.id : f.type);

// o: store, model, prefs (the saved filter), onPick(filter).
export function mainSidebar(o) {
  const { store, model, prefs } = o;
  const sidebar = h('nav', { class: 'sidebar', 'aria-label': t('side.title') });
  const sideEntries = new Map();
  let sideSig = '';

  // Built again only when the categories or queues changed.
  const build = () => {
    const s = store.settings || {};
    const cats = s.categories || [];
    const qs = s.queues || [];
    const sig = JSON.stringify([cats.map((c) => [c.id, c.name]), qs.map((q) => [q.id, q.name])]);
    if (sig === sideSig) return;
    sideSig = sig;
    const hadFocus = sidebar.contains(document.activeElement);
    clear(sidebar);
    sideEntries.clear();
    const entry = (f, ic, label, extraCls) => {
      const count = h('span', { class: 'side-count' });
      const badge = h('span', { class: 'side-badge', hidden: true, title: t('queue.running'), role: 'img', 'aria-label': t('queue.running') });
      const b = h('button', { type: 'button', class: ['side-item', extraCls] }, icon(ic), h('span', { class: 'side-label' }, label), badge, count);
      b.addEventListener('click', () => o.onPick(f));
      sideEntries.set(filterKey(f), { b, count, badge, f, n: -1 });
      return b;
    };
    sidebar.append(
      h('div', { class: 'side-sec' },
        entry({ type: 'all' }, 'inbox', t('side.all'), 'side-all'),
        ...cats.map((c) => entry({ type: 'cat', id: c.id }, catIconName(c.id), store.categoryName(c.id), 'side-cat'))),
      h('div', { class: 'side-sec' },
        entry({ type: 'unfinished' }, 'unfinished', t('side.unfinished')),
        entry({ type: 'finished' }, 'finished', t('side.finished'))),
      h('div', { class: 'side-head', id: 'side-queues' }, t('side.queues')),
      h('div', { class: 'side-sec', role: 'group', 'aria-labelledby': 'side-queues' }, ...qs.map((q) => entry({ type: 'queue', id: q.id }, 'list', store.queueName(q.id)))));
    mark();
    if (hadFocus) { const on = sidebar.querySelector('.side-item[tabindex="0"]'); if (on) on.focus(); }
  };
  const mark = () => {
    const cur = filterKey(prefs.filter);
    let any = false;
    for (const [k, e] of sideEntries) {
      const on = k === cur;
      any = any || on;
      e.b.classList.toggle('on', on);
      e.b.setAttribute('aria-current', on ? 'true' : 'false');
      e.b.tabIndex = on ? 0 : -1;
    }
    if (!any && sideEntries.size) sideEntries.values().next().value.b.tabIndex = 0;
  };
  roving(sidebar, () => [...sideEntries.values()].map((e) => e.b), { vertical: true });
  const update = () => {
    for (const [k, e] of sideEntries) {
      const n = model.count(k);
      if (n !== e.n) { e.n = n; setText(e.count, fmtNum(n)); }
      if (e.f.type === 'queue') e.badge.hidden = !store.queueRunning(e.f.id);
    }
  };

  return {
    el: sidebar, build, mark, update,
    // After new settings the next build makes the panel again.
    invalidate() { sideSig = ''; },
  };
}
