// The built-in interface in a real browser against the real program: code
// exchange, adding and watching a download, pause and resume, the progress
// details, deleting with the file, the language switch, a hostile file name.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  newPage, openMain, until, findFiles, pattern, outDir, MiB, vtl, files, browser, useRig, uiTest, api,
} from './fixture.mjs';

useRig();

const slowUrl = (name, size, rate) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`;

// Adds url through the add dialog and presses Start in the file dialog.
// Leaves the progress dialog that follows open.
async function addDownload(page, url) {
  await page.locator('.toolbar .tb-btn.primary').click();
  const add = page.locator('.dlg', { hasText: 'Add address' });
  await add.locator('input').first().fill(url);
  await add.getByRole('button', { name: 'OK' }).click();
  const info = page.locator('.dlg.dlg-info');
  await info.waitFor({ timeout: 15000 });
  return info;
}

async function start(info) {
  const btn = info.locator('.dlg-foot button.primary');
  await until(async () => !(await btn.isDisabled()), { what: 'the Start button' });
  await btn.click();
}

const rowOf = (page, name) => page.locator('.list-rows .row', { hasText: name });

async function closeDialogs(page) {
  for (const x of await page.locator('.dlg .dlg-x').all()) await x.click().catch(() => {});
}

async function contextAction(page, name, label) {
  await rowOf(page, name).click({ button: 'right' });
  const item = page.locator('.menu .mi:not(.disabled)', { hasText: label });
  await item.first().click();
}

function checkSaved(name, size) {
  const found = findFiles(vtl.root, name).filter((p) => fs.statSync(p).size === size);
  assert.equal(found.length, 1, `one saved ${name} of ${size} bytes under the home, found ${found}`);
  assert.ok(fs.readFileSync(found[0]).equals(pattern(size)), 'saved bytes match the served ones');
  return found[0];
}

uiTest('the window code is exchanged and the main window appears', async (page) => {
  assert.equal(await page.locator('.brand-name').textContent(), 'Vantrel');
  await page.locator('.toolbar').waitFor();
  assert.ok(!page.url().includes('c='), 'the code left the address bar: ' + page.url());
  assert.ok(await page.evaluate(() => !!localStorage.getItem('vtl_token')), 'a token was kept');
});

uiTest('the interface fonts are served by the program and used', async (page) => {
  const font = await page.evaluate(async () => {
    const r = await fetch('/fonts/be-vietnam-pro-latin-400-normal.woff2');
    const faces = await document.fonts.load('600 16px "Be Vietnam Pro"', 'Tiếng Việt');
    const title = await document.fonts.load('italic 800 16px "Archivo"', 'Vantrel');
    return { status: r.status, type: r.headers.get('content-type'), body: (await r.arrayBuffer()).byteLength,
      faces: faces.length, title: title.length };
  });
  assert.equal(font.status, 200);
  assert.equal(font.type, 'font/woff2');
  assert.ok(font.body > 1000, 'a real font file');
  assert.ok(font.faces >= 1, 'Be Vietnam Pro loads for Vietnamese text');
  assert.equal(font.title, 1, 'Archivo loads');
});

uiTest('a used window code opens only the locked screen', async (page) => {
  const url = await vtl.windowUrl();
  // From another document, so the page starts over instead of a hash change.
  await page.goto('about:blank');
  await page.goto(url);
  await page.locator('.main-win').waitFor();
  // Without the kept token the same code must not be accepted again.
  await page.evaluate(() => localStorage.removeItem('vtl_token'));
  await page.goto('about:blank');
  await page.goto(url);
  await page.locator('.screen-lock').waitFor({ timeout: 10000 });
});

uiTest('an added download shows progress and completes without a reload', async (page) => {
  const name = 'progress-4m.bin';
  const size = 4 * MiB;
  const info = await addDownload(page, slowUrl(name, size, MiB));
  await start(info);
  await closeDialogs(page);
  const row = rowOf(page, name);
  await row.waitFor({ timeout: 10000 });
  const widths = new Set();
  await until(async () => {
    const w = await row.locator('.rbar').getAttribute('aria-valuenow', { timeout: 200 }).catch(() => '');
    if (w && w !== '0' && w !== '100') widths.add(w);
    return (await row.getAttribute('class')).includes('st-completed');
  }, { timeout: 30000, every: 50, what: 'completion in the list' });
  assert.ok(widths.size >= 2, 'the bar moved through several values: ' + [...widths]);
  checkSaved(name, size);
});

uiTest('pause and resume from the context menu', async (page) => {
  const name = 'pause-2m.bin';
  const size = 2 * MiB;
  const info = await addDownload(page, slowUrl(name, size, 256 * 1024));
  await start(info);
  await closeDialogs(page);
  const row = rowOf(page, name);
  await until(async () => (await row.getAttribute('class')).includes('st-downloading'), { what: 'downloading' });
  await contextAction(page, name, 'Stop');
  await until(async () => (await row.getAttribute('class')).includes('st-paused'), { what: 'paused' });
  const ranged = files.counts.ranged;
  await contextAction(page, name, 'Resume');
  await until(async () => (await row.getAttribute('class')).includes('st-completed'), { timeout: 40000, what: 'completion after resume' });
  assert.ok(files.counts.ranged > ranged, 'the resumed download asked for ranges');
  checkSaved(name, size);
});

uiTest('the progress dialog shows the segments', async (page) => {
  const name = 'segments-4m.bin';
  const info = await addDownload(page, slowUrl(name, 4 * MiB, 512 * 1024));
  await start(info);
  const dlg = page.locator('.dlg', { has: page.locator('canvas.segbar') });
  await dlg.waitFor({ timeout: 10000 });
  await until(async () => (await dlg.locator('.conn-table tbody tr').count()) >= 1, { what: 'connection rows' });
  await dlg.locator('canvas.segbar').waitFor({ state: 'visible' });
  const drawn = await dlg.locator('canvas.segbar').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
    return false;
  });
  assert.ok(drawn, 'the segment bar is drawn');
  const firstCell = await dlg.locator('.conn-table tbody tr td').first().textContent();
  assert.match(firstCell, /^\d+$/);
  await closeDialogs(page);
  await contextAction(page, name, 'Stop');
});

uiTest('deleting with the file removes it from disk', async (page) => {
  const name = 'delete-256k.bin';
  const size = 256 * 1024;
  const info = await addDownload(page, slowUrl(name, size, 4 * MiB));
  await start(info);
  const row = rowOf(page, name);
  await until(async () => (await row.getAttribute('class')).includes('st-completed'), { what: 'completion' });
  await closeDialogs(page);
  const saved = checkSaved(name, size);
  await contextAction(page, name, 'Delete');
  const ask = page.locator('.dlg.dlg-confirm');
  await ask.locator('label', { hasText: 'Also delete the downloaded files' }).click();
  assert.ok(await ask.locator('input[type=checkbox]').isChecked());
  await ask.locator('button.primary').click();
  await row.waitFor({ state: 'detached', timeout: 10000 });
  await until(() => !fs.existsSync(saved), { what: 'the file to go' });
});

// A download that completes while its file dialog still waits for the
// user: the main window raises no completion dialog or toast over it, the
// dialog itself says the file is saved, and Cancel keeps the file unless the
// user ticks that it should go too.
uiTest('a download completed under its waiting file dialog keeps its file on Cancel', async (page) => {
  const size = 2 * MiB;
  for (const deleteToo of [false, true]) {
    const name = deleteToo ? 'pending-done-deleted.bin' : 'pending-done-kept.bin';
    // Slow enough that the main window sees it downloading first.
    const info = await addDownload(page, slowUrl(name, size, MiB));
    await until(async () => (await api(page, 'GET', '/state?since=0')).items
      .some((v) => v.fileName === name && v.pending && v.status === 'completed'), { timeout: 30000, what: 'completion' });
    // Two more polls of the main window after it could see the completion.
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().includes('/api/state?'), { timeout: 10000 });
    assert.equal(await page.locator('.dlg.dlg-done').count(), 0, 'a completion dialog opened over the file dialog');
    assert.equal(await page.locator('.toasts', { hasText: name }).count(), 0, 'a completion toast for a download still waiting');
    await info.locator('.info-line.ok', { hasText: 'The file has been saved' }).waitFor({ timeout: 5000 });
    const saved = checkSaved(name, size);
    const box = info.locator('label.check', { hasText: 'Delete the saved file when cancelling' });
    assert.ok(await box.isVisible(), 'the dialog offers to delete the saved file');
    if (deleteToo) await box.click();
    await info.getByRole('button', { name: 'Cancel' }).click();
    await info.waitFor({ state: 'detached' });
    if (deleteToo) await until(() => !fs.existsSync(saved), { what: 'the file to go as asked' });
    else {
      // The record is gone from the program; the file stays.
      await until(async () => !(await api(page, 'GET', '/state?since=0')).items.some((v) => v.fileName === name),
        { what: 'the cancelled download to leave the list' });
      assert.ok(fs.existsSync(saved), 'Cancel deleted a file that was saved');
      checkSaved(name, size);
    }
  }
});

uiTest('a file name with markup is shown as text', async (page, { seen }) => {
  const evil = '<img src=x onerror=alert(1)>.txt';
  const info = await addDownload(page, `${files.base}/named?cd=${encodeURIComponent(evil)}`);
  const nameEl = info.locator('.file-name');
  await until(async () => (await nameEl.textContent()).includes('onerror'), { what: 'the offered name' });
  await start(info);
  await closeDialogs(page);
  const row = page.locator('.list-rows .row', { hasText: 'onerror' });
  await row.waitFor({ timeout: 10000 });
  const text = await row.locator('.nm').textContent();
  assert.ok(text.includes('img src=x onerror=alert(1)'), 'shown as text: ' + text);
  assert.equal(await page.locator('#app img[src="x"], .dlg img[src="x"]').count(), 0, 'no element made from the name');
  assert.deepEqual(seen.alerts, []);
});

uiTest('screenshots of the main window in both themes', async (page) => {
  fs.mkdirSync(outDir, { recursive: true });
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const toggle = async () => {
    await page.locator('.menubar .mb-item[data-menu=view]').click();
    await page.locator('.menu .mi', { hasText: 'Dark theme' }).click();
  };
  const first = await theme();
  for (const scheme of first === 'dark' ? ['dark', 'light'] : ['light', 'dark']) {
    if ((await theme()) !== scheme) await toggle();
    await until(async () => (await theme()) === scheme, { what: scheme + ' theme' });
    await page.screenshot({ path: path.join(outDir, `main-${scheme}.png`), animations: 'disabled' });
  }
  if ((await theme()) !== first) await toggle();
  for (const scheme of ['light', 'dark']) assert.ok(fs.statSync(path.join(outDir, `main-${scheme}.png`)).size > 0);
});

uiTest('the language switch shows Vietnamese texts', async (page) => {
  const pick = async (label) => {
    await page.locator('.menubar .mb-item[data-menu=view]').click();
    await Promise.all([page.waitForEvent('load'), page.locator('.menu .mi', { hasText: label }).click()]);
    await page.locator('.main-win').waitFor();
  };
  await pick('Tiếng Việt');
  assert.equal((await page.locator('.toolbar .tb-btn.primary .tb-lbl').textContent()).trim(), 'Thêm');
  await page.locator('.menubar .mb-item[data-menu=view]').click();
  await page.locator('.menu .mi', { hasText: 'Giao diện tối' }).waitFor();
  await page.keyboard.press('Escape');
  await pick('English');
  assert.equal((await page.locator('.toolbar .tb-btn.primary .tb-lbl').textContent()).trim(), 'Add');
});
