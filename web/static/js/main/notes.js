// The note bars above the list: the state that cannot be saved, an old
// browser extension, and another copy of the program found on the disk.

import { h, clear, storeGet, storeSet } from '../shell/util.js';
import { t, apiErrText } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { toast } from '../shell/win.js';
import { openOptions } from '../dialogs/options.js';

const COPY_LATER_KEY = 'vtl_copy_later';
const WEEK_MS = 7 * 24 * 3600 * 1000;

export function mainNotes(store) {
  const notes = h('div', { class: 'notes' });
  let extOldDismissed = false;
  let notesSig = '';

  function update() {
    if (!store.extOld) extOldDismissed = false;
    const later = Number(storeGet(COPY_LATER_KEY) || 0);
    const showExt = store.extOld && !extOldDismissed;
    const showCopy = !!store.otherCopy && !(later > 0 && Date.now() - later < WEEK_MS);
    const sig = [showExt, showCopy && store.otherCopy, store.saveError].join('|');
    if (sig === notesSig) return;
    notesSig = sig;
    clear(notes);
    if (store.saveError) {
      // The disk of the data folder is full, or the like: changes live in
      // memory until they can be written.
      notes.appendChild(h('div', { class: 'note-bar warn' }, icon('warn'),
        h('span', { class: 'note-text' }, t('save.failed'), ' ', h('span', null, store.saveError))));
    }
    if (showExt) {
      notes.appendChild(h('div', { class: 'note-bar info' }, icon('puzzle'), h('span', { class: 'note-text' }, t('ext.old')),
        h('button', { type: 'button', class: 'btn small', onclick: () => openOptions(store, 'browser') }, t('act.browserSetup')),
        h('button', { type: 'button', class: 'btn small ghost', onclick: () => { extOldDismissed = true; notesSig = ''; update(); } }, t('ext.oldOk'))));
    }
    if (showCopy) {
      notes.appendChild(h('div', { class: 'note-bar warn' }, icon('warn'), h('span', { class: 'note-text' }, t('copy.other', { dir: store.otherCopy })),
        h('button', {
          type: 'button', class: 'btn small',
          onclick: async (e) => {
            // The event's currentTarget is gone once the handler awaits.
            const button = e.currentTarget;
            button.disabled = true;
            try {
              const r = await store.api.post('/app/remove-other', {});
              toast(r.started ? t('copy.started') : t('copy.settings'), 'ok', 12000);
            } catch (err) { toast(apiErrText(err), 'error', 9000); }
            button.disabled = false;
          },
        }, t('copy.remove')),
        h('button', { type: 'button', class: 'btn small ghost', onclick: () => { storeSet(COPY_LATER_KEY, String(Date.now())); notesSig = ''; update(); } }, t('copy.later'))));
    }
  }

  return { el: notes, update };
}
