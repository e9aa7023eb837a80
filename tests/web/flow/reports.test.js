'use strict';
// The Reports tab in Chromium over results that the worker stored from real test runs against the
// stand-in LM Studio server: every card in both modes and every theme, the printed simple view,
// and a CSV saved through the bridge's save folder.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openApp, OUT, ROOT, BRIDGE } = require('./harness');

const THEMES = ['light', 'dark', 'charcoal', 'midnight', 'system'];
const CARDS = ['leaderboard', 'fastest', 'prefill', 'ttft', 'context', 'recall', 'memory', 'mem-check', 'per-gb', 'quality',
  'speed-quality', 'agents', 'concurrency', 'load', 'speedups', 'variants', 'trends'];

const saveDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvane-saves-'));
let app;
let made;
let linked;

test.before(async () => {
  process.env.LORVANE_BRIDGE_SAVE_DIR = saveDir;
  app = await openApp();
  const buildDir = path.dirname(path.dirname(BRIDGE));
  const out = execFileSync('python3', [path.join(ROOT, 'tests/rig/make_results.py'), '--build-dir', buildDir, '--data', app.dataDir, '--home', app.lmHome],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 300000 });
  made = JSON.parse(out.trim().split('\n').pop());
  linked = await app.page.evaluate(() => !!document.querySelector('link[href="/reports.css"]'));
  await app.page.click('#tabbtn-reports');
  await app.page.waitForSelector('#reports .sr-root');
});

test.after(async () => {
  delete process.env.LORVANE_BRIDGE_SAVE_DIR;
  if (app) await app.close();
  fs.rmSync(saveDir, { recursive: true, force: true });
});

const mode = (simple, chart) => app.page.evaluate(([s, c]) => reportMode(s, c), [simple, chart]);

test('index.html links the Reports stylesheet', () => {
  assert.ok(linked);
});

test('the stored runs reach the page: simple view with its tiles, then every card of the advanced mode', async () => {
  assert.equal(made.target, 'this computer');
  assert.ok(made.results > 40, 'a Full run of four files and a second speed run');
  const intro = await app.page.textContent('.sr-intro');
  assert.match(intro, /this computer · \d+ of \d+ versions have successful tests/);
  assert.equal(await app.page.locator('.sr-tile').count(), 4);
  await app.shot('reports-simple');
  await mode(false);
  const ids = await app.page.$$eval('#reports .card.report', (els) => els.map((e) => e.id));
  assert.deepEqual(ids, CARDS.map((id) => 'report-' + id));
  // Cards the runs fill draw their chart; the face-off and the speed-ups have nothing to compare here.
  for (const id of ['fastest', 'prefill', 'ttft', 'context', 'recall', 'memory', 'mem-check', 'per-gb', 'quality', 'speed-quality', 'concurrency', 'load']) {
    assert.equal(await app.page.locator(`#report-${id} .report-chart`).count(), 1, id);
  }
  assert.equal(await app.page.locator('#report-trends .trend').count(), 2, 'two files have two speed runs each');
  for (const id of ['fastest', 'quality', 'memory']) {
    await app.page.locator('#report-' + id).screenshot({ path: path.join(OUT, `reports-card-${id}.png`) });
  }
  // A bar's hit area shows its tooltip.
  await app.page.hover('#report-fastest svg.chart rect.hit');
  assert.match(await app.page.textContent('.viz-tip'), /^Qwen2\.5-0\.5B-Instruct-Q8_0\.gguf\n30000\.0 tokens\/s \(runs 30000\.0 to 30000\.0\)\nFrom: Generation speed test, /);
  assert.deepEqual(app.errors, []);
});

test('every card draws in both modes and every theme without page errors', async () => {
  for (const theme of THEMES) {
    await app.page.selectOption('#theme', theme);
    for (const simple of [true, false]) {
      await mode(simple);
      const count = await app.page.locator(simple ? '#reports .sr-root .card' : '#reports .card.report').count();
      assert.ok(count >= (simple ? 6 : 17), `${theme} ${simple ? 'simple' : 'advanced'}: ${count} cards`);
      // Text on every card must be drawn in the theme's ink, not the browser's default black.
      const unreadable = await app.page.$$eval('#reports svg.chart text', (els) => els.filter((t) => getComputedStyle(t).fill === 'rgb(0, 0, 0)' && document.documentElement.dataset.theme !== 'light').length);
      assert.equal(unreadable, 0, theme);
    }
    if (theme === 'dark') await app.shot('reports-advanced-dark');
  }
  await app.page.selectOption('#theme', 'light');
  assert.deepEqual(app.errors, []);
});

test('the simple view prints without buttons or page header, the report card on a page of its own', async () => {
  await mode(true);
  fs.mkdirSync(OUT, { recursive: true });
  const pdf = path.join(OUT, 'reports-simple.pdf');
  await app.page.pdf({ path: pdf, format: 'A4', printBackground: true });
  const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
  for (const absent of ['Print / Save PDF', 'Refresh', 'Set up a retest', 'See detailed chart', 'Review model settings', 'Open advanced chart',
    'Simple reports', 'Advanced reports', 'Explain the terms', 'Choose models ·', 'My priority', 'Connection', 'Theme', 'Lorvane', 'What do these terms mean?']) {
    assert.equal(text.includes(absent), false, `"${absent}" is printed`);
  }
  for (const present of ['Which model should I use?', 'Compare models', 'Balancing speed and accuracy', 'Model report card', 'Writing a reply']) {
    assert.ok(text.includes(present), `"${present}" is missing from the print`);
  }
  const pages = text.split('\f').map((p) => p.split('\n').map((l) => l.trim()).filter(Boolean));
  const cardPage = pages.findIndex((lines) => lines.includes('Model report card'));
  assert.ok(cardPage > 0, 'the report card is not on the first page');
  assert.equal(pages[cardPage][0], 'Model report card', 'the report card starts its page');
  execFileSync('pdftoppm', ['-png', '-r', '60', pdf, path.join(OUT, 'reports-simple-page')]);
  assert.ok(fs.readdirSync(OUT).some((n) => n.startsWith('reports-simple-page')));
});

test('Download CSV writes the file through the save dialog (the bridge\'s save folder)', async () => {
  await mode(false, 'fastest');
  await app.page.click('#report-fastest .tools button:has-text("Download CSV")');
  const file = path.join(saveDir, 'lorvane-fastest.csv');
  for (let i = 0; i < 50 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  const lines = fs.readFileSync(file, 'utf8').split('\r\n');
  assert.equal(lines[0], 'Model,Tokens/s,Slowest run,Fastest run,Source');
  assert.match(lines[1], /^Qwen2\.5-0\.5B-Instruct-Q8_0\.gguf,30000,30000,30000,"Generation speed test, [^"]+"$/);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(await app.page.textContent('#status'), '');
  assert.deepEqual(app.errors, []);
});
