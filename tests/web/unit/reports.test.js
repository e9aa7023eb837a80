'use strict';
// Report data, facts, agent score, chart kit, CSV and both report modes, on hand-made rows in
// the worker's stored formats.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const GiB = 2 ** 30;
const sent = [];
let exportFails = null;
const page = loadPage({
  '/api/export': (body) => {
    if (exportFails) throw new Error(exportFails);
    sent.push(body);
    return { path: '/tmp/' + body.name + '.csv' };
  },
  '/api/print': () => ({}),
});
test.after(() => page.close());
const fn = (name) => page.get(name);
// Values built in the page's realm compare by their JSON form (their prototypes differ from ours).
const same = (actual, expected, message) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);

// ---------------------------------------------------------------- fixture rows

let tick = 0;
const at = () => new Date(Date.UTC(2026, 2, 1, 9, 0, tick++)).toISOString().replace('.000Z', '+00:00');

function model(rel, o = {}) {
  return {
    rel, concrete: rel.replace(/\.json$/, ''), format: 'gguf', model_key: rel.split('/').slice(0, 2).join('/'), selected: true,
    weights_bytes: 4 * GiB, overhead_bytes: 0.5 * GiB, kv_fixed: 0, kv_per_token: 131072, model_max_context: 131072,
    current_context: 8192, proposed_context: 32768, budget_bytes: 12 * GiB, mtp_supported: false, memory_now: 5.5 * GiB, ...o,
  };
}
const row = (rel, test, status, result) => ({ run_id: 1, created_at: at(), rel, model_key: rel.split('/').slice(0, 2).join('/'), test, status, result });
const ok = (rel, test, result) => row(rel, test, 'ok', result);
const speed = (tps, o = {}) => ({ runs: [], tokens_per_second: tps, min: tps - 1, max: tps + 1, stdev: 0.8, time_to_first_token_s: 0.3, load_seconds: 4.1, context: 16384, ...o });
const graded = (passed, total, missed = []) => ({
  score: passed / total, passed, total,
  items: Array.from({ length: total }, (_, i) => ({ id: 'q' + (i + 1), passed: !missed.includes('q' + (i + 1)), answer: 'x', note: missed.includes('q' + (i + 1)) && i === 0 ? 'Empty reply.' : '', seconds: 1, tokens: 20 })),
});
const recall = (sizes) => ({ sizes: Object.fromEntries(Object.entries(sizes).map(([s, e]) => [s, typeof e === 'string' ? { skipped: e } : { of: 3, by_color: {}, seconds: 12.5, answer: 'red=1234', note: '', ...e }])) });
const prefill = (sizes) => ({ sizes: Object.fromEntries(Object.entries(sizes).map(([s, [pps, ttft]]) => [s, { prompt_tokens: Number(s), prompt_tokens_per_second: pps, time_to_first_token_s: ttft }])) });
const levels = (a, b, c) => ({ levels: { 1: { total_tokens_per_second: a, per_request_tokens_per_second: a }, 2: { total_tokens_per_second: b, per_request_tokens_per_second: b / 2 }, 4: { total_tokens_per_second: c, per_request_tokens_per_second: c / 4 } } });
const bench = (rel, kind, result) => ({ rel, kind, created_at: at(), result });

// Every test of the catalogue on one file, as a Full run stores them.
function fullRun(rel, k = 1) {
  return [
    ok(rel, 'speed', speed(40 * k)),
    ok(rel, 'memory', { measured_bytes: 5.2 * GiB * k, context: 16384, estimate_bytes: 5.6 * GiB * k, weights_bytes: 4 * GiB, note: '' }),
    ok(rel, 'concurrency', levels(40 * k, 70 * k, 110 * k)),
    ok(rel, 'prefill', prefill({ 1024: [900 * k, 1.2], 8192: [800 * k, 10.5] })),
    ok(rel, 'recall', recall({ 8192: { found: 3 }, 32768: { found: 2 } })),
    ok(rel, 'instructions', graded(6, 7, ['q3'])),
    ok(rel, 'json', graded(4, 4)),
    ok(rel, 'tools', graded(5, 7, ['q1', 'q6'])),
    ok(rel, 'reasoning', graded(9, 10, ['q2'])),
    ok(rel, 'coding', graded(7, 8, ['q5'])),
    ok(rel, 'prefill_long', prefill({ 32768: [600 * k, 55] })),
    ok(rel, 'recall_long', recall({ 131072: { found: 1 }, 262144: 'The model\'s maximum context (131,072 tokens) is too short.' })),
    row(rel, 'mtp', 'skipped', { reason: 'No multi-token-prediction layers.' }),
    ok(rel, 'draft', { baseline_runs: [], drafts: { 'org/tiny': { speedup: 0.12, engaged: true, recommend: true } }, best: 'org/tiny', recommend: true, explanation: '' }),
  ];
}

