'use strict';
// The Models tab: scan, variant cards, Apply and Back up, the speed summary and the speed-up and before/after blocks. Uses kit.js, jobs.js and restore() of history.js.

let scan = null;
// Set when History changed files on disk after the last scan: the cards would show old texts.
let scanStale = false;
// The user's own ticks by rel, kept across rescans; rels not in it follow defaultTick().
const ticks = new Map();

// ---------------------------------------------------------------- Models tab

const NOT_SELECTED_NOTE = (variant) => (variant.selected_variant
  ? ''
  : " This variant isn't the one selected in LM Studio, so it's loaded by its file name for the test.");

function speedText(result) {
  const r = result || {};
  return 'load ' + (r.load_seconds ?? '?') + 's · first token ' + fixed(r.time_to_first_token_s, 2) + 's for ' +
    (r.prompt_tokens ?? '?') + ' prompt tokens · ' + fixed(r.tokens_per_second, 1) +
    ' tokens/s · loaded context ' + tok(r.loaded_context);
}

// Where the scan read: the LM Studio folder on this computer or the SSH login, when the reply says.
function scanLine(reply) {
  const source = reply && reply.source;
  if (!source || typeof source !== 'object') return 'Scanned ' + reply.target;
  const where = source.ssh_target ? String(source.ssh_target) : 'this computer';
  return 'Scanned ' + where + (source.folder ? ' (' + source.folder + ')' : '');
}

async function scanAction() {
  status('Reading models and configs…');
  scan = await api('/api/scan', {});
  scanStale = false;
  renderModels();
  status(scanLine(scan), 'good-text');
  notePutBack(scan);
}

function runScan() {
  return busy($('#scan'), 'Scanning…', scanAction);
}

async function rescan() {
  activity(1);
  try {
    scan = await api('/api/scan', {});
    scanStale = false;
    renderModels();
  } finally {
    activity(-1);
  }
}

// Scans again after an action and leaves the action's own result on the status line, so the
// user sees what was written rather than the scan's line.
async function rescanAfter(text, cls) {
  status(text, cls);
  try {
    await rescan();
  } catch (e) {
    status(text + ' Scanning again failed: ' + e.message, 'bad-text');
    return;
  }
  status(text, cls);
}

// Files changed behind the cards' back (a restore in History): their texts must not be shown.
function markScanStale() {
  if (!scan && !scanStale) return;
  scan = null;
  scanStale = true;
  $('#models').replaceChildren(h('p', { class: 'muted' }, 'Files were restored in History, so these cards are out of date. They are scanned again when you open this tab.'));
  updateApply();
}

async function refreshStale() {
  if (!scanStale) return;
  $('#models').replaceChildren(h('p', { class: 'muted' }, 'Scanning again after the restore…'));
  try {
    await rescan();
  } catch (e) {
    $('#models').replaceChildren(h('p', { class: 'warn-text' }, 'These cards are out of date after a restore, and scanning again failed: ' + e.message + ' Click Scan library to try again.'));
    status(e.message, 'bad-text');
  }
}

function notePutBack(reply) {
  const back = (reply && reply.restored_pending) || [];
  if (back.length > 0) {
    status('Put back ' + back.length + ' settings file(s) that a test had swapped out when the app was closed mid-test (recorded in History).', 'good-text');
  }
  // Rows that could not be put back stay recorded and are tried again at every scan.
  const kept = Array.isArray(reply && reply.pending_failed) ? reply.pending_failed : [];
  if (kept.length > 0) {
    const named = kept.slice(0, 3).map((k) => (k && k.rel ? k.rel : '?') + (k && k.reason ? ' (' + k.reason + ')' : '')).join('; ');
    status("Couldn't put back " + kept.length + ' settings file(s) that a test had swapped out: ' + named +
      (kept.length > 3 ? '; and ' + (kept.length - 3) + ' more' : '') + '. They stay recorded and are tried again at the next scan.', 'bad-text');
  }
}

function updateApply() {
  $('#apply').disabled = !document.querySelector('#models input[type=checkbox][data-rel]:checked');
}

// Byte sizes of the memory bar's parts at context ctx; total is never 0 so shares stay finite.
function memoryFigures(v, ctx) {
  const total = Number(v.budget_bytes) > 0 ? Number(v.budget_bytes) : 1;
  let q = 1;
  if (v.kv_quantized) q = v.format === 'gguf' ? 34 / 64 : 8.5 / 16;
  // An 8-bit cache shrinks all of it, the fixed sliding window included.
  const kv = ((Number(ctx) || 0) * (Number(v.kv_per_token) || 0) + (Number(v.kv_fixed) || 0)) * q;
  return { weights: Number(v.weights_bytes) || 0, kv, overhead: Number(v.overhead_bytes) || 0, total };
}

function share(part, total) {
  return Math.min(100, (100 * part) / total);
}

// Bytes the variant needs beyond its budget at its proposed context, or 0 when it fits. The
// proposal falls back to its shortest context when nothing fits, so any excess is at that context.
function overBudget(v) {
  if (!(Number(v.budget_bytes) > 0)) return 0;
  const m = memoryFigures(v, v.proposed_context);
  const need = m.weights + m.kv + m.overhead;
  return need > m.total ? need - m.total : 0;
}

function overBudgetText(v) {
  const m = memoryFigures(v, v.proposed_context);
  return 'Needs ' + gib(m.weights + m.kv + m.overhead) + ' at the shortest context; the budget is ' + gib(m.total) + '.';
}

