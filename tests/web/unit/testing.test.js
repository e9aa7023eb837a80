'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const GIB = 2 ** 30;
const KINDS = {
  speed: 'speed', memory: 'speed', instructions: 'quality', json: 'quality', tools: 'quality', prefill: 'speed',
  recall: 'context', reasoning: 'quality', coding: 'quality', concurrency: 'speed', prefill_long: 'speed',
  recall_long: 'context', mtp: 'speedup', draft: 'speedup',
};
const IDS = Object.keys(KINDS);
const CATALOGUE = IDS.map((id) => ({ id, name: 'Test ' + id, kind: KINDS[id], about: 'About ' + id + '.' }));
const PRESETS = { quick: IDS.slice(0, 5), standard: IDS.slice(0, 10), full: IDS };
const NO_MTP = 'No multi-token-prediction layers.';
const SHORT = "The model's maximum context (32,768 tokens) is too short.";

const model = (o) => ({
  rel: 'org/a/a-Q4.gguf.json', model_key: 'org/a', concrete: 'org/a/a-Q4.gguf', format: 'gguf', selected: true,
  weights_bytes: 4 * GIB, model_max_context: 32768, measured_speed: true, skip: {}, estimate: {}, ...o,
});
// a: 32K, no MTP; b: other variant, everything but draft; c: like a
const A = model({
  estimate: { speed: 48, memory: 5, instructions: 58, json: 33, tools: 58, prefill: 17, recall: 13, reasoning: 200, coding: 120, concurrency: 35, _load: 20 },
  skip: { prefill_long: SHORT, recall_long: SHORT, mtp: NO_MTP, draft: 'No compatible draft model in the library.' },
});
const B = model({
  rel: 'org/b/b-Q8.gguf.json', concrete: 'org/b/b-Q8.gguf', selected: false, measured_speed: false, model_max_context: 262144,
  weights_bytes: 8 * GIB,
  estimate: { speed: 60, memory: 5, recall: 80, recall_long: 900, prefill_long: 70, mtp: 100, _load: 30 },
  skip: { draft: 'Draft models only load with the variant selected in LM Studio.' },
});
const C = model({ rel: 'org/c/c.gguf.json', concrete: 'org/c/c.gguf', format: 'safetensors', estimate: { speed: 10, _load: 5 }, skip: { mtp: NO_MTP } });

const reply = (o) => structuredClone({ tests: CATALOGUE, presets: PRESETS, models: [A, B, C], runs: [], target: 'this computer', ...o });
const EMPTY_SCAN = { target: 'this computer', host: {}, memory: {}, models: [], orphan_configs: [], restored_pending: [] };

test('the tab holds "Loading…" until it is first drawn', async () => {
  const page = loadPage();
  try {
    assert.equal(page.$('#testing').innerHTML, '<p class="muted">Loading…</p>');
  } finally {
    await page.close();
  }
});

async function opened(routes = {}) {
  const page = loadPage({ '/api/scan': () => EMPTY_SCAN, '/api/tests': () => reply(), ...routes });
  await page.idle();
  page.$('#tabbtn-testing').click();
  await page.idle();
  return page;
}

const label = (page, id) => page.$(`label[data-test="${id}"]`);
const modelLabel = (page, rel) => page.$(`label[data-rel="${rel}"]`);
const time = (el) => el.querySelector('.test-time').textContent;
// A click focuses the box in a browser; jsdom's click does not.
const tick = async (page, el) => {
  el.querySelector('input').focus();
  el.querySelector('input').click();
  await settle();
};
const runTotal = (page) => page.text('.run-box .run-total');