const A = 'org/alpha/alpha-Q4_K_M.gguf.json';
const A8 = 'org/alpha/alpha-Q8_0.gguf.json';
const B = 'org/beta/beta-Q4_K_M.gguf.json';

function data(models, results = [], benchmarks = [], runs = [{ created_at: '2026-03-01T09:00:00Z', status: 'done' }]) {
  return { target: 'this computer', models: Object.fromEntries(models.map((m) => [m.rel, m])), results, runs, benchmarks };
}

function draw(d, simple) {
  page.set('reportData', d);
  page.set('simpleMode', simple);
  fn('renderReports')();
}

const facts = (d) => fn('buildFacts')(d);
const card = (id) => page.$('#report-' + id);
const texts = (sel) => page.$$(sel).map((e) => e.textContent);
// An SVG label's visible text, without its <title> (the full name shown on hover).
const labels = (sel) => page.$$(sel).map((e) => [...e.childNodes].filter((n) => n.nodeName !== 'title').map((n) => n.textContent).join(''));

// ---------------------------------------------------------------- facts

test('facts: newest "ok" row feeds the figures, the newest row of any status is kept apart', () => {
  const d = data([model(A), model(B)], [
    ok(A, 'speed', speed(41.5, { min: 40, max: 43 })),
    row(A, 'speed', 'failed', { error: 'RuntimeError: unload failed' }),
    ok(A, 'recall', recall({ 8192: { found: 3 }, 32768: { found: 2 } })),
    ok(A, 'mtp', { speedup: 0.3, engaged: false }),
  ], [bench(B, 'speed', { tokens_per_second: 22, load_seconds: 6.5 }), bench(A, 'speed', { tokens_per_second: 99, load_seconds: 1 })]);
  const [a, b] = facts(d);
  assert.equal(a.tps, 41.5);
  same([a.tpsMin, a.tpsMax], [40, 43]);
  assert.equal(a.latest.speed.status, 'failed');
  assert.equal(a.skipped.speed, 'RuntimeError: unload failed');
  assert.match(a.tpsSource, /^Generation speed test, /);
  assert.equal(a.load, 4.1);
  assert.equal(a.recallBest, 8192);
  assert.equal(a.recallScore, (1 + 2 / 3) / 2);
  assert.equal(a.mtpGain, undefined, 'MTP that did not engage has no gain');
  assert.equal(b.tps, 22);
  assert.equal(b.load, 6.5);
  assert.equal(b.tpsMin, undefined);
  assert.match(b.tpsSource, /^Benchmark on the Models tab, /);
  assert.equal(b.perGb, 22 / 4);
});

test('facts: recall entries that are skipped, erroneous or out of range never count', () => {
  const valid = fn('validRecall');
  const cases = [
    [{ found: 3, of: 3 }, true], [{ found: 0, of: 3 }, true], [{ found: 4, of: 3 }, false], [{ found: 1.5, of: 3 }, false],
    [{ found: 1, of: 0 }, false], [{ found: '3', of: 3 }, false], [{ found: 3, of: 3, skipped: 'too short' }, false],
    [{ found: 3, of: 3, error: 'TimeoutError: x' }, false], [null, false], [undefined, false],
  ];
  for (const [x, want] of cases) assert.equal(valid(x), want, JSON.stringify(x));
  const [f] = facts(data([model(A)], [ok(A, 'recall', { sizes: { 8192: { found: 4, of: 3 }, 32768: { found: 3, of: 3, error: 'x' } } })]));
  assert.equal(f.recallBest, undefined);
  assert.equal(f.recallScore, undefined);
  assert.equal(Object.keys(f.recall).length, 2, 'the entries are still there for the recall map');
});

test('facts: quality, concurrency, draft and a result lacking its fields', () => {
  const [f, g] = facts(data([model(A), model(B)], [...fullRun(A), ok(B, 'speed', {}), ok(B, 'json', { passed: 1 })]));
  assert.equal(f.qualityN, 5);
  assert.equal(f.qualityScore, (6 / 7 + 1 + 5 / 7 + 0.9 + 7 / 8) / 5);
  assert.equal(f.conc[4].total_tokens_per_second, 110);
  same([f.draftBest, f.draftGain], ['org/tiny', 0.12]);
  assert.equal(f.prefill[32768].prompt_tokens_per_second, 600);
  assert.equal(f.recall[262144].skipped, "The model's maximum context (131,072 tokens) is too short.");
  assert.equal(g.tps, undefined);
  assert.equal(g.qualityN, 0);
});

// ---------------------------------------------------------------- agent score