function memoryBar(v, ctx) {
  const m = memoryFigures(v, ctx);
  const need = m.weights + m.kv + m.overhead;
  // Over budget, the bar spans the need and marks where the budget ends, so the excess shows.
  const over = Number(v.budget_bytes) > 0 && need > m.total;
  const scale = over ? need : m.total;
  const seg = (cls, part) => h('span', { class: cls, style: 'width: ' + share(part, scale).toFixed(3) + '%' });
  const limit = (100 * m.total / scale).toFixed(3) + '%';
  return [
    h('div', {
      class: over ? 'memory over' : 'memory',
      title: 'weights ' + gib(m.weights) + ' · KV at full context ' + gib(m.kv) + ' · runtime ' + gib(m.overhead) + ' · budget ' + gib(m.total),
    }, seg('m-w', m.weights), seg('m-k', m.kv), seg('m-o', m.overhead),
    over ? h('span', { class: 'm-over', style: 'left: ' + limit }) : null,
    over ? h('span', { class: 'm-limit', style: 'left: ' + limit }) : null),
    h('span', { class: 'legend' },
      h('span', null, h('i', { class: 'm-w' }), 'weights ' + gib(m.weights)),
      h('span', null, h('i', { class: 'm-k' }), 'KV cache ' + gib(m.kv)),
      h('span', null, h('i', { class: 'm-o' }), 'runtime ' + gib(m.overhead)),
      h('b', { class: over ? 'warn-text' : null }, gib(need) + ' of ' + gib(m.total) + ' at full context')),
  ];
}

function kvLine(v) {
  const perToken = Number(v.kv_per_token) > 0 ? fixed(Number(v.kv_per_token) / 1024, 1) + ' KiB/token' : 'unknown';
  return h('span', { class: 'muted' },
    'KV ' + perToken + ' · from ' + (v.kv_source || '?') + (v.kv_confidence ? ' (' + v.kv_confidence + ' confidence)' : ''));
}

// LM Studio's names for the settings the planner writes, as its own settings panels show them.
const SETTING_NAMES = {
  'llm.load.contextLength': 'Context Length',
  'llm.load.llama.kCacheQuantizationType': 'K Cache Quantization Type',
  'llm.load.llama.vCacheQuantizationType': 'V Cache Quantization Type',
  'llm.load.llama.flashAttention': 'Flash Attention',
  'llm.load.mlx.kvCacheQuantization': 'KV Cache Quantization (MLX)',
  'llm.load.speculativeDecoding.draftMtp': 'Draft MTP',
  'llm.load.llama.speculativeDecoding.draftMtp': 'Draft MTP',
  'llm.prediction.temperature': 'Temperature',
  'llm.prediction.topKSampling': 'Top K Sampling',
  'llm.prediction.topPSampling': 'Top P Sampling',
  'llm.prediction.minPSampling': 'Min P Sampling',
  'llm.prediction.repeatPenalty': 'Repeat Penalty',
};

const CACHE_BITS = { f32: '32-bit', f16: '16-bit', q8_0: '8-bit', q5_0: '5-bit', q5_1: '5-bit', q4_0: '4-bit', q4_1: '4-bit', iq4_nl: '4-bit' };

// A setting's value in words: checkboxes that are off read "off", cache types name their bits.
function settingValue(key, v) {
  if (v === null || v === undefined) return show(v);
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (typeof v === 'object' && !Array.isArray(v)) {
    if ('checked' in v && 'value' in v) return v.checked === false ? 'off' : settingValue(key, v.value);
    if (key === 'llm.load.mlx.kvCacheQuantization') {
      if (v.enabled !== true) return 'off';
      return [isNum(v.bits) ? v.bits + '-bit' : 'on',
        isNum(v.groupSize) ? 'groups of ' + v.groupSize : null,
        isNum(v.quantizedStart) ? 'from token ' + INT_FORMAT.format(v.quantizedStart) : null].filter(Boolean).join(', ');
    }
    return show(v);
  }
  if (typeof v === 'string' && CACHE_BITS[v] && /CacheQuantizationType$/.test(key)) return CACHE_BITS[v] + ' (' + v + ')';
  if (isNum(v) && key === 'llm.load.contextLength') return INT_FORMAT.format(v) + ' tokens';
  return String(v);
}

function changesTable(v, changes) {
  // The planner's context reason claims a fit; a file that fits at no context gets the truth.
  const over = overBudget(v) > 0;
  return h('table', { class: 'changes' },
    h('thead', null, h('tr', null, h('th', null, 'Setting'), h('th', null, 'Now'), h('th', null, 'New'), h('th', null, 'Why'))),
    h('tbody', null, changes.map((c) => h('tr', null,
      h('td', { title: c.key },
        SETTING_NAMES[c.key] ? [SETTING_NAMES[c.key], h('small', { class: 'setting-key muted' }, c.key)] : h('code', null, c.key)),
      h('td', null, settingValue(c.key, c.old)),
      h('td', null, settingValue(c.key, c.new)),
      h('td', { class: 'muted' }, over && c.key === 'llm.load.contextLength'
        ? 'The shortest context this app proposes; the model does not fit the budget even so.'
        : c.reason || '')))));
}

// A file with changes is ticked unless it cannot fit its budget even at the shortest context.
function defaultTick(v) {
  return overBudget(v) === 0;
}

function variantHead(row, v) {
  const changes = Array.isArray(v.changes) ? v.changes : [];
  const has = changes.length > 0;
  const box = h('input', {
    type: 'checkbox',
    'data-rel': v.rel,
    title: has ? 'Include this model file when you click Apply selected.' : 'Nothing to change: this file already has the optimal settings.',
    onchange: () => {
      ticks.set(v.rel, box.checked);
      updateApply();
    },
  });
  if (!has) ticks.delete(v.rel);
  box.checked = has && (ticks.has(v.rel) ? ticks.get(v.rel) : defaultTick(v));
  box.disabled = !has;
  return h('div', { class: 'variant-head' },
    h('label', null, box, h('code', null, v.concrete)),
    v.selected_variant && row.variants.length > 1 ? h('span', { class: 'pill' }, 'selected variant') : null,
    h('span', { class: 'pill' }, formatName(v.format)),
    h('span', null, 'context ', h('b', null, tok(v.current_context)), ' → ', h('b', null, tok(v.proposed_context)),
      ' ', h('span', { class: 'muted' }, '(max ' + tok(v.model_max_context) + ')')),
    v.kv_quantized ? h('span', { class: 'pill warn' }, '8-bit KV') : null,
    has
      ? h('span', { class: 'pill warn' }, changes.length === 1 ? '1 change' : changes.length + ' changes')
      : h('span', { class: 'pill good' }, 'already optimal'));
}

