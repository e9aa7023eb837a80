'use strict';
// Scan, apply, undo and the viewer, in Chromium against the page bridge on a sample LM Studio home.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openApp, configFiles, CONFIGS } = require('./harness');

let app;
let before;
let missingRel;

test.before(async () => {
  app = await openApp();
  // One model file without a saved config, so that its current file is missing.
  const files = configFiles(app.lmHome);
  const first = Object.keys(files).sort()[0];
  if (first) fs.rmSync(path.join(app.lmHome, CONFIGS, first));
  before = configFiles(app.lmHome);
  await app.request('/api/settings', { memory_budget_gb: 16 });
  await app.watchStatus();
});
test.after(() => app && app.close());

test('scan shows one card per library entry, its pills and the summary line', async () => {
  const { page } = app;
  await page.click('#scan');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Scanned '), null, { timeout: 30000 });
  const listing = JSON.parse(fs.readFileSync(path.join(app.lmHome, 'rig/lms-ls.json'), 'utf8'));
  const keys = [...new Set(listing.map((e) => e.modelKey))];
  const cards = await page.$$eval('#models > .card:not(.summary)', (els) => els.map((c) => ({ id: c.id, name: c.querySelector('h3').textContent, key: c.querySelector('.card-head > .muted').textContent })));
  assert.deepEqual(cards.map((c) => c.id), keys.map((_, i) => 'card-' + i));
  assert.deepEqual(new Set(cards.map((c) => c.key)), new Set(keys));

  const scan = await page.evaluate(() => scan);
  assert.match(await page.textContent('#scan-summary'),
    new RegExp('^' + scan.host.hostname + ' · \\d+\\.\\d GiB RAM( \\(unified\\))? · budget 16\\.0 GiB \\(set manually in Settings\\)$'));
  const variants = scan.models.flatMap((m) => (m.variants || []).map((v) => ({ v, many: m.variants.length > 1 })));
  assert.ok(variants.length > 0, 'the sample home has model files');
  const drawn = await page.$$eval('.variant-head', (els) => els.map((el) => [...el.querySelectorAll('.pill')].map((p) => p.textContent)));
  assert.deepEqual(drawn, variants.map(({ v, many }) => [
    ...(v.selected_variant && many ? ['selected variant'] : []),
    { gguf: 'GGUF', safetensors: 'MLX' }[v.format],
    ...(v.kv_quantized ? ['8-bit KV'] : []),
    v.changes.length === 0 ? 'already optimal' : v.changes.length === 1 ? '1 change' : v.changes.length + ' changes',
  ]));
  missingRel = variants.map(({ v }) => v).find((v) => v.current_text === null).rel;
  for (const theme of ['light', 'dark', 'charcoal', 'midnight']) {
    await page.selectOption('#theme', theme);
    await app.shot('models-' + theme);
  }
  await page.selectOption('#theme', 'light');
});

test('"View current file" on a missing file shows "(file did not exist)"', async () => {
  const { page } = app;
  const variant = page.locator('.variant', { has: page.locator(`input[data-rel="${missingRel}"]`) });
  await variant.getByRole('button', { name: 'View current file' }).click();
  await page.waitForSelector('#viewer[open]');
  assert.equal(await page.textContent('#viewer-text'), 'Current: ' + missingRel + '\n\n(file did not exist)');
  await page.click('#viewer-close');
  await page.waitForSelector('#viewer:not([open])', { state: 'attached' });
});

test('Escape in the yes/no dialog answers no', async () => {
  const { page } = app;
  await page.click('#apply');
  await page.waitForSelector('dialog.ask[open]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.ask', { state: 'detached' });
  await page.waitForFunction(() => !document.querySelector('#apply').disabled);
  assert.equal(await page.textContent('#apply'), 'Apply selected');
  assert.deepEqual(configFiles(app.lmHome), before, 'nothing written');
  const history = await app.request('/api/history');
  assert.equal(history.snapshots.some((s) => s.kind === 'apply'), false);
});

