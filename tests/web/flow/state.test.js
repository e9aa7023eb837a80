'use strict';
// What stays on screen as the user works, in Chromium against the page bridge on a sample home:
// models that cannot fit, readable changes, ticks kept across rescans, results kept after them,
// and cards that go stale after a restore in History.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openApp, configFiles, OUT } = require('./harness');

const WARN = 'The minimum context may exceed the memory budget. Try a smaller variant.';

let app;
let scan;
const variants = () => scan.models.flatMap((m) => m.variants || []);
const block = (rel) => app.page.locator(`[data-variant="${rel}"]`);
const lastScan = () => app.page.evaluate(() => scan);

test.before(async () => {
  app = await openApp();
  await app.request('/api/settings', { memory_budget_gb: 16 });
  await app.watchStatus();
  await app.page.click('#scan');
  await app.page.waitForFunction(() => /^Scanned /.test(document.querySelector('#status').textContent), null, { timeout: 30000 });
  scan = await lastScan();
});
test.after(() => app && app.close());

test('the scan line names where it read', async () => {
  const want = scan.source
    ? 'Scanned ' + (scan.source.ssh_target || 'this computer') + (scan.source.folder ? ' (' + scan.source.folder + ')' : '')
    : 'Scanned ' + scan.target;
  assert.equal(await app.page.textContent('#status'), want);
});

test('a model that fits at no context is shown as not fitting and left unticked', async () => {
  const over = variants().filter((v) => v.warnings.includes(WARN));
  const fits = variants().filter((v) => !v.warnings.includes(WARN) && v.changes.length);
  assert.ok(over.length && fits.length, 'the sample has models on both sides of a 16 GiB budget');
  for (const v of over) {
    const b = block(v.rel);
    assert.equal(await b.locator('input[data-rel]').isChecked(), false, v.rel);
    assert.equal(await b.locator('input[data-rel]').isEnabled(), true, v.rel);
    assert.match(await b.locator('.memory').getAttribute('class'), /\bover\b/);
    const note = await b.locator('.over-note').textContent();
    const m = note.match(/^Needs (\d+\.\d) GiB at the shortest context; the budget is 16\.0 GiB\.$/);
    assert.ok(m && Number(m[1]) > 16, note);
    // The excess shows: the budget's end lies inside the bar, not at its right edge.
    const bar = await b.locator('.memory').boundingBox();
    const limit = await b.locator('.m-limit').boundingBox();
    assert.ok(limit.x < bar.x + bar.width * (16 / Number(m[1])) + 3, v.rel + ' budget mark');
  }
  for (const v of fits) {
    assert.equal(await block(v.rel).locator('input[data-rel]').isChecked(), true, v.rel);
    assert.equal(await block(v.rel).locator('.memory.over').count(), 0, v.rel);
  }
  const mlx = variants().filter((v) => v.format === 'safetensors');
  assert.ok(mlx.length);
  for (const v of mlx) assert.deepEqual(await block(v.rel).locator('.variant-head .pill').allTextContents().then((p) => p.includes('MLX')), true);
});