async function benchmarkOne(button, v) {
  if (!(await sdkReady())) return;
  const yes = await ask('Load ' + v.concrete + ' with the proposed settings, run a ~3,000-token test prompt, then unload it?\n\nThis uses up to ' + gib(v.weights_bytes) + ' of extra memory while it runs.');
  if (!yes) return;
  await busy(button, 'Benchmarking…', async () => {
    const span = document.getElementById('bench-' + v.rel);
    if (span) span.textContent = 'running: see the progress panel at the bottom right…';
    const result = await runJob('/api/benchmark', { rel: v.rel });
    const now = document.getElementById('bench-' + v.rel);
    if (now) now.textContent = speedText(result);
  });
}

function variantBlock(row, v) {
  const changes = Array.isArray(v.changes) ? v.changes : [];
  const warnings = Array.isArray(v.warnings) ? v.warnings : [];
  const notes = Array.isArray(v.kv_notes) ? v.kv_notes : [];
  const candidates = Array.isArray(v.draft_candidates) ? v.draft_candidates : [];
  const bench = h('button', {
    type: 'button',
    title: 'Load this model with the proposed settings, time a ~3,000-token prompt (first-token time and tokens per second), then unload it.' + NOT_SELECTED_NOTE(v),
  }, 'Benchmark');
  bench.addEventListener('click', () => benchmarkOne(bench, v));
  const block = h('div', { class: 'variant', 'data-variant': v.rel },
    variantHead(row, v),
    h('div', { class: 'variant-mem' }, memoryBar(v, v.proposed_context), kvLine(v)),
    overBudget(v) > 0 ? h('p', { class: 'warn-text over-note' }, overBudgetText(v)) : null,
    warnings.map((w) => h('p', { class: 'warn-text' }, w)),
    notes.length ? h('p', { class: 'muted' }, notes.join(' · ')) : null,
    changes.length ? changesTable(v, changes) : null,
    v.mtp_supported ? mtpBlock(v) : (v.mtp_note ? h('p', { class: 'muted' }, "Draft MTP isn't available: " + v.mtp_note) : null),
    candidates.length || v.draft_benchmark ? draftBlock(v) : (v.draft_note ? h('p', { class: 'muted' }, v.draft_note) : null),
    compareBlock(v),
    h('div', { class: 'bar' },
      h('button', {
        type: 'button',
        title: 'Show the JSON settings file LM Studio has saved for this model right now.',
        onclick: () => viewText('Current: ' + v.rel, v.current_text),
      }, 'View current file'),
      changes.length ? h('button', {
        type: 'button',
        title: 'Show the JSON settings file the app would write for this model.',
        onclick: () => viewDiff('Proposed: ' + v.rel, v.current_text, v.proposed_text),
      }, 'View proposed file') : null,
      bench,
      h('span', { class: 'muted', id: 'bench-' + v.rel }, v.speed_benchmark ? speedText(v.speed_benchmark) : '')));
  // Every variant repeats these buttons: each names its file for screen readers and focus keeping.
  for (const button of block.querySelectorAll('button')) nameFor(button, v.concrete);
  return block;
}

function nameFor(button, what) {
  button.setAttribute('aria-label', button.textContent + ', ' + what);
}

function modelCard(row, i) {
  const variants = Array.isArray(row.variants) ? row.variants : [];
  return h('div', { class: 'card', id: 'card-' + i },
    h('div', { class: 'card-head' },
      h('h3', null, row.display_name || row.model_key || ''),
      h('span', { class: 'muted' }, row.model_key || ''),
      row.params ? h('span', { class: 'pill' }, row.params) : null,
      row.arch ? h('span', { class: 'pill' }, row.arch) : null),
    row.note ? h('p', { class: 'muted' }, row.note) : null,
    variants.map((v) => variantBlock({ ...row, variants }, v)));
}

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// The block an element belongs to, by a key that survives a redraw: a variant by its rel, a card
// by its id, the speed summary by its class.
function placeScope(el) {
  const variant = el.closest('[data-variant]');
  if (variant) return { attr: 'data-variant', value: variant.dataset.variant };
  const card = el.closest('#models > [id]');
  if (card) return { attr: 'id', value: card.id };
  if (el.closest('.summary')) return { attr: 'class', value: 'summary' };
  return null;
}

function findScope(box, scope) {
  if (!scope) return null;
  if (scope.attr === 'class') return box.querySelector(':scope > .summary');
  return [...box.querySelectorAll('[' + scope.attr + ']')].find((el) => el.getAttribute(scope.attr) === scope.value) || null;
}

// Where the user is before a redraw: the focused control (its block and place in it) or else the
// first block at the top of the view, each with its distance from the top of the window.
function modelsPlace(box) {
  const active = document.activeElement;
  if (active && box.contains(active)) {
    const scope = placeScope(active);
    if (scope) {
      const inScope = [...findScope(box, scope).querySelectorAll(FOCUSABLE)];
      return { scope, index: inScope.indexOf(active), name: controlName(active), top: active.getBoundingClientRect().top, focus: true };
    }
  }
  const header = document.querySelector('header');
  const below = header ? header.getBoundingClientRect().bottom : 0;
  // Variants first: a card's top moves when variants above the view change their lazy size.
  const blocks = [...box.querySelectorAll('[data-variant]'), ...box.querySelectorAll(':scope > .card')];
  for (const el of blocks) {
    const r = el.getBoundingClientRect();
    if (r.bottom > below && r.height > 0) return { scope: placeScope(el), index: -1, top: r.top, focus: false };
  }
  return null;
}

function controlName(el) {
  return el.tagName + ' ' + (el.getAttribute('aria-label') || el.textContent);
}

function restorePlace(box, place) {
  if (!place) return;
  const scope = findScope(box, place.scope);
  if (!scope) return;
  const controls = [...scope.querySelectorAll(FOCUSABLE)];
  // The same control by its name, else the one at its place (a caption may have changed).
  const target = place.index < 0 ? scope
    : controls.find((el) => controlName(el) === place.name) || controls[Math.min(place.index, controls.length - 1)] || scope;
  const shift = target.getBoundingClientRect().top - place.top;
  if (shift) window.scrollBy(0, shift);
  if (place.focus && typeof target.focus === 'function') target.focus({ preventScroll: true });
}