test('agent score: parts, weights and the context scale', () => {
  const score = fn('agentScore');
  const weights = fn('AGENT_WEIGHTS');
  const saved = { ...weights };
  try {
    const d = data([model(A, { current_context: 4096 }), model(B, { current_context: null, model_max_context: 2097152 })], [...fullRun(A), ok(B, 'speed', speed(20))]);
    const all = facts(d);
    const [a, b] = all.map((f) => score(f, all));
    const part = (s, key) => s.parts.find((p) => p.key === key).value;
    assert.equal(part(a, 'context'), 0, '4K scores 0');
    assert.equal(part(b, 'context'), 1, 'the maximum stands in for the default context; 2M scores 1');
    assert.equal(part(a, 'speed'), 1);
    assert.equal(part(b, 'speed'), 0.5);
    assert.equal(part(a, 'format'), (6 / 7 + 1) / 2);
    same(b.missing, ['tools', 'recall', 'format']);
    assert.ok(Math.abs(b.total - (0.5 * 20 + 1 * 15) / 100) < 1e-12);
    for (const k of Object.keys(weights)) weights[k] = 0;
    same(all.map((f) => score(f, all).total), [0, 0]);
  } finally {
    Object.assign(weights, saved);
  }
});

// ---------------------------------------------------------------- formats and chart kit

test('formats and ticks', () => {
  const cases = [
    ['kTok', 8192, '8K'], ['kTok', 1048576, '1M'], ['kTok', 500, '500'], ['kTok', 131072, '128K'],
    ['f1', 41.25, '41.3'], ['f1', null, '–'], ['fSec', 9.876, '9.88'], ['fSec', 12.34, '12.3'], ['fPct', 0.856, '86%'],
    ['fGib', 1.5 * GiB, '1.5'], ['fGib', undefined, '–'], ['fInt', 'x', '–'],
  ];
  for (const [name, x, want] of cases) assert.equal(fn(name)(x), want, `${name}(${x})`);
  const ticks = fn('niceTicks');
  same(ticks(47), [0, 10, 20, 30, 40, 50]);
  same(ticks(0), [0, 1]);
  same(ticks(-3), [0, 1]);
  same(ticks(1), [0, 0.2, 0.4, 0.6, 0.8, 1]);
  same(ticks(0.7, 3), [0, 0.25, 0.5, 0.75]);
  assert.equal(fn('cut')('abcdefghij', 5), 'abcd…');
});

test('a doubling scale whose values are all 8192 has one tick and a span of 1', () => {
  const el = fn('dotRows')([{ name: 'm', values: [8192, 8192, null] }], [{ label: 'a', fmt: String }, { label: 'b', fmt: String }, { label: 'c', fmt: String }], { doubling: true });
  const ticks = [...el.querySelectorAll('text.tick')].map((t) => t.textContent);
  same(ticks, ['8K']);
  const circle = el.querySelector('svg.chart circle');
  assert.equal(Number(circle.getAttribute('cx')), 230, 'log2(8192) − lo over a span of 1');
});

test('bar paths round the data end only, and shrink the radius for short bars', () => {
  const bar = fn('barPath');
  assert.equal(bar(230, 300, 15), 'M230,7H296A4,4 0 0 1 300,11V19A4,4 0 0 1 296,23H230Z');
  assert.equal(bar(560, 540, 15), 'M560,7H544A4,4 0 0 0 540,11V19A4,4 0 0 0 544,23H560Z');
  assert.equal(bar(230, 232, 15), 'M230,7H230A2,2 0 0 1 232,9V21A2,2 0 0 1 230,23H230Z');
});

// ---------------------------------------------------------------- CSV

test('CSV cells: formulas neutralised, numbers kept, quoting, CRLF between lines only', () => {
  const cols = [{ label: 'Model', value: (r) => r.a }, { label: 'Value, raw', value: (r) => r.b, csv: (r) => r.c }];
  const rows = [
    { a: '-5', b: 'x', c: -5 }, { a: '-x', b: 'x', c: '=1+1' }, { a: '+1', c: '@SUM(A1)' }, { a: '-.5', c: null },
    { a: 'a "q", b', c: '\tx' }, { a: 'two\nlines', c: '-' },
  ];
  assert.equal(fn('csvText')(cols, rows), [
    'Model,"Value, raw"', '-5,-5', "'-x,'=1+1", "'+1,'@SUM(A1)", '-.5,', '"a ""q"", b",\'\tx', '"two\nlines",-',
  ].join('\r\n'));
});

test('CSV export: one request with the name and text; a failure shows in the status line', async () => {
  sent.length = 0;
  await fn('downloadCsv')('lorvane-load', [{ label: 'Model', value: (r) => r }], ['m']);
  same(sent, [{ name: 'lorvane-load', text: 'Model\r\nm' }]);
  exportFails = 'the table is too large to export (over 64 MiB)';
  try {
    await fn('downloadCsv')('lorvane-load', [], []);
    assert.equal(page.text('#status'), exportFails);
    assert.equal(page.$('#status').className, 'bad-text');
  } finally {
    exportFails = null;
  }
});

// ---------------------------------------------------------------- advanced mode