test('Apply selected asks, writes, reports the snapshot and rescans to "already optimal"', async () => {
  const { page } = app;
  const ticked = await page.$$eval('#models input[data-rel]:checked', (els) => els.map((e) => e.dataset.rel));
  assert.ok(ticked.length > 0, 'the sample has files to change');
  await page.evaluate(() => { window.__statuses.length = 0; });
  await page.click('#apply');
  await page.waitForSelector('dialog.ask[open]');
  assert.equal(await page.textContent('dialog.ask p'), `Back up and then write optimized settings for ${ticked.length} model file(s)?`);
  assert.deepEqual(await page.$$eval('dialog.ask .ask-files li', (els) => els.map((e) => e.textContent)),
    ticked.length > 10 ? [...ticked.slice(0, 10), `and ${ticked.length - 10} more`] : ticked);
  await page.click('dialog.ask button.primary');
  await page.waitForFunction(() => !document.querySelector('#apply').classList.contains('working'), null, { timeout: 30000 });
  const seen = await app.statuses();
  assert.equal(seen[0], 'Applying…');
  assert.match(seen[1], new RegExp(`^Applied to ${ticked.length} file\\(s\\)\\. Backup is snapshot #(\\d+)\\. LM Studio uses the new settings the next time each model loads\\.$`));
  assert.equal(seen.length, 2, 'the rescan that follows leaves the result on the status line: ' + seen.join(' | '));
  assert.equal(await page.textContent('#status'), seen[1]);

  const after = configFiles(app.lmHome);
  const scan = await page.evaluate(() => scan);
  const byRel = Object.fromEntries(scan.models.flatMap((m) => m.variants || []).map((v) => [v.rel, v]));
  for (const rel of ticked) assert.equal(after[rel], byRel[rel].current_text, rel + ' is written as proposed');
  const boxes = await page.$$eval('#models input[data-rel]', (els) => els.map((e) => [e.dataset.rel, e.checked, e.disabled]));
  for (const rel of ticked) assert.deepEqual(boxes.find((b) => b[0] === rel), [rel, false, true]);
  const pills = await page.$$eval('.variant-head .pill.good', (els) => els.map((e) => e.textContent));
  assert.ok(pills.filter((p) => p === 'already optimal').length >= ticked.length);
  assert.equal(await page.isDisabled('#apply'), true);
});

test('the History tab lists the apply and "Undo this snapshot" puts the files back', async () => {
  const { page } = app;
  await page.click('nav [data-tab="history"]');
  const card = page.locator('#history .card').first();
  await card.waitFor();
  assert.match(await card.locator('h3').textContent(), /^#\d+ apply$/);
  assert.match(await card.textContent(), /Applied optimized settings/);
  await app.shot('history-light');
  await page.selectOption('#theme', 'dark');
  await app.shot('history-dark');
  await page.selectOption('#theme', 'light');

  await card.getByRole('button', { name: 'Undo this snapshot' }).click();
  await page.waitForSelector('dialog.ask[open]');
  assert.match(await page.textContent('dialog.ask p'), /^Restore all files in snapshot #\d+ to how they were before snapshot #\d+\?/);
  await page.click('dialog.ask button.primary');
  await page.waitForFunction(() => /^Restored \d+ file\(s\); recorded as snapshot #\d+\.$/.test(document.querySelector('#status').textContent), null, { timeout: 30000 });
  assert.deepEqual(configFiles(app.lmHome), before);
  await page.locator('#history .card h3', { hasText: 'restore' }).first().waitFor();
  const file = page.locator('#history .card').first().locator('tr', { hasText: missingRel });
  assert.equal(await file.locator('td').nth(1).textContent(), 'deleted');
  await file.getByRole('button', { name: 'View' }).click();
  await page.waitForSelector('#viewer[open]');
  assert.match(await page.textContent('#viewer-text'), /--- after ---\n\(deleted\)$/);
  await page.click('#viewer-close');
  assert.deepEqual(app.errors, []);
});
