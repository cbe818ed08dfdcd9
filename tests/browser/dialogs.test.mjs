// The option, scheduler, batch, statistics and tool dialogs in a real browser
// against the real program: settings kept across a restart, weekday edge
// cases of a schedule, the protected main queue, a large batch preview and a
// batch that downloads, the day's bytes in the statistics, and a picture of
// every dialog.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  newPage, openMain, until, findFiles, pattern, outDir, api, vtl, files, browser, useRig, uiTest,
} from './fixture.mjs';

useRig();


const settingsOf = async (page) => (await api(page, 'GET', '/settings')).settings;

const toolbarBtn = (page, title) => page.locator(`.toolbar .tb-btn[title="${title}"]`);

async function menuAction(page, menu, label) {
  await page.locator(`.menubar .mb-item[data-menu=${menu}]`).click();
  await page.locator('.menu .mi:not(.disabled)', { hasText: label }).first().click();
}

async function closeDialogs(page) {
  for (const x of await page.locator('.dlg .dlg-x').all()) await x.click().catch(() => {});
  await until(async () => (await page.locator('.dlg').count()) === 0, { timeout: 5000, what: 'all dialogs closed' });
}

const shot = (loc, name) => loc.screenshot({ path: path.join(outDir, name + '.png'), animations: 'disabled' });

const optionsTab = (dlg, label) => dlg.locator('.tabs.vertical .tab', { hasText: label });

// The control of the field with the given label inside root.
const fieldCtrl = (root, label) => root.locator('.field', { has: root.page().locator('.fl', { hasText: label }) })
  .locator('input, select, textarea').first();

uiTest('options set in the dialog are kept across a restart', async (page, { pages }) => {
  const folder = path.join(vtl.root, 'chosen-folder');
  fs.mkdirSync(folder, { recursive: true });
  await toolbarBtn(page, 'Options').click();
  let dlg = page.locator('.dlg.dlg-options');
  await dlg.waitFor();

  await optionsTab(dlg, 'General').click();
  const doneBox = dlg.locator('label.check', { hasText: 'Show a dialog when a download completes' });
  if (await doneBox.locator('input').isChecked()) await doneBox.click();
  // The clipboard watch can be switched on Linux desktops too.
  const clipBox = dlg.locator('label.check', { hasText: 'Watch the clipboard for addresses' });
  assert.equal(await clipBox.locator('input').isDisabled(), false, 'the clipboard box can be used on Linux');
  if (await clipBox.locator('input').isChecked()) await clipBox.click();
  await optionsTab(dlg, 'Connection').click();
  await fieldCtrl(dlg, 'Connections per download').selectOption('12');
  await optionsTab(dlg, 'Save to').click();
  await fieldCtrl(dlg, 'Default folder').fill(folder);
  await dlg.getByRole('button', { name: 'OK', exact: true }).click();
  await dlg.waitFor({ state: 'detached' });

  const s = await settingsOf(page);
  assert.equal(s.maxConns, 12);
  assert.equal(s.defaultDir, folder);
  assert.equal(s.completeDialog, false);
  assert.equal(s.clipboard, false);

  const how = await vtl.restart();
  assert.deepEqual(how, { code: 0, sig: null }, 'the program ended cleanly on SIGTERM');
  const cfg = JSON.parse(fs.readFileSync(path.join(vtl.data, 'config.json'), 'utf8')).settings;
  assert.equal(cfg.maxConns, 12, 'config.json holds the connection count');
  assert.equal(cfg.defaultDir, folder, 'config.json holds the folder');
  assert.equal(cfg.completeDialog, false);
  assert.equal(cfg.clipboard, false, 'config.json holds the clipboard watch switched off');

  // A new window on the restarted program shows the saved values.
  const { page: p2, seen: seen2 } = await newPage(browser);
  pages.push(p2);
  await openMain(p2, vtl);
  await toolbarBtn(p2, 'Options').click();
  dlg = p2.locator('.dlg.dlg-options');
  await dlg.waitFor();
  assert.equal(await dlg.locator('label.check', { hasText: 'Show a dialog when a download completes' }).locator('input').isChecked(), false);
  await optionsTab(dlg, 'Connection').click();
  assert.equal(await fieldCtrl(dlg, 'Connections per download').inputValue(), '12');
  await optionsTab(dlg, 'Save to').click();
  assert.equal(await fieldCtrl(dlg, 'Default folder').inputValue(), folder);
  const s2 = await settingsOf(p2);
  assert.equal(s2.maxConns, 12);
  assert.equal(s2.defaultDir, folder);
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(seen2.errors, [], 'no script errors on the second window');
  assert.deepEqual(seen2.alerts, [], 'no alert boxes on the second window');
});

