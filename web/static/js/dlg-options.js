// Options, scheduler and speed-limit dialogs. This version shows a short
// note in their place; the entry points stay the same when they arrive.

import { t } from './i18n.js';
import { openSoon } from './dialogs.js';

// tab: "general", "types", "save", "conn", "proxy", "logins", "browser", "video".
export function openOptions(store, tab) {
  void store; void tab;
  return openSoon('options', t('opt.title'), 'gear');
}

export function openScheduler(store, queueId) {
  void store; void queueId;
  return openSoon('scheduler', t('tb.scheduler'), 'calendar');
}

export function openLimiter(store) {
  void store;
  return openSoon('limiter', t('lim.title'), 'gauge');
}
