'use strict';
// Starts the page bridge on a temporary LM Studio home and opens its page in Chromium.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../../..');
const OUT = path.join(ROOT, 'test-output', 'web');
const BRIDGE = process.env.LORVANE_PAGE_BRIDGE || path.join(ROOT, 'build-shell/bin/lorvane_page_bridge');
// LORVANE_LMHOME names another home generator with the same command line.
const LMHOME = process.env.LORVANE_LMHOME || path.join(ROOT, 'tests/rig/lmhome.py');

function chromiumPath() {
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('Chromium not found (looked for /usr/bin/chromium and chromium on PATH)');
}

const CONFIGS = '.internal/user-concrete-model-default-config';

// Every per-model settings file of an LM Studio home: config rel → text.
function configFiles(home) {
  const root = path.join(home, CONFIGS);
  const out = {};
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.json') && !e.name.startsWith('.')) out[path.relative(root, p)] = fs.readFileSync(p, 'utf8');
    }
  };
  walk(root);
  return out;
}

// A fresh LM Studio home built from the sample folder, with a fake lms in bin/.
function makeHome(dir) {
  execFileSync('python3', [LMHOME, dir, '--lms'], { stdio: ['ignore', 'ignore', 'inherit'] });
  return dir;
}

// `wrap` runs the bridge through another program, such as ['ip', 'netns', 'exec', name].
function startBridge(env, wrap = []) {
  return new Promise((resolve, reject) => {
    const [program, ...args] = [...wrap, BRIDGE];
    const child = spawn(program, args, {
      env: { ...process.env, LORVANE_ASSET_DIR: path.join(ROOT, 'lorvane/static'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('page bridge did not start: ' + err)), 20000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^LORVANE_PAGE_BRIDGE (\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], stderr: () => err });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('page bridge exited with ' + code + ': ' + err));
    });
  });
}

// One app under test: a temporary home and data folder, the bridge, and a browser page.
async function openApp({ withHome = true, home } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvane-web-'));
  const lmHome = home || (withHome ? makeHome(path.join(tmp, 'lmstudio')) : path.join(tmp, 'lmstudio'));
  const dataDir = path.join(tmp, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  const bridge = await startBridge({ LMSTUDIO_HOME: lmHome, LORVANE_DATA_DIR: dataDir, XDG_CONFIG_HOME: path.join(tmp, 'config'), XDG_CACHE_HOME: path.join(tmp, 'cache') });
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(bridge.url);
  await page.waitForFunction(() => typeof window.lorvane === 'object' && typeof window.renderModels === 'function');
  const app = {
    page, browser, lmHome, dataDir, url: bridge.url, errors,
    request: (p, body) => page.evaluate(([p2, b]) => window.lorvane.request(p2, b === undefined ? 'null' : JSON.stringify(b)), [p, body]),
    // Records every text the status line shows, in order, however briefly.
    watchStatus: () => page.evaluate(() => {
      window.__statuses = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__statuses.push(n.textContent);
      }).observe(document.querySelector('#status'), { childList: true });
    }),
    statuses: () => page.evaluate(() => window.__statuses.filter((s, i, all) => s && s !== all[i - 1])),
    shot: async (name) => {
      fs.mkdirSync(OUT, { recursive: true });
      await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true });
    },
    close: async () => {
      await browser.close().catch(() => {});
      bridge.child.kill('SIGTERM');
      await new Promise((r) => (bridge.child.exitCode !== null ? r() : bridge.child.once('exit', r)));
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
  return app;
}

module.exports = { openApp, startBridge, configFiles, CONFIGS, chromiumPath, OUT, ROOT, LMHOME, BRIDGE };
