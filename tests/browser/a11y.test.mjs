// Accessibility of the interface in a real browser against the real program:
// axe-core's WCAG 2 A and AA rules (contrast of 4.5:1, a label for every
// field, valid roles) over the main window and every dialog in both themes;
// then pictures of the main window at 1280, 1024 and 800 pixels in both
// themes and both languages (tests/browser/out/main-WIDTH-THEME-LANG.png).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { newPage, openMain, until, api, outDir, vtl, files, browser, useRig, drawn } from './fixture.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

useRig();

const slow = (name, size, rate) => `${files.base}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`;
const rowOf = (page, name) => page.locator('.list-body .row', { hasText: name });

// Reloads the main window with a theme of the page's own preference.
async function withTheme(page, theme) {
  await page.evaluate((th) => {
    const p = JSON.parse(localStorage.getItem('vtl_ui') || '{}');
    localStorage.setItem('vtl_ui', JSON.stringify({ ...p, theme: th }));
  }, theme);
  await page.reload();
  await page.locator('.main-win').waitFor();
  await until(() => page.evaluate((th) => document.documentElement.dataset.theme === th, theme), { what: theme });
}

// The WCAG 2 A and AA findings of axe within the element matched by sel.
// onlyColours: the rules that depend on the theme alone (the others give
// the same answer in both).
async function axeFindings(page, sel, onlyColours) {
  return page.evaluate(async ([s, colours]) => {
    const runOnly = colours ? { type: 'rule', values: ['color-contrast', 'link-in-text-block'] }
      : { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] };
    const r = await window.axe.run(document.querySelector(s), { runOnly });
    return r.violations.map((v) => `${v.id}: ${v.help} — ${v.nodes.slice(0, 4).map((n) => n.target.join(' ') + ' (' + (n.failureSummary || '').replace(/\s+/g, ' ').slice(0, 140) + ')').join('; ')}`);
  }, [sel, !!onlyColours]);
}

async function closeDialogs(page) {
  for (let i = 0; i < 6 && (await page.locator('.dlg').count()); i++) {
    const x = page.locator('.dlg .dlg-x').last();
    if (await x.count()) await x.click().catch(() => {}); else await page.keyboard.press('Escape');
  }
  await until(async () => (await page.locator('.dlg').count()) === 0, { timeout: 5000, what: 'dialogs closed' });
}

const menu = async (page, name, label) => {
  await page.locator(`.menubar .mb-item[data-menu=${name}]`).click();
  await page.locator('.menu .mi:not(.disabled)', { hasText: label }).first().click();
};
const context = async (page, row, label) => {
  await rowOf(page, row).click({ button: 'right' });
  await page.locator('.menu .mi:not(.disabled)', { hasText: label }).first().click();
};
const tb = (page, title) => page.locator(`.toolbar .tb-btn[title="${title}"]`).click();

// Each entry opens one dialog (or a state of it) and names it.
function dialogs(page) {
  const opt = (label) => async () => {
    if (!(await page.locator('.dlg.dlg-options').count())) await tb(page, 'Options');
    await page.locator('.dlg.dlg-options .tabs.vertical .tab', { hasText: label }).click();
  };
  return [
    ['add address', async () => {
      await tb(page, 'Add');
      const d = page.locator('.dlg', { hasText: 'Add address' });
      await d.locator('label.check', { hasText: 'user name' }).click();
      await d.locator('label.check', { hasText: 'More options' }).click();
    }],
    ['file information', async () => {
      await tb(page, 'Add');
      const d = page.locator('.dlg', { hasText: 'Add address' });
      await d.locator('input').first().fill(slow('info-a11y.bin', 256 * 1024, 64 * 1024));
      await d.getByRole('button', { name: 'OK' }).click();
      await page.locator('.dlg.dlg-info .info-line', { hasText: 'KB' }).waitFor({ timeout: 15000 });
    }, true],
    ['progress', async () => { await rowOf(page, 'a11y-paused').dblclick(); await page.locator('.dlg.dlg-pg canvas.segbar').waitFor(); }],
    ['properties', async () => { await context(page, 'a11y-paused', 'Properties'); await page.locator('.dlg .props-edit').waitFor(); }],
    ['refresh address', () => context(page, 'a11y-paused', 'Refresh address')],
    ['delete question', () => context(page, 'a11y-done', 'Delete')],
    ...['General', 'File types', 'Save to', 'Connection', 'Proxy', 'Site logins', 'Browser', 'Video'].map((l) => [`options: ${l}`, opt(l)]),
    ['scheduler', async () => { await closeDialogs(page); await tb(page, 'Scheduler'); }],
    ['scheduler files', () => page.locator('.dlg.dlg-scheduler .tab', { hasText: 'Files' }).click()],
    ['speed limit', async () => { await closeDialogs(page); await menu(page, 'downloads', 'Speed limit settings'); }],
    ['batch', async () => {
      await closeDialogs(page);
      await tb(page, 'Batch');
      const pat = page.locator('.dlg.dlg-batch input').first();
      await pat.fill('https://example.com/a[1-5].zip');
      await pat.press('Enter');
      await page.locator('.dlg.dlg-batch .bat-row').first().waitFor();
    }],
    ['video', async () => { await closeDialogs(page); await tb(page, 'Video'); await page.locator('.dlg.dlg-video .vid-notes .hint').first().waitFor(); }],
    ['statistics', async () => { await closeDialogs(page); await menu(page, 'view', 'Statistics'); await page.locator('.dlg.dlg-stats .tiles').waitFor(); }],
    ['about', async () => { await closeDialogs(page); await menu(page, 'help', 'About Vantrel'); }],
    ['shortcuts', async () => { await closeDialogs(page); await menu(page, 'help', 'Keyboard shortcuts'); }],
    ['completion', async () => {
      await closeDialogs(page);
      await api(page, 'POST', '/downloads', { url: slow('a11y-late.bin', 512 * 1024, 256 * 1024), start: true });
      await rowOf(page, 'a11y-late').dblclick();
      await page.locator('.dlg.dlg-done').waitFor({ timeout: 20000 });
    }],
  ];
}

