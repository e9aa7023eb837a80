'use strict';
// The page's update banner, automatic check and the Settings form's update controls, in jsdom
// over a scripted back end. The real window's install is tests/window/test_update_window.py.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const OFFER = { current: '1.0.0', available: true, can_install: true, version: '1.1.0',
  improvements: ['Faster scans.', 'Clearer reports.'], size: 48700000 };

// A page whose back end answers the update paths; `on` captures the progress listener.
function updatePage({ settings = { theme: 'light' }, check = () => OFFER, extra = {} } = {}) {
  const page = loadPage({
    '/api/settings': () => settings,
    '/api/sdk': () => ({ installed: true }),
    '/api/update/version': () => ({ current: '1.0.0' }),
    '/api/update': check,
    '/api/update/install': () => ({}),
    '/api/update/page': () => ({}),
    ...extra,
  });
  page.listeners = [];
  page.window.lorvane.on = (name, fn) => {
    const entry = { name, fn, stopped: false };
    page.listeners.push(entry);
    return () => { entry.stopped = true; };
  };
  return page;
}

const paths = (page) => page.calls.map((c) => c.path);

async function until(page, predicate, what) {
  for (let i = 0; i < 50; i++) {
    if (predicate()) return;
    await settle();
  }
  assert.fail('timed out waiting for ' + what);
}

test('the automatic check at start shows the banner; Update now asks, installs and follows progress', async () => {
  const page = updatePage();
  try {
    await until(page, () => !page.$('#update-banner').classList.contains('hidden'), 'the banner');
    assert.deepEqual(paths(page).filter((p) => p === '/api/update'), ['/api/update']);
    const banner = page.$('#update-banner');
    assert.equal(banner.querySelector('strong').textContent, 'Version 1.1.0 is available. ');
    assert.match(banner.textContent, /is available\. Faster scans\. Clearer reports\./);
    const [install, later] = banner.querySelectorAll('button');
    assert.equal(install.textContent, 'Update now');
    assert.equal(later.textContent, 'Later');

    install.click();
    await until(page, () => page.$('dialog.ask'), 'the question');
    assert.equal(page.$('dialog.ask p').textContent,
      'Download version 1.1.0 (49 MB), then close and reopen the app to install it?\n\nYour settings and history are kept.');
    page.$('dialog.ask button.primary').click();
    await until(page, () => paths(page).includes('/api/update/install'), 'the install request');

    const live = page.listeners.filter((l) => l.name === 'update-progress' && !l.stopped);
    assert.equal(live.length, 1);
    live[0].fn(7);
    assert.equal(page.text('#status'), 'Downloading the update: 7%');
    live[0].fn(100);
    assert.equal(page.text('#status'), 'Installing the update. The app will reopen.');

    later.click();
    assert.ok(banner.classList.contains('hidden'));
  } finally {
    await page.close();
  }
});

test('a later check replaces the banner and its progress subscription', async () => {
  const page = updatePage({ settings: { check_updates: 'off' } });
  try {
    await page.idle();
    const check = page.$('#check-updates');
    check.click();
    await until(page, () => page.text('#update-msg') !== '', 'the answer');
    check.click();
    await until(page, () => paths(page).filter((p) => p === '/api/update').length === 2 && !check.disabled, 'the second answer');
    const subs = page.listeners.filter((l) => l.name === 'update-progress');
    assert.deepEqual(subs.map((l) => l.stopped), [true, false]);
    assert.equal(page.$$('#update-banner button').length, 2);
  } finally {
    await page.close();
  }
});

test('with check_updates off nothing is asked at start, but Check now still works', async () => {
  const page = updatePage({ settings: { check_updates: 'off' }, check: () => ({ current: '1.0.0', available: false, can_install: true }) });
  try {
    await page.idle();
    assert.equal(paths(page).includes('/api/update'), false);
    await until(page, () => page.text('#app-version') === '1.0.0', 'the version');
    assert.match(page.$('#update-settings p.muted').textContent, /^This is version 1\.0\.0\. Checking asks the Lorvane website/);

    page.$('#check-updates').click();
    await until(page, () => page.text('#update-msg') !== '', 'the answer');
    assert.equal(page.text('#update-msg'), 'This is the newest version.');
    assert.ok(page.$('#update-banner').classList.contains('hidden'));
  } finally {
    await page.close();
  }
});

test('a copy that cannot install itself offers the download page', async () => {
  const page = updatePage({ check: () => ({ ...OFFER, can_install: false, improvements: null }) });
  try {
    await until(page, () => !page.$('#update-banner').classList.contains('hidden'), 'the banner');
    assert.equal(page.$('#update-banner').textContent.includes('null'), false);
    const open = page.$('#update-banner button.primary');
    assert.equal(open.textContent, 'Open the download page');
    open.click();
    await until(page, () => paths(page).includes('/api/update/page'), 'the page request');
    assert.equal(paths(page).includes('/api/update/install'), false);
  } finally {
    await page.close();
  }
});

test('a failed automatic check stays silent; a failed Check now shows why', async () => {
  const page = updatePage({ check: () => { throw new Error("couldn't reach the Lorvane website"); } });
  try {
    await until(page, () => paths(page).includes('/api/update'), 'the automatic check');
    await page.idle();
    assert.equal(page.text('#status'), '');
    page.$('#check-updates').click();
    await until(page, () => page.text('#status') !== '' && page.text('#status') !== 'Checking…', 'the message');
    assert.equal(page.text('#status'), "couldn't reach the Lorvane website");
    assert.equal(page.$('#status').className, 'bad-text');
    assert.equal(page.text('#update-msg'), '');
  } finally {
    await page.close();
  }
});
