// The status bar: how many downloads (or selected), what runs and how fast,
// whether a queue runs, and the speed limit, which a click turns on or off.

import { h, setText } from '../shell/util.js';
import { t, fmtSpeed, fmtNum } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { openLimiter } from '../dialogs/options.js';

// o: store, model, sel (the selected ids), cmds (the window's commands).
export function mainStatusbar(o) {
  const { store, model, sel, cmds } = o;
  const sbFiles = h('span', { class: 'sb-files' });
  const sbState = h('span', { class: 'sb-state' });
  const sbQueue = h('span', { class: 'sb-queue', hidden: true }, icon('queueStart'), h('span', null, t('sb.queueRunning')));
  const sbLimit = h('button', { type: 'button', class: 'sb-limit' }, icon('gauge'), h('span'));
  sbLimit.addEventListener('click', () => cmds.limitToggle());
  sbLimit.addEventListener('contextmenu', (e) => { e.preventDefault(); openLimiter(store); });
  const statusbar = h('footer', { class: 'statusbar' }, sbFiles, h('span', { class: 'sb-div' }), sbState, sbQueue, h('span', { class: 'tb-fill' }), sbLimit);

  // Pending downloads (still waiting in their add window) count as nothing
  // here, although they already run.
  function update() {
    const total = model.count('all');
    setText(sbFiles, sel.size > 1 ? t('sb.selected', { n: fmtNum(sel.size), total: fmtNum(total) }) : t('sb.files', { n: fmtNum(total) }));
    sbState.classList.toggle('bad', !store.online);
    if (!store.online) setText(sbState, t('sb.offline'));
    else if (model.runningN > 0) setText(sbState, t('sb.active', { n: fmtNum(model.runningN), speed: fmtSpeed(model.activeSpeed) || '0 B/' + t('unit.sec') }));
    else setText(sbState, t('sb.idle'));
    sbQueue.hidden = !store.anyQueueRunning();
    setText(sbLimit.lastChild, store.limitOn ? t('sb.limitOn', { kb: fmtNum(store.limitKB) }) : t('sb.limitOff'));
    sbLimit.classList.toggle('on', store.limitOn);
    statusbar.classList.toggle('offline', !store.online);
  }

  return { el: statusbar, update };
}
