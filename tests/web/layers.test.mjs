import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The interface's folders from the bottom up: a module imports from its own
// folder and the ones below it. The start-up module is the entry and may
// load any window.
const LAYERS = ['i18n', 'shell', 'dialogs', 'main'];
const ENTRY = 'shell/boot.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const jsDir = path.join(here, '../../web/static/js');

// Module (relative to js/) -> the modules it imports, static or dynamic.
function importGraph() {
  const graph = new Map();
  for (const f of fs.readdirSync(jsDir, { recursive: true }).filter((n) => n.endsWith('.js'))) {
    const src = fs.readFileSync(path.join(jsDir, f), 'utf8');
    const deps = [];
    for (const m of src.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|^import\s*)'([^']+)'/gm)) {
      deps.push(path.relative(jsDir, path.resolve(path.dirname(path.join(jsDir, f)), m[1])));
    }
    graph.set(f.split(path.sep).join('/'), deps.map((d) => d.split(path.sep).join('/')));
  }
  return graph;
}

// One import cycle as a path of modules, or null.
function findCycle(graph) {
  const state = new Map();  // 1: on the current path, 2: done
  const stack = [];
  const visit = (n) => {
    state.set(n, 1);
    stack.push(n);
    for (const d of graph.get(n) || []) {
      if (state.get(d) === 1) return [...stack.slice(stack.indexOf(d)), d];
      if (!state.has(d)) { const c = visit(d); if (c) return c; }
    }
    stack.pop();
    state.set(n, 2);
    return null;
  };
  for (const n of graph.keys()) if (!state.has(n)) { const c = visit(n); if (c) return c; }
  return null;
}

test('every module the interface imports exists', () => {
  const graph = importGraph();
  assert.ok(graph.has(ENTRY) && graph.get(ENTRY).length > 0, 'the entry was read');
  for (const [f, deps] of graph) for (const d of deps) assert.ok(graph.has(d), `${f} imports ${d}, which is not there`);
});

test('the modules import no cycle', () => {
  const cycle = findCycle(importGraph());
  assert.equal(cycle, null, cycle ? 'import cycle: ' + cycle.join(' -> ') : '');
});

test('each folder imports only from itself and the folders below it', () => {
  const rank = (f) => LAYERS.indexOf(f.split('/')[0]);
  for (const [f, deps] of importGraph()) {
    assert.ok(rank(f) >= 0, `${f} lies in a folder of its own layer`);
    if (f === ENTRY) continue;
    for (const d of deps) assert.ok(rank(d) <= rank(f), `${f} imports ${d} from a folder above its own`);
  }
});
