// Line icons on a 24-unit grid, built as SVG elements (never parsed from text).

import { svgEl } from './util.js';

const P = (d) => ['path', { d }];
const C = (cx, cy, r) => ['circle', { cx, cy, r }];
const R = (x, y, w, h, rx = 2) => ['rect', { x, y, width: w, height: h, rx }];

const ICONS = {
  add: [P('M12 5v14M5 12h14')],
  play: [P('M8 5.5v13l10.5-6.5z')],
  pause: [P('M8.5 5v14M15.5 5v14')],
  stop: [R(6, 6, 12, 12, 2)],
  stopAll: [R(4, 8, 11, 11, 2), P('M8 5h10a1.5 1.5 0 0 1 1.5 1.5V16')],
  trash: [P('M4 7h16M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5M10 11v5M14 11v5')],
  trashDone: [P('M4 7h16M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5'), P('M9.2 13.4l2 2 3.8-4')],
  gear: [C(12, 12, 3), P('M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7'), C(12, 12, 6.6)],
  calendar: [R(3.5, 5, 17, 15.5, 2.5), P('M3.5 10h17M8 3v4M16 3v4M8 14h2M14 14h2M8 17h2')],
  queueStart: [P('M4 6h9M4 11h9M4 16h5'), P('M15 13v7l5.5-3.5z')],
  queueStop: [P('M4 6h9M4 11h9M4 16h5'), R(14.5, 13.5, 6, 6, 1.2)],
  video: [R(3, 6, 13, 12, 2.5), P('M16 10.5l5-3v9l-5-3')],
  batch: [P('M8 6h12M8 12h12M8 18h12'), C(4.2, 6, 1), C(4.2, 12, 1), C(4.2, 18, 1)],
  search: [C(10.5, 10.5, 6), P('M15 15l5.5 5.5')],
  close: [P('M6.5 6.5l11 11M17.5 6.5l-11 11')],
  folder: [P('M3.5 7.5a2 2 0 0 1 2-2h4l2 2.2h7a2 2 0 0 1 2 2V17.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z')],
  folderOpen: [P('M3.5 17.5V7.5a2 2 0 0 1 2-2h4l2 2.2h6a2 2 0 0 1 2 2v1.3'), P('M3.5 17.5l2.6-6.2a1.5 1.5 0 0 1 1.4-.9h13.2l-3 8.1H5.5a2 2 0 0 1-2-1z')],
  file: [P('M6.5 3.5h7.5l4.5 4.5v12.5h-12z'), P('M13.5 3.5V8.5h5')],
  check: [P('M5 12.5l4.5 4.5L19 7.5')],
  cross: [P('M7 7l10 10M17 7L7 17')],
  link: [P('M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1'), P('M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1')],
  copy: [R(8.5, 8.5, 11.5, 11.5, 2), P('M15.5 5.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h.5')],
  external: [P('M14 4h6v6M20 4l-9 9'), P('M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10')],
  info: [C(12, 12, 8.5), P('M12 11v5.5M12 7.6v.1')],
  warn: [P('M12 4l9 15.5H3z'), P('M12 10v4.5M12 17v.1')],
  download: [P('M12 4v11M7 10.5l5 5 5-5M5 19.5h14')],
  up: [P('M12 19V5M6 11l6-6 6 6')],
  down: [P('M12 5v14M6 13l6 6 6-6')],
  chevronDown: [P('M6.5 9.5l5.5 5.5 5.5-5.5')],
  chevronRight: [P('M9.5 6.5l5.5 5.5-5.5 5.5')],
  refresh: [P('M19.5 11a7.5 7.5 0 0 0-13.4-4.2L4.5 8.5M4.5 4v4.5H9'), P('M4.5 13a7.5 7.5 0 0 0 13.4 4.2l1.6-1.7M19.5 20v-4.5H15')],
  moon: [P('M19.5 14.5A8 8 0 0 1 9.5 4.5a8 8 0 1 0 10 10z')],
  clock: [C(12, 12, 8.5), P('M12 7.5V12l3 2')],
  gauge: [P('M4.2 17a8.5 8.5 0 1 1 15.6 0'), P('M12 13.5l4-4.5'), C(12, 14, 1.2)],
  list: [P('M4 6h16M4 12h16M4 18h16')],
  inbox: [P('M3.5 13.5l2.7-8h11.6l2.7 8v5a1.5 1.5 0 0 1-1.5 1.5h-14A1.5 1.5 0 0 1 3.5 18.5z'), P('M3.5 13.5h5l1.3 2.5h4.4l1.3-2.5h5')],
  unfinished: [C(12, 12, 8.5), P('M12 7v5l3.5 2')],
  finished: [C(12, 12, 8.5), P('M8 12.3l2.8 2.8L16.3 9.5')],
  archive: [R(3.5, 4.5, 17, 4.5, 1.5), P('M5 9v9.5a1.5 1.5 0 0 0 1.5 1.5h11a1.5 1.5 0 0 0 1.5-1.5V9M10 13h4')],
  doc: [P('M6.5 3.5h7.5l4.5 4.5v12.5h-12z'), P('M13.5 3.5V8.5h5M9 12.5h6M9 16h6')],
  music: [P('M9 17.5V5.5l10-2v12'), C(6.8, 17.5, 2.3), C(16.8, 15.5, 2.3)],
  app: [R(3.5, 3.5, 7, 7, 1.8), R(13.5, 3.5, 7, 7, 1.8), R(3.5, 13.5, 7, 7, 1.8), R(13.5, 13.5, 7, 7, 1.8)],
  film: [R(3.5, 4.5, 17, 15, 2.2), P('M8 4.5v15M16 4.5v15M3.5 9.5H8M3.5 14.5H8M16 9.5h4.5M16 14.5h4.5')],
  keyboard: [R(2.5, 6, 19, 12, 2), P('M6 10h.1M9.5 10h.1M13 10h.1M16.5 10h.1M7 14h10')],
  chart: [P('M4 20h16M7 16v-4M12 16V7M17 16v-7')],
  globe: [C(12, 12, 8.5), P('M3.5 12h17M12 3.5c2.5 2.4 3.6 5.2 3.6 8.5s-1.1 6.1-3.6 8.5c-2.5-2.4-3.6-5.2-3.6-8.5s1.1-6.1 3.6-8.5z')],
  puzzle: [P('M9 4.5h3.5v2a1.8 1.8 0 1 0 3.5 0v-2h3.5V9h-2a1.8 1.8 0 1 0 0 3.5h2v7H16v-2a1.8 1.8 0 1 0-3.5 0v2H5.5V16h-2a1.8 1.8 0 1 1 0-3.5h2V8a3.5 3.5 0 0 1 3.5-3.5z')],
  exit: [P('M14 4.5h4.5a1.5 1.5 0 0 1 1.5 1.5v12a1.5 1.5 0 0 1-1.5 1.5H14M10 8l-4 4 4 4M6 12h10')],
  import: [P('M12 4v10M8 10l4 4 4-4'), P('M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15')],
  export: [P('M12 14V4M8 8l4-4 4 4'), P('M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15')],
  props: [P('M4 7h10M18 7h2M4 17h4M12 17h8'), C(16, 7, 2), C(10, 17, 2)],
  dot: [C(12, 12, 4)],
};

