'use strict';
// The Testing tab in Chromium: the page bridge runs the worker, which runs the suite through the
// real LM Studio SDK and chat endpoint of a stand-in LM Studio server on the sample home.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { chromiumPath, ROOT, LMHOME, BRIDGE } = require('./harness');

const SERVER = path.join(ROOT, 'tests/rig/lms_server.py');
const WORKER_ZIP = path.join(path.dirname(path.dirname(BRIDGE)), 'worker/worker.zip');
const FAST = { tokens_per_second: 20000, time_to_first_token_s: 0.005, load_s: 0.05 };

function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(what + ' did not start')), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(what + ' exited with ' + code));
    });
  });
}

// The bridge runs the worker it carries, unpacked once into the data folder. Unpacking it there
// first, with this tree's worker package laid over it, tests the worker of the tree even when the
// bridge was built before the last worker change (the same files when it was not).
function treeWorker(dataDir) {
  if (!fs.existsSync(WORKER_ZIP)) return; // a bridge built elsewhere: it runs the worker it carries
  const digest = crypto.createHash('sha256').update(fs.readFileSync(WORKER_ZIP)).digest('hex');
  const folder = path.join(dataDir, 'Lorvane', 'sdk-' + digest);
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', WORKER_ZIP, folder]);
  // The archive's .pyc files skip the source check, so stale ones would win over the new sources.
  for (const sub of ['lorvane/__pycache__', 'lorvane/worker/__pycache__']) fs.rmSync(path.join(folder, sub), { recursive: true, force: true });
  for (const name of fs.readdirSync(path.join(ROOT, 'lorvane/worker')).filter((n) => n.endsWith('.py'))) {
    fs.copyFileSync(path.join(ROOT, 'lorvane/worker', name), path.join(folder, 'lorvane/worker', name));
  }
  fs.copyFileSync(path.join(ROOT, 'lorvane/agent.py'), path.join(folder, 'lorvane/agent.py'));
  fs.copyFileSync(path.join(ROOT, 'sdk_worker.py'), path.join(folder, 'sdk_worker.py'));
}

function behave(home, models) {
  fs.writeFileSync(path.join(home, 'rig/lms-server.json'), JSON.stringify({ default: FAST, models: models || {} }));
}

let tmp;
let lmHome;
let bridge;
let server;
let browser;
let page;
const errors = [];

const request = (p, body) => page.evaluate(([p2, b]) => window.lorvane.request(p2, b === undefined ? 'null' : JSON.stringify(b)), [p, body]);