const ADVANCED_IDS = ['leaderboard', 'fastest', 'prefill', 'ttft', 'context', 'recall', 'memory', 'mem-check', 'per-gb', 'quality',
  'speed-quality', 'agents', 'concurrency', 'load', 'speedups', 'variants', 'trends'];

test('no data at all: tiles, leaderboard, "Go to Testing" with each card\'s needs, and the memory card still drawn', () => {
  draw(data([model(A), model(B, { memory_now: null })], [], [], []), false);
  same(page.$$('#reports .card.report').map((c) => c.id), ADVANCED_IDS.map((id) => 'report-' + id));
  same(texts('.stat-tiles .tile-value'), Array(4).fill('Not measured yet'));
  assert.match(card('leaderboard').textContent, /No data yet\. Run the Quick or Standard preset from the Testing tab\./);
  assert.match(page.text('.report-head'), /No test results yet: charts below fill in as tests run\./);
  const needs = {
    fastest: 'Generation speed', prefill: 'Prompt reading speed', recall: 'Long-context recall', 'mem-check': 'Real memory use',
    quality: 'the quality tests (Tool calling, JSON, Instruction following, Reasoning, Coding)', concurrency: 'Several requests at once',
    speedups: 'the Draft MTP and Draft-model tests (Full preset), or Generation speed on two variants of a model',
  };
  for (const [id, text] of Object.entries(needs)) {
    assert.equal(card(id).querySelector('p.muted').textContent, 'No data yet. Run ' + text + ' from the Testing tab.', id);
    assert.equal(card(id).querySelector('button').textContent, 'Go to Testing', id);
  }
  // The memory card needs only a scan: it shows the file with an estimate, and not the other.
  same(labels('#report-memory .row-label'), ['alpha-Q4_K_M.gguf']);
  assert.ok(card('memory').querySelector('line.budget'));
  assert.match(card('trends').textContent, /Needs at least two Generation speed runs/);
  assert.match(card('variants').textContent, /No data yet\. Tick two variants/);
  page.$('#report-fastest button').click();
  assert.equal(page.$('#tab-testing').classList.contains('hidden'), false, 'Go to Testing opens the tab');
  page.get('openTab')('reports');
});

test('every card draws with a full run of two models and one benchmark-only model', () => {
  const C = 'org/gamma/gamma.gguf.json';
  draw(data([model(A), model(A8, { selected: false, weights_bytes: 8 * GiB }), model(B), model(C)],
    [...fullRun(A), ...fullRun(A8, 1.2), ...fullRun(B, 0.5), ok(A, 'speed', speed(44))],
    [bench(C, 'speed', { tokens_per_second: 30, load_seconds: 5 }), bench(B, 'mtp', { speedup: -0.08, engaged: true })]), false);
  for (const id of ADVANCED_IDS) assert.doesNotMatch(card(id).textContent, /No data yet|Needs at least|Go to Testing/, id);
  // A missing value never shows as program text.
  assert.doesNotMatch(page.text('#reports'), /null|undefined|NaN|\[object/);
  same(texts('.stat-tiles .tile-name'), ['alpha-Q8_0.gguf', 'alpha-Q8_0.gguf', 'alpha-Q4_K_M.gguf', 'alpha-Q4_K_M.gguf']);
  same(labels('#report-fastest .row-label'), ['★ alpha-Q8_0.gguf', 'alpha-Q4_K_M.gguf', 'gamma.gguf', 'beta-Q4_K_M.gguf']);
  // Variant rows, MTP and draft items, largest gain first.
  const items = labels('#report-speedups .row-label');
  assert.ok(items.includes('alpha-Q8_0.gguf vs the selected variant'), items.join(' | '));
  assert.ok(items.includes('beta-Q4_K_M.gguf · MTP'));
  assert.ok(items.includes('alpha-Q4_K_M.gguf · draft tiny'));
  assert.equal(items[items.length - 1], 'beta-Q4_K_M.gguf · MTP');
  // Recall map: valid, invalid and untested cells.
  const recallRow = [...card('recall').querySelectorAll('table.heat tbody tr')].find((tr) => tr.firstChild.textContent === 'alpha-Q4_K_M.gguf');
  same([...recallRow.children].slice(1).map((td) => td.textContent), ['3/3 ✓', '2/3', '1/3', 'n/a']);
  assert.equal(recallRow.children[4].title, "The model's maximum context (131,072 tokens) is too short.");
  // The trend: alpha has two speed runs, the others one.
  same(texts('#report-trends .trend b'), ['alpha-Q4_K_M.gguf']);
  assert.match(page.text('#report-trends .trend .muted'), /^40\.0 → 44\.0 tokens\/s \(\+10\.0%\) over 2 runs$/);
  // Variant face-off: the faster variant's speed is bold green.
  const best = card('variants').querySelector('tbody tr td.best');
  assert.equal(best.textContent, '48.0');
});

test('ties keep the earlier file; a quality category that only failed reads "failed", one never run "–"', () => {
  draw(data([model(A), model(B)], [
    ok(A, 'speed', speed(30)), ok(B, 'speed', speed(30)),
    ok(A, 'json', graded(3, 4, ['q2'])), row(A, 'coding', 'failed', { error: 'TimeoutError: the request took longer than 900 s' }),
  ]), false);
  assert.equal(page.$$('.stat-tiles .tile-name')[1].textContent, 'alpha-Q4_K_M.gguf');
  const cells = [...card('quality').querySelectorAll('table.heat tbody tr:first-child td')];
  same(cells.map((c) => c.textContent), ['alpha-Q4_K_M.gguf', '–', '3/4', '–', '–', 'failed', '75%']);
  assert.equal(cells[5].title, 'TimeoutError: the request took longer than 900 s');
  assert.equal(cells[2].title, 'Missed: q2');
});

test('leaderboard: best cells starred, "First word at 8K (s)" sorts shortest first with " ▲", CSV of every shown file', async () => {
  sent.length = 0;
  draw(data([model(A), model(B), model('org/none/none.gguf.json', { current_context: null })], [
    ok(A, 'prefill', prefill({ 8192: [800, 10.5] })), ok(B, 'prefill', prefill({ 8192: [1200, 7.2] })), ok(A, 'speed', speed(40)),
  ]), false);
  const board = () => [...card('leaderboard').querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));
  assert.equal(board().length, 2, 'a file without any value is left out');
  const heading = [...card('leaderboard').querySelectorAll('th button')].find((b) => b.textContent.startsWith('First word at 8K (s)'));
  heading.click();
  const after = [...card('leaderboard').querySelectorAll('th button')].find((b) => b.textContent.startsWith('First word at 8K (s)'));
  assert.equal(after.textContent, 'First word at 8K (s) ▲');
  same(board().map((r) => [r[0], r[4]]), [['beta-Q4_K_M.gguf', '★ 7.20'], ['alpha-Q4_K_M.gguf', '10.5']]);
  after.click();
  assert.equal(board()[0][0], 'alpha-Q4_K_M.gguf');
  [...card('leaderboard').querySelectorAll('.tools button')][0].click();
  await settle();
  const lines = sent[0].text.split('\r\n');
  assert.equal(sent[0].name, 'lorvane-overview');
  assert.equal(lines[0], 'Model,Agent score,Tokens/s,Reading 8K (tokens/s),First word at 8K (s),Your context,Proven context,Memory at 16K (GiB),Quality');
  assert.equal(lines.length, 4, 'rows without data included');
  assert.equal(lines[3], 'none.gguf,,,,,,,,');
});

