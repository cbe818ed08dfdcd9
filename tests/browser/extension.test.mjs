// The built-in browser extension in Chromium against the real program: it
// finds the program on a port other than the first, pairs at once when it is
// the program's own extension and after the user allows it otherwise, takes
// over a download of a listed type (the browser's own download cancelled and
// erased, the program's copy complete and right), leaves skipped hosts and
// small files to the browser, pairs again after a revocation, the main
// window tells about an outdated extension, and a newer extension written
// into the folder reloads the running one.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import en from '../../web/static/js/i18n/lang-en.js';
import {
  startVtl, startFileServer, launchWithExtensions, newPage, openMain, until, findFiles, pattern, portState, MiB, programVersion,
} from './fixture.mjs';

const PORTS = [28640, 28641, 28642, 28643, 28644];
const OWN_ID = 'pplmgiibpehdidgocjgcbmifimmheikk';
const titleOf = (sw) => sw.evaluate(() => chrome.action.getTitle({}));
const CONNECTED = `Vantrel — Connected to VTL ${programVersion()}`;
const PENDING = 'Vantrel — Press “Allow” in the VTL window to connect this extension.';

let skipReason = '';
let dummy = null;
let vtl = null;
let files = null;
let pages = null;
let token = '';
let programPort = 0;
let work = '';

