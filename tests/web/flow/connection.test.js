'use strict';
// Finding LM Studio, Use this, the settings form and Test connection in Chromium. Everything runs
// inside network namespaces made for this test (tests/rig/netns_lab.py): the page bridge under
// `ip netns exec`, Chromium through a wrapper that execs it in the same namespace, stand-in LM
// Studio servers on this namespace's loopback and on a private network of its own. Nothing is
// sent on this machine's real interfaces.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');
const { startBridge, chromiumPath, configFiles, BRIDGE, LMHOME, OUT, ROOT } = require('./harness');

const NET = '10.203.0';
const LAYOUT = {
  namespaces: {
    prog: { hosts: [NET + '.20 Studio.lan', NET + '.20 studio.local'] },
    lan: {},
  },
  links: [['prog', [NET + '.5/24'], 'lan', [NET + '.20/24', NET + '.21/24']]],
  servers: [['prog', ['0.0.0.0:1234:v1']], ['lan', [NET + '.20:1234:v1', NET + '.21:1234:v0']]],
};

// Builds the namespaces; resolves {info, close} or {skip}.
function startLab() {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(ROOT, 'tests/rig/netns_lab.py'), JSON.stringify(LAYOUT)], { stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const info = JSON.parse(line);
      if (info.skip) return resolve({ skip: info.skip });
      resolve({
        info,
        close: () => new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once('exit', done);
          child.stdin.end();
        }),
      });
    });
    child.once('exit', (code) => reject(new Error('netns lab exited with ' + code + ': ' + err)));
  });
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000 });
const statusIs = (page, text) => until(page, (t) => document.querySelector('#status').textContent === t, text);
const msgIs = (page, text) => until(page, (t) => document.querySelector('#settings-msg').textContent === t, text);