test('first opening scans, ticks the standard preset and the selected variants', async () => {
  const page = await opened();
  try {
    assert.deepEqual(page.calls.map((c) => c.path).filter((p) => p.startsWith('/api/scan') || p.startsWith('/api/tests')), ['/api/scan', '/api/tests']);
    assert.deepEqual([...page.get('picked.tests')], PRESETS.standard);
    assert.deepEqual([...page.get('picked.rels')], [A.rel, C.rel]);
    assert.equal(page.get('picked.preset'), 'standard');
    const presets = page.$$('.presets button');
    assert.deepEqual(presets.map((b) => b.classList.contains('on')), [false, true, false]);
    assert.deepEqual(presets.map((b) => b.title), [
      'Speed, memory and the agent basics: tool calling, JSON, instructions.',
      'Quick, plus prompt reading speed, recall at 8K and 32K, reasoning, coding and parallel requests.',
      'Everything, including recall at 128K and 256K and the speed-up tests. Hours, not minutes.']);
    // A: all ten standard tests and its load; C: speed and its load
    const standard = 48 + 5 + 58 + 33 + 58 + 17 + 13 + 200 + 120 + 35 + 20 + 10 + 5;
    assert.equal(presets[1].querySelector('small').textContent, 'about ' + page.get('dur')(standard));
    assert.equal(runTotal(page), '10 tests on 2 models · about ' + page.get('dur')(standard));
    assert.deepEqual(page.$$('#testing h4').map((x) => x.textContent), ['Speed and memory', 'Quality: fixed questions, graded automatically', 'Long context', 'Speed-ups']);
    assert.deepEqual(page.$$('#testing h4')[0].nextSibling.querySelectorAll('label').length, 5);
    const b = modelLabel(page, B.rel);
    assert.equal(b.title, 'org/b/b-Q8.gguf');
    assert.equal(b.querySelector('b').textContent, 'b-Q8.gguf');
    assert.deepEqual([...b.querySelectorAll('small')].map((s) => s.textContent), [
      'GGUF · 8.0 GiB · max 256K · other variant: loaded by file name', 'Speed not measured yet, so its time is a guess.']);
    assert.equal(modelLabel(page, C.rel).querySelector('small').textContent, 'SAFETENSORS · 4.0 GiB · max 32K · selected in LM Studio');
    assert.equal(time(modelLabel(page, C.rel)), '~15 s');
  } finally {
    await page.close();
  }
});

test('later openings keep the choice, minus files that left the library; a failed list replaces the tab', async () => {
  let models = [A, B, C];
  let fail = null;
  const page = await opened({
    '/api/tests': () => {
      if (fail) throw new Error(fail);
      return reply({ models });
    },
  });
  try {
    await tick(page, modelLabel(page, B.rel));
    await tick(page, label(page, 'mtp'));
    page.$('#tabbtn-models').click();
    models = [A, B];
    page.$('#tabbtn-testing').click();
    await page.idle();
    assert.deepEqual([...page.get('picked.rels')].sort(), [A.rel, B.rel]);
    assert.equal(page.get('picked.tests').has('mtp'), true);
    assert.equal(page.get('picked.preset'), null);
    assert.equal(page.calls.filter((c) => c.path === '/api/scan').length, 1, 'the scan is reused');

    page.$('#tabbtn-models').click();
    fail = 'scan your models first';
    page.$('#tabbtn-testing').click();
    await page.idle();
    assert.equal(page.$('#testing').innerHTML, '<p class="bad-text">scan your models first</p>');
  } finally {
    await page.close();
  }
});

test('with no model ticked nothing is timed, dimmed or runnable', async () => {
  const page = await opened();
  try {
    [...page.$$('.testing-models .bar button')].find((b) => b.textContent === 'None').click();
    assert.deepEqual(page.$$('.presets small').map((s) => s.textContent), ['pick models below', 'pick models below', 'pick models below']);
    assert.deepEqual(new Set(page.$$('label.test .test-time').map((t) => t.textContent)), new Set(['–']));
    assert.equal(page.$$('label.test.off').length, 0);
    assert.equal(page.$$('.skip-why').length, 0);
    assert.equal(runTotal(page), 'Pick at least one test and one model');
    assert.equal(page.$('.run-box button.primary').disabled, true);
    assert.equal(time(modelLabel(page, C.rel)), '~15 s', 'a file shows its time for the ticked tests, ticked or not');

    [...page.$$('.testing-models .bar button')].find((b) => b.textContent === 'All').click();
    assert.deepEqual([...page.get('picked.rels')], [A.rel, B.rel, C.rel]);
    [...page.$$('.testing-models .bar button')].find((b) => b.textContent === 'Selected variants only').click();
    assert.deepEqual([...page.get('picked.rels')], [A.rel, C.rel]);
  } finally {
    await page.close();
  }
});

test('the base load counts once, and only for tests that share it', async () => {
  const page = await opened();
  try {
    const modelSeconds = page.get('modelSeconds');
    assert.equal(modelSeconds(B, ['recall_long']), 900);
    assert.equal(modelSeconds(B, ['recall_long', 'speed']), 900 + 60 + 30);
    assert.equal(modelSeconds(B, ['speed', 'memory', 'recall']), 60 + 5 + 80 + 30);
    assert.equal(modelSeconds(B, ['mtp', 'draft', 'prefill_long']), 170);
    assert.equal(modelSeconds(A, ['mtp']), 0, 'a test that does not apply costs nothing, not even the load');
    assert.equal(modelSeconds({ estimate: { speed: 9 } }, ['speed']), 9, 'no _load counts as 0');

    [...page.$$('.testing-models .bar button')].find((b) => b.textContent === 'None').click();
    await tick(page, modelLabel(page, B.rel));
    page.set('picked.tests', new Set(['recall_long']));
    page.get('renderTesting')();
    assert.equal(time(modelLabel(page, B.rel)), '~15 min 00 s');
    await tick(page, label(page, 'speed'));
    assert.equal(time(modelLabel(page, B.rel)), '~16 min 30 s');
  } finally {
    await page.close();
  }
});

