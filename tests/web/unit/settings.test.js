'use strict';
// The Settings form (fill, save, failures) and the Connection tab (found servers, Use this, the
// connection test's cards) against a fake back end.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const SETTINGS = {
  access: 'ssh', lmstudio_url: 'http://10.0.0.9:1234', ssh_target: 'bob@studio.local', ssh_identity: '',
  ssh_port: '2222', remote_python: 'python3', discovery_ports: '1234, 5678', theme: 'dark', check_updates: 'off',
  memory_budget_percent: 70, memory_budget_gb: 12.5, context_cap: 0, kv_quant_gguf: 'auto', kv_quant_mlx: 'never',
  some_future_key: 'kept',
};

// A back end whose settings are saved by patches; `refuse` makes saves fail with that text.
function backEnd(initial = SETTINGS) {
  const state = { settings: { ...initial }, saves: [], refuse: null };
  state.routes = {
    '/api/settings': (body) => {
      if (body === null) return { ...state.settings };
      state.saves.push(body);
      if (state.refuse) throw new Error(state.refuse);
      Object.assign(state.settings, body);
      return { ...state.settings };
    },
  };
  return state;
}

async function openSettings(page) {
  page.get('openTab')('settings');
  for (let i = 0; i < 5; i++) await settle();
}

const form = (page) => page.$('#settings-form');
const value = (page, name) => form(page).elements.namedItem(name).value;
const typeInto = (page, name, text) => { form(page).elements.namedItem(name).value = text; };

test('the form: four groups, every tooltip on its label too, the lists in their own orders', async () => {
  const page = loadPage();
  await page.idle();
  try {
    assert.deepEqual(page.$$('#settings-form legend').map((l) => l.textContent), [
      'LM Studio server', 'File access (where LM Studio keeps its per-model settings)', 'Optimizer', 'Updates']);
    const names = [...form(page).elements].map((el) => el.name).filter(Boolean);
    assert.deepEqual([...new Set(names)].sort(), ['access', 'check_updates', 'context_cap', 'discovery_ports', 'kv_quant_gguf',
      'kv_quant_mlx', 'lmstudio_url', 'memory_budget_gb', 'memory_budget_percent', 'remote_python', 'ssh_identity', 'ssh_port', 'ssh_target']);
    for (const label of page.$$('#settings-form label')) {
      const control = label.querySelector('input, select');
      assert.ok(label.title, label.textContent);
      assert.equal(control.title, label.title, label.textContent);
    }
    const options = (name) => [...form(page).elements.namedItem(name).options].map((o) => [o.value, o.textContent]);
    assert.deepEqual(options('kv_quant_gguf'), [['auto', 'Auto: 8-bit when it buys a longer context'], ['never', 'Never']]);
    assert.deepEqual(options('kv_quant_mlx'), [['never', 'Never'], ['auto', 'Auto: 8-bit when it buys a longer context']]);
    assert.deepEqual(options('check_updates'), [['on', 'Automatically'], ['off', 'Only when I ask']]);
    const percent = form(page).elements.namedItem('memory_budget_percent');
    assert.deepEqual([percent.type, percent.min, percent.max, percent.step], ['number', '10', '95', '1']);
    assert.equal(form(page).getAttribute('autocomplete'), 'off');
    assert.equal(page.$('#ssh-fields input[name=ssh_port]').getAttribute('inputmode'), 'numeric');
    assert.match(page.text('#ssh-fields'), /Check it first with ssh user@host in a terminal\.$/);
    assert.equal(page.$('#settings-form button[type=submit]').textContent, 'Save settings');
  } finally {
    await page.close();
  }
});

test('opening Settings fills the form from the back end; the SSH fields follow the ticked access', async () => {
  const be = backEnd();
  const page = loadPage(be.routes);
  await page.idle();
  try {
    await openSettings(page);
    assert.equal(form(page).querySelector('input[value=ssh]').checked, true);
    assert.equal(form(page).querySelector('input[value=local]').checked, false);
    assert.deepEqual(['lmstudio_url', 'ssh_port', 'discovery_ports', 'memory_budget_gb', 'check_updates', 'kv_quant_mlx'].map((n) => value(page, n)),
      ['http://10.0.0.9:1234', '2222', '1234, 5678', '12.5', 'off', 'never']);
    assert.equal(page.$('#ssh-fields').classList.contains('hidden'), false);

    form(page).querySelector('input[value=local]').click();
    assert.equal(page.$('#ssh-fields').classList.contains('hidden'), true);

    // Unsaved typing is lost when the tab is opened again.
    typeInto(page, 'lmstudio_url', 'http://typed:1');
    page.get('openTab')('models');
    await openSettings(page);
    assert.equal(value(page, 'lmstudio_url'), 'http://10.0.0.9:1234');
    assert.equal(page.$('#ssh-fields').classList.contains('hidden'), false);
  } finally {
    await page.close();
  }
});

