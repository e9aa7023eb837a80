'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const GIB = 2 ** 30;
const variant = (o) => ({
  rel: 'org/m/m-Q4.gguf.json', concrete: 'org/m/m-Q4.gguf', format: 'gguf', selected_variant: true,
  changes: [], current_context: 8192, proposed_context: 32768, model_max_context: 131072, kv_quantized: false,
  weights_bytes: 4 * GIB, overhead_bytes: GIB, kv_per_token: 131072, kv_fixed: 0, budget_bytes: 24 * GIB,
  kv_source: 'architecture', kv_confidence: 'high', kv_notes: [], warnings: [], current_text: '{}', proposed_text: '{}',
  speed_benchmark: null, mtp_supported: false, mtp_note: '', draft_candidates: [], draft_note: '', comparison: null,
  mtp_current: null, mtp_proposed: null, mtp_benchmark: null, draft_benchmark: null, ...o,
});
const change = (key) => ({ key, old: null, new: 1, reason: 'because' });

const SCAN = {
  target: 'studio', host: { hostname: 'studio', downloads_mounted: false, downloads_folder: '/mnt/models' },
  memory: { total_bytes: 32 * GIB, unified: true }, budget_bytes: 24 * GIB, budget_why: '75% of 32 GiB RAM',
  orphan_configs: ['gone/old.gguf.json', 'gone/two.gguf.json'], restored_pending: [],
  models: [
    { type: 'llm', display_name: 'Alpha <b>7B</b>', model_key: 'org/alpha', params: '7B', arch: 'llama', variants: [
      variant({ changes: [{ key: 'llm.load.contextLength', old: null, new: 32768, reason: 'because' }], kv_quantized: true }),
      variant({ rel: 'org/m/m-Q8.gguf.json', concrete: 'org/m/m-Q8.gguf', selected_variant: false, changes: [], kv_per_token: null, kv_fixed: 2048, current_context: null, kv_confidence: '' }),
    ] },
    { type: 'llm', display_name: 'Beta', model_key: 'org/beta', variants: [
      variant({ rel: 'org/b/b.gguf.json', concrete: 'org/b/b.gguf', changes: [change('a'), change('b')] }),
    ] },
    { type: 'embedding', display_name: 'Embed', model_key: 'org/embed', note: 'Embedding models have a fixed context.', variants: [] },
  ],
};

function scanned(routes = {}) {
  const page = loadPage(routes);
  page.set('scan', structuredClone(SCAN));
  page.get('renderModels')();
  return page;
}

