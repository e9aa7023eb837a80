'use strict';
// Simple-mode reports. Uses kit.js, models.js and reports.js.

// ---------------------------------------------------------------- content

const simpleGoals = [
  { id: 'everyday', title: 'Everyday tasks', tests: ['instructions', 'reasoning'], chart: 'quality', explain: 'Compares following instructions and solving short problems. Each category counts equally.' },
  { id: 'coding', title: 'Writing code', tests: ['coding'], chart: 'quality', explain: 'Compares short coding exercises. These check specific answers and syntax, not entire projects.' },
  { id: 'documents', title: 'Reading long documents', tests: null, chart: 'recall', explain: 'Compares how many hidden details each model found at the same document length. This tests retrieval, not overall understanding.' },
  { id: 'automation', title: 'Automating tasks', tests: ['tools', 'json', 'instructions'], chart: 'agents', explain: 'Compares choosing tools, producing structured data and following instructions. Each counts equally. The tools are simulated.' },
  { id: 'speed', title: 'Writing answers quickly', tests: ['speed'], chart: 'fastest', explain: 'Compares writing speed on the same test. Times below estimate a 500-token reply, roughly 375 words in English, excluding loading and reading.' },
  { id: 'wait', title: 'Starting an answer quickly', tests: ['prefill'], chart: 'ttft', explain: 'Compares the wait for the first part of an answer after sending about 6,000 English words to a loaded model.' },
  { id: 'memory', title: 'Using less memory', tests: ['memory'], chart: 'mem-check', explain: 'Compares the measured increase in system memory at the same test setting. Other apps can affect it. Lower is better.' },
  { id: 'balance', title: 'Balancing speed and accuracy', tests: ['tools', 'json', 'instructions', 'reasoning', 'coding', 'speed'], chart: 'speed-quality', explain: 'Averages all five question categories equally. Among models within five percentage points of the highest accuracy, it favors faster writing.' },
];

const simpleTestNames = {
  speed: 'Writing speed', memory: 'Memory', tools: 'Tool use', json: 'Structured answers', instructions: 'Following directions',
  coding: 'Coding', reasoning: 'Reasoning', prefill: 'Reading speed', recall: 'Finding details', recall_long: 'Finding details in long documents',
  draft: 'Draft model', mtp: 'Draft MTP',
};

const simpleGuide = {
  leaderboard: ['How do my models compare?', 'Each row is a model version. Choose a column to sort. A star marks the best measured value in that column.'],
  fastest: ['Which writes fastest?', 'Higher is faster. A model writing 50 tokens per second takes about 10 seconds to write 500 tokens, after reading.'],
  prefill: ['Which reads my files fastest?', 'Compare the same input size. Higher numbers mean the model processes more text each second.'],
  ttft: ['How long before the answer starts?', 'Lower is better. Check the input length closest to your usual task.'],
  context: ['How much text can I send?', 'The maximum is a limit. Your setting can be lower. A successful recall test shows where it found every hidden detail.'],
  recall: ['Will it find details in a long file?', 'Three out of three means it found all the hidden codes in that test. A missing result tells us nothing about accuracy.'],
  memory: ['Will it fit on my computer?', 'The bars estimate memory at your settings. Above the budget line, try a shorter context or a smaller version.'],
  'mem-check': ['How close was the memory estimate?', 'Compare the estimate with the measured change in memory at the test setting. Other applications can affect this reading.'],
  'per-gb': ['Which gives more speed for its size?', 'Higher means more writing speed per unit of model weight. Extra working memory is separate.'],
  quality: ['Which gets more questions right?', 'Choose the category that matters to you. A perfect result on a handful of questions cannot guarantee future answers.'],
  'speed-quality': ['Which is fast and accurate?', 'Look toward the upper right. Check that the same question categories were tested before deciding.'],
  agents: ['Which can handle automation?', 'The detailed score combines tool use, recall, speed, capacity and formatting. Adjust their importance here. Missing tests reduce this score.'],
  concurrency: ['Can it handle several jobs?', 'Compare total output with one, two and four requests. A higher total can still mean a longer wait for each person.'],
  load: ['How long does it take to start?', 'Lower means less waiting when you switch models. A model already in memory can start faster.'],
  speedups: ['Can I make it faster?', 'Look for an improvement of at least 5%. Smaller changes may disappear on another run.'],
  variants: ['Which version should I use?', 'Compare different downloads of the same model. Check memory and accuracy alongside speed before switching.'],
  trends: ['Is it slowing down?', 'Look for repeated changes across runs. Retest with the same settings before drawing conclusions.'],
};

