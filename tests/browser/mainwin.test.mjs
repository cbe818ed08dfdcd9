// The main window's reactions and corners in a real browser against the
// real program: downloads that end between two polls still get their
// completion dialog or toast, a queue's last download gets no dialog,
// dropped files and words, the first-start language question, the status
// bar's count, the time-left column in Vietnamese at 800x600, and the note
// of another installed copy.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import en from '../../web/static/js/i18n/lang-en.js';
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
function winTest(name, body, { open = true, env = {} } = {}) {
  test(name, { timeout: 90000 }, async () => {
    const vtl = await startVtl(undefined, { env });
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

// Drops onto the list as a file manager or another page makes them.
async function drop(page, what) {
  await page.evaluate((w) => {
    const dt = new DataTransfer();
    if (w.file) dt.items.add(new File([w.file.text], w.file.name, { type: w.file.type || 'text/plain' }));
    else dt.setData('text/plain', w.text);
    const list = document.querySelector('.list');
    list.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    list.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, what);
}

winTest('a dropped link file opens the batch list as Import list does; what is not understood is said', async (page) => {
  await drop(page, { file: { name: 'links.txt', text: '# mine\nhttps://example.com/a.zip\nhttps://example.com/b.zip\n' } });
  const batch = page.locator('.dlg.dlg-batch');
  await batch.waitFor({ timeout: 5000 });
  assert.match(await batch.locator('textarea').inputValue(), /a\.zip[\s\S]*b\.zip/);
  await batch.locator('.dlg-x').click();
  await batch.waitFor({ state: 'detached' });

  await drop(page, { file: { name: 'photo.jpg', text: 'not a list', type: 'image/jpeg' } });
  await toastWith(page, '“photo.jpg” is not a list of addresses').waitFor({ timeout: 5000 });
  await drop(page, { text: 'just some words' });
  await toastWith(page, 'Nothing dropped here is a web or FTP address: “just some words”').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('.dlg').count(), 0, 'no dialog for what was not understood');
});

winTest('the first-start language question takes the focus, so Enter answers it', async (page, vtl) => {
  await page.goto(await vtl.windowUrl());
  const about = await until(() => api(page, 'GET', '/about').catch(() => null), { what: 'the about answer' });
  assert.notEqual(about.sysLang, 'vi', 'the test machine\'s language would skip the question');
  const ask = page.locator('.dlg', { hasText: 'Ngôn ngữ / Language' });
  await ask.waitFor({ timeout: 10000 });
  await until(() => page.evaluate(() => !!document.activeElement?.closest('.dlg')?.textContent.includes('Ngôn ngữ')),
    { what: 'the focus in the question', timeout: 3000 });
  await Promise.all([page.waitForEvent('load'), page.keyboard.press('Enter')]);
  assert.equal((await api(page, 'GET', '/settings')).settings.language, 'en');
}, { open: false });

winTest('the status bar does not count a download that only waits for its next try as running', async (page) => {
  // Nothing listens there: every try fails at once and the next one waits.
  const id = (await api(page, 'POST', '/downloads', { url: 'http://127.0.0.1:9/refused.bin', start: true })).download.id;
  await until(async () => {
    const d = await api(page, 'GET', '/downloads/' + id);
    return d.status === 'connecting' && d.errCode;
  }, { what: 'the download to wait for a retry' });
  // The window has seen it waiting: its row says so, and the status bar
  // was filled in the same pass.
  await page.locator('.list-rows .row', { hasText: 'refused.bin' }).filter({ hasText: 'Retrying' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.statusbar .sb-state').textContent(), 'Idle');
  const d = await api(page, 'GET', '/downloads/' + id);
  assert.equal(d.status, 'connecting', 'still waiting for its next try');
});

winTest('at 800x600 in Vietnamese the time-left column shows its whole text', async (page) => {
  const s = (await api(page, 'GET', '/settings')).settings;
  await api(page, 'PUT', '/settings', { ...s, language: 'vi' });
  await page.setViewportSize({ width: 800, height: 600 });
  await page.reload();
  await page.locator('.main-win').waitFor();
  // About half an hour left: minutes and seconds, both of two digits.
  await api(page, 'POST', '/downloads', { url: slowUrl('long-vi.bin', 256 * MiB, 128 * 1024), start: true });
  const cell = page.locator('.list-rows .row .c-eta').first();
  await until(async () => /phút .* giây/.test(await cell.textContent()), { what: 'a time left in minutes and seconds', timeout: 20000 });
  const fits = await cell.evaluate((el) => {
    const out = { shown: el.textContent, cut: el.scrollWidth > el.clientWidth };
    // The widest texts the column can get, measured in the same cell.
    const kept = el.textContent;
    out.widest = ['59 phút 59 giây', '99 giờ 59 phút', 'hơn 99 giờ'].filter((x) => {
      el.textContent = x;
      return el.scrollWidth > el.clientWidth;
    });
    el.textContent = kept;
    return out;
  });
  assert.equal(fits.cut, false, 'cut: ' + fits.shown);
  assert.deepEqual(fits.widest, [], 'texts that would be cut');
  // And the list needs no sideways scrolling for it at this size.
  assert.equal(await page.locator('.list-scroll').evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'no sideways scroll');
});

winTest('options: a certificate file that cannot be used is refused with a clear error, a good one is kept', async (page, vtl) => {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const notPem = path.join(vtl.data, 'notes.txt');
  fs.writeFileSync(notPem, 'not a certificate\n');
  await page.locator('.tb-btn', { hasText: 'Options' }).first().click();
  const dlg = page.locator('.dlg.dlg-options');
  await dlg.waitFor();
  await dlg.getByRole('tab', { name: 'Connection' }).click();
  const field = dlg.getByLabel('Trusted certificate authority (PEM file)');
  await field.fill(notPem);
  await dlg.getByRole('button', { name: 'OK' }).click();
  await dlg.locator('.dlg-error', { hasText: 'This certificate file cannot be used' }).waitFor({ timeout: 5000 });
  assert.equal((await api(page, 'GET', '/settings')).settings.caFile, '', 'nothing saved');

  // A certificate authority made with openssl is taken.
  const { execFileSync } = await import('node:child_process');
  const ca = path.join(vtl.data, 'company-ca.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(vtl.data, 'company-ca.key'), '-out', ca, '-subj', '/CN=Company CA', '-days', '1'], { stdio: 'ignore' });
  await field.fill(ca);
  await dlg.getByRole('button', { name: 'OK' }).click();
  await dlg.waitFor({ state: 'detached', timeout: 5000 });
  assert.equal((await api(page, 'GET', '/settings')).settings.caFile, ca);
});

// A copy without an uninstaller: the program refuses to remove it, and the
// note's button can be pressed again.
const otherCopy = fs.mkdtempSync(path.join(os.tmpdir(), 'vtl-other-'));
fs.writeFileSync(path.join(otherCopy, 'vtl'), '#!/bin/sh\n', { mode: 0o755 });
after(() => fs.rmSync(otherCopy, { recursive: true, force: true }));

winTest('the note of another installed copy: a refused removal says why and leaves the button usable', async (page) => {
  const bar = page.locator('.note-bar', { hasText: otherCopy });
  const remove = bar.getByRole('button', { name: en['copy.remove'] });
  for (let i = 0; i < 2; i++) {
    // The first press's toast may still be up: only a new one counts.
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((el) => { el.dataset.seen = '1'; }));
    await remove.click();
    await page.locator('.toast:not([data-seen])', { hasText: 'has no uninstaller' }).waitFor({ timeout: 10000 });
    await until(() => remove.isEnabled(), { what: 'the button to be usable again' });
  }
}, { env: { VTL_OTHER_INSTALL: otherCopy } });
