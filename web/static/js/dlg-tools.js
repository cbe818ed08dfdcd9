// Batch, video, statistics, about and shortcut dialogs. This version shows a
// short note in their place; the entry points stay the same when they arrive.

import { t } from './i18n.js';
import { openSoon } from './dialogs.js';

// o: {text} (a pasted or imported list), {batchId} (a stored batch), {standalone}.
export function openBatch(store, o = {}) {
  void store; void o;
  return openSoon('batch', t('tb.batch'), 'batch');
}

// o: {url, url2, downloadId}
export function openVideo(store, o = {}) {
  void store; void o;
  return openSoon('video', t('tb.video'), 'video');
}

export function openStats(store) {
  void store;
  return openSoon('stats', t('act.stats'), 'chart');
}

export function openAbout(store) {
  void store;
  return openSoon('about', t('act.about'), 'info');
}

export function openShortcuts() {
  return openSoon('shortcuts', t('act.shortcuts'), 'keyboard');
}