// Variants far from the view are laid out lazily at a placeholder height; a placeholder the size
// of a real variant keeps the scroll bar from jumping as they come into view.
function measureVariants(box) {
  const sample = [...box.querySelectorAll('.variant')].slice(0, 3);
  const frame = sample.length ? variantFrame(sample[0]) : 0;
  let total = 0;
  for (const el of sample) {
    el.style.contentVisibility = 'visible';
    total += el.getBoundingClientRect().height - frame;
    el.style.contentVisibility = '';
  }
  if (total > 0) box.style.setProperty('--variant-size', Math.round(total / sample.length) + 'px');
}

// Each drawn variant's height by rel, to size its successor's placeholder: the redrawn page then
// has the same length, and nothing above the view moves when it is laid out again.
function variantSizes(box) {
  const all = [...box.querySelectorAll('[data-variant]')];
  const frame = all.length ? variantFrame(all[0]) : 0;
  return new Map(all.map((el) => [el.dataset.variant, Math.max(0, el.getBoundingClientRect().height - frame)]));
}

// A placeholder size is the content's: padding and borders come on top of it.
function variantFrame(el) {
  const cs = getComputedStyle(el);
  return ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce((sum, k) => sum + (parseFloat(cs[k]) || 0), 0);
}

function renderModels() {
  const box = $('#models');
  const place = modelsPlace(box);
  const sizes = variantSizes(box);
  box.replaceChildren();
  box.classList.remove('laid-out');
  if (!scan) {
    updateApply();
    return;
  }
  const host = scan.host || {};
  const memory = scan.memory || {};
  $('#scan-summary').textContent = (host.hostname || scan.target || '') + ' · ' + gib(memory.total_bytes) + ' RAM' +
    (memory.unified ? ' (unified)' : '') + ' · budget ' + gib(scan.budget_bytes) +
    (scan.budget_why ? ' (' + scan.budget_why + ')' : '');
  const rows = Array.isArray(scan.models) ? scan.models : [];
  const orphans = Array.isArray(scan.orphan_configs) ? scan.orphan_configs : [];
  box.append(
    ...[
      host.downloads_mounted === false
        ? h('p', { class: 'warn-text' }, 'Models folder ' + (host.downloads_folder || '') + " isn't available (external drive not mounted?).")
        : null,
      speedSummary(rows),
      ...rows.map(modelCard),
      orphans.length
        ? h('p', { class: 'muted' }, 'Configs for models no longer in the library are left alone: ' + orphans.join(', '))
        : null,
    ].filter(Boolean));
  measureVariants(box);
  for (const el of box.querySelectorAll('[data-variant]')) {
    const size = sizes.get(el.dataset.variant);
    if (size > 0) el.style.containIntrinsicSize = 'auto ' + size + 'px';
  }
  restorePlace(box, place);
  updateApply();
}

const APPLY_LIST_MAX = 10;

function fileList(rels) {
  return h('ul', { class: 'ask-files' },
    rels.slice(0, APPLY_LIST_MAX).map((rel) => h('li', null, h('code', null, rel))),
    rels.length > APPLY_LIST_MAX ? h('li', { class: 'muted' }, 'and ' + (rels.length - APPLY_LIST_MAX) + ' more') : null);
}

async function applySelected() {
  const rels = [...document.querySelectorAll('#models input[type=checkbox][data-rel]:checked')].map((b) => b.dataset.rel);
  if (!rels.length) return;
  await busy($('#apply'), 'Applying…', async () => {
    if (!(await ask('Back up and then write optimized settings for ' + rels.length + ' model file(s)?', fileList(rels)))) return;
    const r = await api('/api/apply', { rels });
    const failed = Array.isArray(r.verify_failed) ? r.verify_failed : [];
    const refused = refusedText(r);
    if (failed.length) {
      await rescanAfter('Written, but verification failed for: ' + failed.join(', ') + refused, 'bad-text');
    } else {
      const written = Array.isArray(r.written) ? r.written.length : 0;
      const text = r.message || 'Applied to ' + written + ' file(s). Backup is snapshot #' + r.snapshot_id + '. LM Studio uses the new settings the next time each model loads.';
      await rescanAfter(text + refused, refused ? (written ? 'warn-text' : 'bad-text') : 'good-text');
    }
  });
  updateApply();
}

function backupNow() {
  return busy($('#backup'), 'Backing up…', async () => {
    const r = await api('/api/backup', {});
    status('Backed up ' + r.files + ' config file(s) as snapshot #' + r.snapshot_id + '.', 'good-text');
  });
}

// ---------------------------------------------------------------- speed summary and speed-ups

const FASTER_VARIANT_MIN = 0.05;
// Speeds are compared with this slack so that exactly 5 % faster counts despite rounding.
const SPEED_EPS = 1e-9;

const METRICS = [
  { key: 'tokens_per_second', label: 'Generation speed', unit: 'tokens/s', higher: true, measured: true, fmt: (v) => v.toFixed(1) },
  { key: 'prompt_tokens_per_second', label: 'Prompt processing', unit: 'tokens/s', higher: true, measured: true, fmt: (v) => INT_FORMAT.format(Math.round(v)) },
  { key: 'time_to_first_token_s', label: 'Time to first token', unit: 's', higher: false, measured: true, fmt: (v) => v.toFixed(2) },
  { key: 'context', label: 'Context window', unit: 'tokens', higher: true, measured: false, fmt: (v) => tok(v) },
  { key: 'memory_bytes', label: 'Memory at full context', unit: 'GiB', higher: false, measured: false, fmt: (v) => (v / GIB).toFixed(1) },
];

function mtpOn(v) {
  const state = v.mtp_proposed ?? v.mtp_current;
  return state === true;
}