test('renderModels draws one card per library entry with its pills and summary', async () => {
  const page = scanned();
  try {
    assert.equal(page.text('#scan-summary'), 'studio · 32.0 GiB RAM (unified) · budget 24.0 GiB (75% of 32 GiB RAM)');
    assert.deepEqual(page.$$('#models > .card:not(.summary)').map((c) => c.id), ['card-0', 'card-1', 'card-2']);
    assert.equal(page.$('#card-0 h3').textContent, 'Alpha <b>7B</b>', 'names stay text');
    assert.equal(page.$('#card-0 h3 b'), null);
    const pills = (sel) => [...page.$(sel).querySelectorAll('.pill')].map((p) => p.textContent);
    assert.deepEqual(pills('#card-0 .card-head'), ['7B', 'llama']);
    const [first, second] = page.$$('#card-0 .variant-head').map((el) => [...el.querySelectorAll('.pill')].map((p) => p.textContent));
    assert.deepEqual(first, ['selected variant', 'GGUF', '8-bit KV', '1 change']);
    assert.deepEqual(second, ['GGUF', 'already optimal']);
    assert.deepEqual(pills('#card-1 .variant-head'), ['GGUF', '2 changes'], 'a single variant gets no selected pill');
    assert.equal(page.$('#card-2 .variant'), null);
    assert.match(page.text('#card-2'), /Embedding models have a fixed context\./);
    assert.match(page.text('#models > p.warn-text'), /^Models folder \/mnt\/models isn't available \(external drive not mounted\?\)\.$/);
    assert.equal(page.text('#models > p.muted:last-child'), 'Configs for models no longer in the library are left alone: gone/old.gguf.json, gone/two.gguf.json');
  } finally {
    await page.close();
  }
});

test('a file without changes has a disabled, unticked box; Apply follows the ticks', async () => {
  const page = scanned();
  try {
    const boxes = page.$$('#models input[type=checkbox]');
    assert.deepEqual(boxes.map((b) => [b.dataset.rel, b.checked, b.disabled]), [
      ['org/m/m-Q4.gguf.json', true, false],
      ['org/m/m-Q8.gguf.json', false, true],
      ['org/b/b.gguf.json', true, false],
    ]);
    assert.equal(boxes[1].title, 'Nothing to change: this file already has the optimal settings.');
    assert.equal(page.$('#apply').disabled, false);
    for (const b of [boxes[0], boxes[2]]) {
      b.checked = false;
      b.dispatchEvent(new page.window.Event('change'));
    }
    assert.equal(page.$('#apply').disabled, true);
  } finally {
    await page.close();
  }
});

test('variant lines: context arrow, unknown KV, default context and the changes table', async () => {
  const page = scanned();
  try {
    const [q4, q8] = page.$$('#card-0 .variant');
    assert.match(q4.querySelector('.variant-head').textContent, /context 8K → 32K \(max 128K\)/);
    assert.match(q4.textContent, /KV 128\.0 KiB\/token · from architecture \(high confidence\)/);
    assert.match(q8.querySelector('.variant-head').textContent, /context default → 32K/);
    assert.match(q8.textContent, /KV unknown · from architecture(?! \()/);
    assert.equal(parseFloat(q8.querySelector('.m-k').style.width), +(100 * 2048 / (24 * GIB)).toFixed(3), 'KV segment holds only kv_fixed');
    assert.equal(parseFloat(q4.querySelector('.m-k').style.width), +(100 * 32768 * 131072 * 34 / 64 / (24 * GIB)).toFixed(3), '8-bit KV at the proposed context');
    const cells = [...q4.querySelectorAll('table.changes tbody td')].map((td) => td.textContent);
    assert.deepEqual(cells, ['Context Lengthllm.load.contextLength', '(not set)', '32,768 tokens', 'because']);
    assert.equal(q8.querySelector('table.changes'), null);
    assert.deepEqual([...q8.querySelectorAll('.bar > button')].map((b) => b.textContent), ['View current file', 'Benchmark']);
  } finally {
    await page.close();
  }
});

test('"View current file" of a missing file says so', async () => {
  const page = loadPage();
  try {
    page.get('viewText')('Current: x.json', null);
    assert.equal(page.text('#viewer-text'), 'Current: x.json\n\n(file did not exist)');
  } finally {
    await page.close();
  }
});

test('the speed summary lists llm rows by their selected variant', async () => {
  const data = structuredClone(SCAN);
  data.models[0].variants[0].speed_benchmark = { measured_at: '2026-03-05T12:00:00Z', tokens_per_second: 42.25 };
  const page = loadPage();
  try {
    page.set('scan', data);
    page.get('renderModels')();
    const rows = page.$$('.summary tbody tr').map((tr) => [...tr.children].map((td) => td.textContent));
    assert.equal(rows.length, 2);
    assert.equal(rows[0][0], 'Alpha <b>7B</b> GGUF');
    assert.match(rows[0][1], /^42\.3speed test, Mar 5$/);
    assert.deepEqual(rows[0].slice(2), ['not supported', 'no compatible model', 'Nothing more to try with these files.']);
    assert.deepEqual(rows[1].slice(1), ['not measured', 'not supported', 'no compatible model', 'Click Benchmark on its card to measure it.']);
    assert.equal(page.$('.summary a').getAttribute('href'), '#card-0');
  } finally {
    await page.close();
  }
});

test('Apply selected asks, applies the ticked files, reports and rescans', async () => {
  const statuses = [];
  const page = scanned({
    '/api/apply': (body) => ({ snapshot_id: 7, written: body.rels, verify_failed: [] }),
    '/api/scan': () => structuredClone(SCAN),
  });
  try {
    for (let i = 0; i < 5; i++) await settle();
    // Every text the status line shows, however briefly.
    new page.window.MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) statuses.push(n.textContent);
    }).observe(page.$('#status'), { childList: true });
    page.$('#apply').click();
    await settle();
    const dlg = page.$('dialog.ask');
    assert.equal(dlg.querySelector('p').textContent, 'Back up and then write optimized settings for 2 model file(s)?');
    assert.deepEqual([...dlg.querySelectorAll('.ask-files li')].map((li) => li.textContent), ['org/m/m-Q4.gguf.json', 'org/b/b.gguf.json']);
    dlg.querySelector('button.primary').click();
    for (let i = 0; i < 20 && page.$('#apply').classList.contains('working'); i++) await settle();
    const apply = page.calls.find((c) => c.path === '/api/apply');
    assert.deepEqual(apply.body, { rels: ['org/m/m-Q4.gguf.json', 'org/b/b.gguf.json'] });
    assert.ok(page.calls.findIndex((c) => c.path === '/api/scan') > page.calls.indexOf(apply), 'the tab is rescanned');
    const seen = statuses.filter((s, i) => s && s !== statuses[i - 1]);
    const result = 'Applied to 2 file(s). Backup is snapshot #7. LM Studio uses the new settings the next time each model loads.';
    assert.deepEqual(seen.slice(seen.indexOf('Applying…')), ['Applying…', result], 'the rescan leaves the result in place');
    assert.equal(page.text('#status'), result);
    assert.equal(page.$('dialog.ask'), null);
  } finally {
    await page.close();
  }
});

