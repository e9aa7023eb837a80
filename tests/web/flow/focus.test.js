'use strict';
// Keyboard, focus and screen-reader behaviour, and the results that must outlast a rescan, in
// Chromium with scripted replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { chromiumPath } = require('./harness');
const { richScan, scriptedPage } = require('../fixtures');

let browser;
test.before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
});
test.after(() => browser && browser.close());

async function open(replies, viewport = { width: 1360, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await scriptedPage(context, { '/api/settings': { theme: 'light' }, '/api/jobs': { jobs: [] }, '/api/history': { snapshots: [] }, ...replies });
  // Every request path, in order, and a job list the test can change.
  await page.evaluate(() => {
    window.__calls = [];
    window.__jobs = [];
    window.__replies['/api/jobs'] = () => ({ jobs: window.__jobs });
    const request = window.lorvane.request;
    window.lorvane.request = (p, body) => {
      window.__calls.push(p);
      return request(p, body);
    };
  });
  return { page, context };
}

async function scanned(page) {
  await page.click('#scan');
  await page.waitForFunction(() => /^Scanned /.test(document.querySelector('#status').textContent));
}

const idle = (page) => page.waitForFunction(() => !document.querySelector('button.working') && document.querySelector('#activity').classList.contains('hidden'));

test('a jobs tick keeps keyboard focus and announces only changes of state', async () => {
  const { page, context } = await open({});
  try {
    await page.evaluate(() => {
      let step = 0;
      window.__replies['/api/jobs'] = () => ({
        jobs: [{ id: 1, kind: 'benchmark', title: 'Speed test: a.gguf', status: window.__done ? 'done' : 'running', created_at: 'a', stage: 'Generating', step: Math.min(++step, 9), total: 10, elapsed_s: step }],
      });
      window.__said = [];
      new MutationObserver(() => window.__said.push(document.querySelector('#jobs-live').textContent))
        .observe(document.querySelector('#jobs-live'), { childList: true, characterData: true, subtree: true });
      pollJobs();
    });
    await page.waitForSelector('#jobs .stop');
    await page.focus('#jobs .stop');
    await page.evaluate(() => { window.__focused = document.activeElement; });
    const facts = () => page.textContent('#jobs .job-facts');
    const first = await facts();
    await page.waitForFunction((was) => document.querySelector('#jobs .job-facts').textContent !== was, first, { timeout: 5000 });
    const second = await facts();
    await page.waitForFunction((was) => document.querySelector('#jobs .job-facts').textContent !== was, second, { timeout: 5000 });
    assert.equal(await page.evaluate(() => document.activeElement === window.__focused && window.__focused.isConnected), true, 'Stop keeps the focus');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Stop Speed test: a.gguf');

    // Hide by keyboard: the same button keeps the focus and now reads Show.
    await page.focus('#jobs .jobs-head button');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Show');
    assert.equal(await page.evaluate(() => document.activeElement.closest('#jobs') !== null), true);
    assert.deepEqual(await page.evaluate(() => window.__said), ['Speed test: a.gguf: running.'], 'ticks are not announced');

    await page.evaluate(() => { window.__done = true; });
    await page.waitForFunction(() => window.__said.length === 2, null, { timeout: 5000 });
    assert.equal(await page.textContent('#jobs-live'), 'Speed test: a.gguf: finished.');
    assert.equal(await page.getAttribute('#jobs', 'aria-live'), null, 'the panel itself is not a live region');
    assert.equal(await page.getAttribute('#status', 'role'), 'status');
  } finally {
    await context.close();
  }
});

test('a re-render keeps the focused control and the scroll position', async () => {
  const { page, context } = await open({ '/api/scan': richScan(30), '/api/mtp': {} });
  try {
    await scanned(page);
    // file-6 is a GGUF file with MTP layers and no MTP choice yet, in the middle of the page.
    const rel = 'pub/model-2/file-6.gguf.json';
    const use = page.locator(`[data-variant="${rel}"]`).getByRole('button', { name: 'Use MTP' });
    await use.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await use.focus();
    const top = await use.evaluate((el) => el.getBoundingClientRect().top);
    const scans = await page.evaluate(() => window.__calls.filter((p) => p === '/api/scan').length);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => window.__calls.filter((p) => p === '/api/scan').length > n, scans);
    await idle(page);
    assert.equal(await page.textContent('#status'), "Draft MTP on for pub/model-2/file-6.gguf is now part of the plan. Click Apply selected to write it (it's backed up first).");
    const now = await page.evaluate(() => ({ name: document.activeElement.getAttribute('aria-label'), top: document.activeElement.getBoundingClientRect().top }));
    assert.equal(now.name, 'Use MTP, pub/model-2/file-6.gguf');
    assert.ok(Math.abs(now.top - top) <= 2, `the control stays where it was: ${top} then ${now.top}`);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-variant]')?.dataset.variant), rel, 'Tab goes on within the same file');

    // Without focus, the block at the top of the view stays put.
    await page.evaluate(() => document.activeElement.blur());
    await page.mouse.wheel(0, 2500);
    await page.waitForTimeout(100);
    const anchor = await page.evaluate(() => {
      const below = document.querySelector('header').getBoundingClientRect().bottom;
      const el = [...document.querySelectorAll('[data-variant]')].find((v) => v.getBoundingClientRect().bottom > below);
      return { rel: el.dataset.variant, top: el.getBoundingClientRect().top };
    });
    await page.evaluate(() => renderModels());
    const after = await page.evaluate((r) => document.querySelector(`[data-variant="${r}"]`).getBoundingClientRect().top, anchor.rel);
    assert.ok(Math.abs(after - anchor.top) <= 2, `${anchor.rel} stays at ${anchor.top}, found at ${after}`);
  } finally {
    await context.close();
  }
});