function latestSpeed(v) {
  const on = mtpOn(v);
  const found = [];
  const sb = v.speed_benchmark;
  if (sb) found.push({ at: sb.measured_at, speed: sb.tokens_per_second, source: 'speed test' });
  const cmp = v.comparison;
  if (cmp && cmp.settle_s !== undefined && cmp.settle_s !== null && cmp.after &&
      String(cmp.after.label || '').startsWith('Current')) {
    found.push({ at: cmp.measured_at, speed: cmp.after.tokens_per_second, source: 'before/after test' });
  }
  const mb = v.mtp_benchmark;
  if (mb) found.push({ at: mb.measured_at, speed: on ? mb.on_tokens_per_second : mb.off_tokens_per_second, source: 'MTP test' });
  const db = v.draft_benchmark;
  if (db && !on) {
    const speeds = (Array.isArray(db.baseline_runs) ? db.baseline_runs : []).map((r) => Number(r && r.tokens_per_second)).filter((s) => s > 0);
    const mean = speeds.length ? speeds.reduce((a, b) => a + b, 0) / speeds.length : null;
    found.push({ at: db.measured_at, speed: mean, source: 'draft-model test' });
  }
  const usable = found.filter((c) => Number(c.speed) > 0).map((c) => ({ ...c, speed: Number(c.speed) }));
  usable.sort((a, b) => String(b.at || '').localeCompare(String(a.at || '')));
  return usable[0] || null;
}

function bestSpeed(v) {
  const latest = latestSpeed(v);
  const mb = v.mtp_benchmark;
  const on = mb && mb.recommend ? Number(mb.on_tokens_per_second) || 0 : 0;
  const best = Math.max(latest ? latest.speed : 0, on);
  return best > 0 ? best : null;
}

function mtpCell(v) {
  const mb = v.mtp_benchmark;
  if (mb && mb.engaged === false) return { text: 'no effect: no drafts produced', cls: null };
  if (mb) {
    const on = mtpOn(v);
    return { text: pct(mb.speedup) + ' · ' + (on ? 'on' : 'off'), cls: mb.recommend && on ? 'good-text' : null };
  }
  if (v.mtp_supported) return { text: 'not tested', cls: 'warn-text' };
  if (v.mtp_note) return { text: 'layers missing from these files', cls: null };
  return { text: 'not supported', cls: 'muted' };
}

function draftCell(v) {
  const db = v.draft_benchmark;
  const candidates = Array.isArray(v.draft_candidates) ? v.draft_candidates : [];
  if (db && db.best) {
    const drafts = db.drafts || {};
    const best = drafts[db.best] || {};
    return { text: pct(best.speedup) + ' with ' + db.best, cls: db.recommend ? 'good-text' : null };
  }
  if (candidates.length) return { text: 'not tested (' + candidates.length + ' compatible)', cls: 'warn-text' };
  if (v.format === 'gguf') return { text: 'no compatible model', cls: 'muted' };
  return { text: 'not offered for MLX', cls: 'muted' };
}

function nextStep(v, speed) {
  const mb = v.mtp_benchmark;
  const db = v.draft_benchmark;
  const candidates = Array.isArray(v.draft_candidates) ? v.draft_candidates : [];
  if (!(Number(speed) > 0)) return 'Click Benchmark on its card to measure it.';
  if (v.mtp_supported && !mb) return 'Click Benchmark MTP on its card.';
  if (mb && mb.recommend && !mtpOn(v)) return 'Click Use MTP on its card (' + pct(mb.speedup) + ' measured).';
  if (candidates.length && !db) return 'Click Benchmark draft models on its card.';
  if (db && db.recommend) return 'Pick ' + db.best + ' under Speculative Decoding in LM Studio.';
  if (v.format !== 'gguf' && (v.mtp_note || (mb && mb.engaged === false))) {
    return "LM Studio's MLX engine can't run this model's MTP layers. A GGUF build that includes them could.";
  }
  return 'Nothing more to try with these files.';
}

function fasterVariant(row, v) {
  const mine = bestSpeed(v);
  if (!mine) return null;
  const others = (row.variants || [])
    .filter((o) => o !== v && o.rel !== v.rel)
    .map((o) => ({ o, speed: bestSpeed(o) }))
    .filter((x) => x.speed)
    .sort((a, b) => b.speed - a.speed);
  if (!others.length) return null;
  const { o, speed } = others[0];
  if (speed < mine * (1 + FASTER_VARIANT_MIN) * (1 - SPEED_EPS)) return null;
  const mb = o.mtp_benchmark;
  const withMtp = !!(mb && mb.recommend && speed === Number(mb.on_tokens_per_second));
  return 'The ' + formatName(o.format) + ' variant ' + o.concrete + ' measured ' + speed.toFixed(1) +
    ' tokens/s' + (withMtp ? ' with Draft MTP' : '') + ' (' + pct(speed / mine - 1) +
    "). To use it, select it in LM Studio's My Models" + (withMtp ? ', then turn on MTP for it here' : '') + '.';
}

function cell(c) {
  return h('td', { class: c.cls }, c.text);
}

function speedSummary(rows) {
  const lines = [];
  rows.forEach((row, i) => {
    const variants = Array.isArray(row.variants) ? row.variants : [];
    if (row.type !== 'llm' || !variants.length) return;
    const v = variants.find((x) => x.selected_variant) || variants[0];
    const latest = latestSpeed(v);
    const link = h('a', {
      href: '#card-' + i,
      title: "Jump to this model's card, where its benchmarks and settings are.",
      onclick: (e) => {
        e.preventDefault();
        const card = document.getElementById('card-' + i);
        if (!card) return;
        $('#models').classList.add('laid-out');
        // The header wraps onto more rows in a narrow window, so its height is measured here.
        card.style.scrollMarginTop = Math.ceil($('header').getBoundingClientRect().height + 8) + 'px';
        card.scrollIntoView({ behavior: 'smooth', block: 'start' });
      },
    }, row.display_name || row.model_key || '');
    lines.push(h('tr', null,
      h('td', null, link, ' ', h('span', { class: 'pill' }, formatName(v.format))),
      latest
        ? h('td', { class: 'num' }, h('b', null, latest.speed.toFixed(1)), h('small', { class: 'muted' }, latest.source + ', ' + day(latest.at)))
        : h('td', { class: 'num warn-text' }, 'not measured'),
      cell(mtpCell(v)),
      cell(draftCell(v)),
      h('td', null, fasterVariant({ ...row, variants }, v) || nextStep(v, latest && latest.speed))));
  });
  if (!lines.length) return null;
  return h('div', { class: 'card summary' },
    h('h3', null, 'Speed summary'),
    h('p', { class: 'muted' }, "Generation speed in tokens per second from each model's newest benchmark at its current settings, and what was tried to raise it. Changes are measured against the model running alone."),
    h('table', null,
      h('thead', null, h('tr', null, h('th', null, 'Model'), h('th', { class: 'num' }, 'Tokens/s'), h('th', null, 'Draft MTP'), h('th', null, 'Draft model'), h('th', null, 'Next step'))),
      h('tbody', null, lines)));
}