test('the variant switch hides unselected files everywhere and the variant rows of the speed-ups', () => {
  const d = data([model(A), model(A8, { selected: false })], [ok(A, 'speed', speed(40)), ok(A8, 'speed', speed(50)), ok(A8, 'json', graded(4, 4))]);
  draw(d, false);
  assert.equal(page.$$('#report-speedups .row-label').length, 1);
  [...page.$$('.report-head button')].find((b) => b.textContent === 'Showing: all variants').click();
  const on = [...page.$$('.report-head button')].find((b) => b.textContent === 'Showing: selected variants');
  assert.equal(on.getAttribute('aria-pressed'), 'true');
  assert.match(card('speedups').textContent, /No data yet/);
  assert.match(card('quality').textContent, /No data yet/);
  same(labels('#report-fastest .row-label'), ['★ alpha-Q4_K_M.gguf']);
  on.click();
});

test('agent weights: typing redraws the card only; negative input counts as 0', () => {
  const weights = fn('AGENT_WEIGHTS');
  const saved = { ...weights };
  try {
    draw(data([model(A), model(B)], [...fullRun(A), ok(B, 'speed', speed(80))]), false);
    const tiles = page.$('.stat-tiles');
    const total = () => page.$$('#report-agents .row .value').map((t) => t.textContent);
    same(total().length, 2);
    for (const key of ['tools', 'recall', 'context', 'format']) {
      const field = page.$(`#report-agents input[data-part="${key}"]`);
      field.value = key === 'tools' ? '-5' : '0';
      field.dispatchEvent(new page.window.Event('input'));
    }
    assert.equal(weights.tools, 0);
    // Only speed counts now: beta is the fastest, so it leads with the full score.
    same(labels('#report-agents .row-label'), ['★ beta-Q4_K_M.gguf', 'alpha-Q4_K_M.gguf']);
    same(total(), ['100 / 100', '50 / 100']);
    assert.equal(page.$('.stat-tiles'), tiles, 'the tiles were not redrawn');
    assert.equal(page.document.activeElement, page.$('#report-agents input[data-part="format"]'));
  } finally {
    Object.assign(weights, saved);
  }
});