const simpleGlossary = [
  ['Token', 'A piece of text. Around 1,000 tokens often covers 750 English words. Code and other languages vary.'],
  ['Context window', 'The space shared by your instructions, conversation, documents and the answer. 8K means 8,192 tokens.'],
  ['KV cache', 'Working memory for text the model has already processed.'],
  ['Quantization', 'Storing numbers with fewer bits to save memory. It can affect speed and accuracy.'],
  ['Draft MTP', 'The model tries to predict several pieces of an answer at once.'],
  ['Draft model', 'A smaller model suggests text for the larger model to check.'],
  ['Prefill', 'Reading your message and documents before writing an answer.'],
  ['Concurrency', 'Handling several requests at once.'],
  ['GiB and VRAM', 'GiB measures memory capacity. VRAM is memory on a graphics card.'],
  ['Recall', 'Finding details provided earlier in a document.'],
  ['Variant', 'Another download of the same model, often compressed differently.'],
  ['Agent', 'Software that uses a model to choose tools and carry out several steps.'],
];

const QUICK_TESTS = ['speed', 'memory', 'instructions', 'json', 'tools'];
const CARD_TESTS = ['speed', 'prefill', 'memory', 'recall', 'tools', 'json', 'instructions', 'reasoning', 'coding'];
const RATE_GOALS = new Set(['speed', 'wait', 'memory']);
const QUESTION_TESTS = new Set(['tools', 'json', 'instructions', 'reasoning', 'coding']);
const DAY_MS = 86400000;

// ---------------------------------------------------------------- state

let simpleMode = (() => {
  try {
    return localStorage.getItem('lorvane-report-mode') !== 'advanced';
  } catch (e) {
    return true;
  }
})();
let simpleGoal = 'balance';
let documentSize = null;
let simpleModel = '';
let comparisonSet = null;

// ---------------------------------------------------------------- the latest attempt

const goalById = (id) => simpleGoals.find((g) => g.id === id) || simpleGoals[simpleGoals.length - 1];
const recallTestFor = (size) => (size >= 131072 ? 'recall_long' : 'recall');
const goalTests = (goal, size) => goal.tests || [recallTestFor(size)];
const plainName = (test) => simpleTestNames[test] || test;

function attemptResult(f, test) {
  const a = f.latest[test];
  return a && a.status === 'ok' && obj(a.result) ? a.result : null;
}

function usableQuality(r) {
  return !!r && Number.isInteger(r.passed) && r.passed >= 0 && Number.isInteger(r.total) && r.total > 0 && r.passed <= r.total;
}

function sizeEntry(row, size) {
  const sizes = row && obj(row.result) && obj(row.result.sizes);
  return sizes && obj(sizes[size]);
}

const UNSUPPORTED = /maximum context|too short|no multi-token|only load|aren't offered|no compatible/i;

function reasonFor(f, test, size) {
  const a = f.latest[test];
  const entry = size ? sizeEntry(a, size) : null;
  if ((a && a.status === 'failed') || (entry && entry.error)) return 'Test failed';
  const skip = (entry && ((typeof entry.skipped === 'string' && entry.skipped) || entry.reason)) || (a && obj(a.result) && a.result.reason);
  if (skip && UNSUPPORTED.test(String(skip))) return 'Unsupported';
  if ((entry && entry.skipped) || (a && a.status === 'skipped')) return 'Skipped';
  if (a) return 'No confirmed result';
  return 'Not tested';
}

function dateLabel(iso) {
  const t = new Date(iso).getTime();
  if (iso === null || iso === undefined || Number.isNaN(t)) return 'Date unknown';
  return day(iso) + (Date.now() - t > 30 * DAY_MS ? ' · Over 30 days old' : '');
}

// One measurement of one test: {value (higher is better), group, fact}, or null when missing.
function testValue(f, test, size) {
  const r = attemptResult(f, test);
  if (!r) return null;
  if (test === 'speed') {
    if (!(r.tokens_per_second > 0 && r.context > 0)) return null;
    return { value: r.tokens_per_second, group: String(r.context), fact: 'About ' + f1(500 / r.tokens_per_second) + ' seconds for a reply', speed: r.tokens_per_second };
  }
  if (test === 'memory') {
    if (!(r.measured_bytes > 0 && r.context > 0)) return null;
    return { value: 1 / r.measured_bytes, group: String(r.context), fact: gib(r.measured_bytes) + ' used at ' + kTok(r.context) + ' tokens' };
  }
  if (test === 'prefill') {
    const e = sizeEntry(f.latest.prefill, 8192);
    if (!(e && e.time_to_first_token_s > 0)) return null;
    return { value: 1 / e.time_to_first_token_s, group: 'prefill', fact: fSec(e.time_to_first_token_s) + ' seconds to start' };
  }
  if (test === 'recall' || test === 'recall_long') {
    const e = sizeEntry(f.latest[test], size);
    if (!validRecall(e)) return null;
    return { value: e.found / e.of, group: String(e.of), fact: e.found + ' of ' + e.of + ' details found at ' + kTok(size) };
  }
  if (!usableQuality(r)) return null;
  return { value: r.passed / r.total, group: String(r.total), fact: r.passed + ' of ' + r.total + ' correct on ' + plainName(test) };
}