test.before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvane-testing-'));
  lmHome = path.join(tmp, 'lmstudio');
  execFileSync('python3', [LMHOME, lmHome, '--lms'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const dataDir = path.join(tmp, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  treeWorker(dataDir);
  behave(lmHome);
  server = spawn('python3', [SERVER, '--home', lmHome], { stdio: ['ignore', 'pipe', 'inherit'] });
  const serverUrl = await waitForLine(server, /^LMS_SERVER (\S+)$/m, 'stand-in server');
  bridge = spawn(BRIDGE, [], {
    env: { ...process.env, LORVANE_ASSET_DIR: path.join(ROOT, 'lorvane/static'), LMSTUDIO_HOME: lmHome, LORVANE_DATA_DIR: dataDir, XDG_CONFIG_HOME: path.join(tmp, 'config'), XDG_CACHE_HOME: path.join(tmp, 'cache') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await waitForLine(bridge, /^LORVANE_PAGE_BRIDGE (\S+)$/m, 'page bridge');
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
  page = await (await browser.newContext({ viewport: { width: 1360, height: 900 } })).newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => typeof window.lorvane === 'object' && typeof window.loadTesting === 'function');
  await request('/api/settings', { lmstudio_url: serverUrl });
});

test.after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of [bridge, server]) {
    if (child && child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    }
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const statusIs = (text) => page.waitForFunction((t) => document.querySelector('#status').textContent === t, text, { timeout: 120000 });
const timeOf = (id) => page.textContent(`label[data-test="${id}"] .test-time`);

async function dur(s) {
  return page.evaluate((x) => dur(x), s);
}

test('quick preset on two models: the shown estimates, the run, the job and the run list', async () => {
  await page.click('#tabbtn-testing');
  await page.waitForSelector('.run-box', { timeout: 60000 });
  const reply = await page.evaluate(() => testing);
  assert.equal(reply.tests.length, 14);
  assert.ok(reply.models.length >= 2);
  assert.deepEqual(await page.$$eval('#testing h4', (els) => els.map((e) => e.textContent)),
    ['Speed and memory', 'Quality: fixed questions, graded automatically', 'Long context', 'Speed-ups']);

  await page.getByRole('button', { name: /^Quick/ }).click();
  await page.getByRole('button', { name: 'None', exact: true }).click();
  const two = reply.models.filter((m) => m.format === 'gguf').slice(0, 2);
  for (const m of two) await page.check(`label[data-rel="${m.rel}"] input`);

  // Nothing is measured yet, so every figure is the catalogue's at 30 tokens/s and a 15 s load.
  const perModel = { speed: 48, memory: 5, instructions: 58, json: 33, tools: 58 };
  for (const [id, seconds] of Object.entries(perModel)) assert.equal(await timeOf(id), '~' + await dur(2 * seconds), id);
  for (const m of two) assert.equal(await page.textContent(`label[data-rel="${m.rel}"] .test-time`), '~' + await dur(202 + 20));
  assert.equal(await page.textContent('.run-box .run-total'), '5 tests on 2 models · about ' + await dur(444));
  assert.equal(await page.textContent('.presets button.on small'), 'about ' + await dur(444));

  await page.click('.run-box button.primary');
  await page.waitForSelector('dialog.ask[open]');
  assert.match(await page.textContent('dialog.ask p'), /^Run 5 test\(s\) on 2 model\(s\)\? About 7 min 24 s\.\n\n• Each model is loaded on its own/);
  await page.click('dialog.ask button.primary');
  await statusIs('Tests started. Progress is in the panel at the bottom right; results appear in Reports as each test finishes.');
  const card = page.locator('#jobs .job', { hasText: 'Test run: 5 tests on 2 models' });
  await card.waitFor();
  await statusIs('Test run finished: see Reports.');
  assert.match(await card.textContent(), /✓ Finished/);
  assert.equal(await card.getByRole('button', { name: /^Open reports/ }).isVisible(), true);

  const row = page.locator('.testing-runs tbody tr').first();
  await page.waitForFunction(() => /done/.test(document.querySelector('.testing-runs tbody tr td:nth-child(6)')?.textContent || ''), null, { timeout: 20000 });
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(1, 6), ['quick', '5', '2', '10', 'done']);
  assert.equal(await row.locator('td').nth(3).getAttribute('title'), two.map((m) => m.rel.split('/').pop().replace(/\.json$/, '')).join(', '));
  // measured now: the speed estimate rests on this run's figures
  const after = await page.evaluate(() => testing.models);
  assert.deepEqual(two.map((m) => after.find((x) => x.rel === m.rel).measured_speed), [true, true]);
  assert.deepEqual(errors, []);
});

test('a stop mid-run keeps the finished results and marks the run cancelled', async () => {
  await page.getByRole('button', { name: 'None', exact: true }).click();
  const [first] = (await page.evaluate(() => testing.models)).filter((m) => m.format === 'gguf');
  await page.check(`label[data-rel="${first.rel}"] input`);
  for (const id of ['speed', 'memory', 'instructions', 'json', 'tools']) await page.uncheck(`label[data-test="${id}"] input`);
  for (const id of ['speed', 'memory', 'json']) await page.check(`label[data-test="${id}"] input`);
  assert.equal(await page.locator('.presets button.on').count(), 0, 'a hand tick clears the preset');
  await page.click('.run-box button.primary');
  await page.click('dialog.ask button.primary');
  const card = page.locator('#jobs .job', { hasText: 'Test run: 3 tests on 1 model' });
  // the memory test waits 2 s after its reply: stop it there
  await card.locator('text=/Real memory use/').waitFor({ timeout: 30000 });
  await card.getByRole('button', { name: /^Stop / }).click();
  await page.click('dialog.ask button.primary');
  await statusIs('Test run: Stopped.');
  assert.equal(await page.getAttribute('#status', 'class'), 'muted');
  await page.waitForFunction(() => /cancelled/.test(document.querySelector('.testing-runs tbody tr td:nth-child(6)')?.textContent || ''), null, { timeout: 20000 });
  const row = page.locator('.testing-runs tbody tr').first();
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(1, 6), ['custom', '3', '1', '1', 'cancelled ⓘ']);
  assert.equal(await row.locator('td').nth(5).getAttribute('title'), 'Stopped by you; the results up to then are kept.');
  const loaded = JSON.parse(fs.readFileSync(path.join(lmHome, 'rig/lms-loaded.json'), 'utf8'));
  assert.deepEqual(loaded, [], 'the test copy is unloaded');
  assert.deepEqual(errors, []);
});