// What an apply wrote, failed to verify or left alone stays in the status line after the rescan.
test('an apply that failed to verify or was refused in part says so after the rescan', async () => {
  const B = 'org/b/b.gguf.json';
  const M = 'org/m/m-Q4.gguf.json';
  const cases = [
    [{ snapshot_id: 8, written: [B], verify_failed: [B] }, 'Written, but verification failed for: org/b/b.gguf.json', 'bad-text'],
    [{ snapshot_id: 9, written: [B], verify_failed: [], refused: [{ rel: M, reason: 'unsafe config path' }] },
      'Applied to 1 file(s). Backup is snapshot #9. LM Studio uses the new settings the next time each model loads. Left alone: org/m/m-Q4.gguf.json (unsafe config path).', 'warn-text'],
    [{ snapshot_id: null, written: [], verify_failed: [], refused: [{ rel: M, reason: 'not a regular file' }], message: 'Nothing was written: every file was refused.' },
      'Nothing was written: every file was refused. Left alone: org/m/m-Q4.gguf.json (not a regular file).', 'bad-text'],
  ];
  for (const [reply, text, cls] of cases) {
    const page = scanned({ '/api/apply': () => reply, '/api/scan': () => structuredClone(SCAN) });
    try {
      for (let i = 0; i < 5; i++) await settle();
      page.$('#apply').click();
      await settle();
      page.$('dialog.ask button.primary').click();
      for (let i = 0; i < 20 && !page.calls.some((c) => c.path === '/api/scan'); i++) await settle();
      for (let i = 0; i < 10; i++) await settle();
      assert.ok(page.calls.some((c) => c.path === '/api/scan'), 'the tab is rescanned');
      assert.equal(page.text('#status'), text);
      assert.equal(page.$('#status').className, cls);
    } finally {
      await page.close();
    }
  }
});

test('a failing action leaves its message and restores the button', async () => {
  const page = loadPage({ '/api/scan': () => { throw new Error('wait for active jobs to finish or stop them first'); } });
  try {
    const btn = page.$('#scan');
    btn.click();
    assert.equal(btn.disabled, true);
    for (let i = 0; i < 10; i++) await settle();
    assert.equal(page.text('#status'), 'wait for active jobs to finish or stop them first');
    assert.equal(page.$('#status').className, 'bad-text');
    assert.equal(btn.disabled, false);
    assert.equal(btn.textContent, 'Scan library');
    assert.equal(page.$('#activity').classList.contains('hidden'), true);
  } finally {
    await page.close();
  }
});

test('worker actions stop when the SDK check fails, saying why', async () => {
  const page = scanned();
  try {
    for (let i = 0; i < 5; i++) await settle();
    assert.equal(page.text('#status'), 'Benchmark SDK unavailable. unknown request', 'start-up check');
    page.get('status')('');
    const bench = page.$$('#card-1 .bar > button').find((b) => b.textContent === 'Benchmark');
    bench.click();
    for (let i = 0; i < 5; i++) await settle();
    assert.equal(page.$('dialog.ask'), null, 'no confirmation is asked');
    assert.equal(page.text('#status'), 'Benchmark SDK unavailable. unknown request');
    assert.equal(page.calls.some((c) => c.path === '/api/benchmark'), false);
  } finally {
    await page.close();
  }
});