function goalResult(f, goal, size) {
  const tests = goalTests(goal, size);
  const got = tests.map((t) => ({ test: t, v: testValue(f, t, size) }));
  const missing = got.filter((g) => !g.v);
  const averaged = got.filter((g) => g.v && !(goal.id === 'balance' && g.test === 'speed'));
  const speed = got.find((g) => g.test === 'speed' && g.v);
  const score = missing.length ? null : mean(averaged.map((g) => g.v.value));
  let detail = '';
  if (score !== null) {
    detail = averaged.length > 1 ? fPct(score) + ' average' + (goal.id === 'balance' && speed ? ' · ' + speed.v.fact : '') : averaged[0].v.fact;
  }
  const dates = tests.map((t) => f.latest[t]).filter(Boolean).map((a) => a.created_at).filter((d) => !Number.isNaN(new Date(d).getTime()));
  dates.sort((a, b) => new Date(a) - new Date(b));
  return {
    f, score, detail,
    signature: got.map((g) => (g.v ? g.v.group : '')).join('/'),
    reason: missing.map((g) => plainName(g.test) + ' · ' + reasonFor(f, g.test, g.test.startsWith('recall') ? size : undefined)).join(' / '),
    missing: missing.map((g) => g.test),
    facts: got.filter((g) => g.v).map((g) => g.v.fact),
    date: dates.length ? dates[0] : null,
    speed: speed ? speed.v.speed : (testValue(f, 'speed') || {}).speed,
  };
}

function compareFor(files, goal, size) {
  const all = files.map((f) => goalResult(f, goal, size));
  const eligible = all.filter((r) => r.score !== null).sort((a, b) => b.score - a.score);
  const excluded = all.filter((r) => r.score === null);
  const out = { eligible, excluded, leaders: [], results: [...eligible, ...excluded] };
  if (new Set(eligible.map((r) => r.signature)).size > 1) {
    return { ...out, note: 'Test settings or question counts differ. Retest together for a fair comparison.', results: all, mismatch: true };
  }
  const top = eligible.length ? eligible[0].score : null;
  if (eligible.length && top > 0) {
    let leaders = RATE_GOALS.has(goal.id) ? eligible.filter((r) => r.score * 1.05 > top) : eligible.filter((r) => top - r.score <= 0.05000001);
    if (goal.id === 'balance') {
      const fastest = Math.max(...leaders.map((r) => r.speed || 0));
      leaders = leaders.filter((r) => (r.speed || 0) * 1.05 > fastest);
    }
    out.leaders = leaders;
  }
  if (!eligible.length) out.note = 'More testing needed';
  else if (eligible.length === 1) out.note = 'One measured result';
  else if (top === 0) out.note = 'No successful answers';
  else if (out.leaders.length > 1) out.note = 'Too close to call';
  else out.note = 'Best measured result';
  return out;
}

function modelName(f, files) {
  return files.some((o) => o !== f && o.name === f.name) ? f.full : f.name;
}

function closeOptions(goal, leaders, files) {
  if (goal.id !== 'speed') {
    const speeds = leaders.map((r) => (testValue(r.f, 'speed') || {}).speed);
    if (speeds.every((s) => s > 0)) {
      const fastest = Math.max(...speeds);
      const ahead = leaders.filter((r, i) => speeds[i] * 1.05 > fastest);
      if (ahead.length === 1) return modelName(ahead[0].f, files) + ' writes fastest among these ' + leaders.length + '.';
    }
  }
  const names = leaders.map((r) => modelName(r.f, files));
  return names.slice(0, 2).join(' and ') + (names.length > 2 ? ' plus ' + (names.length - 2) + ' more' : '') + '.';
}

// ---------------------------------------------------------------- actions

function planTests(tests, files) {
  if (typeof picked === 'object' && picked) {
    picked.tests = new Set(tests);
    picked.rels = new Set(files);
    picked.preset = null;
  }
  openTab('testing');
}

