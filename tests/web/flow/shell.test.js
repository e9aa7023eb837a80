'use strict';
// Page-wide behaviour in Chromium: failures in busy buttons, the saved theme, the five themes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openApp } = require('./harness');

test('a failing action leaves its message and the button enabled with its caption', async () => {
  const app = await openApp({ withHome: false });
  try {
    const { page } = app;
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('no LM Studio folder found'), null, { timeout: 30000 });
    assert.equal(await page.getAttribute('#status', 'class'), 'bad-text');
    assert.equal(await page.isDisabled('#scan'), false);
    assert.equal(await page.textContent('#scan'), 'Scan library');
    assert.equal(await page.isHidden('#activity'), true);
    await app.shot('shell-light');
  } finally {
    await app.close();
  }
});

test('the chosen theme survives a reload, and every theme paints', async () => {
  const app = await openApp({ withHome: false });
  try {
    const { page } = app;
    await page.selectOption('#theme', 'midnight');
    await page.waitForFunction(async () => (await window.lorvane.request('/api/settings', 'null')).theme === 'midnight');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'midnight');
    assert.equal(await page.inputValue('#theme'), 'midnight');

    const seen = {};
    for (const theme of ['light', 'dark', 'charcoal', 'midnight', 'system']) {
      await page.selectOption('#theme', theme);
      seen[theme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await app.shot('theme-' + theme);
    }
    assert.equal(new Set(Object.values(seen)).size, 4, 'system follows the light or dark set');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), seen.dark);
  } finally {
    await app.close();
  }
});