// Category ID to icon name.
export const CATEGORY_ICONS = {
  compressed: 'archive',
  documents: 'doc',
  music: 'music',
  programs: 'app',
  video: 'film',
  general: 'file',
};

export function catIconName(id) {
  return CATEGORY_ICONS[id] || 'file';
}

// Each icon is built once and cloned after: the list draws many.
const built = new Map();

export function icon(name, cls) {
  const key = (ICONS[name] ? name : 'dot') + '|' + (cls || '');
  let tpl = built.get(key);
  if (!tpl) {
    const parts = ICONS[name] || ICONS.dot;
    const filled = name === 'play' || name === 'dot';
    tpl = svgEl('svg', {
      viewBox: '0 0 24 24', width: 18, height: 18, 'aria-hidden': 'true', focusable: 'false',
      class: 'ico' + (filled ? ' ico-fill' : '') + (cls ? ' ' + cls : ''),
    });
    for (const [tag, attrs] of parts) tpl.appendChild(svgEl(tag, attrs));
    built.set(key, tpl);
  }
  return tpl.cloneNode(true);
}

// The product mark: an orange tile with a downward arrow into a tray.
export function logo(size = 28) {
  return svgEl('svg', { viewBox: '0 0 64 64', width: size, height: size, class: 'logo', 'aria-hidden': 'true' },
    svgEl('defs', null,
      svgEl('linearGradient', { id: 'vtlg' + size, x1: 0, y1: 0, x2: 1, y2: 1 },
        svgEl('stop', { offset: '0', 'stop-color': '#FF7A3D' }),
        svgEl('stop', { offset: '1', 'stop-color': '#F0420F' }))),
    svgEl('rect', { x: 2, y: 2, width: 60, height: 60, rx: 15, fill: `url(#vtlg${size})` }),
    svgEl('path', { d: 'M32 14v24M21.5 28.5L32 39l10.5-10.5', fill: 'none', stroke: '#fff', 'stroke-width': 6, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }),
    svgEl('path', { d: 'M18 48h28', fill: 'none', stroke: '#fff', 'stroke-width': 6, 'stroke-linecap': 'round', opacity: 0.9 }));
}