function reportMode(simple, chart) {
  simpleMode = simple;
  try {
    localStorage.setItem('lorvane-report-mode', simple ? 'simple' : 'advanced');
  } catch (e) {
    // Private windows may refuse storage; the mode then lasts for this page only.
  }
  if (chart) reportOnlySelected = false;
  markMode();
  if (reportData) renderReports();
  if (chart) {
    const el = document.getElementById('report-' + chart);
    if (el) el.scrollIntoView({ block: 'start' });
  }
}

function markMode() {
  for (const [id, on] of [['#simple-mode', simpleMode], ['#advanced-mode', !simpleMode]]) {
    const b = $(id);
    if (!b) continue;
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    b.classList.toggle('on', on);
  }
}

function renderReports() {
  markMode();
  if (simpleMode) renderSimpleReports(buildFacts(reportData || {}));
  else renderAdvancedReports();
}

const linkButton = (text, onclick, attrs) => h('button', { type: 'button', class: 'link', onclick, ...attrs }, text);
const printOnly = (tag, text) => h(tag, { class: 'print-only' }, text);

function jumpTo(id) {
  const el = document.getElementById(id);
  if (!el) return;
  el.focus({ preventScroll: true });
  el.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

// ---------------------------------------------------------------- the simple view

function viewModel(facts) {
  const tested = facts.filter((f) => Object.values(f.latest).some((a) => a.status === 'ok'));
  return { files: facts, tested };
}

function validAt(f, size) {
  return validRecall(sizeEntry(f.latest[recallTestFor(size)], size)) && attemptResult(f, recallTestFor(size)) !== null;
}

function repairState(files) {
  if (comparisonSet && !files.some((f) => comparisonSet.has(f.rel))) comparisonSet = null;
  if (documentSize === null) {
    const sizes = RECALL_COLS.filter((n) => files.filter((f) => validAt(f, n)).length >= 2);
    documentSize = sizes.length ? sizes[sizes.length - 1] : 32768;
  }
  if (!files.some((f) => f.rel === simpleModel)) {
    const lead = compareFor(files, goalById('balance'), documentSize).leaders[0];
    simpleModel = lead ? lead.f.rel : files[0].rel;
  }
}

function renderSimpleReports(facts) {
  const vm = viewModel(facts);
  const files = vm.files;
  const refresh = h('button', { type: 'button' }, 'Refresh');
  refresh.addEventListener('click', () => busy(refresh, 'Refreshing…', loadReports));
  const print = h('button', { type: 'button', onclick: () => api('/api/print').catch((e) => status(e.message, 'bad-text')) }, 'Print / Save PDF');
  const target = (reportData && reportData.target) || '';
  const root = h('div', { class: 'sr-root' },
    h('div', { class: 'card sr-intro' },
      h('div', { class: 'bar' }, h('div', { class: 'grow' }, h('h3', null, 'Which model should I use?'),
        h('p', { class: 'muted' }, target + ' · ' + vm.tested.length + ' of ' + files.length + ' versions have successful tests')), refresh, print)));
  $('#reports').replaceChildren(root);
  if (!files.length) {
    root.append(h('div', { class: 'card' }, h('p', null, 'No model files found. Check your connection and scan the library.'),
      h('button', { type: 'button', onclick: () => openTab('models') }, 'Go to Models')));
    return;
  }
  if (!vm.tested.length) {
    root.append(h('div', { class: 'card sr-start' }, h('h3', null, 'Start with a few tests'),
      h('p', null, 'The Quick tests cover writing speed, memory and automation. Benchmarks from Models use a different prompt and appear separately on report cards.'),
      h('button', { type: 'button', class: 'primary', onclick: () => planTests(QUICK_TESTS, files.filter((f) => f.selected).map((f) => f.rel)) }, 'Choose Quick tests')));
  }
  repairState(files);
  const tiles = h('div', { class: 'sr-tiles' }, ['speed', 'coding', 'documents', 'automation'].map((id) => summaryTile(goalById(id), files)));
  root.append(tiles,
    h('div', { class: 'bar sr-links' },
      linkButton('View a model card', () => jumpTo('simple-card')),
      linkButton('Explain the charts', () => jumpTo('simple-guide')),
      linkButton('Explain the terms', () => jumpTo('simple-terms'))),
    comparisonPanel(files, tiles),
    modelReportCard(files),
    h('div', { class: 'sr-help' }, guideSection(), termsSection()));
}

function summaryTile(goal, files) {
  const c = compareFor(files, goal, documentSize);
  const several = c.leaders.length > 1;
  const one = c.leaders.length === 1;
  let line;
  if (several) line = closeOptions(goal, c.leaders, files);
  else if (one) line = c.leaders[0].detail;
  else if (c.eligible.length) line = 'Review the individual results below.';
  else line = 'Choose tests to get a recommendation.';
  return h('div', { class: 'card sr-tile', 'data-goal': goal.id },
    h('div', { class: 'muted small' }, goal.title),
    h('div', { class: 'sr-big' }, several ? c.leaders.length + ' models are close' : one ? modelName(c.leaders[0].f, files) : c.note),
    h('p', null, line),
    several ? h('div', { class: 'small' }, 'Top result · ' + c.leaders[0].detail) : null,
    h('div', { class: 'muted small' }, c.eligible.length + ' of ' + files.length + ' measured' + (c.eligible.length === 1 ? ' · No comparison yet' : '')),
    h('button', {
      type: 'button', class: 'sr-compare',
      onclick: () => {
        simpleGoal = goal.id;
        comparisonSet = null;
        renderReports();
        jumpTo('simple-comparison');
      },
    }, 'Compare'));
}

function comparisonPanel(files, tiles) {
  const panel = h('div', { class: 'card sr-panel', id: 'simple-comparison', tabindex: '-1' });
  const output = h('div', { class: 'sr-output', 'aria-live': 'polite' });
  const goalSelect = h('select', { 'aria-label': 'My priority' }, simpleGoals.map((g) => h('option', { value: g.id, selected: g.id === simpleGoal }, g.title)));
  const sizeSelect = h('select', { 'aria-label': 'Document length' },
    RECALL_COLS.map((n) => h('option', { value: n, selected: n === documentSize }, kTok(n) + ' tokens · roughly ' + fInt(n * 0.75) + ' English words')));
  const sizeLabel = h('label', { class: simpleGoal === 'documents' ? null : 'hidden' }, 'Document length ', sizeSelect);
  goalSelect.addEventListener('change', () => {
    simpleGoal = goalSelect.value;
    sizeLabel.classList.toggle('hidden', simpleGoal !== 'documents');
    drawOutput();
  });
  sizeSelect.addEventListener('change', () => {
    documentSize = Number(sizeSelect.value);
    const old = tiles.querySelector('[data-goal="documents"]');
    if (old) old.replaceWith(summaryTile(goalById('documents'), files));
    drawOutput();
    sizeSelect.focus();
  });
  const summary = h('summary');
  const boxes = files.map((f) => h('input', { type: 'checkbox', 'data-rel': f.rel, checked: !comparisonSet || comparisonSet.has(f.rel) }));
  const pickedFiles = () => files.filter((f) => !comparisonSet || comparisonSet.has(f.rel));
  const syncPicker = () => {
    summary.textContent = 'Choose models · ' + pickedFiles().length + ' of ' + files.length + ' selected';
    boxes.forEach((b, i) => { b.checked = !comparisonSet || comparisonSet.has(files[i].rel); });
  };
  boxes.forEach((b, i) => b.addEventListener('change', () => {
    if (!comparisonSet) comparisonSet = new Set(files.map((f) => f.rel));
    if (b.checked) comparisonSet.add(files[i].rel);
    else comparisonSet.delete(files[i].rel);
    syncPicker();
    drawOutput();
  }));
  const picker = h('details', { class: 'sr-picker' }, summary,
    h('div', { class: 'bar' },
      h('button', { type: 'button', onclick: () => { comparisonSet = null; syncPicker(); drawOutput(); } }, 'Select all'),
      h('button', { type: 'button', onclick: () => { comparisonSet = new Set(); syncPicker(); drawOutput(); } }, 'Clear')),
    h('div', { class: 'sr-checks' }, files.map((f, i) => h('label', { title: f.full }, boxes[i], ' ', modelName(f, files)))));
  const drawOutput = () => output.replaceChildren(...comparisonOutput(goalById(simpleGoal), pickedFiles(), files));
  syncPicker();
  drawOutput();
  panel.append(h('h3', null, 'Compare models'),
    h('div', { class: 'bar sr-controls' }, h('label', null, 'My priority ', goalSelect), sizeLabel), picker, output);
  return panel;
}

function comparisonOutput(goal, chosen, files) {
  const out = [printOnly('h4', goal.title), h('p', null, goal.explain)];
  if (!chosen.length) {
    out.push(h('p', null, 'Select at least two models to compare.'));
    return out;
  }
  const c = compareFor(chosen, goal, documentSize);
  const n = c.eligible.length;
  const one = c.leaders.length === 1;
  let under;
  if (n < 2) under = 'Choose at least two models with matching results for a recommendation.';
  else if (c.leaders.length > 1) under = closeOptions(goal, c.leaders, files) + ' Another test could change the order.';
  else if (one) under = c.leaders[0].detail + '. Compared across ' + n + ' measured models.';
  out.push(h('div', { class: 'sr-find' },
    h('b', null, one && n >= 2 ? 'Try ' + modelName(c.leaders[0].f, files) : c.note), under ? h('div', null, under) : null));
  if (goal.id === 'speed' && n === 2 && one) {
    out.push(h('p', null, 'The faster model writes ' + Math.round(100 * (c.eligible[0].score / c.eligible[1].score - 1)) + '% more text per second in this test. This result does not measure accuracy.'));
  }
  if (c.excluded.length) out.push(h('p', null, c.excluded.length + ' excluded because a required result is missing. See the reasons below.'));
  out.push(h('table', { class: 'sr-table' },
    h('thead', null, h('tr', null, h('th', null, 'Model'), h('th', null, 'Result'), h('th', null, 'Oldest test used'))),
    h('tbody', null, c.results.map((r) => {
      const lead = c.leaders.includes(r);
      const eligible = r.score !== null;
      return h('tr', null,
        h('td', null,
          linkButton(modelName(r.f, files), () => { simpleModel = r.f.rel; renderReports(); jumpTo('simple-card'); }, { class: 'link no-print' }),
          printOnly('span', modelName(r.f, files))),
        h('td', null,
          lead && n >= 2 ? [h('span', { class: 'pill good' }, one ? 'Top pick' : 'Close'), ' '] : null,
          eligible ? r.detail : r.reason,
          r.facts.length > 1 ? h('details', null, h('summary', null, 'Breakdown'), h('ul', null, r.facts.map((t) => h('li', null, t)))) : null),
        h('td', null, eligible ? dateLabel(r.date) : '—'));
    }))));
  out.push(h('p', { class: 'small muted' }, 'Select a model name for its report card. A 5% difference in speed or memory, or more than five percentage points on question tests, separates the leaders. Results over 30 days old may need a refresh.'));
  const missingPlan = () => {
    const tests = [...new Set(c.excluded.flatMap((r) => r.missing))];
    planTests(tests, c.excluded.map((r) => r.f.rel));
  };
  out.push(h('div', { class: 'bar sr-buttons' },
    c.excluded.length
      ? h('button', { type: 'button', class: 'primary', onclick: missingPlan }, 'Choose missing tests')
      : h('button', { type: 'button', class: 'primary', onclick: () => planTests(goalTests(goal, documentSize), chosen.map((f) => f.rel)) }, 'Set up a retest'),
    h('button', { type: 'button', onclick: () => reportMode(false, goal.chart) }, 'See detailed chart')));
  out.push(h('p', { class: 'small muted' }, 'Review the selection and time estimate in Testing before starting. No tests run automatically.'));
  return out;
}

// ---------------------------------------------------------------- the model report card

function grade(score) {
  if (score >= 0.9) return ['Excellent', 'good-text'];
  if (score >= 0.75) return ['Good', ''];
  if (score >= 0.5) return ['Mixed', 'warn-text'];
  return ['Needs work', 'warn-text'];
}

function speedupFact(f, kind) {
  const a = f.latest[kind];
  const b = f.benchmarks[kind];
  if (!a && !b) return { text: reasonFor(f, kind), cls: 'muted' };
  if (a && a.status !== 'ok') return { text: reasonFor(f, kind), cls: 'muted', date: a.created_at };
  const source = a || b;
  const r = obj(source.result) || {};
  const run = kind === 'draft' ? (typeof r.best === 'string' && obj(r.drafts) && obj(r.drafts[r.best])) || null : r;
  const engaged = kind === 'draft' ? (run ? run.engaged : !obj(r.drafts) || Object.values(r.drafts).some((d) => obj(d) && d.engaged)) : r.engaged;
  if (engaged === false) return { text: 'No draft tokens produced', cls: 'muted', date: source.created_at };
  const gain = run && isNum(run.speedup) ? run.speedup : null;
  if (gain === null) return { text: reasonFor(f, kind), cls: 'muted', date: source.created_at };
  const worth = gain >= 0.05 && r.recommend === true;
  return { text: pct(gain) + ' writing speed' + (worth ? '. Review this option in Models.' : '. No clear reason to switch.'), cls: worth ? 'good-text' : '', date: source.created_at };
}

function cardFacts(f) {
  const list = [];
  const add = (label, text, cls, date) => list.push({ label, text, cls: cls || '', date });
  const speed = attemptResult(f, 'speed');
  const speedRow = f.latest.speed;
  if (speed && speed.tokens_per_second > 0) add('Writing a reply', 'About ' + f1(500 / speed.tokens_per_second) + ' seconds for 500 tokens, after reading', '', speedRow.created_at);
  else add('Writing a reply', reasonFor(f, 'speed'), 'muted', speedRow && speedRow.created_at);
  const bench = obj(f.benchmarks.speed && f.benchmarks.speed.result);
  if (!(speed && speed.tokens_per_second > 0) && bench && bench.tokens_per_second > 0) {
    add('Separate benchmark', 'About ' + f1(500 / bench.tokens_per_second) + ' seconds for 500 tokens. Different prompt, excluded from rankings.', '', f.benchmarks.speed.created_at);
  }
  if (speed && isNum(speed.load_seconds)) add('Starting the model', f1(speed.load_seconds) + ' seconds to load');
  const pre = sizeEntry(f.latest.prefill, 8192);
  const preRow = f.latest.prefill;
  if (attemptResult(f, 'prefill') && pre && pre.time_to_first_token_s > 0) add('Waiting for an answer', fSec(pre.time_to_first_token_s) + ' seconds after sending about 6,000 words', '', preRow.created_at);
  else add('Waiting for an answer', reasonFor(f, 'prefill', 8192), 'muted', preRow && preRow.created_at);
  for (const [cat] of QUALITY) {
    const r = attemptResult(f, cat);
    const row = f.latest[cat];
    if (usableQuality(r)) {
      const s = r.passed / r.total;
      const [g, cls] = grade(s);
      add(plainName(cat), g + ' · ' + r.passed + ' of ' + r.total + ' correct', s >= 0.9 ? 'good-text' : s < 0.75 ? 'warn-text' : cls, row.created_at);
    } else {
      add(plainName(cat), reasonFor(f, cat), 'muted', row && row.created_at);
    }
  }
  add('Text capacity', 'Your setting is ' + (has(f.context) ? kTok(f.context) + ' tokens' : 'LM Studio’s default') + (has(f.maxContext) ? '. The model allows up to ' + kTok(f.maxContext) + '.' : '.'));
  for (const n of RECALL_COLS) {
    const test = recallTestFor(n);
    const row = f.latest[test];
    const e = attemptResult(f, test) ? sizeEntry(row, n) : null;
    if (validRecall(e)) add('Finding details at ' + kTok(n), e.found + ' of ' + e.of + ' found', e.found === e.of ? 'good-text' : 'warn-text', row.created_at);
    else add('Finding details at ' + kTok(n), reasonFor(f, test, n), 'muted', row && row.created_at);
  }
  const mem = attemptResult(f, 'memory');
  if (mem && mem.measured_bytes > 0 && mem.context > 0) add('Memory test', gib(mem.measured_bytes) + ' at ' + kTok(mem.context) + ' tokens', '', f.latest.memory.created_at);
  else add('Memory test', reasonFor(f, 'memory'), 'muted', f.latest.memory && f.latest.memory.created_at);
  const now = f.m.memory_now;
  const budget = f.m.budget_bytes;
  if (isNum(now) && now > 0) {
    const known = isNum(budget) && budget > 0;
    const over = known && now > budget;
    add('At your settings', 'Estimated ' + gib(now) + (known ? (over ? ', above ' : ', within ') + 'your ' + gib(budget) + ' budget.' : ''), over ? 'warn-text' : '');
  } else {
    add('At your settings', 'No estimate. Check the context and memory settings.', 'muted');
  }
  for (const [kind, label] of [['mtp', 'Draft MTP'], ['draft', 'Draft model']]) {
    const s = speedupFact(f, kind);
    add(label, s.text, s.cls, s.date);
  }
  return list;
}

function modelReportCard(files) {
  const card = h('div', { class: 'card sr-card', id: 'simple-card', tabindex: '-1' });
  const draw = (keepFocus) => {
    const f = files.find((x) => x.rel === simpleModel) || files[0];
    const select = h('select', { 'aria-label': 'Report card model' }, files.map((x) => h('option', { value: x.rel, selected: x === f }, modelName(x, files))));
    select.addEventListener('change', () => {
      simpleModel = select.value;
      draw(true);
    });
    const strong = QUALITY.filter(([cat]) => usableQuality(attemptResult(f, cat)) && attemptResult(f, cat).passed / attemptResult(f, cat).total >= 0.9).map(([cat]) => plainName(cat).toLowerCase());
    const weak = QUALITY.filter(([cat]) => usableQuality(attemptResult(f, cat)) && attemptResult(f, cat).passed / attemptResult(f, cat).total < 0.75).map(([cat]) => plainName(cat).toLowerCase());
    for (const n of RECALL_COLS) {
      const e = attemptResult(f, recallTestFor(n)) ? sizeEntry(f.latest[recallTestFor(n)], n) : null;
      if (validRecall(e) && e.found < e.of) weak.push('finding details at ' + kTok(n));
    }
    const over = isNum(f.m.memory_now) && isNum(f.m.budget_bytes) && f.m.budget_bytes > 0 && f.m.memory_now > f.m.budget_bytes;
    const notOk = Object.entries(f.latest).filter(([, a]) => a.status !== 'ok');
    const lacking = CARD_TESTS.filter((t) => !(f.latest[t] && f.latest[t].status === 'ok'));
    card.replaceChildren(...[
      h('h3', null, 'Model report card'),
      printOnly('h4', modelName(f, files)),
      h('div', { class: 'bar sr-card-pick' }, select, h('span', { class: 'muted' }, f.selected ? 'Selected in LM Studio' : 'Another version of this model')),
      strong.length ? h('p', { class: 'good-text' }, 'Strong test results for ' + strong.join(', ') + '.') : null,
      weak.length ? h('p', { class: 'warn-text' }, 'Check results carefully for ' + weak.join(', ') + '.') : null,
      over ? h('p', { class: 'warn-text' }, 'Try a shorter context or a smaller model to reduce memory use.') : null,
      h('dl', { class: 'sr-facts' }, cardFacts(f).map((x) => h('div', { class: 'sr-fact' },
        h('dt', null, x.label),
        h('dd', null, h('span', { class: x.cls || null }, x.text), x.date ? h('span', { class: 'small muted' }, ' · ' + dateLabel(x.date)) : null)))),
      h('p', { class: 'small muted' }, 'Question grades use these cutoffs. Excellent ≥ 90%, good ≥ 75%, mixed ≥ 50%, needs work below 50%. Small question sets give limited evidence.'),
      notOk.length ? h('details', null, h('summary', null, 'Why some results are missing'),
        h('ul', null, notOk.map(([test, a]) => h('li', null, plainName(test) + ' · ' + whyNot(a))))) : null,
      h('div', { class: 'bar sr-buttons' },
        h('button', { type: 'button', onclick: () => reviewSettings(f) }, 'Review model settings'),
        lacking.length ? h('button', { type: 'button', onclick: () => planTests(lacking, [f.rel]) }, 'Choose missing tests') : null,
        h('button', { type: 'button', onclick: () => reportMode(false, 'variants') }, 'Compare versions')),
    ].filter(Boolean));
    if (keepFocus) card.querySelector('select').focus();
  };
  draw(false);
  return card;
}

function reviewSettings(f) {
  openTab('models');
  const box = [...document.querySelectorAll('#models input[data-rel]')].find((b) => b.dataset.rel === f.rel);
  const target = box && (box.closest('.variant') || box.closest('.card'));
  if (target) target.scrollIntoView({ block: 'center' });
}

function guideSection() {
  return h('div', { class: 'card sr-guide', id: 'simple-guide', tabindex: '-1' },
    h('h3', null, 'What do the charts mean?'),
    h('p', { class: 'muted' }, 'Simple reports use the latest attempt for each test. Advanced charts can show earlier successful runs and separate benchmarks.'),
    REPORT_INDEX.map((r) => h('details', null, h('summary', null, simpleGuide[r.id][0]),
      h('p', null, simpleGuide[r.id][1]),
      linkButton('Open advanced chart', () => reportMode(false, r.id)))));
}

function termsSection() {
  return h('div', { class: 'card sr-terms', id: 'simple-terms', tabindex: '-1' },
    h('h3', null, 'What do these terms mean?'),
    simpleGlossary.map(([term, meaning]) => h('details', null, h('summary', null, term), h('p', null, meaning))));
}

// ---------------------------------------------------------------- start-up of the tab

// The mode buttons sit beside the tab's heading; the tab loads its data each time it opens.
(function setUpReportsTab() {
  const heading = document.querySelector('#tab-reports .report-heading');
  if (heading && !document.getElementById('simple-mode')) {
    const modeButton = (id, text, simple) => h('button', { type: 'button', id, onclick: () => reportMode(simple) }, text);
    heading.append(h('div', { class: 'mode-group', role: 'group', 'aria-label': 'Report mode' },
      modeButton('simple-mode', 'Simple reports', true), modeButton('advanced-mode', 'Advanced reports', false)));
    markMode();
  }
  const box = document.getElementById('reports');
  if (box && !box.firstChild) box.append(h('p', { class: 'muted' }, 'Loading…'));
})();
