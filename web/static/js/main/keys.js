// The main window's keys: the shortcuts, the list's own keys where the
// list has the focus, and links pasted into the window.

import { findUrls, isTypingTarget } from '../shell/util.js';
import { hasModal, menuOpen, isInDialog } from '../shell/win.js';
import { openAddUrl } from '../dialogs/download.js';
import { openBatch } from '../dialogs/tools.js';

// o: store, model, sel (the selected ids), list, searchIn (the search box),
// cmds (the window's commands).
export function listenKeys(o) {
  const { store, model, sel, list, searchIn, cmds } = o;

  const onPaste = (e) => {
    if (isTypingTarget(e.target) || isInDialog(e.target) || hasModal()) return;
    const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
    const urls = findUrls(text);
    if (!urls.length) return;
    e.preventDefault();
    if (urls.length === 1) openAddUrl(store, { url: urls[0] });
    else openBatch(store, { text });
  };
  document.addEventListener('paste', onPaste);

  const onKey = (e) => {
    if (hasModal() || menuOpen() || e.defaultPrevented) return;
    const a = document.activeElement;
    if (isInDialog(a)) return;
    const mod = e.ctrlKey || e.metaKey;
    const typing = isTypingTarget(a);
    const k = e.key;
    if (mod && !e.altKey && (k === 'n' || k === 'N')) { e.preventDefault(); openAddUrl(store); return; }
    if (mod && !e.altKey && (k === 'f' || k === 'F')) { e.preventDefault(); searchIn.focus(); searchIn.select(); return; }
    if (typing) return;
    if (k === 'Insert') { e.preventDefault(); openAddUrl(store); return; }
    if (mod && (k === 'a' || k === 'A')) { e.preventDefault(); list.selectAll(); return; }
    // The list's own keys work where the list (or nothing) has the focus.
    if (!(list.el.contains(a) || !a || a === document.body)) return;
    if (k === 'ContextMenu' || (k === 'F10' && e.shiftKey)) {
      e.preventDefault();
      list.contextAtCursor();
      return;
    }
    const i = list.cursorIndex();
    const cursor = list.cursor();
    switch (k) {
      case 'Delete': e.preventDefault(); cmds.del(); break;
      case 'Escape': if (sel.size) { e.preventDefault(); list.selectOnly(''); } break;
      case ' ': e.preventDefault(); cmds.space(); break;
      case 'Enter': if (cursor || sel.size) { e.preventDefault(); cmds.activate(cursor || [...sel][0]); } break;
      case 'ArrowDown': e.preventDefault(); list.moveCursor(i < 0 ? 0 : i + 1, e.shiftKey); break;
      case 'ArrowUp': e.preventDefault(); list.moveCursor(i < 0 ? 0 : i - 1, e.shiftKey); break;
      case 'Home': e.preventDefault(); list.moveCursor(0, e.shiftKey); break;
      case 'End': e.preventDefault(); list.moveCursor(model.shown.length - 1, e.shiftKey); break;
      case 'PageDown': e.preventDefault(); list.moveCursor((i < 0 ? 0 : i) + list.pageRows(), e.shiftKey); break;
      case 'PageUp': e.preventDefault(); list.moveCursor((i < 0 ? 0 : i) - list.pageRows(), e.shiftKey); break;
      default: break;
    }
  };
  document.addEventListener('keydown', onKey);
}