test('action results outlast the rescan that follows; a stopped job is not an error', async () => {
  const { page, context } = await open({
    '/api/scan': richScan(3), '/api/sdk': {},
    '/api/restore': { snapshot_id: 12, written: ['pub/model-0/file-0.gguf.json'], verify_failed: [] },
    '/api/apply': { snapshot_id: 13, written: ['pub/model-0/file-1.gguf.json'], verify_failed: [] },
  });
  try {
    await scanned(page);
    const cases = [
      { rel: 'pub/model-0/file-0.gguf.json', button: 'Benchmark MTP again', path: '/api/benchmark/mtp', end: 'done',
        result: { explanation: 'Draft MTP made generation 21% faster on this machine.', recommend: true },
        status: 'Draft MTP made generation 21% faster on this machine.', cls: 'good-text', rescans: true },
      { rel: 'pub/model-0/file-0.gguf.json', button: 'Benchmark draft models', path: '/api/benchmark/draft', end: 'cancelled',
        status: 'Stopped.', cls: 'muted', rescans: false },
      { rel: 'pub/model-0/file-0.gguf.json', button: 'Revert to original',
        status: 'Restored 1 file(s); recorded as snapshot #12.', cls: 'good-text', rescans: true },
      { rel: 'pub/model-0/file-1.gguf.json', button: 'Apply new config',
        status: 'Applied. Backup is snapshot #13.', cls: 'good-text', rescans: true },
    ];
    for (const [n, c] of cases.entries()) {
      await page.evaluate(([job, result, path, end]) => {
        window.__calls.length = 0;
        window.__jobs = [];
        if (!path) return;
        window.__replies[path] = () => {
          window.__jobs = [{ id: job, kind: 'benchmark', title: 'Job ' + job, status: end, created_at: 't' + job, error: end === 'cancelled' ? null : undefined }];
          return { job: { id: job, created_at: 't' + job, status: 'queued' } };
        };
        window.__replies['/api/job'] = () => ({ result });
      }, [20 + n, c.result || null, c.path || null, c.end || null]);
      await page.locator(`[data-variant="${c.rel}"]`).getByRole('button', { name: c.button }).first().click();
      await page.click('dialog.ask button.primary');
      await page.waitForFunction(() => window.__calls.length > 0);
      await idle(page);
      await page.waitForTimeout(50);
      assert.equal(await page.textContent('#status'), c.status, c.button);
      assert.equal(await page.getAttribute('#status', 'class'), c.cls, c.button);
      assert.equal(await page.evaluate(() => window.__calls.includes('/api/scan')), c.rescans, c.button + ' rescans');
    }
  } finally {
    await context.close();
  }
});

test('tabs are a tab list: arrow keys, Home and End move the selection', async () => {
  const { page, context } = await open({});
  try {
    assert.equal(await page.getAttribute('nav', 'role'), 'tablist');
    await page.focus('#tabbtn-models');
    const at = () => page.evaluate(() => ({
      focus: document.activeElement.id,
      selected: [...document.querySelectorAll('[role=tab][aria-selected=true]')].map((t) => t.id),
      shown: [...document.querySelectorAll('main > [role=tabpanel]:not(.hidden)')].map((s) => s.id),
      stops: [...document.querySelectorAll('[role=tab]')].filter((t) => t.tabIndex === 0).map((t) => t.id),
    }));
    const steps = [
      ['ArrowRight', 'testing'],
      ['End', 'history'],
      ['ArrowRight', 'models'],
      ['ArrowLeft', 'history'],
      ['Home', 'models'],
    ];
    for (const [key, tab] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual(await at(), { focus: 'tabbtn-' + tab, selected: ['tabbtn-' + tab], shown: ['tab-' + tab], stops: ['tabbtn-' + tab] }, key);
    }
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab', 'Tab leaves the tab list');
  } finally {
    await context.close();
  }
});

test('in a narrow window the summary jump lands below the wrapped header', async () => {
  const { page, context } = await open({ '/api/scan': richScan(60) }, { width: 900, height: 900 });
  try {
    await scanned(page);
    const header = await page.evaluate(() => document.querySelector('header').getBoundingClientRect().height);
    assert.ok(header > 90, `the header wraps at 900 px (${header} px high)`);
    await page.click('.summary a[href="#card-15"]');
    await page.waitForFunction(() => {
      const top = document.getElementById('card-15').getBoundingClientRect().top;
      const was = window.__lastTop;
      window.__lastTop = top;
      return was === top;
    }, null, { polling: 200, timeout: 10000 });
    const top = await page.evaluate(() => document.getElementById('card-15').getBoundingClientRect().top);
    assert.ok(top >= header - 1 && top <= header + 40, `card lands at ${top} under a ${header} px header`);
  } finally {
    await context.close();
  }
});

// Variants without benchmarks, as after a first scan: far shorter than the ones richScan draws.
function plainScan(n) {
  const scan = richScan(n);
  for (const m of scan.models) {
    for (const v of m.variants) Object.assign(v, { comparison: null, mtp_benchmark: null, draft_benchmark: null, speed_benchmark: null, draft_candidates: [] });
  }
  return scan;
}

test('the lazy-layout placeholder is about a real variant high, so the page length holds', async () => {
  const { page, context } = await open({ '/api/scan': plainScan(60) });
  try {
    await scanned(page);
    const estimated = await page.evaluate(() => document.documentElement.scrollHeight);
    const real = await page.evaluate(() => {
      document.querySelector('#models').classList.add('laid-out');
      return document.documentElement.scrollHeight;
    });
    assert.ok(Math.abs(estimated - real) / real < 0.2, `page ${estimated} px before layout, ${real} px after`);
  } finally {
    await context.close();
  }
});