test('saving sends every field as text, then drops the scan and says Saved.', async () => {
  const be = backEnd();
  const page = loadPage(be.routes);
  await page.idle();
  try {
    page.set('scan', { models: [] });
    page.$('#models').replaceChildren(page.document.createTextNode('old cards'));
    page.$('#apply').disabled = false;
    await openSettings(page);
    typeInto(page, 'context_cap', '131072');
    form(page).requestSubmit();
    for (let i = 0; i < 5; i++) await settle();
    assert.deepEqual(be.saves, [{
      lmstudio_url: 'http://10.0.0.9:1234', discovery_ports: '1234, 5678', access: 'ssh', ssh_target: 'bob@studio.local',
      ssh_port: '2222', ssh_identity: '', remote_python: 'python3', memory_budget_percent: '70', memory_budget_gb: '12.5',
      context_cap: '131072', kv_quant_gguf: 'auto', kv_quant_mlx: 'never', check_updates: 'off',
    }]);
    assert.equal(page.get('scan'), null);
    assert.equal(page.text('#models'), 'Settings saved. Scan the library to update proposals.');
    assert.equal(page.$('#models p').className, 'muted');
    assert.equal(page.$('#apply').disabled, true);
    assert.deepEqual([page.text('#settings-msg'), page.$('#settings-msg').className], ['Saved.', 'good-text']);
  } finally {
    await page.close();
  }
});

test("a refused save shows the back end's text and keeps what was typed", async () => {
  const be = backEnd();
  const page = loadPage(be.routes);
  await page.idle();
  try {
    page.set('scan', { models: [] });
    await openSettings(page);
    for (const message of ['invalid memory_budget_gb', 'invalid theme', 'invalid LM Studio URL',
      'invalid SSH host, identity or Python command', 'invalid SSH port', 'stop jobs before changing settings']) {
      be.refuse = message;
      typeInto(page, 'ssh_target', '-typed');
      form(page).requestSubmit();
      for (let i = 0; i < 5; i++) await settle();
      assert.deepEqual([page.text('#settings-msg'), page.$('#settings-msg').className], [message, 'bad-text']);
      assert.equal(value(page, 'ssh_target'), '-typed', message);
    }
    assert.deepEqual(page.get('scan'), { models: [] }, 'a failed save leaves the scan');
  } finally {
    await page.close();
  }
});

// --- Connection tab ------------------------------------------------------------------------------

const LOCAL = { url: 'http://127.0.0.1:1234', name: 'localhost', local: true, model_count: 3, loaded: ['google/gemma-4-26b-a4b'],
  api: 'v1', host: '127.0.0.1', port: 1234, ssh_host: '127.0.0.1' };
const REMOTE = { url: 'http://192.168.1.20:1234', name: 'Studio.lan', local: false, model_count: 1, loaded: [], api: 'v0',
  host: '192.168.1.20', port: 1234, ssh_host: 'studio.local' };

test('Use this: the patch for each kind of server', async () => {
  const page = loadPage();
  await page.idle();
  try {
    const patch = page.get('serverPatch');
    const cases = [
      ['local server', LOCAL, { ssh_target: 'bob@x' }, { lmstudio_url: 'http://127.0.0.1:1234', access: 'local' }],
      ['remote, user kept, SSH name used', REMOTE, { ssh_target: 'bob@old.host' },
        { lmstudio_url: 'http://studio.local:1234', access: 'ssh', ssh_target: 'bob@studio.local' }],
      ['remote, empty login', REMOTE, { ssh_target: '' }, { lmstudio_url: 'http://studio.local:1234', access: 'ssh', ssh_target: 'studio.local' }],
      ['remote, login without user', REMOTE, { ssh_target: 'old.host' }, { lmstudio_url: 'http://studio.local:1234', access: 'ssh', ssh_target: 'studio.local' }],
      ['remote without an SSH name, other port', { ...REMOTE, ssh_host: '', port: 5678 }, { ssh_target: 'eve@a@b' },
        { lmstudio_url: 'http://192.168.1.20:5678', access: 'ssh', ssh_target: 'eve@192.168.1.20' }],
    ];
    for (const [name, server, settings, expected] of cases) assert.deepEqual({ ...patch(server, settings) }, expected, name);
  } finally {
    await page.close();
  }
});

