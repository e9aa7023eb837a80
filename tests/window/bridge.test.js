'use strict';
// window.lorvane in Chromium through the page bridge: replies, rejections as Errors with the back
// end's text, named events to every listener (and not to stopped ones), and a reload that keeps
// working without the token in the address. Uses playwright-core from tests/web.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const { chromium } = require(require.resolve('playwright-core', { paths: [path.join(ROOT, 'tests/web')] }));
const BRIDGE = process.env.LORVANE_PAGE_BRIDGE ||
  [path.join(ROOT, 'build/bin/lorvane_page_bridge'), path.join(ROOT, 'build-shell/bin/lorvane_page_bridge')]
    .find((p) => fs.existsSync(p));

let tmp, child, url, base, token, browser, page;

before(async () => {
  assert.ok(BRIDGE, 'lorvane_page_bridge is not built');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvane-bridge-'));
  const assets = path.join(tmp, 'assets');
  fs.mkdirSync(assets);
  fs.writeFileSync(path.join(assets, 'index.html'),
    '<!doctype html><html><head><title>bridge</title></head><body><p>bridge test</p></body></html>');
  child = spawn(BRIDGE, [], {
    env: { ...process.env, LORVANE_DATA_DIR: path.join(tmp, 'data'), LMSTUDIO_HOME: path.join(tmp, 'lms'),
      LORVANE_ASSET_DIR: assets, XDG_CONFIG_HOME: path.join(tmp, 'config'), XDG_CACHE_HOME: path.join(tmp, 'cache') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^LORVANE_PAGE_BRIDGE (\S+)$/m);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('page bridge exited with ' + code)));
  });
  base = url.slice(0, url.indexOf('/index.html'));
  token = url.slice(url.indexOf('#token=') + 7);
  const executablePath = fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : 'chromium';
  browser = await chromium.launch({ executablePath, args: ['--disable-gpu', '--no-first-run'] });
  page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof window.lorvane === 'object');
});

after(async () => {
  if (browser) await browser.close();
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

const emit = (name, payload) => fetch(base + '/__lorvane/emit', {
  method: 'POST', headers: { 'X-Lorvane-Token': token }, body: JSON.stringify({ name, payload }),
});

test('requests resolve with the reply object and reject with the back end text', async () => {
  const got = await page.evaluate(async () => {
    const settings = await window.lorvane.request('/api/settings', 'null');
    const failures = [];
    for (const [p, body] of [['/api/nothing', 'null'], ['/api/settings', ''], ['/api/settings', '{"theme":"pink"}']]) {
      try {
        await window.lorvane.request(p, body);
        failures.push('resolved');
      } catch (e) {
        failures.push([e instanceof Error, e.message]);
      }
    }
    const many = await Promise.all(Array.from({ length: 6 }, () => window.lorvane.request('/api/settings')));
    return { theme: settings.theme, failures, many: many.map((r) => r.theme), fetchRequest: 'clone' in Request.prototype };
  });
  assert.equal(got.theme, 'system');
  assert.deepEqual(got.failures[0], [true, 'unknown request']);
  assert.equal(got.failures[1][0], true);
  assert.match(got.failures[1][1], /parse error/);
  assert.deepEqual(got.failures[2], [true, 'invalid theme']);
  assert.deepEqual(got.many, Array(6).fill('system'));
  assert.equal(got.fetchRequest, true);
});

test('named events reach every listener until it stops', async () => {
  await page.evaluate(() => {
    window.seen = { a: [], b: [], stopped: [] };
    window.lorvane.on('update-progress', () => { throw new Error('a broken listener'); });
    window.lorvane.on('update-progress', (p) => window.seen.a.push(p));
    window.lorvane.on('other', (p) => window.seen.b.push(p));
    const stop = window.lorvane.on('update-progress', (p) => window.seen.stopped.push(p));
    stop();
  });
  // The first poll only learns where the event log stands; let it answer before emitting.
  await page.waitForTimeout(300);
  for (const p of [10, 100]) assert.equal((await emit('update-progress', p)).status, 200);
  await emit('other', { ok: true });
  await page.waitForFunction(() => window.seen.a.length === 2 && window.seen.b.length === 1);
  assert.deepEqual(await page.evaluate(() => window.seen), { a: [10, 100], b: [{ ok: true }], stopped: [] });
});

test('a reload without the token in the address keeps the bridge working', async () => {
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => typeof window.lorvane === 'object');
  assert.equal(await page.evaluate(async () => (await window.lorvane.request('/api/settings', 'null')).theme), 'system');
});