function runsNote(run) {
  const drafted = Number(run && run.draft_tokens) || 0;
  return drafted > 0 ? ' · ' + (Number(run.accepted_draft_tokens) || 0) + '/' + drafted + ' drafts accepted' : '';
}

function tps(run) {
  return fixed(run && run.tokens_per_second, 1) + ' tok/s';
}

function explanation(bench) {
  return h('p', { class: bench.recommend ? 'good-text' : 'muted' }, bench.explanation || '');
}

function mtpBlock(v) {
  const state = v.mtp_proposed ?? v.mtp_current;
  const current = v.mtp_current ?? null;
  const proposed = v.mtp_proposed ?? null;
  const mb = v.mtp_benchmark;
  const notSelected = !v.selected_variant;
  const benchBtn = h('button', {
    type: 'button',
    title: 'Load the model twice (Draft MTP off, then on), run the same two prompts each time, and compare tokens per second. Unloads afterwards.' +
      (notSelected ? " This variant isn't selected in LM Studio, so it's loaded by its file name and MTP is switched in its settings file for the test (backed up first, put back afterwards)." : ''),
  }, mb ? 'Benchmark MTP again' : 'Benchmark MTP');
  benchBtn.addEventListener('click', () => benchmarkMtp(benchBtn, v));
  let table = null;
  if (mb) {
    const off = (mb.runs && Array.isArray(mb.runs.off)) ? mb.runs.off : [];
    const on = (mb.runs && Array.isArray(mb.runs.on)) ? mb.runs.on : [];
    const per = mb.per_prompt_speedup || {};
    table = h('table', null,
      h('thead', null, h('tr', null, h('th', null, 'Prompt'), h('th', null, 'Without MTP'), h('th', null, 'With MTP'), h('th', null, 'Change'))),
      h('tbody', null, off.map((run, i) => h('tr', null,
        h('td', null, run.prompt || ''),
        h('td', null, tps(run)),
        h('td', null, on[i] ? tps(on[i]) + runsNote(on[i]) : '?'),
        h('td', null, pct(per[run.prompt]))))));
  }
  return h('div', { class: 'mtp' },
    h('div', { class: 'block-head' },
      h('b', null, 'Draft MTP (multi-token prediction)'),
      state === true ? h('span', { class: 'pill good' }, 'on') : h('span', { class: 'pill' }, state === false ? 'off' : 'LM Studio default'),
      current !== proposed ? h('span', { class: 'pill warn' }, 'pending: click Apply selected') : null),
    mb ? [explanation(mb), table, h('p', { class: 'muted' }, 'Measured ' + when(mb.measured_at) + ' at ' + tok(mb.context) + ' context.')]
      : h('p', { class: 'muted' }, 'This model has multi-token-prediction layers. Benchmark it to see whether Draft MTP actually speeds it up on this machine.'),
    h('div', { class: 'bar' },
      benchBtn,
      state !== true ? h('button', {
        type: 'button',
        class: mb && mb.recommend ? 'primary' : null,
        title: "Add Draft MTP to this model's proposed settings (context is re-sized for its extra memory). Written when you click Apply selected.",
        onclick: () => setMtp(v, true),
      }, 'Use MTP') : null,
      state !== false ? h('button', {
        type: 'button',
        title: "Set Draft MTP off in this model's proposed settings. Written when you click Apply selected.",
        onclick: () => setMtp(v, false),
      }, 'Turn MTP off') : null));
}

async function benchmarkMtp(button, v) {
  if (!(await sdkReady())) return;
  let message = 'Benchmark Draft MTP for ' + v.concrete + '?\n\nThe model is loaded twice at 8K context (MTP off, then on), runs two test prompts each time, and is unloaded. It needs about ' +
    gib(v.weights_bytes) + ' of free memory and takes a minute or two. Progress shows in the panel at the bottom right.';
  if (!v.selected_variant) message += "\n\nThis variant isn't selected in LM Studio, so MTP is switched in its settings file for the test. The file is backed up first and put back afterwards.";
  if (!(await ask(message))) return;
  await runSpeedupJob(button, 'Benchmarking MTP…', 'Draft MTP', '/api/benchmark/mtp', v);
}

// Runs one speed-up benchmark job and leaves its verdict on the status line; the rescan then
// shows the stored measurement on the card.
async function runSpeedupJob(button, caption, what, path, v) {
  await busy(button, caption, async () => {
    status('Benchmarking ' + what + ' for ' + v.concrete + '…');
    const result = (await runJob(path, { rel: v.rel })) || {};
    await rescanAfter(result.explanation || '', result.recommend ? 'good-text' : 'muted');
  });
}

async function setMtp(v, enabled) {
  try {
    await api('/api/mtp', { rel: v.rel, enabled });
    await rescanAfter('Draft MTP ' + (enabled ? 'on' : 'off') + ' for ' + v.concrete + " is now part of the plan. Click Apply selected to write it (it's backed up first).", 'good-text');
  } catch (e) {
    status(e.message, 'bad-text');
  }
}