uiTest('scheduler: every weekday is stored as none, the last day off disables, the main queue stays', async (page) => {
  const mainQ = async () => (await settingsOf(page)).queues.find((q) => q.id === 'main');
  const noDays = (q) => q.schedule.days == null || q.schedule.days.length === 0;
  await toolbarBtn(page, 'Scheduler').click();
  const dlg = page.locator('.dlg.dlg-scheduler');
  await dlg.waitFor();
  const save = () => dlg.getByRole('button', { name: 'Save', exact: true }).click();
  const day = (label) => dlg.locator('.days label.check', { hasText: label });
  const enabledBox = dlg.locator('label.check', { hasText: 'Start the queue on a schedule' });
  const enabled = enabledBox.locator('input');
  const savedToast = () => until(async () => (await page.locator('.toasts', { hasText: 'Saved' }).count()) > 0, { what: 'the saved toast' });

  // The main queue: its name cannot be edited, it cannot be deleted.
  assert.equal(await dlg.locator('.sch-q.on .sch-qn').textContent(), 'Main queue');
  const name = fieldCtrl(dlg, 'Name');
  assert.equal(await name.evaluate((e) => e.readOnly), true, 'the main queue name is read-only');
  await name.click();
  await page.keyboard.type('Renamed');
  assert.equal(await name.inputValue(), 'Main queue');
  const del = dlg.locator('.dlg-foot-left button', { hasText: 'Delete queue' });
  assert.ok(await del.isDisabled(), 'delete is disabled for the main queue');

  // Sunday off is a real list; ticking it again stores the empty list.
  assert.equal(await dlg.locator('.days input:checked').count(), 7, 'an empty list shows every day ticked');
  await day('Sun').click();
  await save();
  await until(async () => JSON.stringify((await mainQ()).schedule.days) === '[1,2,3,4,5,6]', { what: 'Monday to Saturday saved' });
  await day('Sun').click();
  assert.equal(await dlg.locator('.days input:checked').count(), 7);
  await save();
  await until(async () => noDays(await mainQ()), { what: 'every day saved as the empty list' });

  // With the schedule on, unticking day after day: the last one switches it off.
  if (!(await enabled.isChecked())) await enabledBox.click();
  for (const d of ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri']) await day(d).click();
  await save();
  await until(async () => JSON.stringify((await mainQ()).schedule.days) === '[6]' && (await mainQ()).schedule.enabled, { what: 'Saturday only, enabled' });
  assert.ok(await enabled.isChecked());
  await day('Sat').click();
  assert.equal(await enabled.isChecked(), false, 'unticking the last day disables the schedule');
  assert.equal(await dlg.locator('.days input:checked').count(), 7, 'and shows every day again');
  await save();
  await savedToast();
  await until(async () => { const q = await mainQ(); return noDays(q) && q.schedule.enabled === false; }, { what: 'disabled with no days' });

  // Another queue can be deleted (after a question); the main one stays.
  await dlg.locator('.dlg-foot-left button', { hasText: 'New queue' }).click();
  await save();
  await until(async () => (await settingsOf(page)).queues.length === 2, { what: 'the new queue saved' });
  assert.ok(!(await del.isDisabled()), 'delete is enabled for another queue');
  assert.ok(!(await name.evaluate((e) => e.readOnly)), 'another queue can be renamed');
  await del.click();
  const ask = page.locator('.dlg.dlg-confirm');
  await ask.locator('button.primary').click();
  await save();
  await until(async () => {
    const qs = (await settingsOf(page)).queues;
    return qs.length === 1 && qs[0].id === 'main';
  }, { what: 'only the main queue left' });
  // Even a settings record without queues keeps the main queue.
  const s = await settingsOf(page);
  await api(page, 'PUT', '/settings', { ...s, queues: [] });
  assert.ok((await settingsOf(page)).queues.some((q) => q.id === 'main'), 'the engine keeps the main queue');
  const st = await api(page, 'GET', '/state?since=0');
  assert.ok((st.queues || []).some((q) => q.id === 'main'), 'the state lists the main queue');
  await closeDialogs(page);
});

uiTest('batch: a long pattern preview stops at 1500, ten addresses download', async (page) => {
  await toolbarBtn(page, 'Batch').click();
  const dlg = page.locator('.dlg.dlg-batch');
  await dlg.waitFor();
  const pat = dlg.locator('input[placeholder^="https://example.com/file"]');
  await pat.fill(`${files.base}/slow/many[0001-2000].bin`);
  await pat.press('Enter');
  await until(async () => (await dlg.locator('.bat-row').count()) === 1500, { what: '1500 preview rows' });
  assert.equal((await dlg.locator('.bat-more').textContent()).trim(), '… and 500 more');
  assert.equal((await dlg.locator('.bat-count').textContent()).trim(), '2,000 of 2,000 chosen');
  assert.equal(await dlg.locator('.bat-row').last().locator('.bat-name').textContent(), 'many1500.bin');

  const size = 200 * 1024;
  await pat.fill(`${files.base}/slow/part[01-10].bin?size=${size}&rate=${64 * 1024 * 1024}`);
  await dlg.getByRole('button', { name: 'Make list' }).click();
  await until(async () => (await dlg.locator('.bat-row').count()) === 10, { what: 'ten preview rows' });
  assert.equal(await dlg.locator('.bat-more').count(), 0);
  const names = await dlg.locator('.bat-row .bat-name').allTextContents();
  assert.deepEqual(names, Array.from({ length: 10 }, (_, i) => `part${String(i + 1).padStart(2, '0')}.bin`));
  await dlg.getByRole('button', { name: 'Start now' }).click();
  await dlg.waitFor({ state: 'detached' });
  await until(async () => (await page.locator('.list-rows .row.st-completed', { hasText: /part\d\d\.bin/ }).count()) === 10,
    { timeout: 30000, what: 'ten completed rows' });
  const want = pattern(size);
  for (const n of names) {
    const found = findFiles(vtl.root, n);
    assert.equal(found.length, 1, `one ${n} saved: ${found}`);
    assert.ok(fs.readFileSync(found[0]).equals(want), `${n} holds the served bytes`);
  }
});

uiTest('statistics show the bytes of today in the chart and the table', async (page) => {
  // Small and fast: each download ends between two progress ticks.
  const size = 300 * 1024;
  const r = await api(page, 'POST', '/batch/add', {
    urls: [1, 2, 3].map((i) => `${files.base}/slow/stat${i}.bin?size=${size}&rate=${64 * 1024 * 1024}`), start: true,
  });
  assert.equal(r.added, 3);
  await until(async () => (await page.locator('.list-rows .row.st-completed', { hasText: /stat\d\.bin/ }).count()) === 3,
    { timeout: 30000, what: 'three completed rows' });
  // Every byte this data folder ever received is from a completed download.
  const st = await api(page, 'GET', '/state?since=0');
  const done = (st.items || []).filter((v) => v.status === 'completed');
  const expected = done.reduce((a, v) => a + v.size, 0);
  const stats = await api(page, 'GET', '/stats?days=30');
  const today = stats.days[stats.days.length - 1];
  assert.equal(today.files, done.length, 'files of today');
  assert.equal(today.bytes, expected, 'bytes of today, including the last bytes of every download');

  await menuAction(page, 'view', 'Statistics');
  const dlg = page.locator('.dlg.dlg-stats');
  const canvas = dlg.locator('canvas.chart');
  await canvas.waitFor();
  // Counting began with this data folder, today.
  assert.equal((await dlg.locator('.tile', { hasText: 'All time' }).locator('.tile-s').textContent()).trim(), today.day);
  const barPixels = await canvas.evaluate((c) => {
    const g = c.getContext('2d');
    const slot = c.width / 30;
    const col = (i) => {
      const d = g.getImageData(Math.floor(i * slot + slot / 2), 0, 1, Math.floor(c.height * (152 / 170))).data;
      let n = 0;
      for (let k = 3; k < d.length; k += 4) if (d[k] > 0) n++;
      return n;
    };
    return { today: col(29), before: col(20) };
  });
  assert.ok(barPixels.today > 20, 'a bar is drawn for today: ' + JSON.stringify(barPixels));
  assert.equal(barPixels.before, 0, 'no bar for an empty day');
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width - 5, box.y + box.height - 30);
  const size2text = await page.evaluate(async (n) => (await import('/js/i18n/i18n.js')).fmtSize(n), expected);
  await until(async () => ((await dlg.locator('.chart-tip').textContent()) || '').includes(size2text), { what: 'the tooltip of today' });
  await page.mouse.move(box.x - 40, box.y - 40);

  await dlg.getByRole('button', { name: 'Show table' }).click();
  const rows = dlg.locator('table.day-table tbody tr');
  await until(async () => (await rows.count()) === 1, { what: 'one day in the table' });
  const cells = await rows.first().locator('td').allTextContents();
  assert.equal(cells[0], today.day);
  assert.equal(cells[1], size2text, 'the table shows the bytes of today');
  assert.equal(cells[2], String(done.length));
  await closeDialogs(page);
});