test('find the namespaced servers, use one, save the form, test the connection', async (t) => {
  if (!fs.existsSync(BRIDGE)) return t.skip('page bridge not built: ' + BRIDGE);
  const lab = await startLab();
  if (lab.skip) return t.skip(lab.skip);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvane-web-net-'));
  let bridge = null;
  let browser = null;
  try {
    const ns = lab.info.namespaces.prog;
    const home = path.join(tmp, 'lmstudio');
    execFileSync('python3', [LMHOME, home, '--lms'], { stdio: ['ignore', 'ignore', 'inherit'] });
    // No SSH in this test: an ssh that refuses comes first on PATH, in case a path tried it.
    const bin = path.join(tmp, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'ssh'), '#!/bin/sh\necho "ssh is not used in this test" >&2\nexit 255\n', { mode: 0o755 });
    const dataDir = path.join(tmp, 'data');
    fs.mkdirSync(dataDir);
    bridge = await startBridge({
      LMSTUDIO_HOME: home, LORVANE_DATA_DIR: dataDir, PATH: bin + ':' + process.env.PATH,
      XDG_CONFIG_HOME: path.join(tmp, 'config'), XDG_CACHE_HOME: path.join(tmp, 'cache'),
    }, [lab.info.ip, 'netns', 'exec', ns]);
    const wrapper = path.join(tmp, 'chromium-in-netns');
    fs.writeFileSync(wrapper, '#!/bin/sh\nexec ' + lab.info.ip + ' netns exec ' + ns + ' ' + chromiumPath() + ' "$@"\n', { mode: 0o755 });
    browser = await chromium.launch({ executablePath: wrapper, args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
    const page = await (await browser.newContext({ viewport: { width: 1360, height: 900 } })).newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(bridge.url);
    await until(page, () => typeof window.lorvane === 'object' && typeof window.findServers === 'function');
    const request = (p, body) => page.evaluate(([p2, b]) => window.lorvane.request(p2, b === undefined ? 'null' : JSON.stringify(b)), [p, body]);
    await request('/api/settings', { ssh_target: 'bob@old.host', discovery_ports: '1234' });

    // Find LM Studio: this computer once (it listens on every interface), then the network's two.
    await page.click('#tabbtn-connect');
    await page.click('#discover');
    await until(page, () => document.querySelectorAll('#discover-results .card').length > 0);
    const rows = await page.$$eval('#discover-results .card', (cards) => cards.map((c) => c.textContent));
    assert.deepEqual(rows, [
      'http://127.0.0.1:1234localhostthis computer3 models · loaded: google/gemma-4-26b-a4bUse this',
      'http://' + NET + '.20:1234Studio.lan3 models · loaded: google/gemma-4-26b-a4bUse this',
      'http://' + NET + '.21:12343 models · loaded: meta-llama-3.1-8b-instructUse this',
    ]);
    await app_shot(page, 'connection-found');

    // Use this on the other computer: its SSH name, the saved user, and the Settings tab.
    await page.click('#discover-results .card:nth-child(2) button');
    await statusIs(page, 'Using http://studio.local:1234. Check the SSH login in Settings, then Test connection.');
    assert.equal(await page.getAttribute('#status', 'class'), 'good-text');
    await until(page, () => document.querySelector('#settings-form [name=ssh_target]').value === 'bob@studio.local');
    assert.equal(await page.isVisible('#tab-settings'), true);
    assert.equal(await page.isChecked('#settings-form [name=access][value=ssh]'), true);
    assert.equal(await page.inputValue('#settings-form [name=lmstudio_url]'), 'http://studio.local:1234');
    assert.equal(await page.isVisible('#ssh-fields'), true);
    await app_shot(page, 'settings-form');
    const saved = await request('/api/settings');
    assert.deepEqual([saved.access, saved.ssh_target, saved.lmstudio_url], ['ssh', 'bob@studio.local', 'http://studio.local:1234']);

    // The browser's own checks keep the form from being sent; the back end's texts reach the page.
    await page.fill('#settings-form [name=memory_budget_percent]', '5');
    await page.click('#settings-form button[type=submit]');
    assert.notEqual(await page.$eval('#settings-form [name=memory_budget_percent]', (el) => el.validationMessage), '');
    for (const [name, bad] of [['context_cap', '4096.5'], ['memory_budget_gb', '-1']]) {
      await page.fill('#settings-form [name=memory_budget_percent]', '70');
      await page.fill('#settings-form [name=' + name + ']', bad);
      await page.click('#settings-form button[type=submit]');
      assert.equal(await page.$eval('#settings-form [name=' + name + ']', (el) => el.checkValidity()), false, name);
      await page.fill('#settings-form [name=' + name + ']', '0');
    }
    assert.equal(await page.textContent('#settings-msg'), '', 'nothing was sent');
    assert.equal((await request('/api/settings')).memory_budget_percent, 70);
    for (const [name, bad, message] of [
      ['ssh_port', '70000', 'invalid SSH port'],
      ['ssh_target', '-oProxyCommand=x', 'invalid SSH host, identity or Python command'],
      ['lmstudio_url', 'ftp://studio.local', 'invalid LM Studio URL'],
    ]) {
      const good = await page.inputValue('#settings-form [name=' + name + ']');
      await page.fill('#settings-form [name=' + name + ']', bad);
      await page.click('#settings-form button[type=submit]');
      await msgIs(page, message);
      assert.equal(await page.getAttribute('#settings-msg', 'class'), 'bad-text');
      assert.equal(await page.inputValue('#settings-form [name=' + name + ']'), bad, 'the form keeps the typing');
      await page.fill('#settings-form [name=' + name + ']', good);
    }

    // Back to this computer, saved through the form, and tested.
    await page.click('#tabbtn-connect');
    await page.click('#discover-results .card:nth-child(1) button');
    await statusIs(page, 'Using LM Studio on this computer.');
    await until(page, () => document.querySelector('#settings-form [name=access][value=local]').checked);
    assert.equal(await page.isVisible('#ssh-fields'), false);
    await page.fill('#settings-form [name=context_cap]', '131072');
    await page.click('#settings-form button[type=submit]');
    await msgIs(page, 'Saved.');
    assert.equal(await page.getAttribute('#settings-msg', 'class'), 'good-text');
    assert.equal(await page.textContent('#models'), 'Settings saved. Scan the library to update proposals.');
    assert.equal((await request('/api/settings')).context_cap, 131072);

    await page.click('#tabbtn-connect');
    await page.click('#test');
    await until(page, () => document.querySelectorAll('#test-results .card').length === 2);
    const cards = () => page.$$eval('#test-results .card', (cs) => cs.map((c) => [c.querySelector('h3').textContent, c.querySelector('p').textContent, c.querySelector('p').className]));
    const configs = Object.keys(configFiles(home)).length;
    const filesCard = ['Config files', os.hostname() + ' (linux, native): ' + home + ', ' + configs + ' per-model config files', 'good-text'];
    assert.deepEqual(await cards(), [['Server (HTTP)', 'http://127.0.0.1:1234: 3 models', 'good-text'], filesCard]);
    await app_shot(page, 'connection-tested');

    // A server that is not there fails its card alone.
    await request('/api/settings', { lmstudio_url: 'http://' + NET + '.99:1234' });
    await page.click('#test');
    await until(page, () => document.querySelector('#test-results p').className === 'bad-text');
    assert.deepEqual(await cards(), [['Server (HTTP)', 'No LM Studio server answered', 'bad-text'], filesCard]);
    assert.deepEqual(errors, []);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (bridge) {
      bridge.child.kill('SIGTERM');
      await new Promise((r) => (bridge.child.exitCode !== null ? r() : bridge.child.once('exit', r)));
    }
    await lab.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

async function app_shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true });
}
