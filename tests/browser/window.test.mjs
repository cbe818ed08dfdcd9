// The main window's behaviour in a real browser against the real program:
// where the focus goes (a window the program opens, delete questions,
// closing dialogs), no "null" in the error lines of a retrying download, the
// layout at 1024 and 800 pixels, the reconnecting banner while the program
// is stopped and after it is back, toasts beside dialogs and in bursts, and
// the scheduler's Close after a queue was deleted or edited.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { newPage, openMain, until, api, vtl, files, browser, useRig, uiTest, drawn, trackRequests } from './fixture.mjs';

useRig();

const slow = (name, size, rate) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`;
const rowOf = (page, name) => page.locator('.list-body .row', { hasText: name });
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.className || a.tagName) + '|' + (a.textContent || '').trim().slice(0, 40) : '';
});
const setSettings = async (page, fn) => {
  const s = (await api(page, 'GET', '/settings')).settings;
  fn(s);
  await api(page, 'PUT', '/settings', s);
};
const rectsMeet = (a, b) => a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;

uiTest('focus: a window the program opens leaves the field in use; delete starts on Cancel; closing gives the focus back', async (page) => {
  await setSettings(page, (s) => { s.completeDialog = true; });
  const name = 'focus-done.bin';
  await api(page, 'POST', '/downloads', { url: slow(name, 384 * 1024, 256 * 1024), start: true });
  const search = page.locator('.search-in');
  await search.click();
  await page.keyboard.type('foc');
  const done = page.locator('.dlg.dlg-done');
  await done.waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('search-in')), true, 'the search field keeps the focus: ' + await focused(page));
  await page.keyboard.type('us-d');
  assert.equal(await search.inputValue(), 'focus-d', 'typing goes on in the field');
  await page.keyboard.press('Enter');
  assert.equal(await done.count(), 1, 'Enter in the field did not press Open');
  await done.locator('.dlg-x').click();
  await search.fill('');

  // Delete asks with Cancel focused, so Enter keeps the download.
  const row = rowOf(page, name);
  await row.click();
  await page.keyboard.press('Delete');
  const ask = page.locator('.dlg.dlg-confirm');
  await ask.waitFor();
  assert.match(await focused(page), /btn.*\|Cancel$/, 'Cancel has the focus');
  await page.keyboard.press('Enter');
  await ask.waitFor({ state: 'detached' });
  assert.equal(await row.count(), 1, 'the download is still there');
  assert.match(await focused(page), /^list/, 'the focus is back on the list');

  // A toolbar button and a menu get the focus back when their dialog closes.
  await page.locator('.toolbar .tb-btn[title="Options"]').click();
  await page.locator('.dlg.dlg-options').waitFor();
  await page.keyboard.press('Escape');
  assert.match(await focused(page), /tb-btn\|Options/);
  await page.locator('.menubar .mb-item[data-menu=help]').click();
  await page.locator('.menu .mi', { hasText: 'Keyboard shortcuts' }).click();
  await page.locator('.dlg.dlg-keys').waitFor();
  await page.keyboard.press('Escape');
  assert.match(await focused(page), /mb-item.*\|Help/);
  // The menu bar, toolbar and sidebar are one tab stop each, arrows move.
  await page.keyboard.press('ArrowRight');
  assert.match(await focused(page), /mb-item.*\|Tasks/, 'arrows wrap around the menu bar');
  const stops = await page.evaluate(() => ['.menubar', '.toolbar', '.sidebar'].map((s) => document.querySelectorAll(s + ' [tabindex="0"]').length));
  assert.deepEqual(stops, [1, 1, 1]);
  await page.locator('.sidebar .side-item.on').focus();
  await page.keyboard.press('ArrowDown');
  assert.match(await focused(page), /side-item/);
  await page.locator('.sidebar .side-item').first().click();

  // The list keeps the focus and names its active row to assistive tools.
  await page.locator('.list').focus();
  await page.keyboard.press('Home');
  const active = await page.evaluate(() => {
    const id = document.querySelector('.list').getAttribute('aria-activedescendant');
    const r = id && document.getElementById(id);
    return r ? [r.getAttribute('role'), r.getAttribute('aria-selected'), r.getAttribute('aria-rowindex')] : null;
  });
  assert.deepEqual(active, ['row', 'true', '2']);
});

test('a fresh window loads without a failed request or a console error', { timeout: 30000 }, async () => {
  const { page, seen } = await newPage(browser);
  const failed = [];
  const logged = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  page.on('requestfailed', (r) => failed.push('failed ' + r.url()));
  page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
  const reqs = trackRequests(page);
  let polls = 0;
  page.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/api/state') polls++; });
  try {
    await openMain(page, vtl);
    await page.evaluate(() => document.fonts.ready);
    // Settled into its polling: whatever the first view asked for came
    // before the second poll, and nothing is still on the way.
    await until(() => polls >= 2 && reqs.inFlight === 0, { what: 'two polls answered and nothing in flight' });
    assert.deepEqual(failed, [], 'every file the page asks for is there (fonts included, or none asked)');
    assert.deepEqual(logged, []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close().catch(() => {});
  }
});

uiTest('a retrying download never shows "null" in its error lines', async (page) => {
  // A port that refuses connections: the download retries.
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  const name = 'refused.bin';
  await api(page, 'POST', '/downloads', { url: `http://127.0.0.1:${port}/${name}`, start: true });
  const row = rowOf(page, name);
  await until(async () => /Retrying|retry at|Error/.test(await row.textContent()), { what: 'the retrying row' });
  await row.dblclick();
  const pg = page.locator('.dlg.dlg-pg');
  await pg.locator('.err-box:not([hidden])').waitFor({ timeout: 20000 });
  for (const text of [await pg.textContent(), await row.textContent()]) {
    assert.ok(!/null|undefined/.test(text), 'no null text: ' + text);
  }
  assert.match(await pg.locator('.err-title').textContent(), /Network connection lost/);
  await pg.locator('.dlg-x').click();
  await api(page, 'POST', '/bulk', { ids: [(await api(page, 'GET', '/state?since=0')).items.find((v) => v.fileName === name).id], action: 'remove' });
});