test('Find LM Studio lists the servers; Use this saves, says so and opens Settings', async () => {
  const be = backEnd({ ...SETTINGS, ssh_target: 'bob@old.host', access: 'local' });
  const page = loadPage({ ...be.routes, '/api/discover': () => ({ found: [LOCAL, REMOTE], ports: [1234], scanned_hosts: 255 }) });
  await page.idle();
  try {
    page.$('#discover').click();
    for (let i = 0; i < 5; i++) await settle();
    const rows = page.$$('#discover-results .card');
    assert.deepEqual(rows.map((r) => r.textContent), [
      'http://127.0.0.1:1234localhostthis computer3 models · loaded: google/gemma-4-26b-a4bUse this',
      'http://192.168.1.20:1234Studio.lan1 modelsUse this']);
    assert.equal(rows[0].querySelector('strong').textContent, 'http://127.0.0.1:1234');
    assert.match(rows[0].querySelector('button').title, /its settings files are on this computer\.$/);
    assert.match(rows[1].querySelector('button').title, /fill in the SSH host for it in Settings\.$/);

    rows[1].querySelector('button').click();
    for (let i = 0; i < 8; i++) await settle();
    assert.deepEqual(be.saves, [{ lmstudio_url: 'http://studio.local:1234', access: 'ssh', ssh_target: 'bob@studio.local' }]);
    assert.deepEqual([page.text('#status'), page.$('#status').className],
      ['Using http://studio.local:1234. Check the SSH login in Settings, then Test connection.', 'good-text']);
    assert.equal(page.$('#tab-settings').classList.contains('hidden'), false);
    assert.equal(value(page, 'ssh_target'), 'bob@studio.local');

    page.get('openTab')('connect');
    page.$$('#discover-results .card button')[0].click();
    for (let i = 0; i < 8; i++) await settle();
    assert.deepEqual(be.saves[1], { lmstudio_url: 'http://127.0.0.1:1234', access: 'local' });
    assert.equal(page.text('#status'), 'Using LM Studio on this computer.');
    assert.equal(page.$('#ssh-fields').classList.contains('hidden'), true);
  } finally {
    await page.close();
  }
});

test('Find LM Studio: nothing found, and a failed search that leaves Scanning…', async () => {
  let reply = { found: [], ports: [1234, 5678], scanned_hosts: 509 };
  const page = loadPage({ '/api/discover': () => { if (reply instanceof Error) throw reply; return reply; } });
  await page.idle();
  try {
    page.$('#discover').click();
    for (let i = 0; i < 5; i++) await settle();
    assert.equal(page.$('#discover-results p').className, 'warn-text');
    assert.equal(page.text('#discover-results'), "No LM Studio server found on 509 addresses (ports 1234, 5678). Make sure LM Studio's server is running and set to listen on the network, or enter the URL in Settings.");
    reply = new Error('invalid discovery port');
    page.$('#discover').click();
    for (let i = 0; i < 5; i++) await settle();
    assert.equal(page.text('#discover-results'), 'Scanning…');
    assert.deepEqual([page.text('#status'), page.$('#status').className], ['invalid discovery port', 'bad-text']);
    assert.deepEqual([page.text('#discover'), page.$('#discover').disabled], ['Find LM Studio', false]);
  } finally {
    await page.close();
  }
});

test('Test connection: one card for the server, one for the files, each with its own outcome', async () => {
  let reply;
  const page = loadPage({ '/api/test': () => reply });
  await page.idle();
  try {
    const files = { hostname: 'studio', os: 'linux', python: 'native', lmstudio_home: '/home/u/.lmstudio', home_exists: true, config_count: 7 };
    const cases = [
      [{ http: { url: 'http://127.0.0.1:1234', model_count: 3 }, files },
        [['Server (HTTP)', 'http://127.0.0.1:1234: 3 models', 'good-text'], ['Config files', 'studio (linux, native): /home/u/.lmstudio, 7 per-model config files', 'good-text']]],
      [{ http: { error: 'No LM Studio server answered' }, files: { ...files, os: 'darwin', python: '3.12.4', home_exists: false } },
        [['Server (HTTP)', 'No LM Studio server answered', 'bad-text'], ['Config files', 'studio (darwin, Python 3.12.4): /home/u/.lmstudio not found', 'bad-text']]],
      [{ http: { url: 'https://s:1', model_count: 0 }, files: { error: 'SSH failed: exit status 255 Permission denied' } },
        [['Server (HTTP)', 'https://s:1: 0 models', 'good-text'], ['Config files', 'SSH failed: exit status 255 Permission denied', 'bad-text']]],
    ];
    for (const [r, expected] of cases) {
      reply = r;
      page.$('#test').click();
      for (let i = 0; i < 5; i++) await settle();
      assert.deepEqual(page.$$('#test-results .card').map((c) => [c.querySelector('h3').textContent, c.querySelector('p').textContent, c.querySelector('p').className]), expected);
    }
  } finally {
    await page.close();
  }
});