// Both themes are checked on the same open dialog: the theme is switched in
// place, as the View menu does.
async function bothThemes(page, sel, what, found) {
  for (const theme of ['light', 'dark']) {
    // Colours are measured once their transitions are over.
    await page.evaluate((th) => {
      document.documentElement.dataset.theme = th;
      return Promise.all(document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})));
    }, theme);
    for (const f of await axeFindings(page, sel, theme === 'dark')) found.push(`${theme} ${what}: ${f}`);
  }
}

// Waits for the dialog's opening animation (not the endless ones, such as
// spinners and stripes) so that colours are measured at their final value.
const settled = (loc) => loc.evaluate((el) => Promise.all(el.getAnimations({ subtree: true })
  .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));

test('every dialog and the main window pass the WCAG A and AA checks in both themes', { timeout: 240000 }, async () => {
  const { page, seen } = await newPage(browser);
  try {
    await openMain(page, vtl);
    const s = (await api(page, 'GET', '/settings')).settings;
    await api(page, 'PUT', '/settings', { ...s, completeDialog: true });
    await api(page, 'POST', '/batch/add', { urls: [slow('a11y-done.bin', 4096, 1e8)], start: true });
    await api(page, 'POST', '/downloads', { url: slow('a11y-paused.bin', 8 * 1024 * 1024, 128 * 1024), start: true });
    await until(async () => (await rowOf(page, 'a11y-done').count()) && (await rowOf(page, 'a11y-paused').count()), { what: 'the rows' });
    await context(page, 'a11y-paused', 'Stop');
    await page.evaluate(axeSource);
    const found = [];
    await bothThemes(page, '#app', 'main window', found);
    for (const [name, openIt, cancel] of dialogs(page)) {
      await openIt();
      const dlg = page.locator('.dlg').last();
      await dlg.waitFor();
      await settled(dlg);
      await page.evaluate(() => { const d = [...document.querySelectorAll('.dlg')].pop(); d.id = 'axe-target'; });
      await bothThemes(page, '#axe-target', name, found);
      await page.evaluate(() => { document.getElementById('axe-target').removeAttribute('id'); });
      if (cancel) await dlg.getByRole('button', { name: 'Cancel' }).click();
      if (!name.startsWith('options') && !name.startsWith('scheduler')) await closeDialogs(page);
    }
    await closeDialogs(page);
    assert.deepEqual(found, [], found.join('\n'));
    assert.deepEqual(seen.errors, [], 'no script errors');
  } finally {
    await page.close().catch(() => {});
  }
});

test('pictures of the main window at three widths, in both themes and languages', { timeout: 120000 }, async () => {
  const { page, seen } = await newPage(browser);
  const saved = [];
  try {
    await openMain(page, vtl);
    // A finished, a running and a stopped download to look at.
    await api(page, 'POST', '/batch/add', { urls: [slow('shot-finished-report.pdf', 300 * 1024, 1e8)], start: true });
    const running = (await api(page, 'POST', '/downloads', { url: slow('shot-running-video.mp4', 64 * 1024 * 1024, 512 * 1024), start: true })).download;
    const stopped = (await api(page, 'POST', '/downloads', { url: slow('shot-stopped-archive.zip', 64 * 1024 * 1024, 2 * 1024 * 1024), start: true })).download;
    await until(async () => (await api(page, 'GET', '/downloads/' + stopped.id)).done > 1024 * 1024, { what: 'a part received' });
    await api(page, 'POST', '/downloads/' + stopped.id + '/pause', {});
    await until(async () => (await rowOf(page, 'shot-running').textContent()).includes('/s'), { what: 'a running row' });
    for (const lang of ['en', 'vi']) {
      const s = (await api(page, 'GET', '/settings')).settings;
      await api(page, 'PUT', '/settings', { ...s, language: lang });
      for (const theme of ['light', 'dark']) {
        await withTheme(page, theme);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        for (const w of [1280, 1024, 800]) {
          await page.setViewportSize({ width: w, height: w === 800 ? 600 : 720 });
          await drawn(page);
          const file = path.join(outDir, `main-${w}-${theme}-${lang}.png`);
          await page.screenshot({ path: file, animations: 'disabled' });
          saved.push(file);
          // Whole headers and figures in either language.
          const cut = await page.evaluate(() => [...document.querySelectorAll('.list-head .lh-text, .list-body .c-size, .list-body .c-eta, .list-body .c-speed, .list-body .c-last')]
            .filter((e) => e.getClientRects().length && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
          assert.deepEqual(cut, [], `${w} ${theme} ${lang}: nothing cut`);
        }
      }
    }
    const s = (await api(page, 'GET', '/settings')).settings;
    await api(page, 'PUT', '/settings', { ...s, language: 'en' });
    await api(page, 'POST', '/bulk', { ids: [running.id, stopped.id], action: 'remove', deleteFile: true });
    for (const f of saved) assert.ok(fs.statSync(f).size > 5000, f);
    assert.equal(saved.length, 12);
    assert.deepEqual(seen.errors, [], 'no script errors');
  } finally {
    await page.close().catch(() => {});
  }
});
