// Copies the woff2 files that web/static/fonts.css names from the fontsource
// packages into web/static/fonts/ (or the folder given as the argument),
// with each family's licence. Run `npm ci` here first.
//   node tests/browser/copy-fonts.mjs [target-folder]

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../web/static');
const target = path.resolve(process.argv[2] || path.join(web, 'fonts'));
const packages = ['be-vietnam-pro', 'archivo'].map((p) => path.join(here, 'node_modules/@fontsource', p));

const css = fs.readFileSync(path.join(web, 'fonts.css'), 'utf8');
const wanted = [...new Set([...css.matchAll(/url\("fonts\/([^"]+\.woff2)"\)/g)].map((m) => m[1]))];
if (!wanted.length) { console.error('fonts.css names no font files'); process.exit(1); }

fs.mkdirSync(target, { recursive: true });
const missing = [];
for (const name of wanted) {
  const from = packages.map((p) => path.join(p, 'files', name)).find((p) => fs.existsSync(p));
  if (!from) { missing.push(name); continue; }
  fs.copyFileSync(from, path.join(target, name));
}
for (const p of packages) {
  const lic = path.join(p, 'LICENSE');
  if (fs.existsSync(lic)) fs.copyFileSync(lic, path.join(target, path.basename(p) + '-LICENSE.txt'));
}
console.log(`copied ${wanted.length - missing.length} of ${wanted.length} font files into ${target}`);
if (missing.length) { console.error('not found in the packages: ' + missing.join(', ')); process.exit(1); }