// Pages with links: /page?l=URL&l=URL gives anchors with the IDs l0, l1, ...
async function startPageServer() {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    const links = u.searchParams.getAll('l').map((l, i) => `<p><a id="l${i}" href="${l.replace(/"/g, '&quot;')}">link ${i}</a></p>`);
    // ?auto=1: the page's own script clicks the first link at load, with no
    // click of the user.
    const auto = u.searchParams.get('auto') ? '<script>document.getElementById("l0").click()</script>' : '';
    // ?spent=1: a click on the first link opens and closes a window, which
    // uses up the click's user activation, and then goes to the link from a
    // script (pages with pop-under windows do that).
    const spent = u.searchParams.get('spent')
      ? `<script>document.getElementById("l0").addEventListener("click", (e) => {
          e.preventDefault(); window.open("about:blank")?.close(); queueMicrotask(() => { location.href = e.target.href; }); })</script>` : '';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Links</title>${links.join('')}${auto}${spent}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

async function api(method, p, body) {
  const r = await fetch(vtl.base + '/api' + p, {
    method,
    headers: { 'X-VTL-Token': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

const downloadsOfProgram = async () => (await api('GET', '/state?since=0')).body.items || [];

before(async () => {
  const states = [];
  for (const p of PORTS) states.push(await portState(p));
  if (states.includes('vtl')) { skipReason = 'a copy of the program already listens on one of its ports'; return; }
  const free = PORTS.filter((p, i) => states[i] === 'free');
  if (free.length < 2) { skipReason = 'the program\'s ports are taken'; return; }
  // Something that is not the program holds the first free port, so the
  // extension has to look further.
  dummy = http.createServer((q, r) => { r.writeHead(200, { 'Content-Type': 'application/json' }); r.end('{"app":"other"}'); });
  await new Promise((r) => dummy.listen(free[0], '127.0.0.1', r));
  programPort = free[1];
  vtl = await startVtl(undefined, { port: programPort });
  files = await startFileServer();
  pages = await startPageServer();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-ext-test-'));

  // The interface token, through a window code as the interface gets it.
  const code = /#c=([0-9a-f]+)/.exec(await vtl.windowUrl())[1];
  token = (await (await fetch(vtl.base + '/api/auth/exchange', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  })).json()).token;
  // Capture settings the extension fetches when it connects.
  const st = (await api('GET', '/settings')).body.settings;
  st.capture = { ...st.capture, minKB: 64, skipHosts: ['localhost'], dialog: true };
  st.language = 'en';
  assert.equal((await api('PUT', '/settings', st)).status, 200);
});

after(async () => {
  if (pages) await pages.close();
  if (files) await files.close();
  if (vtl) await vtl.stop();
  if (dummy) await new Promise((r) => dummy.close(r));
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Clicks a link of a fresh page: the browser starts its download.
async function clickLink(b, url) {
  const page = await b.context.newPage();
  await page.goto(`${pages.base}/page?l=${encodeURIComponent(url)}`);
  await page.click('#l0');
  return page;
}

const browserDownloads = (sw, url) => sw.evaluate((u) => chrome.downloads.search({ url: u }), url);

test('the program\'s own extension pairs at once and takes over downloads by the rules', { timeout: 120000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const browserDir = path.join(work, 'browser-downloads-1');
  fs.mkdirSync(browserDir);
  const b = await launchWithExtensions([path.join(vtl.data, 'extension')], { downloadDir: browserDir });
  try {
    // The ID the browser derives from the manifest key is the one the
    // program trusts: connected without anybody being asked.
    const sw = await b.worker(OWN_ID);
    await until(async () => (await titleOf(sw)) === CONNECTED, { what: 'connected', timeout: 20000 });
    assert.equal((await sw.evaluate(() => chrome.storage.local.get('conn'))).conn.port, programPort, 'found on a later port');
    assert.equal((await api('GET', '/state')).body.pairing, undefined, 'nobody was asked');

    // A listed type is taken over.
    const size = 3 * MiB;
    const url = `${files.base}/slow/taken.zip?size=${size}&rate=${64 * MiB}`;
    await clickLink(b, url);
    const v = await until(async () => (await downloadsOfProgram()).find((d) => d.url === url && d.status === 'completed'),
      { what: 'the program to finish the download', timeout: 30000 });
    assert.ok(fs.readFileSync(v.path).equals(pattern(size)), 'the program\'s file has the right bytes');
    await until(async () => (await browserDownloads(sw, url)).length === 0, { what: 'the browser\'s download to be erased' });
    assert.deepEqual(fs.readdirSync(browserDir).filter((n) => n.startsWith('taken')), [], 'the browser wrote nothing');
    // The add dialog opened in a popup, its code exchanged for the token.
    await until(() => b.context.pages().some((p) => p.url().includes('#r=dlg%2Fadd%2F' + v.id)), { what: 'the add dialog' });

    // The user's click counts even when the page used up its activation
    // before the download started.
    // (Pressed with the keyboard: the driver's own click grants the page a
    // new activation right after its click, which would hide the fault.)
    const spentUrl = `${files.base}/slow/spent.zip?size=${300 * 1024}&rate=${64 * MiB}`;
    const spentPage = await b.context.newPage();
    await spentPage.goto(`${pages.base}/page?l=${encodeURIComponent(spentUrl)}&spent=1`);
    await spentPage.focus('#l0');
    await spentPage.keyboard.press('Enter');
    await until(async () => (await downloadsOfProgram()).some((d) => d.url === spentUrl),
      { what: 'the program to take the download of a page that used up the click', timeout: 20000 });

    // A skipped host and a file below the minimum stay with the browser.
    const skipped = `${files.base.replace('127.0.0.1', 'localhost')}/slow/skipped.zip?size=${200 * 1024}&rate=${64 * MiB}`;
    const small = `${files.base}/slow/small.zip?size=1000&rate=${64 * MiB}`;
    const other = `${files.base}/slow/notes.txt?size=${200 * 1024}&rate=${64 * MiB}`;
    for (const u of [skipped, small, other]) {
      await clickLink(b, u);
      const [item] = await until(async () => {
        const found = await browserDownloads(sw, u);
        return found.length && found[0].state === 'complete' ? found : null;
      }, { what: 'the browser to keep ' + u, timeout: 20000 });
      assert.equal(fs.statSync(item.filename).size, new URL(u).searchParams.get('size') * 1);
    }
    // A download the page started by itself, without the user's click, of a
    // type and size that would be taken: it stays with the browser.
    const unasked = `${files.base}/slow/unasked.exe?size=${300 * 1024}&rate=${64 * MiB}`;
    const autoPage = await b.context.newPage();
    // The navigation becomes the download: the page never ends loading.
    await autoPage.goto(`${pages.base}/page?auto=1&l=${encodeURIComponent(unasked)}`, { waitUntil: 'commit' }).catch(() => {});
    const [kept] = await until(async () => {
      const found = await browserDownloads(sw, unasked);
      return found.length && found[0].state === 'complete' ? found : null;
    }, { what: 'the browser to keep the download nobody clicked', timeout: 20000 });
    assert.equal(fs.statSync(kept.filename).size, 300 * 1024);
    const urls = (await downloadsOfProgram()).map((d) => d.url);
    for (const u of [skipped, small, other, unasked]) assert.ok(!urls.includes(u), 'the program did not take ' + u);

    // An extension too old to report its version: the main window says so.
    const status = await sw.evaluate(async (port) => {
      const { conn } = await chrome.storage.local.get('conn');
      const r = await fetch(`http://127.0.0.1:${port}/api/ext/config`, { headers: { 'X-VTL-Token': conn.token } });
      return r.status;
    }, programPort);
    assert.equal(status, 200);
    const { page, seen } = await newPage({ context: b.context });
    await openMain(page, vtl);
    await page.locator('.note-bar', { hasText: en['ext.old'] }).waitFor({ timeout: 10000 });
    assert.deepEqual(seen.errors, []);
    await page.close();

    // A newer version written into the folder: the toolbar window reloads
    // the extension, which then runs the new version.
    const manifestPath = path.join(vtl.data, 'extension', 'manifest.json');
    const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
    fs.writeFileSync(manifestPath, JSON.stringify({ ...manifest, version: '1.0.4' }));
    const popup = await b.context.newPage();
    await popup.goto(`chrome-extension://${OWN_ID}/popup.html`).catch(() => {});
    await until(async () => {
      const ours = b.context.serviceWorkers().filter((x) => x.url().startsWith(`chrome-extension://${OWN_ID}/`));
      const versions = await Promise.all(ours.map((w) => w.evaluate(() => chrome.runtime.getManifest().version).catch(() => '')));
      return versions.includes('1.0.4');
    }, { what: 'the extension to reload itself', timeout: 20000 });
  } finally {
    await b.close();
  }
});

test('another extension pairs once the user allows it, and again after a revocation', { timeout: 120000 }, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  // The same extension without its key gets an ID of its own, which the
  // program does not know.
  // A copy installed another way (a store copy, say) has no pairing secret.
  const copy = path.join(work, 'other-extension');
  fs.cpSync(path.join(vtl.data, 'extension'), copy, { recursive: true });
  fs.rmSync(path.join(copy, 'pairing.json'));
  const manifestPath = path.join(copy, 'manifest.json');
  const { key, ...rest } = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  assert.ok(key);
  fs.writeFileSync(manifestPath, JSON.stringify({ ...rest, version: '1.0.3' }));
  const browserDir = path.join(work, 'browser-downloads-2');
  fs.mkdirSync(browserDir);
  const b = await launchWithExtensions([copy], { downloadDir: browserDir });
  try {
    const sw = await b.worker();
    const id = new URL(sw.url()).host;
    assert.notEqual(id, OWN_ID);
    const origin = 'chrome-extension://' + id;
    await until(async () => (await titleOf(sw)) === PENDING, { what: 'pending', timeout: 20000 });
    const waiting = (await api('GET', '/state')).body.pairing || [];
    assert.deepEqual(waiting.map((p) => [p.origin, p.name]), [[origin, 'VTL']]);

    // The toolbar window tells the user what to do, and follows the answer.
    const popup = await b.context.newPage();
    await popup.goto(`${origin}/popup.html`);
    await popup.locator('#status.pending', { hasText: 'Press “Allow” in the VTL window' }).waitFor({ timeout: 10000 });
    assert.equal(await popup.locator('#capture').count(), 0, 'no switches before the pairing');

    // Two main windows ask the same question, with the extension's ID; the
    // user allows it in one, and the question closes in the other without
    // an answer of its own.
    const { page, seen } = await newPage({ context: b.context });
    const { page: other, seen: otherSeen } = await newPage({ context: b.context });
    await openMain(page, vtl);
    await openMain(other, vtl);
    const dlg = page.locator('.dlg', { hasText: en['pair.title'] });
    const otherDlg = other.locator('.dlg', { hasText: en['pair.title'] });
    await otherDlg.waitFor({ timeout: 10000 });
    assert.ok((await dlg.innerText()).includes(id), 'the question names the extension\'s ID');
    await dlg.getByRole('button', { name: en['pair.allow'] }).click();
    await otherDlg.waitFor({ state: 'detached', timeout: 10000 });
    await until(async () => (await titleOf(sw)) === CONNECTED, { what: 'connected after allowing', timeout: 15000 });
    await popup.locator('#status.ok', { hasText: 'Connected to VTL 1.0.3' }).waitFor({ timeout: 10000 });
    await popup.close();
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(otherSeen.errors, []);
    await other.close();

    // The options tell the paired extensions apart: name, browser, the
    // start of the ID, and which is the program's own (the first test's,
    // paired with the folder's secret).
    await page.locator('.toolbar .tb-btn[title="Options"]').click();
    const opt = page.locator('.dlg.dlg-options');
    await opt.waitFor();
    await opt.locator('.tabs.vertical .tab', { hasText: en['opt.tabBrowser'] }).click();
    const rows = opt.locator('.paired-row');
    await until(async () => (await rows.count()) === 2, { what: 'both paired extensions listed', timeout: 10000 });
    const texts = await rows.allInnerTexts();
    const mine = texts.find((x) => x.includes('ID ' + id.slice(0, 12) + '…'));
    const own = texts.find((x) => x.includes('ID ' + OWN_ID.slice(0, 12) + '…'));
    assert.ok(mine && own, texts.join(' / '));
    assert.ok(mine.includes('VTL · ') && !mine.includes(en['opt.brOwn']), mine);
    assert.ok(own.includes('VTL · ') && own.includes(en['opt.brOwn']), own);
    await page.close();

    // Revoked: the next call is refused, the browser keeps its download and
    // the extension asks to pair again.
    assert.equal((await api('POST', '/pairing/revoke', { origin })).status, 200);
    const url = `${files.base}/slow/after-revoke.zip?size=${200 * 1024}&rate=${64 * MiB}`;
    await clickLink(b, url);
    await until(async () => (await titleOf(sw)) === PENDING, { what: 'pending again', timeout: 20000 });
    await until(async () => ((await api('GET', '/state')).body.pairing || []).some((p) => p.origin === origin), { what: 'a new request' });
    const [item] = await until(async () => {
      const found = await browserDownloads(sw, url);
      return found.length && found[0].state === 'complete' ? found : null;
    }, { what: 'the browser to keep the download', timeout: 20000 });
    assert.equal(fs.statSync(item.filename).size, 200 * 1024);
    assert.ok(!(await downloadsOfProgram()).some((d) => d.url === url));
    assert.deepEqual(findFiles(vtl.root, 'after-revoke.zip'), []);
  } finally {
    await b.close();
  }
});
