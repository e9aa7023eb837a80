'use strict';
// The speed-up blocks, comparison chart and jobs panel in Chromium, fed scripted replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { chromiumPath, OUT } = require('./harness');
const { richScan, scriptedPage } = require('../fixtures');

let browser;
test.before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
});
test.after(() => browser && browser.close());

const jobs = [
  { id: 4, kind: 'benchmark', title: 'Benchmark MTP: file-0.gguf', status: 'running', created_at: 'a', stage: 'Run 2 of 4: MTP on', step: 2, total: 4, elapsed_s: 75, eta_s: 70 },
  { id: 3, kind: 'tests', title: 'Test run: 5 tests on 2 models', status: 'queued', created_at: 'b', step: 0, total: 10 },
  { id: 2, kind: 'tests', title: 'Test run: quick', status: 'done', created_at: 'c', finished_at: '2026-03-01T12:00:00Z' },
];

test('speed-up blocks and the dumbbell chart draw in every theme', async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
  const page = await scriptedPage(context, { '/api/settings': { theme: 'light' }, '/api/jobs': { jobs }, '/api/scan': richScan(4) });
  try {
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'Scanned studio.local');
    const first = page.locator('#card-0 .variant').first();
    assert.equal(await first.locator('.db-row').count(), 5);
    const box = await first.locator('.db-row svg').first().boundingBox();
    assert.deepEqual([Math.round(box.width), Math.round(box.height)], [360, 50]);
    await first.locator('.db-hit').nth(1).hover();
    assert.match(await page.textContent('.viz-tip'), /^After: Current settings\nGeneration speed: 20\.0 tokens\/s$/);
    assert.equal(await page.isVisible('.viz-tip'), true);
    const table = first.locator('.compare .viz-table');
    assert.equal(await table.isVisible(), false);
    await first.getByRole('button', { name: 'Show as table' }).click();
    assert.equal(await table.isVisible(), true);
    assert.equal(await first.getByRole('button', { name: 'Hide table' }).count(), 1);
    fs.mkdirSync(OUT, { recursive: true });
    for (const theme of ['light', 'dark', 'charcoal', 'midnight']) {
      await page.selectOption('#theme', theme);
      await page.screenshot({ path: path.join(OUT, 'blocks-' + theme + '.png'), fullPage: true });
    }
    await page.setViewportSize({ width: 700, height: 900 });
    const narrow = await first.locator('.db-row svg').first().boundingBox();
    const label = await first.locator('.db-row > div').first().boundingBox();
    assert.ok(narrow.y > label.y + label.height - 1, 'rows stack under 760 px');
    await page.screenshot({ path: path.join(OUT, 'blocks-narrow.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

// Variants far from the viewport are laid out lazily; a jump must still land on the card itself.
test('the speed summary jumps land on far cards below the sticky header', async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
  const page = await scriptedPage(context, { '/api/settings': { theme: 'light' }, '/api/jobs': { jobs: [] }, '/api/scan': richScan(90) });
  try {
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'Scanned studio.local');
    const header = await page.evaluate(() => document.querySelector('header').getBoundingClientRect().height);
    for (const i of [25, 4, 29]) {
      await page.click(`.summary a[href="#card-${i}"]`);
      await page.waitForFunction((id) => {
        const top = document.getElementById(id).getBoundingClientRect().top;
        const was = window.__lastTop;
        window.__lastTop = top;
        return was === top;
      }, 'card-' + i, { polling: 200, timeout: 10000 });
      const top = await page.evaluate((id) => document.getElementById(id).getBoundingClientRect().top, 'card-' + i);
      assert.ok(top >= header - 1 && top <= 90, `card-${i} lands at ${top}, header ${header}`);
    }
  } finally {
    await context.close();
  }
});