test('export all results: every row with its summary and its JSON', async () => {
  sent.length = 0;
  const rows = [...fullRun(A), row(B, 'speed', 'skipped', { reason: "LM Studio couldn't load the model: out of memory" }), row(B, 'json', 'failed', { error: 'ValueError: x' })];
  draw(data([model(A), model(B)], rows), false);
  [...page.$$('.report-head button')].find((b) => b.textContent === 'Export all results (CSV)').click();
  await settle();
  const lines = sent[0].text.split('\r\n');
  assert.equal(sent[0].name, 'lorvane-all-results');
  assert.equal(lines[0], 'When,Run,Model file,Model,Test,Status,Summary,Full result (JSON)');
  assert.equal(lines.length, rows.length + 1);
  const summaries = Object.fromEntries(rows.map((r, i) => [r.rel + ' ' + r.test, fn('summarize')(r)]));
  same(summaries, {
    [A + ' speed']: '40.0 tokens/s', [A + ' memory']: '5.2 GiB', [A + ' concurrency']: '1: 40.0, 2: 70.0, 4: 110.0',
    [A + ' prefill']: '1K: 900 tokens/s, 8K: 800 tokens/s', [A + ' recall']: '8K: 3/3, 32K: 2/3', [A + ' instructions']: '6/7',
    [A + ' json']: '4/4', [A + ' tools']: '5/7', [A + ' reasoning']: '9/10', [A + ' coding']: '7/8', [A + ' prefill_long']: '32K: 600 tokens/s',
    [A + ' recall_long']: '128K: 1/3, 256K: n/a', [A + ' mtp']: 'No multi-token-prediction layers.', [A + ' draft']: '',
    [B + ' speed']: "LM Studio couldn't load the model: out of memory", [B + ' json']: 'ValueError: x',
  });
  assert.ok(lines[1].endsWith(',"{""runs"":[],""tokens_per_second"":40,""min"":39,""max"":41,""stdev"":0.8,""time_to_first_token_s"":0.3,""load_seconds"":4.1,""context"":16384}"'));
});

test('a model name holding markup and a formula reaches the page, the SVG and the CSV only as text', async () => {
  sent.length = 0;
  const evil = 'org/x/<img src=x onerror="window.__pwned=1">=HYPERLINK("e").gguf.json';
  const d = data([model(evil, { concrete: '<svg onload="window.__pwned=2"><script>window.__pwned=3</script>' })], [...fullRun(evil), ok(evil, 'speed', speed(50))]);
  for (const simple of [false, true]) {
    draw(d, simple);
    assert.equal(page.$$('#reports img, #reports script, #reports svg svg svg, #reports foreignObject').length, 0);
    assert.equal(page.window.__pwned, undefined);
  }
  assert.match(page.text('#reports'), /<img src=x onerror="window\.__pwned=1">=HYPERLINK/);
  draw(d, false);
  const title = page.$('#report-fastest .row-label title');
  assert.equal(title.textContent, '<svg onload="window.__pwned=2"><script>window.__pwned=3</script>');
  page.$('#report-load .tools button:last-child').click();
  await settle();
  assert.equal(sent[0].text.split('\r\n')[1], '"<img src=x onerror=""window.__pwned=1"">=HYPERLINK(""e"").gguf",4.1');
  // The name starts with "<", which no spreadsheet runs; a name starting "=" gets the apostrophe.
  const formula = 'org/y/=cmd|calc.gguf.json';
  draw(data([model(formula)], [ok(formula, 'speed', speed(20))]), false);
  sent.length = 0;
  page.$('#report-load .tools button:last-child').click();
  await settle();
  assert.equal(sent[0].text.split('\r\n')[1], "'=cmd|calc.gguf,4.1");
});

// ---------------------------------------------------------------- simple mode

const goal = (id) => fn('simpleGoals').find((g) => g.id === id);

test('compareFor: leaders within 5 % for rates and five points for questions', () => {
  const compare = fn('compareFor');
  const two = (a, b) => facts(data([model(A), model(B)], [a, b]));
  const cases = [
    ['speed', ok(A, 'speed', speed(40)), ok(B, 'speed', speed(38.2)), 2, 'Too close to call'],
    ['speed', ok(A, 'speed', speed(40)), ok(B, 'speed', speed(38)), 1, 'Best measured result'],
    ['coding', ok(A, 'coding', graded(9, 10)), ok(B, 'coding', { ...graded(17, 20), total: 10, passed: 8.5, score: 0.85 }), 1, 'One measured result'],
    ['coding', ok(A, 'coding', { score: 0.9, passed: 90, total: 100, items: [] }), ok(B, 'coding', { score: 0.85, passed: 85, total: 100, items: [] }), 2, 'Too close to call'],
    ['coding', ok(A, 'coding', { score: 0.9, passed: 900, total: 1000, items: [] }), ok(B, 'coding', { score: 0.849, passed: 849, total: 1000, items: [] }), 1, 'Best measured result'],
    ['coding', ok(A, 'coding', graded(0, 8)), ok(B, 'coding', graded(0, 8)), 0, 'No successful answers'],
    ['everyday', ok(A, 'instructions', graded(6, 7)), ok(B, 'instructions', graded(6, 6)), 0, 'More testing needed'],
  ];
  for (const [id, a, b, leaders, note] of cases) {
    const c = compare(two(a, b), goal(id), 32768);
    same([c.leaders.length, c.note], [leaders, note], `${id}: ${JSON.stringify([a.result.score ?? a.result.tokens_per_second, b.result.score ?? b.result.tokens_per_second])}`);
  }
  const counts = compare(two(ok(A, 'coding', graded(7, 8)), ok(B, 'coding', graded(9, 10))), goal('coding'), 32768);
  assert.equal(counts.note, 'Test settings or question counts differ. Retest together for a fair comparison.');
  assert.equal(counts.leaders.length, 0);
});