test('a run over 1800 s is long; 1800 s is not', async () => {
  const page = await opened({ '/api/tests': () => reply({ models: [model({ estimate: { speed: 1780, _load: 20 } })] }) });
  try {
    const box = () => page.$('.run-box');
    assert.equal(runTotal(page), '10 tests on 1 model · about 30 min 00 s', 'ticked tests count, timed or not');
    assert.equal(box().classList.contains('long'), false);
    assert.equal(box().querySelector('p.muted').textContent, "A rough estimate from each model's measured speed. Models that think before answering take longer.");
    page.get('testing').models[0].estimate.speed = 1781;
    page.get('renderTesting')();
    assert.equal(box().classList.contains('long'), true);
    assert.equal(box().querySelector('p.warn-text').textContent, 'This is a long run. It works in the background: start it, then come back to the Reports tab later. The estimate is rough; models that think before answering take longer.');
  } finally {
    await page.close();
  }
});

test('skip reasons: one model of two, and one reason shown once for two models', async () => {
  const page = await opened();
  try {
    // A and C ticked: neither has MTP
    let mtp = label(page, 'mtp');
    assert.equal(mtp.classList.contains('off'), true);
    assert.equal(time(mtp), '–');
    assert.equal(mtp.querySelector('.skip-why').textContent, "Doesn't apply to 2 of the picked models: " + NO_MTP);
    assert.equal(mtp.title, 'About mtp.');

    await tick(page, modelLabel(page, C.rel));
    await tick(page, modelLabel(page, B.rel));
    mtp = label(page, 'mtp');
    assert.equal(mtp.classList.contains('off'), false);
    assert.equal(time(mtp), '~1 min 40 s');
    assert.equal(mtp.querySelector('.skip-why').textContent, "Doesn't apply to 1 of the picked model: " + NO_MTP);
    const draft = label(page, 'draft');
    assert.equal(draft.querySelector('.skip-why').textContent,
      "Doesn't apply to 2 of the picked models: No compatible draft model in the library. Draft models only load with the variant selected in LM Studio.");
    // a model without a skip entry for a test it has no estimate for
    assert.match(label(page, 'instructions').querySelector('.skip-why').textContent, /^Doesn't apply to 1 of the picked model: not applicable$/);
    assert.equal(page.$('.skip-why').className, 'warn-text skip-why');
  } finally {
    await page.close();
  }
});

function jobsRoute(state) {
  return () => ({ jobs: state.job ? [state.job] : [] });
}

async function confirm(page) {
  for (let i = 0; i < 5 && !page.$('dialog.ask'); i++) await settle();
  const text = page.$('dialog.ask p').textContent;
  page.$('dialog.ask button.primary').click();
  await page.idle();
  return text;
}

test('a hand tick clears the preset; the run is sent without one and its end is reported', async () => {
  const state = { job: null };
  const started = { id: 7, kind: 'tests', title: 'Test run', status: 'running', created_at: 'c7', stage: 'Starting', step: 0, total: 10 };
  const page = await opened({
    '/api/sdk': () => ({ installed: true }),
    '/api/tests/run': (body) => {
      state.body = body;
      state.job = { ...started };
      return { job: state.job, estimate_s: 10 };
    },
    '/api/jobs': jobsRoute(state),
    '/api/job': () => ({ ...state.job, result: { run_id: 3 } }),
  });
  try {
    page.$$('.presets button')[0].click();
    assert.equal(page.$$('.presets button')[0].classList.contains('on'), true);
    await tick(page, label(page, 'recall'));
    assert.equal(page.$$('.presets button.on').length, 0);
    assert.equal(page.get('picked.preset'), null);
    assert.equal(page.window.document.activeElement.dataset.key, 'test-recall', 'the focus survives the redraw');

    page.$('.run-box button.primary').click();
    const asked = await confirm(page);
    const dur = page.get('dur');
    const total = page.get('totalSeconds')(page.get('pickedModels')(), page.get('pickedTests')());
    assert.equal(asked.split('\n')[0], 'Run 6 test(s) on 2 model(s)? About ' + dur(total) + '.');
    assert.equal(asked.split('\n').filter((l) => l.startsWith('• ')).length, 5);
    assert.deepEqual(state.body, { tests: ['speed', 'memory', 'instructions', 'json', 'tools', 'recall'], rels: [A.rel, C.rel], preset: null });
    const order = page.calls.map((c) => c.path);
    assert.ok(order.indexOf('/api/sdk') < order.indexOf('/api/tests/run'));
    assert.equal(page.text('#status'), 'Tests started. Progress is in the panel at the bottom right; results appear in Reports as each test finishes.');
    assert.equal(page.$('#status').className, 'good-text');

    page.get('renderTesting')();
    assert.equal(page.$('.run-box p.warn-text').textContent, 'A test run is already in progress: a new one waits until it finishes.');

    state.job = { ...started, status: 'done', finished_at: 'f' };
    await page.get('pollJobs')();
    await page.idle();
    assert.equal(page.text('#status'), 'Test run finished: see Reports.');
    assert.equal(page.$('#status').className, 'good-text');
    assert.ok(page.calls.filter((c) => c.path === '/api/tests').length >= 2, 'the showing tab is read again');
  } finally {
    await page.close();
  }
});

test('a stopped run is reported calmly, a failed start plainly', async () => {
  const state = { job: null };
  let refuse = null;
  const page = await opened({
    '/api/sdk': () => ({ installed: true }),
    '/api/tests/run': () => {
      if (refuse) throw new Error(refuse);
      state.job = { id: 2, kind: 'tests', status: 'running', created_at: 'c2' };
      return { job: state.job };
    },
    '/api/jobs': jobsRoute(state),
  });
  try {
    page.$('.run-box button.primary').click();
    await confirm(page);
    state.job = { ...state.job, status: 'cancelled' };
    await page.get('pollJobs')();
    await page.idle();
    assert.equal(page.text('#status'), 'Test run: Stopped.');
    assert.equal(page.$('#status').className, 'muted');

    refuse = 'Choose at least one test and one model.';
    page.$('.run-box button.primary').click();
    await confirm(page);
    assert.equal(page.text('#status'), 'Test run: Choose at least one test and one model.');
    assert.equal(page.$('#status').className, 'bad-text');

    const calls = page.calls.length;
    page.$('.run-box button.primary').click();
    for (let i = 0; i < 5 && !page.$('dialog.ask'); i++) await settle();
    [...page.$$('dialog.ask button')].find((b) => b.textContent === 'Cancel').click();
    await page.idle();
    assert.equal(page.calls.slice(calls).filter((c) => c.path !== '/api/jobs').length, 0, 'Cancel sends nothing');
  } finally {
    await page.close();
  }
});

test('past runs: one row per run with counts, status colour, note and duration', async () => {
  const runs = [
    { created_at: '2026-03-01T10:00:00+00:00', finished_at: '2026-03-01T10:12:30+00:00', preset: 'quick', plan: { tests: ['speed', 'json'], rels: [A.rel] }, results: 2, status: 'done', note: null },
    { created_at: '2026-03-01T09:00:00+00:00', finished_at: '2026-03-01T09:01:00+00:00', preset: 'custom', plan: { tests: ['speed'], rels: [A.rel, B.rel] }, results: 1, status: 'cancelled', note: 'Stopped by you; the results up to then are kept.' },
    { created_at: '2026-03-01T08:00:00+00:00', finished_at: null, preset: null, plan: {}, results: 0, status: 'running', note: null },
  ];
  const page = await opened({ '/api/tests': () => reply({ runs }) });
  try {
    assert.deepEqual(page.$$('.testing-runs th').map((t) => t.textContent), ['Started', 'Preset', 'Tests', 'Models', 'Results', 'Status', 'Took']);
    const rows = page.$$('.testing-runs tbody tr').map((tr) => [...tr.children]);
    const when = page.get('when');
    assert.deepEqual(rows[0].map((td) => td.textContent), [when(runs[0].created_at), 'quick', '2', '1', '2', 'done', '12 min 30 s']);
    assert.equal(rows[0][2].title, 'speed, json');
    assert.equal(rows[0][5].className, 'good-text');
    assert.deepEqual(rows[1].map((td) => td.textContent).slice(1), ['custom', '1', '2', '1', 'cancelled ⓘ', '1 min 00 s']);
    assert.equal(rows[1][3].title, 'a-Q4.gguf, b-Q8.gguf');
    assert.equal(rows[1][5].title, 'Stopped by you; the results up to then are kept.');
    assert.equal(rows[1][5].className, 'warn-text');
    assert.deepEqual(rows[2].map((td) => td.textContent).slice(1), ['custom', '0', '0', '0', 'running', '']);
    assert.equal(rows[2][5].className, '');
  } finally {
    await page.close();
  }
  const empty = await opened();
  try {
    assert.equal(empty.$('.testing-runs p:last-child').textContent, 'No test runs yet.');
  } finally {
    await empty.close();
  }
});