function draftBlock(v) {
  const candidates = Array.isArray(v.draft_candidates) ? v.draft_candidates : [];
  const db = v.draft_benchmark;
  let table = null;
  if (db) {
    const base = Array.isArray(db.baseline_runs) ? db.baseline_runs : [];
    const drafts = db.drafts && typeof db.drafts === 'object' ? db.drafts : {};
    const rows = [];
    for (const [key, d] of Object.entries(drafts)) {
      const runs = d && Array.isArray(d.runs) ? d.runs : [];
      const per = (d && d.per_prompt_speedup) || {};
      base.forEach((run, i) => rows.push(h('tr', null,
        h('td', null, h('code', null, key)),
        h('td', null, run.prompt || ''),
        h('td', null, tps(run)),
        h('td', null, runs[i] ? tps(runs[i]) + runsNote(runs[i]) : '?'),
        h('td', null, pct(per[run.prompt])))));
    }
    table = h('table', null,
      h('thead', null, h('tr', null, h('th', null, 'Draft model'), h('th', null, 'Prompt'), h('th', null, 'Alone'), h('th', null, 'With draft'), h('th', null, 'Change'))),
      h('tbody', null, rows));
  }
  let button = null;
  if (candidates.length) {
    button = h('button', {
      type: 'button',
      disabled: !v.selected_variant,
      title: v.selected_variant
        ? 'Load this model alone, then with each compatible draft model (Draft MTP off), run the same two prompts each time, and compare tokens per second. Unloads afterwards. Changes no settings.'
        : "Draft models can only be tested on the variant selected in LM Studio (they're attached when the model loads, which only works for the selected variant). Select this variant in LM Studio's My Models to test it.",
    }, db ? 'Benchmark draft models again' : 'Benchmark draft models');
    button.addEventListener('click', () => benchmarkDrafts(button, v));
  }
  return h('div', { class: 'mtp' },
    h('div', { class: 'block-head' },
      h('b', null, 'Draft model (speculative decoding)'),
      db ? (db.recommend ? h('span', { class: 'pill good' }, 'worth using: ' + db.best) : h('span', { class: 'pill' }, 'not worth using')) : null),
    h('p', { class: 'muted' }, candidates.length
      ? 'A smaller model with the same vocabulary guesses tokens ahead and this model checks them. Compatible: ' +
        candidates.map((c) => c.model_key + ' (' + gib(c.weights_bytes) + ')').join(', ') + '.'
      : 'The draft models measured earlier are no longer in your library.'),
    db ? [explanation(db), table, h('p', { class: 'muted' }, 'Measured ' + when(db.measured_at) + ' at ' + tok(db.context) + ' context, Draft MTP off.')] : null,
    button ? h('div', { class: 'bar' }, button) : null);
}

async function benchmarkDrafts(button, v) {
  if (!(await sdkReady())) return;
  const candidates = Array.isArray(v.draft_candidates) ? v.draft_candidates : [];
  const n = candidates.length;
  const extra = Math.max(0, ...candidates.map((c) => Number(c.weights_bytes) || 0));
  const message = 'Benchmark draft models for ' + v.concrete + '?\n\nThe model is loaded ' + (n + 1) + ' times at 8K context (alone, then with ' +
    (n === 1 ? 'the draft model' : 'each of ' + n + ' draft models') + '), runs two test prompts each time, and is unloaded. It needs about ' +
    gib((Number(v.weights_bytes) || 0) + extra) + ' of free memory. No settings are changed.\n\nIt runs in the background: the progress panel at the bottom right shows each step and the time left.';
  if (!(await ask(message))) return;
  await runSpeedupJob(button, 'Benchmarking draft models…', 'draft models', '/api/benchmark/draft', v);
}

function metricValue(side, m) {
  const v = side ? side[m.key] : undefined;
  return isNum(v) ? v : null;
}

function dumbbellRow(cmp, m) {
  const before = cmp.before || {};
  const after = cmp.after || {};
  const a = metricValue(before, m);
  const b = metricValue(after, m);
  const fa = a === null ? null : m.fmt(a);
  const fb = b === null ? null : m.fmt(b);
  let max = Math.max(a ?? 0, b ?? 0, 0) * 1.12;
  if (max === 0) max = 1;
  const x = (v) => 14 + (332 * v) / max;
  const both = a !== null && b !== null;
  const equal = both && a === b;
  const close = both && Math.abs(x(a) - x(b)) < 44;
  const kids = [
    svg('line', { x1: 14, y1: 28, x2: 346, y2: 28, stroke: 'var(--v-track)', 'stroke-width': 2 }),
    both ? svg('line', { x1: x(a), y1: 28, x2: x(b), y2: 28, stroke: 'var(--v-link)', 'stroke-width': 2 }) : null,
  ];
  const side = (value, shown, text, name, sideData, colour, textY, hideText) => {
    if (value === null) return;
    kids.push(svg('text', {
      x: x(value), y: textY, 'text-anchor': 'middle', class: 'db-value', visibility: hideText ? 'hidden' : null,
    }, text));
    kids.push(svg('circle', { cx: x(value), cy: 28, r: 6, fill: colour, stroke: 'var(--card)', 'stroke-width': 2, class: 'db-dot' }));
    const tipText = name + ': ' + (sideData.label || '') + '\n' + m.label + ': ' + shown + ' ' + m.unit;
    kids.push(svg('circle', {
      cx: x(value), cy: 28, r: 14, fill: 'transparent', class: 'db-hit',
      onpointermove: (e) => tip(e, tipText),
      onpointerleave: (e) => tip(e),
    }));
  };
  side(a, fa, equal ? fa + ' (both)' : fa, 'Before', before, 'var(--v-before)', 14, false);
  side(b, fb, fb, 'After', after, 'var(--v-after)', close && !equal ? 49 : 14, equal);

  let change;
  if (both && a !== 0) {
    const d = b / a - 1;
    const better = m.higher ? d > 0.03 : d < -0.03;
    const worse = m.higher ? d < -0.03 : d > 0.03;
    change = h('div', { class: better ? 'good-text' : worse ? 'bad-text' : 'muted' },
      pct(d) + ' ' + (better ? '▲ better' : worse ? '▼ worse' : '≈ same'));
  } else if (a === null && b !== null) {
    change = h('div', { class: 'muted' }, 'LM Studio default before');
  } else {
    change = h('div', { class: 'muted' }, 'not set before');
  }
  return h('div', { class: 'db-row' },
    h('div', null, h('div', null, m.label),
      h('small', { class: 'muted' }, m.unit + ' · ' + (m.measured ? 'measured' : 'from config') + ' · ' + (m.higher ? 'higher' : 'lower') + ' is better')),
    svg('svg', {
      viewBox: '0 0 360 50', width: 360, height: 50, role: 'img',
      'aria-label': m.label + ': before ' + (fa ?? 'not set') + ', after ' + (fb ?? 'not set') + ' ' + m.unit,
    }, kids),
    change);
}