test('changes read in LM Studio\'s words and the proposed file shows as a diff', async () => {
  const { page } = app;
  // The sample's Gemma file has a context, both cache types and sampling defaults to change.
  const cacheChange = (x) => x.changes.find((c) => c.key === 'llm.load.llama.kCacheQuantizationType');
  const v = variants().find((x) => cacheChange(x) && x.current_text);
  assert.ok(v, 'a file whose cache type is changed');
  const rows = await block(v.rel).locator('table.changes tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].slice(0, 3).map((td) => td.firstChild.textContent)));
  const byName = Object.fromEntries(rows.map(([name, ...rest]) => [name, rest]));
  const words = (x) => (x === null ? '(not set)' : x.checked === false ? 'off' : { q8_0: '8-bit (q8_0)', f16: '16-bit (f16)' }[x.value]);
  assert.deepEqual(byName['K Cache Quantization Type'], [words(cacheChange(v).old), words(cacheChange(v).new)]);
  assert.ok(byName['Context Length'][1].endsWith(' tokens'));
  assert.equal(await block(v.rel).locator('table.changes small', { hasText: 'llm.load.contextLength' }).count(), 1, 'the key stays beside the name');

  await block(v.rel).getByRole('button', { name: 'View proposed file' }).click();
  await page.waitForSelector('#viewer[open]');
  const marked = await page.$$eval('#viewer-text .diff-add, #viewer-text .diff-del', (els) => els.map((e) => e.className + ' ' + e.textContent.trim()));
  assert.ok(marked.some((l) => l.includes('"q8_0"')), marked.join('\n'));
  assert.ok(marked.some((l) => l.startsWith('diff-add') && l.includes(String(v.proposed_context))), marked.join('\n'));
  // The raw texts differ in layout and key order; only real changes may be marked.
  assert.equal(marked.some((l) => l.includes('"preset"')), false, marked.join('\n'));
  fs.mkdirSync(OUT, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.locator('#viewer').screenshot({ path: path.join(OUT, 'diff-' + theme + '.png') });
  }
  await page.click('#viewer-toggle');
  assert.equal(await page.textContent('#viewer-text'), 'Proposed: ' + v.rel + '\n\n' + v.proposed_text);
  await page.click('#viewer-close');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await block(v.rel).locator('table.changes').screenshot({ path: path.join(OUT, 'changes-' + theme + '.png') });
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
});

let applied;
let before;

test('ticks survive an MTP choice and its rescan, and Apply writes only the ticked files', async () => {
  const { page } = app;
  const fits = variants().filter((v) => !v.warnings.includes(WARN) && v.changes.length);
  const keep = [fits[0].rel, fits[fits.length - 1].rel];
  for (const v of fits) if (!keep.includes(v.rel)) await block(v.rel).locator('input[data-rel]').uncheck();
  const ticks = () => page.$$eval('#models input[data-rel]', (els) => els.map((e) => [e.dataset.rel, e.checked]));
  const ticked = await ticks();

  const mtp = variants().find((v) => v.mtp_supported && v.format === 'gguf');
  assert.ok(mtp, 'the sample has a GGUF file with MTP layers');
  await page.evaluate(() => { window.__statuses.length = 0; });
  await block(mtp.rel).getByRole('button', { name: 'Use MTP' }).click();
  const said = `Draft MTP on for ${mtp.concrete} is now part of the plan. Click Apply selected to write it (it's backed up first).`;
  await page.waitForFunction(() => window.__statuses.length > 0 && !document.querySelector('#activity:not(.hidden)'), null, { timeout: 30000 });
  assert.deepEqual(await app.statuses(), [said], 'the rescan leaves the choice on the status line');
  assert.equal((await lastScan()).models.flatMap((m) => m.variants || []).find((v) => v.rel === mtp.rel).mtp_proposed, true, 'rescanned');
  assert.deepEqual(await ticks(), ticked);

  before = configFiles(app.lmHome);
  await page.click('#apply');
  await page.waitForSelector('dialog.ask[open]');
  assert.deepEqual(await page.$$eval('dialog.ask .ask-files li', (els) => els.map((e) => e.textContent)), keep);
  await page.click('dialog.ask button.primary');
  await page.waitForFunction(() => !document.querySelector('#apply').classList.contains('working'), null, { timeout: 30000 });
  const after = configFiles(app.lmHome);
  const changed = Object.keys({ ...before, ...after }).filter((rel) => before[rel] !== after[rel]).sort();
  assert.deepEqual(changed, [...keep].sort());
  applied = keep;
  assert.match(await page.textContent('#status'), /^Applied to 2 file\(s\)\. Backup is snapshot #\d+\./);
});

test('after a restore in History the Models cards are stale and scan again on return', async () => {
  const { page } = app;
  assert.ok(applied, 'runs after the apply above');
  await page.click('nav [data-tab="history"]');
  const card = page.locator('#history .card').first();
  await card.locator('h3', { hasText: 'apply' }).waitFor();
  await card.getByRole('button', { name: 'Undo this snapshot' }).click();
  await page.click('dialog.ask button.primary');
  await page.waitForFunction(() => /^Restored \d+ file\(s\)/.test(document.querySelector('#status').textContent), null, { timeout: 30000 });
  const restored = await page.textContent('#status');
  assert.deepEqual(configFiles(app.lmHome), before);
  assert.equal(await page.locator('#models .variant').count(), 0, 'no card can show the texts that were replaced');

  await page.click('nav [data-tab="models"]');
  await block(applied[0]).waitFor({ timeout: 30000 });
  assert.equal(await page.textContent('#status'), restored, 'the restore result stays');
  await block(applied[0]).getByRole('button', { name: 'View current file' }).click();
  await page.waitForSelector('#viewer[open]');
  assert.equal(await page.textContent('#viewer-text'), 'Current: ' + applied[0] + '\n\n' + (before[applied[0]] ?? '(file did not exist)'));
  await page.click('#viewer-close');
  assert.deepEqual(app.errors, []);
});