uiTest('the progress window shows the time spent, the average speed and a graph of the speed', async (page) => {
  const name = 'graph-4m.bin';
  await api(page, 'POST', '/downloads', { url: slow(name, 4 * 1024 * 1024, 512 * 1024), start: true });
  await rowOf(page, name).dblclick();
  const pg = page.locator('.dlg.dlg-pg');
  const fact = (label) => pg.locator('.fk', { hasText: label }).locator('xpath=following-sibling::div[1]');
  await until(async () => /^\d+ s$/.test(await fact('Time spent').textContent()) && /KB\/s$/.test(await fact('Average speed').textContent()), { what: 'time spent and average' });
  await until(() => pg.locator('canvas.speedgraph').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] > 200 && d[i + 1] < 140) n++;
    return n > 20;
  }), { what: 'the speed line drawn' });
  assert.match(await pg.locator('.graph-max').textContent(), /\/s$/);
  await pg.locator('.dlg-x').click();
  const id = (await api(page, 'GET', '/state?since=0')).items.find((v) => v.fileName === name).id;
  await api(page, 'POST', '/bulk', { ids: [id], action: 'remove', deleteFile: true });
});

uiTest('layout at 1024 and 800 pixels: nothing runs off, headers are whole, the list scrolls sideways', async (page) => {
  await api(page, 'POST', '/batch/add', { urls: [slow('layout-a-long-file-name-for-the-list.bin', 4096, 1e8)], start: true });
  await rowOf(page, 'layout-a-long').waitFor();
  for (const [w, hgt] of [[1024, 700], [800, 600]]) {
    await page.setViewportSize({ width: w, height: hgt });
    await drawn(page);
    const m = await page.evaluate(() => {
      const vw = window.innerWidth;
      const r = (el) => el.getBoundingClientRect();
      const out = [...document.querySelectorAll('.search, .toolbar .tb-btn, .menubar .mb-item, .sb-limit')]
        .filter((e) => r(e).right > vw + 0.5 || r(e).left < -0.5).map((e) => e.className);
      const heads = [...document.querySelectorAll('.list-head .lh')].filter((e) => e.getClientRects().length);
      const clipped = heads.map((e) => e.querySelector('.lh-text')).filter((x) => x && x.scrollWidth > x.clientWidth + 1).map((x) => x.textContent);
      const sc = document.querySelector('.list-scroll');
      const cells = [...document.querySelectorAll('.list-body .row .c')].filter((e) => e.getClientRects().length && e.textContent && !e.classList.contains('c-name') && !e.classList.contains('c-status'));
      const cut = cells.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
      return { out, clipped, page: document.documentElement.scrollWidth - vw, sw: sc.scrollWidth, cw: sc.clientWidth, min: document.querySelector('.list-inner').offsetWidth, cut, shown: heads.map((e) => e.textContent) };
    });
    assert.deepEqual(m.out, [], `${w}: controls inside the window`);
    assert.deepEqual(m.clipped, [], `${w}: whole column headers`);
    assert.deepEqual(m.cut, [], `${w}: whole sizes, times, speeds and dates`);
    assert.ok(m.page <= 0, `${w}: the page itself does not scroll sideways`);
    assert.ok(m.shown.includes('Speed') && m.shown.includes('Size'), `${w}: size and speed shown: ${m.shown}`);
    assert.ok(m.sw >= m.min && (m.sw <= m.cw || m.min > m.cw), `${w}: the list scrolls sideways only as far as its columns need`);
    // Sideways scrolling reaches the last column and keeps the header with it.
    await page.locator('.list-scroll').evaluate((e) => { e.scrollLeft = e.scrollWidth; });
    const edge = await page.evaluate(() => {
      const sc = document.querySelector('.list-scroll').getBoundingClientRect();
      const heads = [...document.querySelectorAll('.list-head .lh')].filter((e) => e.getClientRects().length);
      const last = heads[heads.length - 1].getBoundingClientRect();
      return last.right - sc.right;
    });
    assert.ok(edge <= 20, `${w}: the last column can be brought into view (${edge})`);
  }
});