function dumbbell(cmp) {
  return h('div', { class: 'dumbbell' },
    h('div', { class: 'db-legend' },
      h('span', null, h('i', { style: 'background: var(--v-before)' }), 'Before: ' + ((cmp.before && cmp.before.label) || '')),
      h('span', null, h('i', { style: 'background: var(--v-after)' }), 'After: ' + ((cmp.after && cmp.after.label) || ''))),
    METRICS.map((m) => dumbbellRow(cmp, m)));
}

function compareTable(cmp) {
  const before = cmp.before || {};
  const after = cmp.after || {};
  const rows = METRICS.map((m) => {
    const a = metricValue(before, m);
    const b = metricValue(after, m);
    return h('tr', null,
      h('td', null, m.label + ' (' + m.unit + ')'),
      h('td', null, a === null ? 'not set' : m.fmt(a)),
      h('td', null, b === null ? 'not set' : m.fmt(b)),
      h('td', null, a !== null && b !== null && a !== 0 ? pct(b / a - 1) : '–'));
  });
  rows.push(h('tr', null, h('td', null, 'Draft MTP'), h('td', null, show(before.mtp)), h('td', null, show(after.mtp)), h('td')));
  rows.push(h('tr', null, h('td', null, '8-bit KV cache'), h('td', null, before.kv_8bit ? 'yes' : 'no'), h('td', null, after.kv_8bit ? 'yes' : 'no'), h('td')));
  return h('table', { class: 'viz-table' },
    h('thead', null, h('tr', null, h('th', null, 'Metric'), h('th', null, 'Before'), h('th', null, 'After'), h('th', null, 'Change'))),
    h('tbody', null, rows));
}

function compareBlock(v) {
  const cmp = v.comparison;
  const runBtn = h('button', {
    type: 'button',
    title: 'Benchmark this model with its original settings and with the new ones (same prompts, same 8K test context), and chart the difference. Your live settings file is backed up first and put back afterwards.' + NOT_SELECTED_NOTE(v),
  }, cmp ? 'Compare again' : 'Compare before vs after');
  runBtn.addEventListener('click', () => compareRun(runBtn, v));
  const head = h('div', { class: 'block-head' }, h('b', null, 'Before vs after'), runBtn);
  if (!cmp) {
    return h('div', { class: 'compare' }, head,
      h('p', { class: 'muted' }, 'Measures tokens per second and response time with the original settings and with the new ones, so you can keep the new settings or go back.'));
  }
  const table = compareTable(cmp);
  table.classList.add('hidden');
  const toggle = h('button', { type: 'button', title: 'Show the same numbers as a table.' }, 'Show as table');
  toggle.addEventListener('click', () => {
    const showing = table.classList.toggle('hidden') === false;
    toggle.textContent = showing ? 'Hide table' : 'Show as table';
    nameFor(toggle, v.concrete);
  });
  const actions = [toggle];
  const snapId = cmp.apply_snapshot_id;
  if (snapId !== null && snapId !== undefined) {
    actions.push(h('button', {
      type: 'button', class: 'primary', title: 'Keep the new settings. Nothing is changed.',
      onclick: () => status('Keeping the new settings for ' + v.concrete + '.', 'good-text'),
    }, 'Keep new config'));
    const revert = h('button', {
      type: 'button',
      title: "Put this model's settings file back to how it was before snapshot #" + snapId + '. The current version is recorded first, so this can be undone.',
    }, 'Revert to original');
    revert.addEventListener('click', async () => {
      if (await restore(revert, { id: snapId }, v.rel)) await rescanAfter($('#status').textContent, $('#status').className);
    });
    actions.push(revert);
  } else {
    const applyBtn = h('button', { type: 'button', class: 'primary', title: 'Back up the current file, then write the proposed settings for this model.' }, 'Apply new config');
    applyBtn.addEventListener('click', () => applyOne(applyBtn, v));
    actions.push(applyBtn, h('button', {
      type: 'button', title: "Leave this model's current settings as they are.",
      onclick: () => status('Keeping the current settings for ' + v.concrete + '.', 'good-text'),
    }, 'Keep current config'));
  }
  return h('div', { class: 'compare' }, head,
    h('p', { class: 'muted' }, 'Measured ' + when(cmp.measured_at) + '. Speeds are measured at the same ' + tok(cmp.test_context) + ' test context for both; context and memory come from each settings file.'),
    cmp.settle_s === undefined || cmp.settle_s === null
      ? h('p', { class: 'warn-text' }, "Measured before a fix to this comparison: LM Studio may have loaded the other side's settings for one of the runs, so treat these numbers with caution.")
      : null,
    dumbbell(cmp),
    table,
    h('div', { class: 'bar' }, actions));
}

async function compareRun(button, v) {
  if (!(await sdkReady())) return;
  const message = 'Compare ' + v.concrete + " before and after?\n\nThe model is loaded twice at an 8K test context (once with each settings file), runs two test prompts each time, and is unloaded. Its live settings file is backed up and put back afterwards. Don't load this model in LM Studio until it finishes (about a minute).\n\nIt runs in the background: the progress panel at the bottom right shows each step and the time left.";
  if (!(await ask(message))) return;
  await busy(button, 'Comparing…', async () => {
    status('Benchmarking ' + v.concrete + ' before and after…');
    const result = (await runJob('/api/compare', { rel: v.rel })) || {};
    if (result.restored === true) await rescanAfter('Comparison done; live settings file put back.', 'good-text');
    else await rescanAfter('Comparison done, but the live settings file could not be verified: check History.', 'bad-text');
  });
}

async function applyOne(button, v) {
  if (!(await ask('Back up and then write the proposed settings for ' + v.concrete + '?'))) return;
  await busy(button, 'Applying…', async () => {
    const r = await api('/api/apply', { rels: [v.rel] });
    if (Array.isArray(r.verify_failed) && r.verify_failed.length) throw new Error('Verification failed. Check History for snapshot #' + r.snapshot_id);
    const refused = refusedText(r);
    await rescanAfter((r.message || 'Applied. Backup is snapshot #' + r.snapshot_id + '.') + refused, refused ? 'bad-text' : 'good-text');
  });
}

