// A torrent's files as the add dialog and the progress dialog show them: a
// tree of folders from the paths' elements, the choice of files by type,
// and the files left out as the program takes them ("skip": their
// indexes). No document access: node's test runner loads this module.

// The extension of a path's last element, lower case, without the dot; ''
// for none (a leading dot starts a hidden name, not an extension).
export function extOf(path) {
  const name = String(path || '').split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : '';
}

// The tree of files ({index, path, size, ...}): folders first, then files,
// each by name. A node is {name, path, dirs, files, size, count}; a file
// entry is the file itself.
export function buildTree(files) {
  const root = { name: '', path: '', dirs: new Map(), files: [], size: 0, count: 0 };
  for (const f of files || []) {
    const parts = String(f.path || '').split('/').filter(Boolean);
    let node = root;
    root.size += f.size || 0;
    root.count++;
    for (let i = 0; i + 1 < parts.length; i++) {
      let next = node.dirs.get(parts[i]);
      if (!next) {
        next = { name: parts[i], path: node.path ? node.path + '/' + parts[i] : parts[i], dirs: new Map(), files: [], size: 0, count: 0 };
        node.dirs.set(parts[i], next);
      }
      next.size += f.size || 0;
      next.count++;
      node = next;
    }
    node.files.push(f);
  }
  const order = (node) => {
    node.files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    node.dirs = new Map([...node.dirs.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)));
    for (const d of node.dirs.values()) order(d);
  };
  order(root);
  return root;
}

// Every file below a node.
export function filesBelow(node) {
  const out = [...node.files];
  for (const d of node.dirs.values()) out.push(...filesBelow(d));
  return out;
}

// The types among the files, most bytes first: [{ext, count, size}].
export function typesOf(files) {
  const by = new Map();
  for (const f of files || []) {
    const e = extOf(f.path);
    const x = by.get(e) || { ext: e, count: 0, size: 0 };
    x.count++;
    x.size += f.size || 0;
    by.set(e, x);
  }
  return [...by.values()].sort((a, b) => b.size - a.size || (a.ext < b.ext ? -1 : 1));
}

// The indexes of the files not in wanted (a Set of indexes), ascending.
export function skipOf(files, wanted) {
  return (files || []).map((f) => f.index).filter((i) => !wanted.has(i)).sort((a, b) => a - b);
}

// The wanted files' count and bytes.
export function wantedTotals(files, wanted) {
  let count = 0;
  let size = 0;
  for (const f of files || []) {
    if (!wanted.has(f.index)) continue;
    count++;
    size += f.size || 0;
  }
  return { count, size };
}

// "all", "none" or "some": how many of the files below a node are wanted.
export function nodeState(node, wanted) {
  const fs = filesBelow(node);
  const n = fs.filter((f) => wanted.has(f.index)).length;
  return n === 0 ? 'none' : n === fs.length ? 'all' : 'some';
}