uiTest('while the program is stopped the page says it is reconnecting, and takes the whole list again when it is back', async (page) => {
  await api(page, 'POST', '/batch/add', { urls: [slow('offline-a.bin', 4096, 1e8), slow('offline-b.bin', 4096, 1e8)], start: true });
  await until(async () => (await page.locator('.list-body .row.st-completed', { hasText: /offline-[ab]/ }).count()) === 2, { what: 'two rows' });
  const rowsBefore = await page.locator('.list-body .row').count();
  const banner = page.locator('.offline-bar');
  assert.equal(await banner.isVisible(), false);
  await vtl.down();
  await banner.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await banner.textContent(), /Reconnecting…/);
  assert.ok(await page.locator('.main-win.is-offline').count(), 'the live figures are dimmed');
  assert.match(await page.locator('.sb-state').textContent(), /does not answer/);
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/state')) asked.push(new URL(r.url()).searchParams.get('since')); });
  await vtl.up();
  await banner.waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await page.locator('.main-win.is-offline').count(), 0);
  assert.ok(asked.includes('0'), 'the whole list was asked for again: ' + asked);
  await until(async () => (await page.locator('.list-body .row').count()) === rowsBefore, { what: 'the same rows' });
});

uiTest('toasts stay off the buttons of dialogs, and a burst of completions becomes one', async (page) => {
  for (const [w, hgt] of [[1024, 700], [800, 600]]) {
    await page.setViewportSize({ width: w, height: hgt });
    await page.locator('.toolbar .tb-btn[title="Options"]').click();
    const dlg = page.locator('.dlg.dlg-options');
    await dlg.waitFor();
    await dlg.getByRole('button', { name: 'Apply' }).click();
    const toast = page.locator('.toast', { hasText: 'Saved' });
    await toast.waitFor();
    await drawn(page);
    const box = await page.locator('.toasts').boundingBox();
    for (const part of ['.dlg-foot', '.dlg-head']) {
      const r = await dlg.locator(part).boundingBox();
      assert.ok(!rectsMeet(box, r), `${w}: the toast is off the dialog's ${part}: ${JSON.stringify([box, r])}`);
    }
    await dlg.getByRole('button', { name: 'Cancel' }).click();
    await toast.locator('.toast-x').click();
  }
  await page.setViewportSize({ width: 1180, height: 720 });

  await setSettings(page, (s) => { s.completeDialog = false; });
  const names = [1, 2, 3, 4].map((i) => `burst${i}.bin`);
  await api(page, 'POST', '/batch/add', { urls: names.map((n) => slow(n, 600 * 1024, 400 * 1024)), start: true });
  await until(async () => (await page.locator('.list-body .row.st-completed', { hasText: /burst\d\.bin/ }).count()) === 4, { timeout: 30000, what: 'four completed' });
  const texts = (await page.locator('.toast').allTextContents()).filter((x) => /burst|completed/.test(x));
  assert.deepEqual(texts, ['4 downloads completed'], 'one toast for the burst');
  await setSettings(page, (s) => { s.completeDialog = true; });
});

