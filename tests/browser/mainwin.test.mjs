// The main window's reactions and corners in a real browser against the
// real program: downloads that end between two polls still get their
// completion dialog or toast, a queue's last download gets no dialog,
// dropped files and words, the first-start language question, the status
// bar's count, and the time-left column in Vietnamese at 800x600.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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
function winTest(name, body, { open = true } = {}) {
  test(name, { timeout: 90000 }, async () => {
    const vtl = await startVtl();
    const { page, seen } = await newPage(browser);
    try {
      if (open) await openMain(page, vtl);
      await body(page, vtl, seen);
      assert.deepEqual(seen.alerts, [], 'no alert boxes');
      assert.deepEqual(seen.errors, [], 'no script errors');
    } finally {
      await page.close().catch(() => {});
      await vtl.stop();
    }
  });
}

const slowUrl = (name, size, rate) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`;
const doneDialog = (page) => page.locator('.dlg', { hasText: 'Download complete' });
const toastWith = (page, text) => page.locator('.toast', { hasText: text });

// Holds the window's polls of the state until released: whatever happens
// meanwhile happens between two polls.
async function holdPolls(page) {
  let release;
  const gate = new Promise((r) => { release = r; });
  let held = 0;
  await page.route('**/api/state?*', async (route) => {
    held++;
    await gate;
    await route.continue().catch(() => {});  // the page may be closing
  });
  return {
    get held() { return held; },
    release,  // later polls pass at once
  };
}

winTest('downloads that end between two polls still give their sign: the dialog, and a toast for a failure', async (page) => {
  const hold = await holdPolls(page);
  await until(() => hold.held > 0, { what: 'a poll to be held' });
  const done = (await api(page, 'POST', '/downloads', { url: slowUrl('quick.bin', 64 * 1024, 16 * MiB), start: true })).download.id;
  const gone = (await api(page, 'POST', '/downloads', { url: files.base + '/nothing/here.bin', start: true })).download.id;
  await until(async () => (await api(page, 'GET', '/downloads/' + done)).status === 'completed', { what: 'the quick download' });
  await until(async () => (await api(page, 'GET', '/downloads/' + gone)).status === 'error', { what: 'the failing download' });
  hold.release();

  await doneDialog(page).filter({ hasText: 'quick.bin' }).waitFor({ timeout: 10000 });
  await toastWith(page, 'here.bin').waitFor({ timeout: 10000 });
});

winTest('the last download of a running queue opens no completion dialog, a toast says it completed', async (page) => {
  // Slow enough that the window sees it running: its queue then stops with
  // the completion, before the next poll comes.
  await api(page, 'POST', '/downloads', { url: slowUrl('last-of-queue.bin', 1536 * 1024, MiB), queue: 'main' });
  await api(page, 'POST', '/queues/main/start');
  await page.locator('.list-rows .row', { hasText: 'last-of-queue.bin' }).filter({ hasText: '%' }).waitFor({ timeout: 15000 });
  await toastWith(page, 'last-of-queue.bin completed').waitFor({ timeout: 20000 });
  // A dialog would have opened in the same reaction as the toast.
  assert.equal(await doneDialog(page).count(), 0, 'no completion dialog');
});
