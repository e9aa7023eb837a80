'use strict';
// The Testing tab: choosing tests and models and running them. Uses kit.js, jobs.js and models.js.

// The last /api/tests reply, or null before the tab is first drawn.
let testing = null;
// What the user ticked; lives as long as the page, and the simple reports fill it too.
const picked = { tests: new Set(), rels: new Set(), preset: null };
let testingSeq = 0;

const KIND_TITLES = {
  speed: 'Speed and memory',
  quality: 'Quality: fixed questions, graded automatically',
  context: 'Long context',
  speedup: 'Speed-ups',
};

const PRESET_INFO = {
  quick: { caption: 'Quick', tip: 'Speed, memory and the agent basics: tool calling, JSON, instructions.' },
  standard: { caption: 'Standard', tip: 'Quick, plus prompt reading speed, recall at 8K and 32K, reasoning, coding and parallel requests.' },
  full: { caption: 'Full', tip: 'Everything, including recall at 128K and 256K and the speed-up tests. Hours, not minutes.' },
};

// Tests that load the model their own way; every other test shares one base load at 16K.
const OWN_LOAD_TESTS = ['prefill_long', 'recall_long', 'mtp', 'draft'];
const LONG_RUN_S = 1800;

function shortName(rel) {
  const last = String(rel || '').split('/').pop();
  return last.endsWith('.json') ? last.slice(0, -5) : last;
}

function modelSeconds(model, tests) {
  const estimate = (model && model.estimate) || {};
  let seconds = 0;
  let sharesBaseLoad = false;
  for (const id of tests) {
    if (!isNum(estimate[id])) continue;
    seconds += estimate[id];
    if (!OWN_LOAD_TESTS.includes(id)) sharesBaseLoad = true;
  }
  return seconds + (sharesBaseLoad && isNum(estimate._load) ? estimate._load : 0);
}

function pickedTests() {
  return ((testing && testing.tests) || []).map((t) => t.id).filter((id) => picked.tests.has(id));
}

function pickedModels() {
  return ((testing && testing.models) || []).filter((m) => picked.rels.has(m.rel));
}