uiTest('scheduler: Close keeps a confirmed deletion and asks before dropping other edits', async (page) => {
  const queues = async () => (await api(page, 'GET', '/settings')).settings.queues.map((q) => q.name || q.id);
  const open = async () => {
    await page.locator('.toolbar .tb-btn[title="Scheduler"]').click();
    const d = page.locator('.dlg.dlg-scheduler');
    await d.waitFor();
    return d;
  };
  let dlg = await open();
  // Times are typed in 24 hours, whatever the browser's locale.
  const start = dlg.locator('.time-in').first();
  await start.fill('7:5');
  await start.blur();
  assert.equal(await start.inputValue(), '07:05');
  await dlg.getByRole('button', { name: 'New queue' }).click();
  // Delete is pressed while the save's answer is held back: the new queue
  // gets its ID only from that answer, and the deletion must wait for it.
  let letSaveThrough;
  const saveHeld = new Promise((r) => { letSaveThrough = r; });
  let putsSeen = 0;
  await page.route('**/api/settings', async (route) => {
    if (route.request().method() === 'PUT' && putsSeen++ === 0) await saveHeld;
    await route.continue();
  });
  await dlg.getByRole('button', { name: 'Save', exact: true }).click();
  await until(() => putsSeen === 1, { what: 'the save sent' });
  await dlg.getByRole('button', { name: 'Delete queue' }).click();
  letSaveThrough();
  await until(async () => (await queues()).length === 2, { what: 'the new queue saved' });
  const mainQ = (await api(page, 'GET', '/settings')).settings.queues.find((x) => x.id === 'main');
  assert.equal(mainQ.schedule.start, '07:05');
  const ask = page.locator('.dlg.dlg-confirm');
  await ask.getByRole('button', { name: 'Delete' }).click();
  await until(async () => (await queues()).length === 1, { what: 'the queue deleted at once' });
  await dlg.locator('.dlg-foot button', { hasText: 'Close' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.deepEqual(await queues(), ['Main queue'], 'Close did not bring the queue back');
  await page.unroute('**/api/settings');

  // An unsaved new queue: Close asks; Save keeps it, "Don't save" drops it.
  dlg = await open();
  await dlg.getByRole('button', { name: 'New queue' }).click();
  await dlg.locator('.dlg-x').click();
  const q = page.locator('.dlg.dlg-confirm', { hasText: 'Save the changes' });
  await q.waitFor();
  await q.getByRole('button', { name: 'Save', exact: true }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal((await queues()).length, 2, 'saved on Close');
  dlg = await open();
  await dlg.getByRole('button', { name: 'New queue' }).click();
  await dlg.locator('.dlg-foot button', { hasText: 'Close' }).click();
  await q.getByRole('button', { name: 'Don’t save' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal((await queues()).length, 2, 'dropped on Close');
  await setSettings(page, (s) => { s.queues = s.queues.filter((x) => x.id === 'main'); });
});
