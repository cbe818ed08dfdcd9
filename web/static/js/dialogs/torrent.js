// A torrent's files in a dialog: a tree with a check box on every file and
// folder (a folder's box ticks or clears everything below it), buttons for
// all and none, a choice by type, and what is chosen. The add dialog takes
// the files left out from it; the progress dialog shows each file's part
// here and sends a changed choice at once.

import { h, clear, setText } from '../shell/util.js';
import { t, fmtSize, fmtNum } from '../i18n/i18n.js';
import { icon } from '../shell/icons.js';
import { extOf, buildTree, filesBelow, typesOf, skipOf, wantedTotals, nodeState } from './torrentmodel.js';

// A larger list opens with its folders closed.
const OPEN_UP_TO = 200;

// o: {onChange(skip), progress: true to show each file's part}.
export function fileTree(o = {}) {
  let files = [];
  let wanted = new Set();
  let shownKey = '';
  const open = new Set();
  const boxes = new Map();  // node path (folders) or "#index" (files) -> check box
  const parts = new Map();  // file index -> its progress text
  const summary = h('span', { class: 'tt-sum muted', role: 'status' });
  const allBtn = h('button', { type: 'button', class: 'btn small tt-all' }, t('tt.all'));
  const noneBtn = h('button', { type: 'button', class: 'btn small tt-none' }, t('tt.none'));
  const typeSel = h('select', { class: 'inp sel tt-type', 'aria-label': t('tt.byType') });
  const tree = h('ul', { class: 'tt-tree', role: 'tree', 'aria-label': t('tt.files'), 'aria-multiselectable': 'true' });
  const el = h('div', { class: 'tt' }, h('div', { class: 'hrow tt-bar' }, allBtn, noneBtn, typeSel, summary), tree);

  const changed = () => {
    sync();
    if (o.onChange) o.onChange(skipOf(files, wanted));
  };
  const setAll = (list, on) => { for (const f of list) { if (on) wanted.add(f.index); else wanted.delete(f.index); } };
  allBtn.addEventListener('click', () => { setAll(files, true); changed(); });
  noneBtn.addEventListener('click', () => { setAll(files, false); changed(); });
  typeSel.addEventListener('change', () => {
    const ext = typeSel.value;
    typeSel.value = '';
    if (ext === '') return;
    // Only the files of that type.
    wanted = new Set(files.filter((f) => extOf(f.path) === ext.slice(1)).map((f) => f.index));
    changed();
  });

  function fileRow(f) {
    const name = String(f.path).split('/').pop();
    const box = h('input', { type: 'checkbox', checked: wanted.has(f.index), 'aria-label': name });
    box.addEventListener('change', () => { if (box.checked) wanted.add(f.index); else wanted.delete(f.index); changed(); });
    boxes.set('#' + f.index, box);
    const part = h('span', { class: 'tt-part muted' });
    parts.set(f.index, part);
    return h('li', { class: 'tt-file', role: 'treeitem', dataset: { index: String(f.index) } },
      h('label', { class: 'tt-row' }, box, icon('file'), h('span', { class: 'tt-name', title: f.path }, name),
        h('span', { class: 'tt-size muted' }, fmtSize(f.size)), o.progress ? part : null));
  }

  function dirRow(node) {
    const box = h('input', { type: 'checkbox', 'aria-label': node.name });
    box.addEventListener('change', () => { setAll(filesBelow(node), box.checked); changed(); });
    boxes.set(node.path, box);
    const kids = h('ul', { role: 'group', hidden: !open.has(node.path) });
    const toggle = h('button', {
      type: 'button', class: 'btn icon-btn tt-toggle', 'aria-label': t('tt.open', { name: node.name }),
      'aria-expanded': String(open.has(node.path)),
    }, icon('chevronDown'));
    const li = h('li', { class: 'tt-dir', role: 'treeitem', 'aria-expanded': String(open.has(node.path)) },
      h('div', { class: 'tt-row' }, toggle, h('label', { class: 'tt-dirname' }, box, icon('folder'), h('span', { class: 'tt-name' }, node.name)),
        h('span', { class: 'tt-size muted' }, t('tt.dirSize', { n: fmtNum(node.count), size: fmtSize(node.size) }))),
      kids);
    toggle.addEventListener('click', () => {
      const on = kids.hidden;
      kids.hidden = !on;
      if (on) open.add(node.path); else open.delete(node.path);
      toggle.setAttribute('aria-expanded', String(on));
      li.setAttribute('aria-expanded', String(on));
    });
    fill(kids, node);
    return li;
  }

  function fill(list, node) {
    for (const d of node.dirs.values()) list.appendChild(dirRow(d));
    for (const f of node.files) list.appendChild(fileRow(f));
  }

  // The boxes and the summary as the choice is now.
  function sync() {
    const visit = (node) => {
      const st = nodeState(node, wanted);
      const box = boxes.get(node.path);
      if (box) { box.checked = st === 'all'; box.indeterminate = st === 'some'; }
      for (const d of node.dirs.values()) visit(d);
    };
    visit(buildTree(files));
    for (const f of files) { const b = boxes.get('#' + f.index); if (b) b.checked = wanted.has(f.index); }
    const w = wantedTotals(files, wanted);
    setText(summary, t('tt.chosen', { n: fmtNum(w.count), all: fmtNum(files.length), size: fmtSize(w.size) }));
  }

  return {
    el,
    // The files as the detail lists them ({index, path, size, done, wanted}).
    // The tree is built once per file list; the choice made here stays.
    setFiles(list) {
      const key = (list || []).map((f) => f.index + ':' + f.path).join('\n');
      if (key !== shownKey) {
        shownKey = key;
        files = (list || []).slice();
        wanted = new Set(files.filter((f) => f.wanted !== false).map((f) => f.index));
        boxes.clear();
        parts.clear();
        clear(tree);
        const root = buildTree(files);
        if (files.length <= OPEN_UP_TO) {
          const openAll = (n) => { for (const d of n.dirs.values()) { open.add(d.path); openAll(d); } };
          openAll(root);
        }
        fill(tree, root);
        clear(typeSel);
        typeSel.appendChild(h('option', { value: '' }, t('tt.byType')));
        for (const x of typesOf(files)) {
          typeSel.appendChild(h('option', { value: '.' + x.ext }, t('tt.type', { ext: x.ext ? '.' + x.ext : t('tt.noExt'), n: fmtNum(x.count) })));
        }
        sync();
      }
      if (o.progress) {
        for (const f of list || []) {
          const p = parts.get(f.index);
          if (p) setText(p, f.done >= 0 && f.size > 0 ? Math.floor((f.done / f.size) * 100) + '%' : '');
        }
      }
    },
    skip: () => skipOf(files, wanted),
    count: () => files.length,
  };
}