test('reasonFor: the first reason that holds', () => {
  const reason = fn('reasonFor');
  const [f] = facts(data([model(A)], [
    row(A, 'speed', 'failed', { error: 'RuntimeError: x' }),
    row(A, 'mtp', 'skipped', { reason: 'No multi-token-prediction layers.' }),
    row(A, 'memory', 'skipped', { reason: 'The test copy shares its weights with a loaded model.' }),
    ok(A, 'recall', recall({ 8192: { found: 3 }, 32768: "The model's maximum context is 16,384 tokens." })),
    ok(A, 'recall_long', { sizes: { 131072: { error: 'TimeoutError: x' }, 262144: { skipped: 'LM Studio could not load it' } } }),
    ok(A, 'json', { score: 1 }),
  ]));
  const cases = [
    ['speed', undefined, 'Test failed'], ['mtp', undefined, 'Unsupported'], ['memory', undefined, 'Skipped'],
    ['recall', 32768, 'Unsupported'], ['recall_long', 131072, 'Test failed'], ['recall_long', 262144, 'Skipped'],
    ['json', undefined, 'No confirmed result'], ['coding', undefined, 'Not tested'],
  ];
  for (const [t, size, want] of cases) assert.equal(reason(f, t, size), want, `${t} ${size}`);
});

test('simple mode with no results: a start card that plans the Quick tests on the selected files; printing asks the back end', async () => {
  draw(data([model(A), model(A8, { selected: false })], []), true);
  assert.match(page.text('.sr-intro'), /this computer · 0 of 2 versions have successful tests/);
  // The rest of the view follows the start card, with nothing to recommend yet.
  same(texts('.sr-tile .sr-big'), Array(4).fill('More testing needed'));
  assert.match(page.text('#simple-card'), /Writing a reply\s*Not tested/);
  const start = page.$('.sr-start');
  assert.equal(start.querySelector('h3').textContent, 'Start with a few tests');
  start.querySelector('button.primary').click();
  const picked = fn('picked');
  same([...picked.tests], ['speed', 'memory', 'instructions', 'json', 'tools']);
  same([...picked.rels], [A]);
  assert.equal(picked.preset, null);
  assert.equal(page.$('#tab-testing').classList.contains('hidden'), false);
  // Coming back reads the reports again; this page has no back end for that, so draw them anew.
  page.get('openTab')('reports');
  await settle();
  draw(data([model(A), model(A8, { selected: false })], []), true);
  page.$$('.sr-intro button').find((b) => b.textContent === 'Print / Save PDF').click();
  await settle();
  assert.ok(page.calls.some((c) => c.path === '/api/print'));
  draw(data([], []), true);
  assert.match(page.text('#reports'), /No model files found\. Check your connection and scan the library\./);
});

test('simple mode judges the latest attempt: a newer failure excludes a file the advanced charts still show', () => {
  const d = data([model(A), model(B)], [ok(A, 'speed', speed(40)), ok(B, 'speed', speed(30)), row(A, 'speed', 'failed', { error: 'RuntimeError: x' })]);
  draw(d, true);
  const tile = page.$('.sr-tile[data-goal="speed"]');
  assert.equal(tile.querySelector('.sr-big').textContent, 'beta-Q4_K_M.gguf');
  assert.match(tile.textContent, /1 of 2 measured · No comparison yet/);
  page.$('.sr-tile[data-goal="speed"] .sr-compare').click();
  assert.match(page.text('#simple-comparison .sr-find'), /^One measured result/);
  assert.match(page.text('#simple-comparison'), /1 excluded because a required result is missing/);
  assert.match(page.text('#simple-comparison'), /Writing speed · Test failed/);
  draw(d, false);
  same(labels('#report-fastest .row-label'), ['★ alpha-Q4_K_M.gguf', 'beta-Q4_K_M.gguf']);
});