function totalSeconds(models, tests) {
  return models.reduce((sum, m) => sum + modelSeconds(m, tests), 0);
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function setPreset(id, render) {
  picked.preset = id;
  picked.tests = new Set(((testing && testing.presets) || {})[id] || []);
  if (render) renderTesting();
}

function testingShowing() {
  return !$('#tab-testing').classList.contains('hidden');
}

// ---------------------------------------------------------------- opening the tab

async function loadTesting() {
  const box = $('#testing');
  const seq = ++testingSeq;
  try {
    if (!scan) {
      box.replaceChildren(h('p', { class: 'muted' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' Reading your models from LM Studio…'));
      scan = await api('/api/scan', {});
      scanStale = false;
      renderModels();
      notePutBack(scan);
    }
    const reply = await api('/api/tests');
    if (seq !== testingSeq) return;
    testing = reply;
  } catch (e) {
    if (seq === testingSeq) box.replaceChildren(h('p', { class: 'bad-text' }, e.message));
    return;
  }
  const models = Array.isArray(testing.models) ? testing.models : [];
  if (picked.tests.size === 0 && !picked.preset) {
    setPreset('standard', false);
    for (const m of models) if (m.selected) picked.rels.add(m.rel);
  }
  const present = new Set(models.map((m) => m.rel));
  for (const rel of [...picked.rels]) if (!present.has(rel)) picked.rels.delete(rel);
  renderTesting();
}

// ---------------------------------------------------------------- drawing

function renderTesting() {
  if (!testing) return;
  const box = $('#testing');
  // Every tick redraws the tab; the control that had the focus gets it back.
  const focused = box.contains(document.activeElement) ? document.activeElement.dataset.key : undefined;
  const tests = pickedTests();
  const models = pickedModels();
  const total = totalSeconds(models, tests);
  box.replaceChildren(testsCard(models), modelsCard(tests), runBox(tests, models, total), runsCard());
  if (focused) {
    const again = [...box.querySelectorAll('[data-key]')].find((el) => el.dataset.key === focused);
    if (again) again.focus();
  }
}

function presetButton(id, models) {
  const info = PRESET_INFO[id];
  const tests = (testing.presets || {})[id] || [];
  const on = picked.preset === id;
  return h('button', {
    type: 'button', class: 'preset' + (on ? ' on' : ''), title: info.tip, 'aria-pressed': on ? 'true' : 'false',
    'data-key': 'preset-' + id, onclick: () => setPreset(id, true),
  },
  h('span', { class: 'preset-name' }, info.caption),
  h('small', null, models.length ? 'about ' + dur(totalSeconds(models, tests)) : 'pick models below'));
}

function skipLine(test, models) {
  const skipping = models.filter((m) => !isNum((m.estimate || {})[test.id]));
  if (!skipping.length) return null;
  const reasons = [...new Set(skipping.map((m) => (m.skip && m.skip[test.id]) || 'not applicable'))];
  return h('small', { class: 'warn-text skip-why' },
    "Doesn't apply to " + skipping.length + ' of the picked model' + (skipping.length === 1 ? '' : 's') + ': ' + reasons.join(' '));
}

function testLabel(test, models) {
  const applying = models.filter((m) => isNum((m.estimate || {})[test.id]));
  const seconds = applying.reduce((sum, m) => sum + m.estimate[test.id], 0);
  const box = h('input', {
    type: 'checkbox', 'data-key': 'test-' + test.id, checked: picked.tests.has(test.id),
    'aria-label': test.name,
    onchange: (e) => {
      if (e.target.checked) picked.tests.add(test.id);
      else picked.tests.delete(test.id);
      picked.preset = null;
      renderTesting();
    },
  });
  return h('label', { class: 'test' + (models.length && !applying.length ? ' off' : ''), title: test.about, 'data-test': test.id },
    box,
    h('span', { class: 'test-text' }, h('b', null, test.name), h('small', null, test.about), skipLine(test, models)),
    h('span', { class: 'test-time' }, applying.length ? '~' + dur(seconds) : '–'));
}

function testsCard(models) {
  const catalogue = testing.tests || [];
  return h('div', { class: 'card testing-tests' },
    h('h3', null, '1. Pick a preset, or tick tests yourself'),
    h('div', { class: 'bar presets' }, Object.keys(PRESET_INFO).map((id) => presetButton(id, models))),
    Object.entries(KIND_TITLES).map(([kind, title]) => {
      const tests = catalogue.filter((t) => t.kind === kind);
      if (!tests.length) return null;
      return [h('h4', null, title), h('div', { class: 'test-grid' }, tests.map((t) => testLabel(t, models)))];
    }).flat());
}

function modelLabel(model, tests) {
  const facts = [String(model.format || '').toUpperCase(), gib(model.weights_bytes), 'max ' + tok(model.model_max_context),
    model.selected ? 'selected in LM Studio' : 'other variant: loaded by file name'];
  const box = h('input', {
    type: 'checkbox', 'data-key': 'model-' + model.rel, checked: picked.rels.has(model.rel),
    'aria-label': shortName(model.rel),
    onchange: (e) => {
      if (e.target.checked) picked.rels.add(model.rel);
      else picked.rels.delete(model.rel);
      renderTesting();
    },
  });
  return h('label', { class: 'model-pick', title: model.concrete || model.rel, 'data-rel': model.rel },
    box,
    h('span', { class: 'test-text' }, h('b', null, shortName(model.rel)), h('small', null, facts.join(' · ')),
      model.measured_speed === false ? h('small', { class: 'muted' }, 'Speed not measured yet, so its time is a guess.') : null),
    h('span', { class: 'test-time' }, tests.length ? '~' + dur(modelSeconds(model, tests)) : ''));
}

function pickAll(which) {
  const models = testing.models || [];
  picked.rels = new Set(models.filter(which).map((m) => m.rel));
  renderTesting();
}

function modelsCard(tests) {
  const models = testing.models || [];
  return h('div', { class: 'card testing-models' },
    h('h3', null, '2. Pick models'),
    h('div', { class: 'bar' },
      h('button', { type: 'button', 'data-key': 'all', title: 'Tick every model and variant in the library.', onclick: () => pickAll(() => true) }, 'All'),
      h('button', { type: 'button', 'data-key': 'selected', title: 'Tick only the variant LM Studio uses for each model.', onclick: () => pickAll((m) => m.selected === true) }, 'Selected variants only'),
      h('button', { type: 'button', 'data-key': 'none', title: 'Untick every model.', onclick: () => pickAll(() => false) }, 'None')),
    h('div', { class: 'test-grid' }, models.map((m) => modelLabel(m, tests))));
}

function runBox(tests, models, total) {
  const ready = tests.length > 0 && models.length > 0;
  const long = total > LONG_RUN_S;
  const active = lastJobs.some((j) => j.kind === 'tests' && isActive(j));
  const button = h('button', {
    type: 'button', class: 'primary', 'data-key': 'run', disabled: !ready,
    title: 'Start the tests in the background. You can watch progress in the panel at the bottom right, or leave and come back.',
    onclick: () => runTests(button, total),
  }, 'Run tests');
  return h('div', { class: 'run-box' + (long ? ' long' : '') },
    h('p', { class: 'run-total' }, h('b', null, ready
      ? plural(tests.length, 'test') + ' on ' + plural(models.length, 'model') + ' · about ' + dur(total)
      : 'Pick at least one test and one model')),
    long
      ? h('p', { class: 'warn-text' }, 'This is a long run. It works in the background: start it, then come back to the Reports tab later. The estimate is rough; models that think before answering take longer.')
      : h('p', { class: 'muted' }, "A rough estimate from each model's measured speed. Models that think before answering take longer."),
    active ? h('p', { class: 'warn-text' }, 'A test run is already in progress: a new one waits until it finishes.') : null,
    button);
}

function runRow(run) {
  const plan = run.plan || {};
  const tests = Array.isArray(plan.tests) ? plan.tests : [];
  const rels = Array.isArray(plan.rels) ? plan.rels : [];
  const cls = run.status === 'done' ? 'good-text' : run.status === 'running' ? null : 'warn-text';
  const took = run.finished_at ? (Date.parse(run.finished_at) - Date.parse(run.created_at)) / 1000 : null;
  return h('tr', null,
    h('td', null, when(run.created_at)),
    h('td', null, run.preset || 'custom'),
    h('td', { class: 'num', title: tests.join(', ') }, String(tests.length)),
    h('td', { class: 'num', title: rels.map(shortName).join(', ') }, String(rels.length)),
    h('td', { class: 'num' }, String(run.results ?? 0)),
    h('td', { class: cls, title: run.note || null }, String(run.status || '') + (run.note ? ' ⓘ' : '')),
    h('td', null, isNum(took) ? dur(took) : ''));
}

function runsCard() {
  const runs = Array.isArray(testing.runs) ? testing.runs : [];
  return h('div', { class: 'card testing-runs' },
    h('h3', null, 'Past test runs'),
    h('p', { class: 'muted' }, "Every result is kept. The reports use each model's newest result for each test."),
    runs.length
      ? h('table', null,
        h('thead', null, h('tr', null, ['Started', 'Preset', 'Tests', 'Models', 'Results', 'Status', 'Took'].map((t) => h('th', null, t)))),
        h('tbody', null, runs.map(runRow)))
      : h('p', { class: 'muted' }, 'No test runs yet.'));
}

// ---------------------------------------------------------------- running

async function refreshTesting() {
  try {
    testing = await api('/api/tests');
    renderTesting();
  } catch (e) {
    // The list on screen stays; the next opening of the tab reads it again.
  }
}

function testRunEnded(ok, message) {
  if (ok) {
    status('Test run finished: see Reports.', 'good-text');
    if (!$('#tab-reports').classList.contains('hidden') && typeof loadReports === 'function') loadReports();
  } else {
    status('Test run: ' + message, message === 'Stopped.' ? 'muted' : 'bad-text');
  }
  if (testingShowing()) loadTesting();
}

async function runTests(button, total) {
  const tests = pickedTests();
  const rels = pickedModels().map((m) => m.rel);
  const yes = await ask('Run ' + tests.length + ' test(s) on ' + rels.length + ' model(s)? About ' + dur(total) + '.\n\n' + [
    'Each model is loaded on its own as a test copy, next to whatever you already have loaded, then unloaded. Models you loaded yourself are left alone.',
    "LM Studio refuses a load that won't fit in memory: those tests are skipped and the report says why.",
    "Don't load or unload these models in LM Studio until it finishes.",
    'No settings are changed, except that the Draft MTP test on a variant loaded by file name switches MTP in its settings file and puts the file back afterwards.',
    'Keep the app open. Stop the run any time from the panel at the bottom right. Completed results are kept.',
  ].map((line) => '• ' + line).join('\n'));
  if (!yes) return;
  button.disabled = true;
  try {
    await api('/api/sdk');
    runJob('/api/tests/run', { tests, rels, preset: picked.preset || null })
      .then(() => testRunEnded(true), (e) => testRunEnded(false, e.message));
    status('Tests started. Progress is in the panel at the bottom right; results appear in Reports as each test finishes.', 'good-text');
    setTimeout(refreshTesting, 1500);
  } catch (e) {
    status(e.message, 'bad-text');
  } finally {
    button.disabled = false;
  }
}

if (!$('#testing').hasChildNodes()) $('#testing').append(h('p', { class: 'muted' }, 'Loading…'));
