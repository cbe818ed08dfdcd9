// The file-information (add) window opened on its own route, in a real
// browser against the real program: only a download that still waits for the
// window's decision may be thrown away; a window opened on an old route shows
// the download as it is now and deletes nothing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { newPage, openMain, until, findFiles, MiB, vtl, files, browser, useRig, uiTest } from './fixture.mjs';

useRig();

const fileUrl = (name, size) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${4 * MiB}`;

// The API with the token of a page of the program; the answer's status and body.
async function call(page, method, p, body) {
  return page.evaluate(async ([m, url, b]) => {
    const r = await fetch('/api' + url, {
      method: m,
      headers: { 'X-VTL-Token': localStorage.getItem('vtl_token') || '', ...(b ? { 'Content-Type': 'application/json' } : {}) },
      body: b ? JSON.stringify(b) : undefined,
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : {} };
  }, [method, p, body || null]);
}

async function addByApi(page, name, extra, size = 64 * 1024) {
  const r = await call(page, 'POST', '/downloads', { url: fileUrl(name, size), ...extra });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.download.id;
}

const detail = (page, id) => call(page, 'GET', '/downloads/' + encodeURIComponent(id));

async function waitCompleted(page, id) {
  await until(async () => (await detail(page, id)).body.status === 'completed', { what: 'completion' });
}

// A window of the program on the given route, as the program opens one.
// Every removal it asks for is written down in the origin's storage as it is
// sent (a send on the way out included, which the browser finishes after the
// page is gone), so the main window can read what it asked for.
async function openRoute(route) {
  const { page, seen } = await newPage(browser);
  await page.addInitScript(() => {
    const send = window.fetch;
    window.fetch = function (input, init) {
      const url = new URL(String((input && input.url) || input), location.href);
      if (url.pathname.endsWith('/remove')) {
        const asked = JSON.parse(localStorage.getItem('test_removals') || '[]');
        asked.push({ path: url.pathname, body: (init && init.body) || '' });
        localStorage.setItem('test_removals', JSON.stringify(asked));
      }
      return send.apply(this, arguments);
    };
  });
  const url = (await vtl.windowUrl()).replace(/([#&])r=[^&]*/, '');
  await page.goto(url + '&r=' + encodeURIComponent(route));
  return { page, seen };
}

const removalsAsked = async (main, id) => (await main.evaluate(() => JSON.parse(localStorage.getItem('test_removals') || '[]')))
  .filter((r) => r.path === '/api/downloads/' + encodeURIComponent(id) + '/remove');

// The window that went away asked for no removal of the download, which is
// still listed as completed with its one saved file on disk.
async function assertKept(main, id, name) {
  const asked = await removalsAsked(main, id);
  assert.deepEqual(asked, [], 'the window asked for no removal of a decided download');
  const saved = findFiles(vtl.root, name);
  assert.equal(saved.length, 1, `one saved ${name}, found ${saved}`);
  const d = await detail(main, id);
  assert.equal(d.status, 200, 'the download is still listed');
  assert.equal(d.body.status, 'completed');
  assert.ok(fs.existsSync(saved[0]), 'the finished file is still on disk');
}

uiTest('the add route of a finished download shows it and deletes nothing', async (main, { pages }) => {
  const name = 'route-done.bin';
  const id = await addByApi(main, name, { start: true });
  await waitCompleted(main, id);

  const { page, seen } = await openRoute('dlg/add/' + id);
  pages.push(page);
  const done = page.locator('.dlg.dlg-done');
  const shown = await done.waitFor({ timeout: 10000 }).then(() => true, () => false);
  const route = await page.evaluate(() => decodeURIComponent(location.hash));
  // Close what is shown, then leave the page.
  await page.locator('.dlg .dlg-x').first().click().catch(() => {});
  await page.goto('about:blank');

  await assertKept(main, id, name);
  assert.ok(shown, 'the completion window is shown instead of the add window');
  assert.equal(route, '#r=dlg/done/' + id, 'the route names what is shown');
  assert.deepEqual(seen.errors, [], 'no script errors');
});

uiTest('a standalone add window reloaded after Start keeps the finished download', async (main, { pages }) => {
  const name = 'reload-after-start.bin';
  const id = await addByApi(main, name, { pending: true });
  const { page, seen } = await openRoute('dlg/add/' + id);
  pages.push(page);
  const info = page.locator('.dlg.dlg-info');
  await info.waitFor({ timeout: 10000 });
  const startBtn = info.locator('.dlg-foot button.primary');
  await until(async () => !(await startBtn.isDisabled()), { what: 'the Start button' });
  await startBtn.click();
  await info.waitFor({ state: 'detached', timeout: 10000 });
  await waitCompleted(main, id);
  const route = decodeURIComponent(await page.evaluate(() => location.hash));

  await page.reload();
  const shown = await page.locator('.dlg.dlg-done, .dlg.dlg-pg').first().waitFor({ timeout: 10000 }).then(() => true, () => false);
  const addAgain = await page.locator('.dlg.dlg-info').count();
  await page.goto('about:blank');

  await assertKept(main, id, name);
  assert.ok(!route.includes('dlg/add/'), 'the add route was cleared once decided: ' + route);
  assert.ok(shown, 'the reloaded window shows the download as it is now');
  assert.equal(addAgain, 0, 'no add window for a decided download');
  assert.deepEqual(seen.errors, [], 'no script errors');
});

// Still running when the window closes (a finished one keeps its saved file
// unless the user asks otherwise, see the main window's tests).
uiTest('closing the add window of a pending download discards it', async (main, { pages }) => {
  const name = 'discarded.bin';
  const id = await addByApi(main, name, { pending: true }, 64 * MiB);
  const { page } = await openRoute('dlg/add/' + id);
  pages.push(page);
  const info = page.locator('.dlg.dlg-info');
  await until(async () => ((await info.locator('.file-name').textContent().catch(() => '')) || '').includes(name),
    { what: 'the add window showing the download' });
  await info.locator('.dlg-x').click();
  await until(async () => (await detail(main, id)).status === 404, { what: 'the download to be discarded' });
  const asked = await removalsAsked(main, id);
  assert.ok(asked.length > 0 && asked.every((r) => JSON.parse(r.body).pendingOnly === true),
    'the window asked to discard it only while it waits: ' + JSON.stringify(asked));
  await until(() => findFiles(vtl.root, name).length === 0 && findFiles(vtl.root, name + '.vtlpart').length === 0,
    { what: 'its files to go' });
});
