// Torrents in a real browser against the real program and a local swarm
// (tests/support/swarm.py on 127.0.0.x): the add window waits for a magnet
// link's file list, then shows the torrent's name, size and files as a tree
// to choose from; only the chosen files are written, with the seeders'
// bytes, and the row then says that it seeds.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until, findFiles, vtl, useRig, uiTest, api } from './fixture.mjs';

useRig();

const here = path.dirname(fileURLToPath(import.meta.url));
const swarmPy = path.resolve(here, '../support/swarm.py');

// Starts a swarm of the given files ("path:size"); resolves to what it
// printed once its seeders seed ({magnet, data, hash, ...}) and stop().
// have: the part of the pieces the seeders hold (below 1, a download that
// can never complete).
async function startSwarm(fileSpecs, { seeders = 2, have = 1 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-swarm-'));
  const args = [swarmPy, '--dir', dir, '--seeders', String(seeders), '--have', String(have)];
  for (const f of fileSpecs) args.push('--file', f);
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const info = await until(() => {
    if (child.exitCode !== null) throw new Error('the swarm ended: ' + err);
    const line = out.split('\n').find((l) => l.startsWith('{'));
    return line ? JSON.parse(line) : null;
  }, { timeout: 60000, what: 'the swarm' });
  return {
    ...info,
    stop() { child.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

const rowOf = (page, text) => page.locator('.list-rows .row', { hasText: text });

async function addAddress(page, url) {
  await page.locator('.toolbar .tb-btn.primary').click();
  const add = page.locator('.dlg', { hasText: 'Add address' });
  await add.locator('input').first().fill(url);
  await add.getByRole('button', { name: 'OK' }).click();
  const info = page.locator('.dlg.dlg-info');
  await info.waitFor({ timeout: 15000 });
  return info;
}

uiTest('a magnet link whose file list does not come: fetching it, then a clear error after the wait set', async (page) => {
  const { settings } = await api(page, 'GET', '/settings');
  await api(page, 'PUT', '/settings', { ...settings, torrent: { ...settings.torrent, metadataSec: 10 } });
  // A torrent no peer offers: its file list cannot come.
  const magnet = 'magnet:?xt=urn:btih:' + '5a'.repeat(20) + '&dn=nobody-has-it';
  const info = await addAddress(page, magnet);
  await info.getByText('Fetching the file list from the peers…').waitFor({ timeout: 15000 });
  assert.equal(await info.locator('.tt-tree').isVisible(), false, 'no file tree before the list is known');
  await info.getByText('The file list of this magnet link did not arrive: no peer that has it could be reached in time')
    .waitFor({ timeout: 60000 });
  await api(page, 'PUT', '/settings', settings);
  await info.getByRole('button', { name: 'Cancel' }).click();
  await until(async () => !(await api(page, 'GET', '/state?since=0')).items.some((v) => v.url === magnet),
    { what: 'the cancelled download to go' });
});

uiTest('the add window shows a torrent as a tree and only the chosen files are written', async (page) => {
  const swarm = await startSwarm(['show/e01.mkv:700001', 'show/e02.mkv:400003', 'show/extra/notes.txt:5003']);
  try {
    const info = await addAddress(page, swarm.magnet);
    const tree = info.locator('.tt-tree');
    await tree.waitFor({ timeout: 30000 });
    // The torrent's own name and its size, its files below their folders.
    await until(async () => (await info.locator('.file-name').textContent()) === 'set', { what: 'the torrent name' });
    const sum = info.locator('.tt-sum');
    assert.equal(await sum.textContent(), '3 of 3 files, 1.05 MB');
    assert.deepEqual(await tree.locator('.tt-name').allTextContents(), ['show', 'extra', 'notes.txt', 'e01.mkv', 'e02.mkv']);

    // None, then Start: refused with a clear text.
    await info.getByRole('button', { name: 'None' }).click();
    assert.equal(await sum.textContent(), '0 of 3 files, 0 B');
    await info.getByRole('button', { name: 'Start' }).click();
    await info.getByText('Choose at least one file.').waitFor();
    // By type: the two videos; then one of them left out by its box.
    await info.locator('select.tt-type').selectOption('.mkv');
    assert.equal(await sum.textContent(), '2 of 3 files, 1.05 MB');
    await info.getByRole('checkbox', { name: 'e02.mkv' }).uncheck();
    assert.equal(await sum.textContent(), '1 of 3 files, 684 KB');
    // The folder's box shows a part chosen; All chooses every file again,
    // and the folder's box clears the whole folder.
    assert.equal(await info.getByRole('checkbox', { name: 'show', exact: true }).evaluate((b) => b.indeterminate), true);
    await info.getByRole('button', { name: 'All' }).click();
    assert.equal(await sum.textContent(), '3 of 3 files, 1.05 MB');
    await info.getByRole('checkbox', { name: 'extra' }).uncheck();
    await info.getByRole('checkbox', { name: 'e02.mkv' }).uncheck();
    assert.equal(await sum.textContent(), '1 of 3 files, 684 KB');
    await info.getByRole('button', { name: 'Start' }).click();
    await info.waitFor({ state: 'detached', timeout: 15000 });

    const list = await api(page, 'GET', '/state?since=0');
    const v = list.items.find((x) => x.kind === 'torrent' && x.torrent && x.torrent.hash === swarm.hash);
    assert.ok(v, 'the torrent is in the list');
    await until(async () => (await api(page, 'GET', '/downloads/' + v.id)).status === 'completed', { timeout: 60000, what: 'completion' });
    const d = await api(page, 'GET', '/downloads/' + v.id);
    const left = d.files.filter((f) => !f.path.endsWith('e01.mkv')).map((f) => f.index).sort((a, b) => a - b);
    assert.deepEqual(d.torrent.skip, left, 'the files left out, by their index in the torrent');
    assert.deepEqual(d.files.filter((f) => f.wanted).map((f) => f.path), ['show/e01.mkv']);
    const saved = findFiles(vtl.root, 'e01.mkv');
    assert.equal(saved.length, 1, 'one e01.mkv: ' + saved);
    assert.ok(fs.readFileSync(saved[0]).equals(fs.readFileSync(path.join(swarm.data, 'set/show/e01.mkv'))), 'the seeders\' bytes');
    assert.deepEqual(findFiles(vtl.root, 'e02.mkv'), [], 'a file left out is never written');
    assert.deepEqual(findFiles(vtl.root, 'notes.txt'), []);
    // Complete, it shares what it has (a ratio of 1.0 by default).
    await rowOf(page, 'set').getByText(/^Seeding · 0 B sent$/).waitFor({ timeout: 15000 });
  } finally {
    swarm.stop();
  }
}, { timeout: 150000 });

uiTest('a torrent on its way: its peers, pieces and files in the progress window, pause and resume', async (page) => {
  // The seeders hold the first half of the pieces only: it stays on its way.
  const swarm = await startSwarm(['big.bin:3000000', 'more/small.bin:200003'], { have: 0.5 });
  try {
    const info = await addAddress(page, swarm.magnet);
    await info.locator('.tt-tree').waitFor({ timeout: 30000 });
    await info.getByRole('button', { name: 'Start' }).click();
    const pg = page.locator('.dlg.dlg-pg');
    await pg.waitFor({ timeout: 15000 });
    await pg.getByText('2 connected, 0 of them complete').waitFor({ timeout: 30000 });
    await pg.locator('.seg-head', { hasText: 'Pieces' }).waitFor();
    assert.equal(await pg.locator('.conn-table').isVisible(), false, 'no connection table for pieces');
    await rowOf(page, 'set').getByText(/ · 2 peers, 0 seeds$/).first().waitFor({ timeout: 15000 });

    // Its files with their parts; one left out here is sent at once.
    await pg.getByRole('tab', { name: 'Files' }).click();
    const big = pg.locator('.tt-file', { hasText: 'big.bin' });
    await until(async () => /^\d+%$/.test(await big.locator('.tt-part').textContent()), { what: 'the part of big.bin' });
    await pg.getByRole('checkbox', { name: 'small.bin' }).uncheck();
    const list = await api(page, 'GET', '/state?since=0');
    const v = list.items.find((x) => x.kind === 'torrent' && x.torrent && x.torrent.hash === swarm.hash);
    await until(async () => {
      const d = await api(page, 'GET', '/downloads/' + v.id);
      const small = d.files.find((f) => f.path === 'more/small.bin');
      return d.torrent.skip && d.torrent.skip.includes(small.index) && small.wanted === false;
    }, { what: 'the choice to reach the program' });

    // Stop and resume as any other download.
    await pg.locator('.dlg-foot').getByRole('button', { name: 'Stop' }).click();
    await until(async () => (await api(page, 'GET', '/downloads/' + v.id)).status === 'paused', { what: 'paused' });
    await pg.locator('.dlg-foot').getByRole('button', { name: 'Resume' }).click();
    await until(async () => {
      const d = await api(page, 'GET', '/downloads/' + v.id);
      return d.status === 'downloading' && d.torrent.peers === 2;
    }, { timeout: 30000, what: 'downloading again from both peers' });

    // Removed with its files: nothing of it stays under the home.
    await api(page, 'POST', '/downloads/' + v.id + '/remove', { deleteFile: true });
    await until(() => findFiles(vtl.root, 'big.bin').length === 0, { what: 'its files to go' });
  } finally {
    swarm.stop();
  }
}, { timeout: 150000 });