test('simple mode: tiles, comparison, report card and help with two close models of the same short name', () => {
  const X = 'org/one/model.gguf.json';
  const Y = 'org/two/model.gguf.json';
  page.set('documentSize', null);
  page.set('simpleModel', '');
  draw(data([model(X), model(Y, { memory_now: 13 * GiB })], [...fullRun(X), ...fullRun(Y, 0.98)]), true);
  same(texts('.sr-tile .sr-big'), Array(4).fill('2 models are close'));
  assert.doesNotMatch(page.text('#reports'), /null|undefined|NaN|\[object/);
  // The same short name twice: the full names tell them apart.
  assert.equal(page.$('.sr-tile[data-goal="speed"] p').textContent, 'org/one/model.gguf and org/two/model.gguf.');
  assert.equal(page.get('documentSize'), 131072, 'the largest length where two files have a valid result');
  page.$('.sr-tile[data-goal="speed"] .sr-compare').click();
  assert.equal(page.document.activeElement, page.$('#simple-comparison'));
  const rowsText = page.$$('#simple-comparison tbody tr').map((tr) => tr.children[0].querySelector('button').textContent);
  same(rowsText, ['org/one/model.gguf', 'org/two/model.gguf']);
  same(texts('#simple-comparison .pill'), ['Close', 'Close']);
  // Choosing a priority redraws the output only.
  const select = page.$('#simple-comparison select');
  select.value = 'memory';
  select.dispatchEvent(new page.window.Event('change'));
  assert.match(page.text('#simple-comparison .sr-output'), /Compares the measured increase in system memory/);
  assert.equal(page.$('#simple-comparison select'), select);
  // The report card of the first balance leader, with the over-budget warning for the other.
  assert.equal(page.$('#simple-card select').value, X);
  const facts2 = page.$$('#simple-card .sr-fact').map((el) => el.querySelector('dt').textContent + ': ' + el.querySelector('dd span').textContent);
  assert.ok(facts2.includes('Writing a reply: About 12.5 seconds for 500 tokens, after reading'), facts2.join('\n'));
  assert.ok(facts2.includes('Structured answers: Excellent · 4 of 4 correct'));
  assert.ok(facts2.includes('Tool use: Needs work · 5 of 7 correct') === false && facts2.includes('Tool use: Mixed · 5 of 7 correct'));
  assert.ok(facts2.includes('Finding details at 256K: Unsupported'));
  assert.ok(facts2.includes('Draft MTP: Unsupported'));
  assert.ok(facts2.includes('Draft model: +12.0% writing speed. Review this option in Models.'));
  assert.ok(facts2.includes('At your settings: Estimated 5.5 GiB, within your 12.0 GiB budget.'));
  const cardSelect = page.$('#simple-card select');
  cardSelect.value = Y;
  cardSelect.dispatchEvent(new page.window.Event('change'));
  assert.match(page.text('#simple-card'), /Try a shorter context or a smaller model to reduce memory use\./);
  assert.equal(page.document.activeElement, page.$('#simple-card select'));
  // Help: one entry per advanced chart, each opening that chart.
  assert.equal(page.$$('#simple-guide details').length, 17);
  assert.equal(page.$$('#simple-terms details').length, 12);
  page.$$('#simple-guide details')[2].querySelector('button').click();
  assert.equal(page.get('simpleMode'), false);
  assert.ok(page.$('#report-prefill'));
  assert.equal(page.$('#advanced-mode').getAttribute('aria-pressed'), 'true');
  assert.equal(page.window.localStorage.getItem('lorvane-report-mode'), 'advanced');
  page.get('reportMode')(true);
  assert.equal(page.window.localStorage.getItem('lorvane-report-mode'), 'simple');
});

test('the document length defaults to 32768 when fewer than two files have a valid recall at any length', () => {
  page.set('documentSize', null);
  draw(data([model(A), model(B)], [ok(A, 'recall', recall({ 8192: { found: 3 } })), ok(A, 'speed', speed(40))]), true);
  assert.equal(page.get('documentSize'), 32768);
});

test('opening the Reports tab loads the data, scanning first when nothing was scanned', async () => {
  const p = loadPage({
    '/api/scan': () => ({ target: 'this computer', models: [], orphan_configs: [], restored_pending: [] }),
    '/api/reports': () => data([model(A)], [ok(A, 'speed', speed(40))]),
  });
  try {
    await p.idle();
    assert.equal(p.text('#reports'), 'Loading…');
    same(p.$$('#tab-reports .report-heading button').map((b) => [b.textContent, b.getAttribute('aria-pressed')]), [['Simple reports', 'true'], ['Advanced reports', 'false']]);
    assert.equal(p.$('#tab-reports [role=group]').getAttribute('aria-label'), 'Report mode');
    p.get('openTab')('reports');
    await p.idle();
    same(p.calls.filter((c) => c.path === '/api/scan' || c.path === '/api/reports').map((c) => c.path), ['/api/scan', '/api/reports']);
    assert.match(p.text('#reports'), /this computer · 1 of 1 versions have successful tests/);
  } finally {
    await p.close();
  }
});