test('a model that fits at no context reads as not fitting and is left unticked', async () => {
  const data = structuredClone(SCAN);
  // 40 GiB of weights and 4 GiB of runtime against a 16.5 GiB budget, at the shortest context.
  data.models[1].variants[0] = variant({
    rel: 'org/big/big.gguf.json', concrete: 'org/big/big.gguf', weights_bytes: 40 * GIB, overhead_bytes: 4 * GIB,
    kv_per_token: 0.1 * GIB / 4096, kv_fixed: 0, budget_bytes: 16.5 * GIB, proposed_context: 4096,
    changes: [{ key: 'llm.load.contextLength', old: 8192, new: 4096, reason: 'Longest context within the 16.5 GiB budget' }],
  });
  const page = loadPage();
  try {
    page.set('scan', data);
    page.get('renderModels')();
    const big = page.$('#card-1 .variant');
    const box = big.querySelector('input[data-rel]');
    assert.deepEqual([box.checked, box.disabled], [false, false], 'it can still be ticked by hand');
    assert.equal(big.querySelector('.over-note').textContent, 'Needs 44.1 GiB at the shortest context; the budget is 16.5 GiB.');
    const bar = big.querySelector('.memory');
    assert.equal(bar.classList.contains('over'), true);
    assert.equal(parseFloat(big.querySelector('.m-limit').style.left), +(100 * 16.5 / 44.1).toFixed(3), 'the budget ends where its share of the need does');
    assert.equal(parseFloat(big.querySelector('.m-w').style.width), +(100 * 40 / 44.1).toFixed(3));
    assert.equal(big.querySelector('.legend b').className, 'warn-text');
    assert.doesNotMatch(big.querySelector('table.changes').textContent, /within the/);
    const fits = page.$('#card-0 .variant');
    assert.equal(fits.querySelector('.memory').classList.contains('over'), false);
    assert.equal(fits.querySelector('.over-note'), null);
    assert.equal(fits.querySelector('.m-limit'), null);
  } finally {
    await page.close();
  }
});

test('ticks survive rescans by rel; new files and files that gain changes follow the default', async () => {
  const page = scanned();
  try {
    const box = (rel) => page.$(`#models input[data-rel="${rel}"]`);
    const q4 = box('org/m/m-Q4.gguf.json');
    q4.checked = false;
    q4.dispatchEvent(new page.window.Event('change'));

    const next = structuredClone(SCAN);
    next.models[0].variants[1].changes = [change('llm.load.contextLength')];
    next.models[1].variants.push(variant({ rel: 'org/b/new.gguf.json', concrete: 'org/b/new.gguf', changes: [change('a')] }));
    page.set('scan', next);
    page.get('renderModels')();
    assert.deepEqual(page.$$('#models input[data-rel]').map((b) => [b.dataset.rel, b.checked]), [
      ['org/m/m-Q4.gguf.json', false],
      ['org/m/m-Q8.gguf.json', true],
      ['org/b/b.gguf.json', true],
      ['org/b/new.gguf.json', true],
    ]);
  } finally {
    await page.close();
  }
});

test('swapped files put back by the scan, and those that could not be, are both reported', async () => {
  const page = loadPage();
  try {
    const put = page.get('notePutBack');
    put({ restored_pending: ['a.gguf.json', 'b.gguf.json'], pending_failed: [] });
    assert.equal(page.text('#status'), 'Put back 2 settings file(s) that a test had swapped out when the app was closed mid-test (recorded in History).');
    put({ restored_pending: [], pending_failed: [
      { rel: 'x.gguf.json', reason: 'unsafe config path' }, { rel: 'y.gguf.json', reason: 'saved text is not JSON' },
      { rel: 'z.gguf.json', reason: 'r' }, { rel: 'w.gguf.json', reason: 'r' }] });
    assert.equal(page.text('#status'), "Couldn't put back 4 settings file(s) that a test had swapped out: x.gguf.json (unsafe config path); y.gguf.json (saved text is not JSON); z.gguf.json (r); and 1 more. They stay recorded and are tried again at the next scan.");
    assert.equal(page.$('#status').className, 'bad-text');
  } finally {
    await page.close();
  }
});
