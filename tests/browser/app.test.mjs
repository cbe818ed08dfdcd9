// Leaving the program and the automatic shutdown, in a real browser against
// the real program: Exit in the Tasks menu ends it with its state saved and
// the page says so; a queue that ends with "shutdown" counts down in the
// main window until the countdown is cancelled. The program's shutdown
// command is a recording stand-in (see fakeDesktopTools), and it is never
// reached: the countdown is cancelled long before its 60 seconds.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVtl, startFileServer, launchBrowser, newPage, openMain, until, api, MiB } from './fixture.mjs';

let files;
let browser;

before(async () => {
  files = await startFileServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (files) await files.close();
});

// Runs body with a program of its own and a fresh main window on it.
function appTest(name, body) {
  test(name, { timeout: 90000 }, async () => {
    const vtl = await startVtl();
    const { page, seen } = await newPage(browser);
    try {
      await openMain(page, vtl);
      await body(page, vtl);
      assert.deepEqual(seen.alerts, [], 'no alert boxes');
      assert.deepEqual(seen.errors, [], 'no script errors');
    } finally {
      await page.close().catch(() => {});
      await vtl.stop();
    }
  });
}

const slowUrl = (name, size, rate) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`;

appTest('Exit in the Tasks menu ends the program with its state saved and the page says so', async (page, vtl) => {
  const added = await api(page, 'POST', '/downloads', { url: slowUrl('long.bin', 64 * MiB, 256 * 1024), start: true });
  const id = added.download.id;
  await until(async () => (await api(page, 'GET', '/downloads/' + id)).status === 'downloading', { what: 'the download to run' });
  await page.getByText('1 running').first().waitFor();  // the window knows it too

  await page.locator('.mb-item[data-menu="tasks"]').click();
  await page.locator('.menu .mi', { hasText: 'Exit' }).first().click();
  const ask = page.locator('.dlg', { hasText: 'Exit Vantrel?' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /1 downloads are running/);
  await ask.getByRole('button', { name: 'Exit' }).click();

  const how = await until(() => vtl.exited, { what: 'the program to end' });
  assert.equal(how.code, 0, 'exit code 0: ' + vtl.output);
  await page.locator('.screen-ended h1', { hasText: 'Vantrel has ended' }).waitFor();
  assert.equal(fs.existsSync(path.join(vtl.data, 'instance.json')), false, 'the instance file is gone');
  const saved = JSON.parse(fs.readFileSync(path.join(vtl.data, 'state.json'), 'utf8'));
  const rec = saved.downloads.find((d) => d.id === id);
  assert.ok(rec, 'the download is in the saved state');
  assert.equal(rec.status, 'paused');
  assert.equal(rec.wasActive, true, 'it goes on at the next start');
  assert.ok(rec.done > 0, 'its progress was kept');
  assert.match(fs.readFileSync(path.join(vtl.data, 'vtl.log'), 'utf8'), /exiting/);
});

appTest('a queue ending with shutdown counts down in the main window until cancelled', async (page, vtl) => {
  const s = (await api(page, 'GET', '/settings')).settings;
  await api(page, 'PUT', '/settings', { ...s, queues: s.queues.map((q) => (q.id === 'main' ? { ...q, onDone: 'shutdown' } : q)) });
  await api(page, 'POST', '/downloads', { url: slowUrl('last.bin', 256 * 1024, 4 * MiB), queue: 'main' });
  await api(page, 'POST', '/queues/main/start');

  const dlg = page.locator('.dlg.dlg-shut');
  await dlg.waitFor({ timeout: 30000 });
  const left = Number(await dlg.locator('.shut-n').textContent());
  assert.ok(left >= 50 && left <= 60, 'seconds left shown: ' + left);
  assert.ok((await api(page, 'GET', '/state')).shutdown > 0, 'the state reports the countdown');

  await dlg.getByRole('button', { name: 'Cancel shutdown' }).click();
  await dlg.waitFor({ state: 'detached', timeout: 5000 });
  assert.equal((await api(page, 'GET', '/state')).shutdown, undefined, 'no countdown any more');
  assert.equal(vtl.toolLog('systemctl'), '', 'the shutdown command never ran');
  assert.equal(vtl.exited, null, 'the program keeps running');
});