uiTest('screenshots of every dialog', async (page) => {
  const saved = [];
  const take = async (loc, name) => { await shot(loc, name); saved.push(name); };

  await toolbarBtn(page, 'Options').click();
  const opt = page.locator('.dlg.dlg-options');
  await opt.waitFor();
  for (const [label, name] of [['General', 'general'], ['File types', 'types'], ['Save to', 'save'], ['Connection', 'connection'],
    ['Proxy', 'proxy'], ['Site logins', 'logins'], ['Browser', 'browser'], ['Video', 'video']]) {
    await optionsTab(opt, label).click();
    await take(opt, `dialog-options-${name}`);
  }
  await closeDialogs(page);

  await toolbarBtn(page, 'Scheduler').click();
  await take(page.locator('.dlg.dlg-scheduler'), 'dialog-scheduler');
  await closeDialogs(page);

  await menuAction(page, 'downloads', 'Speed limit settings');
  const lim = page.locator('.dlg', { hasText: 'Largest speed' });
  await lim.waitFor();
  await take(lim, 'dialog-speed-limit');
  await closeDialogs(page);

  await toolbarBtn(page, 'Batch').click();
  const bat = page.locator('.dlg.dlg-batch');
  const pat = bat.locator('input[placeholder^="https://example.com/file"]');
  await pat.fill('https://example.com/photos/img[001-040].jpg');
  await pat.press('Enter');
  await until(async () => (await bat.locator('.bat-row').count()) === 40, { what: 'the batch preview' });
  await take(bat, 'dialog-batch-preview');
  await closeDialogs(page);

  await menuAction(page, 'view', 'Statistics');
  const stats = page.locator('.dlg.dlg-stats');
  await stats.locator('.tiles').waitFor();
  await take(stats, 'dialog-statistics-chart');
  await stats.getByRole('button', { name: 'Show table' }).click();
  await take(stats, 'dialog-statistics-table');
  await closeDialogs(page);

  await menuAction(page, 'help', 'About Vantrel');
  const about = page.locator('.dlg.dlg-about');
  await about.waitFor();
  assert.ok((await about.textContent()).includes('127.0.0.1:' + vtl.port));
  await take(about, 'dialog-about');
  await closeDialogs(page);

  await menuAction(page, 'help', 'Keyboard shortcuts');
  const keys = page.locator('.dlg.dlg-keys');
  await keys.waitFor();
  await take(keys, 'dialog-shortcuts');
  await closeDialogs(page);

  for (const n of saved) assert.ok(fs.statSync(path.join(outDir, n + '.png')).size > 1000, n);
});
