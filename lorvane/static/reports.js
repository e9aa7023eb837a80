'use strict';
// Report data, the chart kit and the advanced reports of the Reports tab. Uses kit.js, jobs.js and models.js.

// ---------------------------------------------------------------- constants and state

// The user may change these on the page; they last as long as the page does.
const AGENT_WEIGHTS = { tools: 30, recall: 25, speed: 20, context: 15, format: 10 };
const AGENT_PARTS = [
  { key: 'tools', label: 'Tool calling' },
  { key: 'recall', label: 'Recall' },
  { key: 'speed', label: 'Speed' },
  { key: 'context', label: 'Context length' },
  { key: 'format', label: 'JSON + instructions' },
];
const QUALITY = [
  ['tools', 'Tool calling'], ['json', 'JSON'], ['instructions', 'Instructions'], ['reasoning', 'Reasoning'], ['coding', 'Coding'],
];
const RECALL_COLS = [8192, 32768, 131072, 262144];
const PREFILL_COLS = [1024, 8192, 32768];
const LABEL_W = 230;
const CHART_W = 780;
const ROW_H = 30;

const REPORT_INDEX = [
  ['leaderboard', 'Overview', 'Overview leaderboard'],
  ['fastest', 'Fastest', 'Fastest models'],
  ['prefill', 'Prompt reading', 'Prompt reading speed'],
  ['ttft', 'Time to first word', 'Time to first word'],
  ['context', 'Largest context', 'Largest context: allowed vs proven'],
  ['recall', 'Recall map', 'Long-context recall map'],
  ['memory', 'Memory', 'Memory footprint at your settings'],
  ['mem-check', 'Measured memory', 'Measured vs estimated memory'],
  ['per-gb', 'Speed per GB', 'Speed per GB of memory'],
  ['quality', 'Quality', 'Quality scorecard'],
  ['speed-quality', 'Speed vs quality', 'Speed vs quality'],
  ['agents', 'Best for agents', 'Best for agents'],
  ['concurrency', 'Several at once', 'Several requests at once'],
  ['load', 'Load time', 'Load time'],
  ['speedups', 'Speed-ups', 'Speed-up gains'],
  ['variants', 'Variant face-off', 'Variant face-off'],
  ['trends', 'Trends', 'Speed over time'],
].map(([id, link, title]) => ({ id, link, title }));

const SERIES = ['var(--s1)', 'var(--s2)', 'var(--s3)', 'var(--s4)', 'var(--s5)'];
const NEG = 'var(--neg)';

let reportData = null;
let reportOnlySelected = false;

// ---------------------------------------------------------------- number formats

const DASH = '–';
const f1 = (x) => (isNum(x) ? x.toFixed(1) : DASH);
const fSec = (x) => (isNum(x) ? x.toFixed(Math.abs(x) < 10 ? 2 : 1) : DASH);
const fPct = (x) => (isNum(x) ? Math.round(x * 100) + '%' : DASH);
const fGib = (x) => (isNum(x) ? (x / GIB).toFixed(1) : DASH);
const fInt = (x) => (isNum(x) ? INT_FORMAT.format(Math.round(x)) : DASH);

function kTok(n) {
  if (!isNum(n)) return DASH;
  if (n >= 1048576) return Number((n / 1048576).toFixed(1)) + 'M';
  if (n >= 1024) return Math.round(n / 1024) + 'K';
  return String(n);
}

const obj = (x) => (x !== null && typeof x === 'object' && !Array.isArray(x) ? x : null);
const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);

// ---------------------------------------------------------------- facts

function validRecall(x) {
  return !!obj(x) && !x.skipped && !x.error && Number.isInteger(x.of) && x.of > 0
    && Number.isInteger(x.found) && x.found >= 0 && x.found <= x.of;
}

// The per-size entries of a sized result ({sizes: {size: entry}}), keyed by number.
function sizedEntries(row, into) {
  const sizes = row && obj(row.result) && obj(row.result.sizes);
  if (!sizes) return;
  for (const [size, entry] of Object.entries(sizes)) if (obj(entry)) into[Number(size)] = entry;
}

// Why a result row is not a usable one: its reason, its error, else its status.
function whyNot(row) {
  const r = obj(row && row.result) || {};
  return String(r.reason || r.error || (row && row.status) || '');
}

// Newest row of every (file, test) and newest "ok" row, and newest benchmark of every (file, kind);
// rows arrive oldest first, so later rows simply replace earlier ones.
function indexRows(data) {
  const byRel = new Map();
  const entry = (rel) => {
    let e = byRel.get(rel);
    if (!e) byRel.set(rel, (e = { latest: {}, ok: {}, benchmarks: {} }));
    return e;
  };
  for (const r of Array.isArray(data.results) ? data.results : []) {
    if (!obj(r) || typeof r.rel !== 'string' || typeof r.test !== 'string') continue;
    const e = entry(r.rel);
    e.latest[r.test] = r;
    if (r.status === 'ok') e.ok[r.test] = r;
  }
  for (const b of Array.isArray(data.benchmarks) ? data.benchmarks : []) {
    if (!obj(b) || typeof b.rel !== 'string' || typeof b.kind !== 'string') continue;
    entry(b.rel).benchmarks[b.kind] = b;
  }
  return byRel;
}

function buildFacts(data) {
  const models = obj(data && data.models) || {};
  const byRel = indexRows(data || {});
  return Object.keys(models).map((rel) => fileFacts(rel, obj(models[rel]) || {}, byRel.get(rel) || { latest: {}, ok: {}, benchmarks: {} }));
}

function fileFacts(rel, m, rows) {
  const { latest, ok, benchmarks } = rows;
  const res = (row) => (row && obj(row.result)) || {};
  const f = {
    rel, m, selected: m.selected === true, modelKey: m.model_key || '', name: shortName(rel),
    full: String(m.concrete || rel), latest, benchmarks,
  };
  const speed = res(ok.speed);
  const bench = res(benchmarks.speed);
  if (isNum(speed.tokens_per_second)) {
    f.tps = speed.tokens_per_second;
    if (isNum(speed.min)) f.tpsMin = speed.min;
    if (isNum(speed.max)) f.tpsMax = speed.max;
    f.tpsSource = 'Generation speed test, ' + day(ok.speed.created_at);
  } else if (isNum(bench.tokens_per_second)) {
    f.tps = bench.tokens_per_second;
    f.tpsSource = 'Benchmark on the Models tab, ' + day(benchmarks.speed.created_at);
  }
  if (isNum(speed.load_seconds)) f.load = speed.load_seconds;
  else if (isNum(bench.load_seconds)) f.load = bench.load_seconds;

  f.prefill = {};
  sizedEntries(ok.prefill, f.prefill);
  sizedEntries(ok.prefill_long, f.prefill);
  f.recall = {};
  sizedEntries(ok.recall, f.recall);
  sizedEntries(ok.recall_long, f.recall);
  const valid = RECALL_COLS.filter((n) => validRecall(f.recall[n]));
  const complete = valid.filter((n) => f.recall[n].found === f.recall[n].of);
  if (complete.length) f.recallBest = complete[complete.length - 1];
  if (valid.length) f.recallScore = mean(valid.map((n) => f.recall[n].found / f.recall[n].of));

  const memory = res(ok.memory);
  if (isNum(memory.measured_bytes)) f.memMeasured = memory.measured_bytes;
  if (isNum(memory.estimate_bytes)) f.memEstimate = memory.estimate_bytes;

  f.quality = {};
  for (const [cat] of QUALITY) {
    const q = res(ok[cat]);
    if (isNum(q.score)) f.quality[cat] = q;
  }
  const scores = Object.values(f.quality).map((q) => q.score);
  f.qualityN = scores.length;
  if (scores.length) f.qualityScore = mean(scores);

  const conc = obj(res(ok.concurrency).levels);
  if (conc) f.conc = conc;

  const mtp = ok.mtp ? res(ok.mtp) : res(benchmarks.mtp);
  if (isNum(mtp.speedup) && mtp.engaged !== false) f.mtpGain = mtp.speedup;
  const draft = ok.draft ? res(ok.draft) : res(benchmarks.draft);
  const best = typeof draft.best === 'string' && draft.best ? draft.best : null;
  const bestRun = best && obj(draft.drafts) && obj(draft.drafts[best]);
  if (bestRun && isNum(bestRun.speedup)) {
    f.draftBest = best;
    f.draftGain = bestRun.speedup;
  }

  if (isNum(m.current_context) && m.current_context > 0) f.context = m.current_context;
  if (isNum(m.model_max_context) && m.model_max_context > 0) f.maxContext = m.model_max_context;
  f.skipped = {};
  for (const [test, row] of Object.entries(latest)) if (row.status !== 'ok') f.skipped[test] = whyNot(row);
  if (isNum(f.tps) && isNum(m.weights_bytes) && m.weights_bytes > 0) f.perGb = f.tps / (m.weights_bytes / GIB);
  return f;
}

// A file "has" a fact when it is neither missing nor false.
const has = (x) => x !== undefined && x !== null && x !== false;

// ---------------------------------------------------------------- agent score

const fastestOf = new WeakMap();

function agentParts(f, all) {
  if (!fastestOf.has(all)) fastestOf.set(all, Math.max(0, ...all.map((x) => (isNum(x.tps) ? x.tps : 0))));
  const fastest = fastestOf.get(all) || 1;
  const c = isNum(f.context) ? f.context : f.maxContext;
  const formats = ['json', 'instructions'].filter((k) => f.quality[k]).map((k) => f.quality[k].score);
  return {
    tools: f.quality.tools ? f.quality.tools.score : null,
    recall: isNum(f.recallScore) ? f.recallScore : null,
    speed: isNum(f.tps) ? f.tps / fastest : null,
    context: isNum(c) && c > 0 ? Math.min(1, Math.max(0, (Math.log2(c) - 13) / 7)) : null,
    format: mean(formats),
  };
}

function agentWeight(key) {
  const w = Number(AGENT_WEIGHTS[key]);
  return Number.isFinite(w) && w > 0 ? w : 0;
}

function agentScore(f, all) {
  const values = agentParts(f, all);
  const sum = AGENT_PARTS.reduce((s, p) => s + agentWeight(p.key), 0) || 1;
  const parts = AGENT_PARTS.map((p) => ({
    ...p, value: values[p.key], contribution: values[p.key] === null ? 0 : values[p.key] * agentWeight(p.key) / sum,
  }));
  // The context part comes from the settings alone: without any measured part the file has no
  // score, so that untested files never rank.
  const measured = parts.some((p) => p.key !== 'context' && p.value !== null);
  return {
    total: measured ? parts.reduce((s, p) => s + p.contribution, 0) : 0,
    parts,
    missing: parts.filter((p) => p.value === null).map((p) => p.key),
  };
}

// ---------------------------------------------------------------- chart kit

function niceTicks(max, n = 5) {
  if (!(max > 0)) return [0, 1];
  const raw = max / n;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((k) => k * power).find((s) => s >= raw * (1 - 1e-12));
  const round = (v) => Number(v.toFixed(10));
  const ticks = [];
  for (let i = 0; i * step <= max + step / 1000; i++) ticks.push(round(i * step));
  if (ticks[ticks.length - 1] < max) ticks.push(round(ticks.length * step));
  return ticks;
}

function cut(text, n = 30) {
  const s = String(text === null || text === undefined ? '' : text);
  return s.length > n ? s.slice(0, n - 1) + '…' : s;
}

const ink = (extra) => 'fill: var(--ink)' + (extra ? '; ' + extra : '');

// Kids may nest arrays to any depth (rows of ticks of parts); svg() flattens one level only.
function chartSvg(title, width, height, kids) {
  return svg('svg', {
    class: 'chart', viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': title,
    style: `display: block; width: 100%; max-width: ${width}px; height: auto`,
  }, kids.flat(Infinity));
}

function hoverTip(text) {
  return { onpointermove: (e) => tip(e, text), onpointerleave: (e) => tip(e, null) };
}

function hitRect(yc, text) {
  return svg('rect', { class: 'hit', x: 0, y: yc - ROW_H / 2, width: CHART_W, height: ROW_H, fill: 'transparent', ...hoverTip(text) });
}

function rowLabel(yc, row, best) {
  return svg('text', { class: 'row-label', x: LABEL_W - 10, y: yc + 5, 'text-anchor': 'end', style: ink('font-size: 13px') },
    svg('title', null, row.full || row.name),
    best ? svg('tspan', { 'font-weight': 'bold' }, '★ ') : null,
    cut(row.name));
}

function axisFrame(ticks, x, bottom, label) {
  return ticks.map((t, i) => [
    svg('line', { class: i === 0 ? 'axis' : 'grid', x1: x(t), x2: x(t), y1: 0, y2: bottom, style: `stroke: var(--${i === 0 ? 'axis' : 'grid'})` }),
    svg('text', { class: 'tick', x: x(t), y: bottom + 16, 'text-anchor': 'middle', style: ink('font-size: 12px') }, label ? label(t) : String(t)),
  ]);
}

// A bar from x0 to x1 with its data end (x1) rounded and its baseline end square.
function barPath(x0, x1, yc, height = 16, radius = 4) {
  const w = Math.abs(x1 - x0);
  const r = Math.max(0, Math.min(radius, w, height / 2));
  const top = yc - height / 2;
  const bottom = yc + height / 2;
  const d = x1 >= x0 ? 1 : -1;
  const sweep = d > 0 ? 1 : 0;
  return `M${x0},${top}H${x1 - d * r}A${r},${r} 0 0 ${sweep} ${x1},${top + r}V${bottom - r}A${r},${r} 0 0 ${sweep} ${x1 - d * r},${bottom}H${x0}Z`;
}

function legend(items) {
  return h('div', { class: 'legend chart-legend' }, items.map((it) => h('span', null,
    svg('svg', { width: 12, height: 12, viewBox: '0 0 12 12', 'aria-hidden': 'true', style: 'vertical-align: -1px; margin-right: 5px' },
      it.shape ? it.shape(6, 6, it.color, 0.8) : svg('circle', { cx: 6, cy: 6, r: 5, style: `fill: ${it.color}` })),
    it.label)));
}

// Horizontal bars of one series, best first.
function hbars(rows, o = {}) {
  const shown = rows.filter((r) => isNum(r.value)).sort((a, b) => (o.lower ? a.value - b.value : b.value - a.value));
  const top = (r) => Math.max(r.value, isNum(r.hi) ? r.hi : r.value);
  const ticks = niceTicks(Math.max(0, ...shown.map(top)));
  const last = ticks[ticks.length - 1];
  const x = (v) => LABEL_W + (CHART_W - LABEL_W - 60) * v / last;
  const bottom = shown.length * ROW_H;
  const fmt = o.fmt || f1;
  return chartSvg(o.title || '', CHART_W, bottom + 30, [
    axisFrame(ticks, x, bottom, o.tick),
    shown.map((r, i) => {
      const yc = i * ROW_H + ROW_H / 2;
      const x0 = x(0);
      let x1 = x(r.value);
      if (Math.abs(x1 - x0) < 1) x1 = x0 + (r.value < 0 ? -1 : 1);
      const whisker = isNum(r.lo) && isNum(r.hi);
      const end = Math.max(x1, whisker ? x(r.hi) : x1);
      return svg('g', { class: 'row' },
        svg('path', { class: 'bar', d: barPath(x0, x1, yc), style: `fill: ${r.value < 0 ? NEG : SERIES[0]}` }),
        whisker ? svg('g', { class: 'whisker', style: 'stroke: var(--ink); stroke-width: 1.5' },
          svg('line', { x1: x(r.lo), x2: x(r.hi), y1: yc, y2: yc }),
          svg('line', { x1: x(r.lo), x2: x(r.lo), y1: yc - 5, y2: yc + 5 }),
          svg('line', { x1: x(r.hi), x2: x(r.hi), y1: yc - 5, y2: yc + 5 })) : null,
        svg('text', { class: 'value', x: end + 6, y: yc + 5, style: ink('font-size: 13px') }, fmt(r.value)),
        rowLabel(yc, r, i === 0),
        hitRect(yc, r.tip || r.name));
    }),
  ]);
}

const SHAPES = [
  { name: 'circle', draw: (x, y, color, k = 1) => svg('circle', { cx: x, cy: y, r: 6 * k, style: `fill: ${color}` }) },
  { name: 'square', draw: (x, y, color, k = 1) => svg('rect', { x: x - 5.5 * k, y: y - 5.5 * k, width: 11 * k, height: 11 * k, rx: 2, style: `fill: ${color}` }) },
  { name: 'diamond', draw: (x, y, color, k = 1) => svg('path', { d: `M${x},${y - 7.5 * k}L${x + 7.5 * k},${y}L${x},${y + 7.5 * k}L${x - 7.5 * k},${y}Z`, style: `fill: ${color}` }) },
];

// Dot rows: up to three series per row, on a linear or a doubling scale.
function dotRows(rows, series, o = {}) {
  const shown = rows.filter((r) => r.values.some(isNum));
  if (o.sort) shown.sort(o.sort);
  const all = shown.flatMap((r) => r.values.filter(isNum));
  let ticks;
  let x;
  let label = o.tick;
  if (o.doubling) {
    const positive = all.filter((v) => v > 0);
    const lo = Math.floor(Math.log2(Math.min(...positive)));
    const hi = Math.ceil(Math.log2(Math.max(...positive)));
    ticks = [];
    for (let p = lo; p <= hi; p++) ticks.push(2 ** p);
    x = (v) => LABEL_W + 510 * (Math.log2(v) - lo) / Math.max(1, hi - lo);
    label = kTok;
  } else {
    ticks = niceTicks(Math.max(0, ...all));
    const last = ticks[ticks.length - 1];
    x = (v) => LABEL_W + (CHART_W - LABEL_W - 40) * v / last;
  }
  const bottom = shown.length * ROW_H;
  const n = series.length;
  const chart = chartSvg(o.title || '', CHART_W, bottom + 30, [
    axisFrame(ticks, x, bottom, label),
    shown.map((r, i) => {
      const yc = i * ROW_H + ROW_H / 2;
      const xs = r.values.filter(isNum).map(x);
      const lines = [r.name, ...series.map((s, k) => s.label + ': ' + (isNum(r.values[k]) ? s.fmt(r.values[k]) : (r.missing && r.missing[k]) || s.missing || 'not measured'))];
      return svg('g', { class: 'row' },
        xs.length >= 2 ? svg('line', { class: 'axis', x1: Math.min(...xs), x2: Math.max(...xs), y1: yc, y2: yc, style: 'stroke: var(--axis); stroke-width: 1.5' }) : null,
        series.map((s, k) => (isNum(r.values[k]) ? SHAPES[k].draw(x(r.values[k]), yc + (k - (n - 1) / 2) * 6, SERIES[k]) : null)),
        rowLabel(yc, r, false),
        hitRect(yc, lines.join('\n')));
    }),
  ]);
  return h('div', null,
    legend(series.map((s, k) => ({ label: s.label + ' (' + SHAPES[k].name + ')', color: SERIES[k], shape: SHAPES[k].draw }))),
    chart);
}

const BANDS = [[1, 4], [0.75, 3], [0.5, 2], [0.25, 1]];
const band = (v) => (BANDS.find(([min]) => v >= min) || [0, 0])[1];

// A table of coloured cells; each cell says its value in text, so colour is never the only cue.
function heatTable(rows, cols, cell) {
  return h('table', { class: 'heat' },
    h('thead', null, h('tr', null, h('th', null, 'Model'), cols.map((c) => h('th', { class: 'num' }, c.label)))),
    h('tbody', null, rows.map((r) => h('tr', null,
      h('td', { title: r.full || r.name }, r.name),
      cols.map((c, i) => {
        const v = cell(r, c, i);
        const text = v.text === undefined || v.text === null ? DASH : v.text;
        if (!isNum(v.value)) {
          return h('td', { class: 'num heat-none', title: v.why || 'Not tested yet', style: 'background: var(--track); color: var(--muted)' }, text);
        }
        const q = band(v.value);
        return h('td', { class: 'num heat-q' + q, title: v.tip || null, style: `background: var(--q${q}); color: var(--qi${q})` }, text);
      })))));
}

// Stacked bars of several parts per row, with an optional budget line.
function stacked(rows, parts, o = {}) {
  const shown = rows.filter((r) => r.parts.some((p) => isNum(p) && p > 0));
  if (o.sort) shown.sort(o.sort);
  const totals = shown.map((r) => r.parts.reduce((s, p) => s + (isNum(p) && p > 0 ? p : 0), 0));
  const ticks = niceTicks(Math.max(0, ...totals, isNum(o.budget) ? o.budget : 0));
  const last = ticks[ticks.length - 1];
  const x = (v) => LABEL_W + (CHART_W - LABEL_W - 70) * v / last;
  const bottom = shown.length * ROW_H;
  const chart = chartSvg(o.title || '', CHART_W, bottom + 30, [
    axisFrame(ticks, x, bottom, o.tick),
    shown.map((r, i) => {
      const yc = i * ROW_H + ROW_H / 2;
      const drawn = r.parts.map((p, k) => ({ p, k })).filter(({ p }) => isNum(p) && p > 0);
      let at = 0;
      const bars = drawn.map(({ p, k }, j) => {
        const x0 = x(at);
        at += p;
        const x1 = x(at);
        const color = SERIES[k];
        if (j === drawn.length - 1) return svg('path', { class: 'bar', d: barPath(x0, Math.max(x1, x0 + 1), yc), style: `fill: ${color}` });
        return svg('rect', { class: 'bar', x: x0, y: yc - 8, width: Math.max(1, x1 - x0), height: 16, style: `fill: ${color}; stroke: var(--card); stroke-width: 2` });
      });
      return svg('g', { class: 'row' }, bars,
        svg('text', { class: 'value', x: x(totals[i]) + 6, y: yc + 5, style: ink('font-size: 13px') }, (o.fmt || f1)(totals[i])),
        rowLabel(yc, r, o.best && i === 0),
        hitRect(yc, r.tip || r.name));
    }),
    isNum(o.budget) ? svg('line', {
      class: 'budget', x1: x(o.budget), x2: x(o.budget), y1: ROW_H / 2 - 8 - 4, y2: bottom,
      style: 'stroke: var(--bad); stroke-width: 2; stroke-dasharray: 5 4',
    }) : null,
  ]);
  const keys = parts.map((p, k) => ({ label: p.label, color: SERIES[k] }));
  if (isNum(o.budget)) keys.push({ label: o.budgetLabel, color: NEG });
  return h('div', null, legend(keys), chart);
}

// Models that no other model matches or beats on both axes while beating on one.
function frontier(rows) {
  return rows.filter((a) => !rows.some((b) => b !== a && b.x >= a.x && b.y >= a.y && (b.x > a.x || b.y > a.y)));
}

function scatter(rows, o = {}) {
  const W = CHART_W;
  const H = 360;
  const L = 70;
  const B = 40;
  const T = 34;
  const R = 150;
  const xt = niceTicks(Math.max(0, ...rows.map((r) => r.x)));
  const yt = [0, 0.25, 0.5, 0.75, 1];
  const x = (v) => L + (W - L - R) * v / xt[xt.length - 1];
  const y = (v) => H - B - (H - B - T) * v;
  const front = frontier(rows).sort((a, b) => a.x - b.x);
  const placed = [];
  const dots = rows.map((r) => {
    const cx = x(r.x);
    const cy = y(r.y);
    let ly = cy + 4;
    while (placed.some((p) => Math.abs(p.y - ly) < 14 && Math.abs(p.x - (cx + 12)) < 150)) ly += 14;
    placed.push({ x: cx + 12, y: ly });
    const onFront = front.includes(r);
    const lines = [r.name, o.xCaption + ': ' + f1(r.x), o.yCaption + ': ' + fPct(r.y)];
    if (onFront) lines.push('No other model is both faster and better');
    return svg('g', { class: 'dot', ...hoverTip(lines.join('\n')) },
      onFront ? svg('circle', { class: 'ring', cx, cy, r: 10, style: `fill: none; stroke: ${SERIES[0]}; stroke-width: 1.5` }) : null,
      svg('circle', { cx, cy, r: 6, style: `fill: ${SERIES[0]}` }),
      svg('text', { x: cx + 12, y: ly, style: ink('font-size: 12.5px') }, svg('title', null, r.full || r.name), cut(r.name, 22)),
      svg('circle', { class: 'hit', cx, cy, r: 10, fill: 'transparent' }));
  });
  const chart = chartSvg(o.title || '', W, H, [
    xt.map((t, i) => [
      svg('line', { class: i === 0 ? 'axis' : 'grid', x1: x(t), x2: x(t), y1: T, y2: H - B, style: `stroke: var(--${i === 0 ? 'axis' : 'grid'})` }),
      svg('text', { x: x(t), y: H - B + 16, 'text-anchor': 'middle', style: ink('font-size: 12px') }, String(t)),
    ]),
    yt.map((t, i) => [
      svg('line', { class: i === 0 ? 'axis' : 'grid', x1: L, x2: W - R, y1: y(t), y2: y(t), style: `stroke: var(--${i === 0 ? 'axis' : 'grid'})` }),
      svg('text', { x: L - 8, y: y(t) + 4, 'text-anchor': 'end', style: ink('font-size: 12px') }, fPct(t)),
    ]),
    svg('text', { x: L + (W - L - R) / 2, y: H - 6, 'text-anchor': 'middle', style: ink('font-size: 13px') }, o.xCaption),
    svg('text', { x: L, y: 18, style: ink('font-size: 13px') }, '↑ ' + o.yCaption),
    front.length >= 2 ? svg('path', {
      class: 'frontier', d: front.map((r, i) => (i ? 'L' : 'M') + x(r.x) + ',' + y(r.y)).join(''),
      style: `fill: none; stroke: ${SERIES[0]}; stroke-width: 1.5; stroke-dasharray: 6 4`,
    }) : null,
    dots,
  ]);
  return h('div', null,
    legend([{ label: 'Model', color: SERIES[0] }]),
    h('span', { class: 'legend' }, '◯ ringed and joined by the dashed line: no other model beats it on both'),
    chart);
}

const signedPct = (t) => (t > 0 ? '+' : '') + Math.round(t * 100) + '%';

function diverging(items, o = {}) {
  const Z = 560;
  const HALF = 160;
  const max = Math.max(0.05, ...items.map((i) => Math.abs(i.value)));
  const ticks = niceTicks(max, 3);
  const last = ticks[ticks.length - 1];
  const x = (v) => Z + HALF * v / last;
  const bottom = items.length * ROW_H;
  const mirrored = [...ticks.slice(1).reverse().map((t) => -t), ...ticks];
  const chart = chartSvg(o.title || '', CHART_W, bottom + 30, [
    mirrored.map((t) => [
      svg('line', { class: t === 0 ? 'axis' : 'grid', x1: x(t), x2: x(t), y1: 0, y2: bottom, style: `stroke: var(--${t === 0 ? 'axis' : 'grid'})` }),
      svg('text', { x: x(t), y: bottom + 16, 'text-anchor': 'middle', style: ink('font-size: 12px') }, signedPct(t)),
    ]),
    items.map((it, i) => {
      const yc = i * ROW_H + ROW_H / 2;
      const x1 = x(it.value);
      const right = it.value >= 0;
      const end = right ? Math.max(x1, Z + 1) : Math.min(x1, Z - 1);
      return svg('g', { class: 'row' },
        svg('path', { class: 'bar', d: barPath(Z, end, yc), style: `fill: ${right ? SERIES[0] : NEG}` }),
        svg('text', { x: right ? end + 6 : end - 6, y: yc + 5, 'text-anchor': right ? 'start' : 'end', style: ink('font-size: 13px') }, pct(it.value)),
        svg('text', { class: 'row-label', x: 330, y: yc + 5, 'text-anchor': 'end', style: ink('font-size: 13px') }, svg('title', null, it.label), cut(it.label, 50)),
        svg('rect', { class: 'hit', x: 0, y: yc - ROW_H / 2, width: CHART_W, height: ROW_H, fill: 'transparent', ...hoverTip(it.tip || it.label) }));
    }),
  ]);
  return h('div', null, legend([{ label: 'Faster', color: SERIES[0] }, { label: 'Slower', color: NEG }]), chart);
}

function sparkline(points) {
  const W = 240;
  const H = 64;
  const P = 8;
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  const lo = 0.95 * Math.min(...points.map((p) => p.v));
  const hi = 1.05 * Math.max(...points.map((p) => p.v));
  const x = (t) => P + (W - 2 * P) * (t1 > t0 ? (t - t0) / (t1 - t0) : 0.5);
  const y = (v) => H - P - (H - 2 * P) * (hi > lo ? (v - lo) / (hi - lo) : 0.5);
  return svg('svg', { class: 'sparkline', viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: 'img', 'aria-label': 'Speed over time' },
    svg('polyline', { points: points.map((p) => x(p.t) + ',' + y(p.v)).join(' '), style: `fill: none; stroke: ${SERIES[0]}; stroke-width: 2` }),
    points.flatMap((p) => [
      svg('circle', { cx: x(p.t), cy: y(p.v), r: 4, style: `fill: ${SERIES[0]}` }),
      svg('circle', { class: 'hit', cx: x(p.t), cy: y(p.v), r: 10, fill: 'transparent', ...hoverTip(when(p.when) + '\n' + f1(p.v) + ' tokens/s') }),
    ]));
}

// ---------------------------------------------------------------- card frame, tables and CSV

function goTesting() {
  return h('button', { type: 'button', title: 'Go to the Testing tab.', onclick: () => openTab('testing') }, 'Go to Testing');
}

const colValue = (c, r) => {
  const v = c.value(r);
  return v === null || v === undefined || v === '' ? DASH : String(v);
};

function dataTable(cols, rows) {
  return h('table', { class: 'data-table' },
    h('thead', null, h('tr', null, cols.map((c) => h('th', { class: c.num ? 'num' : null }, c.label)))),
    h('tbody', null, rows.map((r) => h('tr', null, cols.map((c) => h('td', { class: c.num ? 'num' : null }, colValue(c, r)))))));
}

// A spreadsheet runs a cell that starts like a formula; a leading apostrophe keeps it text.
function csvCell(value) {
  let s = value === null || value === undefined ? '' : String(value);
  if (/^[=+@\t\r]/.test(s) || /^-[^0-9.]/.test(s)) s = "'" + s;
  if (/[",\r\n]/.test(s)) s = '"' + s.replace(/"/g, '""') + '"';
  return s;
}

function csvText(cols, rows) {
  const cellOf = (c, r) => {
    const v = c.csv ? c.csv(r) : c.value(r);
    return v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v)) ? '' : v;
  };
  return [cols.map((c) => csvCell(c.label)).join(','), ...rows.map((r) => cols.map((c) => csvCell(cellOf(c, r))).join(','))].join('\r\n');
}

async function downloadCsv(name, cols, rows) {
  try {
    await api('/api/export', { name, text: csvText(cols, rows) });
  } catch (e) {
    status(e.message, 'bad-text');
  }
}

function toolButton(caption, title, onclick) {
  return h('button', { type: 'button', title, onclick }, caption);
}

// The frame every chart card shares: heading, question, chart, table view and CSV.
function report(o) {
  const card = h('div', { class: 'card report', id: 'report-' + o.id },
    h('h3', null, o.title), h('p', { class: 'lead' }, o.question));
  if (!o.rows.length) {
    card.append(h('p', { class: 'muted' }, 'No data yet. Run ' + o.needs + ' from the Testing tab.'), goTesting());
    return card;
  }
  const table = dataTable(o.cols, o.rows);
  const tableBox = h('div', { class: 'report-table hidden' }, table);
  const toggle = toolButton('Show as table', 'Show the same numbers as a table.', () => {
    const showing = tableBox.classList.toggle('hidden') === false;
    toggle.textContent = showing ? 'Hide table' : 'Show as table';
  });
  card.append(...[h('div', { class: 'report-chart' }, o.chart()), tableBox,
    o.footnote ? h('p', { class: 'muted small footnote' }, o.footnote) : null,
    h('div', { class: 'bar tools' }, toggle,
      toolButton('Download CSV', 'Download these numbers as a CSV file for a spreadsheet.', () => downloadCsv('lorvane-' + o.id, o.cols, o.rows)))].filter(Boolean));
  return card;
}

const titleOf = (id) => REPORT_INDEX.find((r) => r.id === id).title;
const modelCol = { label: 'Model', value: (r) => r.f.name };
const col = (label, value, csv, num = true) => ({ label, value, csv, num });
const rowOf = (f, extra) => ({ f, name: f.name, full: f.full, ...extra });

// ---------------------------------------------------------------- the report cards

function fastestReport(F) {
  const rows = F.filter((f) => has(f.tps)).map((f) => rowOf(f, {
    value: f.tps, lo: f.tpsMin, hi: f.tpsMax,
    tip: [f.name, f1(f.tps) + ' tokens/s' + (isNum(f.tpsMin) && isNum(f.tpsMax) ? ' (runs ' + f1(f.tpsMin) + ' to ' + f1(f.tpsMax) + ')' : ''), 'From: ' + f.tpsSource].join('\n'),
  })).sort((a, b) => b.value - a.value);
  return report({
    id: 'fastest', title: titleOf('fastest'), rows, needs: 'Generation speed',
    question: 'Which model writes its answers fastest? Generation speed in tokens per second; the whisker shows the slowest and fastest of the three runs.',
    chart: () => hbars(rows, { title: titleOf('fastest') }),
    cols: [modelCol, col('Tokens/s', (r) => f1(r.f.tps), (r) => r.f.tps), col('Slowest run', (r) => (isNum(r.f.tpsMin) ? f1(r.f.tpsMin) : null), (r) => r.f.tpsMin),
      col('Fastest run', (r) => (isNum(r.f.tpsMax) ? f1(r.f.tpsMax) : null), (r) => r.f.tpsMax), col('Source', (r) => r.f.tpsSource, null, false)],
    footnote: 'Models without a test run fall back to their newest benchmark from the Models tab, which uses a different prompt.',
  });
}

function prefillValue(f, size, key) {
  const e = f.prefill[size];
  return e && isNum(e[key]) ? e[key] : null;
}

function promptReport(F, id) {
  const speed = id === 'prefill';
  const key = speed ? 'prompt_tokens_per_second' : 'time_to_first_token_s';
  const at8k = (r) => prefillValue(r.f, 8192, key);
  const rows = F.filter((f) => Object.keys(f.prefill).length > 0).map((f) => rowOf(f, { values: PREFILL_COLS.map((n) => prefillValue(f, n, key)) }));
  rows.sort(speed ? (a, b) => (at8k(b) || 0) - (at8k(a) || 0)
    : (a, b) => (at8k(a) === null ? Infinity : at8k(a)) - (at8k(b) === null ? Infinity : at8k(b)));
  const fmt = speed ? (v) => fInt(v) + ' tokens/s' : (v) => fSec(v) + ' s';
  const short = speed ? fInt : fSec;
  return report({
    id, title: titleOf(id), rows, needs: 'Prompt reading speed',
    question: speed
      ? 'How fast does each model read what you give it (documents, code, chat history)? Tokens per second at three prompt sizes; higher is better.'
      : 'How long until the answer starts, for a 1K, 8K and 32K-token prompt? Seconds; lower is better.',
    chart: () => dotRows(rows, PREFILL_COLS.map((n) => ({ label: kTok(n) + ' prompt', fmt })), { title: titleOf(id), tick: speed ? fInt : undefined }),
    cols: [modelCol, ...PREFILL_COLS.map((n, k) => col(kTok(n) + (speed ? ' (tokens/s)' : ' (s)'), (r) => (r.values[k] === null ? null : short(r.values[k])), (r) => r.values[k]))],
  });
}

function contextReport(F) {
  const anyRecall = (f) => Object.keys(f.recall).length > 0;
  const rows = F.filter((f) => has(f.maxContext) || has(f.context)).map((f) => rowOf(f, {
    values: [f.maxContext ?? null, f.context ?? null, f.recallBest ?? null],
    missing: [null, 'LM Studio default', anyRecall(f) ? "didn't find all codes at any size" : 'not tested'],
  }));
  rows.sort((a, b) => (b.f.recallBest || 0) - (a.f.recallBest || 0) || (b.f.context || 0) - (a.f.context || 0));
  const fmt = (v) => kTok(v) + ' tokens';
  return report({
    id: 'context', title: titleOf('context'), rows, needs: 'Long-context recall',
    question: 'How much text can each model take, and how much has it been shown to really use? The model\'s maximum, your current setting, and the longest document where it found all three hidden codes.',
    chart: () => dotRows(rows, [{ label: 'Model maximum', fmt }, { label: 'Your setting', fmt, missing: 'LM Studio default' }, { label: 'Proven by recall test', fmt }], { title: titleOf('context'), doubling: true }),
    cols: [modelCol, col('Model maximum', (r) => (has(r.f.maxContext) ? kTok(r.f.maxContext) : null), (r) => r.f.maxContext),
      col('Your setting', (r) => (has(r.f.context) ? kTok(r.f.context) : 'default'), (r) => r.f.context ?? 'default'),
      col('Proven', (r) => (has(r.f.recallBest) ? kTok(r.f.recallBest) : null), (r) => r.f.recallBest)],
    footnote: "The scale doubles at each gridline. 'Proven' only counts sizes that were tested: run the Full preset to test 128K and 256K.",
  });
}

function recallText(e) {
  if (!e) return null;
  return validRecall(e) ? e.found + '/' + e.of : 'n/a';
}

function recallCell(f, n) {
  const e = f.recall[n];
  if (!e) return { text: '' };
  if (!validRecall(e)) return { text: 'n/a', why: String((typeof e.skipped === 'string' && e.skipped) || e.reason || e.error || 'No confirmed result') };
  const all = e.found === e.of;
  return {
    value: e.found / e.of, text: e.found + '/' + e.of + (all ? ' ✓' : ''),
    tip: (isNum(e.seconds) ? fSec(e.seconds) : DASH) + 's · answer: ' + (e.answer ? String(e.answer) : '(none)') + (e.note ? ' · ' + e.note : ''),
  };
}

function recallReport(F) {
  const rows = F.filter((f) => Object.keys(f.recall).length > 0).map((f) => rowOf(f));
  return report({
    id: 'recall', title: titleOf('recall'), rows, needs: 'Long-context recall',
    question: 'At each document length, how many of the three hidden codes did the model find?',
    chart: () => heatTable(rows, RECALL_COLS.map((n) => ({ label: kTok(n), n })), (r, c) => recallCell(r.f, c.n)),
    cols: [modelCol, ...RECALL_COLS.map((n) => col(kTok(n), (r) => recallText(r.f.recall[n]), (r) => recallText(r.f.recall[n])))],
    footnote: "n/a: the model's maximum context is shorter, or LM Studio wouldn't load it that large with the memory free at the time (hover for the reason).",
  });
}

function memoryParts(f) {
  const m = f.m;
  const w = isNum(m.weights_bytes) ? m.weights_bytes : 0;
  const o = isNum(m.overhead_bytes) ? m.overhead_bytes : 0;
  return [w, Math.max(0, m.memory_now - w - o), o];
}

function memoryReport(F) {
  const labels = ['Weights', 'Context (KV cache)', 'Runtime'];
  const rows = F.filter((f) => isNum(f.m.memory_now) && f.m.memory_now > 0).map((f) => {
    const parts = memoryParts(f);
    return rowOf(f, {
      parts: parts.map((p) => p / GIB),
      tip: [f.name + ' at ' + (has(f.context) ? kTok(f.context) : '?') + ' context', ...labels.map((l, k) => l + ': ' + (parts[k] / GIB).toFixed(1) + ' GiB'), 'Total: ' + fGib(f.m.memory_now) + ' GiB'].join('\n'),
    });
  }).sort((a, b) => b.f.m.memory_now - a.f.m.memory_now);
  const withBudget = F.find((f) => isNum(f.m.budget_bytes) && f.m.budget_bytes > 0);
  const budget = withBudget ? withBudget.m.budget_bytes : null;
  const gibCol = (label, k) => col(label, (r) => r.parts[k].toFixed(1), (r) => r.parts[k]);
  return report({
    id: 'memory', title: titleOf('memory'), rows, needs: 'a scan (Models tab)',
    question: "How much memory does each model need with your current context setting, and what is it spent on? The dashed line is the app's memory budget.",
    chart: () => stacked(rows, labels.map((label) => ({ label })), {
      title: titleOf('memory'), fmt: (v) => v.toFixed(1) + ' GiB', tick: (t) => t + ' GiB',
      budget: budget === null ? null : budget / GIB, budgetLabel: 'Budget ' + fGib(budget) + ' GiB',
    }),
    cols: [modelCol, col('Context', (r) => (has(r.f.context) ? kTok(r.f.context) : null), (r) => r.f.context), gibCol('Weights (GiB)', 0),
      gibCol('Context (KV cache) (GiB)', 1), gibCol('Runtime (GiB)', 2), col('Total (GiB)', (r) => fGib(r.f.m.memory_now), (r) => r.f.m.memory_now / GIB)],
    footnote: "The app's own estimate from each settings file, so it covers models that haven't been tested. Models left on LM Studio's default context aren't shown.",
  });
}

function memCheckReport(F) {
  const rows = F.filter((f) => has(f.memMeasured)).map((f) => rowOf(f, { values: [f.memMeasured / GIB, isNum(f.memEstimate) ? f.memEstimate / GIB : null] }))
    .sort((a, b) => b.f.memMeasured - a.f.memMeasured);
  const fmt = (v) => v.toFixed(1) + ' GiB';
  return report({
    id: 'mem-check', title: titleOf('mem-check'), rows, needs: 'Real memory use',
    question: "Does the app's memory estimate match reality? Measured change in the computer's used memory with the model loaded at a 16K test context, next to the app's estimate.",
    chart: () => dotRows(rows, [{ label: 'Measured', fmt }, { label: "App's estimate", fmt }], { title: titleOf('mem-check') }),
    cols: [modelCol, col('Measured (GiB)', (r) => fGib(r.f.memMeasured), (r) => r.f.memMeasured / GIB),
      col('Estimate (GiB)', (r) => (isNum(r.f.memEstimate) ? fGib(r.f.memEstimate) : null), (r) => (isNum(r.f.memEstimate) ? r.f.memEstimate / GIB : null)),
      col('Difference', (r) => (isNum(r.f.memEstimate) && r.f.memEstimate > 0 ? pct(r.f.memMeasured / r.f.memEstimate - 1) : null))],
    footnote: "Measured from the whole computer's used memory, so other apps starting or stopping during the test can nudge it.",
  });
}

function perGbReport(F) {
  const rows = F.filter((f) => has(f.perGb)).map((f) => rowOf(f, {
    value: f.perGb, tip: [f.name, f1(f.tps) + ' tokens/s ÷ ' + fGib(f.m.weights_bytes) + ' GiB = ' + f.perGb.toFixed(2)].join('\n'),
  })).sort((a, b) => b.value - a.value);
  return report({
    id: 'per-gb', title: titleOf('per-gb'), rows, needs: 'Generation speed',
    question: "Which models give the most speed for the memory their weights take? Tokens per second divided by the model's size in GiB.",
    chart: () => hbars(rows, { title: titleOf('per-gb'), fmt: (v) => v.toFixed(2) }),
    cols: [modelCol, col('Tokens/s per GiB', (r) => r.f.perGb.toFixed(2), (r) => r.f.perGb), col('Tokens/s', (r) => f1(r.f.tps), (r) => r.f.tps),
      col('Weights (GiB)', (r) => fGib(r.f.m.weights_bytes), (r) => r.f.m.weights_bytes / GIB)],
  });
}

function qualityCell(f, cat) {
  const q = f.quality[cat];
  if (q) {
    const items = Array.isArray(q.items) ? q.items : [];
    const missed = items.filter((i) => obj(i) && i.passed === false).map((i) => String(i.id) + (i.note ? ' (' + i.note + ')' : ''));
    return { value: q.score, text: q.passed + '/' + q.total, tip: missed.length ? 'Missed: ' + missed.join(', ') : 'All correct' };
  }
  const last = f.latest[cat];
  if (last && (last.status === 'failed' || last.status === 'skipped')) return { text: 'failed', why: whyNot(last) };
  return {};
}

function qualityReport(F) {
  const rows = F.filter((f) => f.qualityN > 0).map((f) => rowOf(f)).sort((a, b) => b.f.qualityScore - a.f.qualityScore);
  const cols = [...QUALITY.map(([key, label]) => ({ key, label })), { key: 'average', label: 'Average' }];
  return report({
    id: 'quality', title: titleOf('quality'), rows,
    needs: 'the quality tests (Tool calling, JSON, Instruction following, Reasoning, Coding)',
    question: 'How well does each model answer? The share of fixed questions it got right, by category.',
    chart: () => heatTable(rows, cols, (r, c) => (c.key === 'average'
      ? { value: r.f.qualityScore, text: fPct(r.f.qualityScore), tip: 'Average of ' + r.f.qualityN + ' categories' }
      : qualityCell(r.f, c.key))),
    cols: [modelCol, ...QUALITY.map(([key, label]) => col(label, (r) => (r.f.quality[key] ? r.f.quality[key].passed + '/' + r.f.quality[key].total : null), (r) => (r.f.quality[key] ? r.f.quality[key].score : null))),
      col('Average', (r) => fPct(r.f.qualityScore), (r) => r.f.qualityScore)],
    footnote: 'Small, fixed question sets graded by exact rules: good for ranking your own models, not a substitute for published benchmarks. Hover a cell to see which questions it missed.',
  });
}

function speedQualityReport(F) {
  const rows = F.filter((f) => has(f.tps) && has(f.qualityScore)).map((f) => rowOf(f, { x: f.tps, y: f.qualityScore }));
  return report({
    id: 'speed-quality', title: titleOf('speed-quality'), rows, needs: 'Generation speed and the quality tests',
    question: 'Which models are both fast and good? Each dot is a model: further right is faster, higher is more accurate.',
    chart: () => scatter(rows, { title: titleOf('speed-quality'), xCaption: 'Generation speed (tokens/s)', yCaption: 'Quality (share correct)' }),
    cols: [modelCol, col('Tokens/s', (r) => f1(r.x), (r) => r.x), col('Quality', (r) => fPct(r.y), (r) => r.y)],
  });
}

const LEVELS = [1, 2, 4];
const levelValue = (f, n, key) => {
  const l = f.conc && obj(f.conc[n]);
  return l && isNum(l[key]) ? l[key] : null;
};

function concurrencyReport(F) {
  const rows = F.filter((f) => has(f.conc)).map((f) => rowOf(f, { values: LEVELS.map((n) => levelValue(f, n, 'total_tokens_per_second')) }))
    .sort((a, b) => (b.values[2] || 0) - (a.values[2] || 0));
  const fmt = (v) => f1(v) + ' tokens/s total';
  return report({
    id: 'concurrency', title: titleOf('concurrency'), rows, needs: 'Several requests at once',
    question: 'How much total output do you get when 1, 2 or 4 requests run together (agents often do this)? Total tokens per second across all requests.',
    chart: () => dotRows(rows, [{ label: '1 request', fmt }, { label: '2 at once', fmt }, { label: '4 at once', fmt }], { title: titleOf('concurrency') }),
    cols: [modelCol, ...LEVELS.flatMap((n) => [
      col(n + ' at once: total tokens/s', (r) => (levelValue(r.f, n, 'total_tokens_per_second') === null ? null : f1(levelValue(r.f, n, 'total_tokens_per_second'))), (r) => levelValue(r.f, n, 'total_tokens_per_second')),
      col(n + ' at once: each', (r) => (levelValue(r.f, n, 'per_request_tokens_per_second') === null ? null : f1(levelValue(r.f, n, 'per_request_tokens_per_second'))), (r) => levelValue(r.f, n, 'per_request_tokens_per_second')),
    ])],
    footnote: "LM Studio serves up to 4 requests at once per model by default. 'Each' (in the table) is the speed one request gets while sharing.",
  });
}

function loadReport(F) {
  const rows = F.filter((f) => has(f.load)).map((f) => rowOf(f, { value: f.load, tip: f.name + '\nLoaded in ' + f1(f.load) + ' s' }))
    .sort((a, b) => a.value - b.value);
  return report({
    id: 'load', title: titleOf('load'), rows, needs: 'Generation speed',
    question: 'How long does each model take to load and be ready? Seconds; lower is better.',
    chart: () => hbars(rows, { title: titleOf('load'), lower: true, fmt: (v) => f1(v) + ' s' }),
    cols: [modelCol, col('Seconds', (r) => f1(r.value), (r) => r.value)],
    footnote: 'Measured at a 16K test context; a longer context takes a little longer. A model loaded recently can come from the disk cache and load faster.',
  });
}

function speedupItems(F) {
  const items = [];
  for (const f of F) {
    if (has(f.mtpGain)) items.push({ label: f.name + ' · MTP', value: f.mtpGain, tip: f.name + '\nDraft MTP changed generation speed by ' + pct(f.mtpGain) });
    if (has(f.draftGain)) {
      items.push({ label: f.name + ' · draft ' + shortName(f.draftBest), value: f.draftGain, tip: f.name + '\nBest draft model (' + f.draftBest + ') changed speed by ' + pct(f.draftGain) });
    }
  }
  const groups = new Map();
  for (const f of F) if (f.modelKey) groups.set(f.modelKey, [...(groups.get(f.modelKey) || []), f]);
  for (const files of groups.values()) {
    const sel = files.find((f) => f.selected && has(f.tps));
    const others = files.filter((f) => f !== sel && has(f.tps));
    if (!sel || !others.length) continue;
    const fastest = others.reduce((a, b) => (b.tps > a.tps ? b : a));
    items.push({
      label: fastest.name + ' vs the selected variant', value: fastest.tps / sel.tps - 1,
      tip: fastest.name + ': ' + f1(fastest.tps) + ' tokens/s\n' + sel.name + ' (selected): ' + f1(sel.tps) + ' tokens/s',
    });
  }
  return items.sort((a, b) => b.value - a.value);
}

function speedupReport(F) {
  const rows = speedupItems(F);
  return report({
    id: 'speedups', title: titleOf('speedups'), rows,
    needs: 'the Draft MTP and Draft-model tests (Full preset), or Generation speed on two variants of a model',
    question: 'What do Draft MTP, draft models and switching variant do to generation speed? Right of the line is faster, left is slower.',
    chart: () => diverging(rows, { title: titleOf('speedups') }),
    cols: [col('Change', (r) => r.label, null, false), col('Speed change', (r) => pct(r.value), (r) => r.value)],
    footnote: 'The app suggests a speed-up only at 5% or more: smaller changes are within run-to-run noise. Variant rows compare the fastest other variant with the one selected in LM Studio.',
  });
}

// ---------------------------------------------------------------- best for agents

function agentRows(F, scores) {
  return F.map((f, i) => ({ f, name: f.name, full: f.full, score: scores[i] })).filter((r) => r.score.total > 0)
    .sort((a, b) => b.score.total - a.score.total);
}

function agentReport(F, scores) {
  const card = h('div', { class: 'card report', id: 'report-agents' });
  const draw = () => {
    const fresh = F.map((f) => agentScore(f, F));
    fresh.forEach((s, i) => { scores[i] = s; });
    const rows = agentRows(F, fresh);
    const weights = h('div', { class: 'bar weights' }, h('span', null, 'Weights:'), AGENT_PARTS.map((p) => h('label', {
      title: 'How much ' + p.label + " counts. Weights are relative: they don't need to add up to 100.",
    }, p.label + ' ', h('input', {
      type: 'number', min: 0, max: 100, step: 5, value: AGENT_WEIGHTS[p.key], 'data-part': p.key, 'aria-label': p.label,
      oninput: (e) => {
        const v = Number(e.target.value);
        AGENT_WEIGHTS[p.key] = Number.isFinite(v) && v > 0 ? v : 0;
        redraw(p.key);
      },
    }))));
    const cols = [modelCol, col('Score', (r) => Math.round(r.score.total * 100), (r) => r.score.total),
      ...AGENT_PARTS.map((p, k) => col(p.label + ' (0-1)', (r) => (r.score.parts[k].value === null ? 'missing' : r.score.parts[k].value.toFixed(2)), (r) => r.score.parts[k].value))];
    const kids = [h('h3', null, 'Best for agents'),
      h('p', { class: 'lead' }, 'A combined score for agent work: tool calling, long-context recall, speed, context length and following formats. Each part is scaled 0 to 1 (speed against the fastest model here; context from 8K = 0 to 1M = 1), then weighted. Change the weights to match how you work.'),
      weights];
    if (!rows.length) {
      kids.push(h('p', { class: 'muted' }, 'No data yet. Run the Quick or Standard preset from the Testing tab.'));
    } else {
      const chartRows = rows.map((r) => ({
        ...r, parts: r.score.parts.map((p) => p.contribution * 100),
        tip: [r.name + ': ' + Math.round(r.score.total * 100) + ' / 100', ...r.score.parts.map((p) => p.label + ': ' + (p.value === null ? 'missing (counts as 0)' : p.value.toFixed(2)))].join('\n'),
      }));
      const tableBox = h('div', { class: 'report-table hidden' }, dataTable(cols, rows));
      const toggle = h('button', { type: 'button', onclick: () => { toggle.textContent = tableBox.classList.toggle('hidden') ? 'Show as table' : 'Hide table'; } }, 'Show as table');
      kids.push(h('div', { class: 'report-chart' }, stacked(chartRows, AGENT_PARTS, { title: 'Best for agents', fmt: (v) => Math.round(v) + ' / 100', best: true })),
        tableBox,
        rows.some((r) => r.score.missing.length) ? h('p', { class: 'muted small footnote' }, 'Parts with no data count as 0: run the Standard preset so every model has every part.') : null,
        h('div', { class: 'bar tools' }, toggle, h('button', { type: 'button', onclick: () => downloadCsv('lorvane-agents', cols, rows) }, 'Download CSV')));
    }
    card.replaceChildren(...kids.filter(Boolean));
  };
  // Redraws this card only and gives the focus back to the field being typed in.
  const redraw = (part) => {
    const field = card.querySelector(`input[data-part="${part}"]`);
    const caret = field && field.value;
    draw();
    const again = card.querySelector(`input[data-part="${part}"]`);
    if (again) {
      again.value = caret;
      again.focus();
    }
  };
  draw();
  return card;
}

// ---------------------------------------------------------------- variant face-off and trends

const FACEOFF_ROWS = [
  ['Tokens/s', (f) => f.tps, f1, true],
  ['Reading 8K (tokens/s)', (f) => prefillValue(f, 8192, 'prompt_tokens_per_second'), fInt, true],
  ['Quality', (f) => f.qualityScore, fPct, true],
  ['Proven context', (f) => f.recallBest, kTok, true],
  ['Memory at 16K (GiB)', (f) => f.memMeasured, fGib, false],
  ['Weights (GiB)', (f) => (isNum(f.m.weights_bytes) ? f.m.weights_bytes : null), fGib, false],
  ['Load (s)', (f) => f.load, f1, false],
];

function variantReport(F) {
  const groups = new Map();
  for (const f of F) if (f.modelKey) groups.set(f.modelKey, [...(groups.get(f.modelKey) || []), f]);
  const shown = [...groups].filter(([, files]) => files.filter((f) => has(f.tps) || has(f.qualityScore)).length > 1);
  const card = h('div', { class: 'card report', id: 'report-variants' }, h('h3', null, 'Variant face-off'),
    h('p', { class: 'lead' }, 'For models you have in more than one version (for example 4-bit and 8-bit, or MLX and GGUF): the same numbers side by side. The better value in each row is green.'));
  if (!shown.length) {
    card.append(h('p', { class: 'muted' }, 'No data yet. Tick two variants of the same model on the Testing tab and run Generation speed and the quality tests.'));
    return card;
  }
  for (const [key, files] of shown) {
    card.append(h('h4', null, key), h('table', { class: 'faceoff' },
      h('thead', null, h('tr', null, h('th', null, ''), files.map((f) => h('th', { class: 'num', title: f.full }, f.name + (f.selected ? ' (selected)' : ''))))),
      h('tbody', null, FACEOFF_ROWS.map(([label, get, fmt, higher]) => {
        const values = files.map((f) => (isNum(get(f)) ? get(f) : null));
        const present = values.filter((v) => v !== null);
        const best = present.length > 1 ? (higher ? Math.max(...present) : Math.min(...present)) : null;
        return h('tr', null, h('th', null, label), values.map((v) => h('td', { class: 'num' + (best !== null && v === best ? ' good-text best' : '') }, v === null ? DASH : fmt(v))));
      }))));
  }
  return card;
}

function trendSeries(data, F) {
  const keep = reportOnlySelected ? new Set(F.map((f) => f.rel)) : null;
  const byRel = new Map();
  for (const r of Array.isArray(data.results) ? data.results : []) {
    if (!obj(r) || r.test !== 'speed' || r.status !== 'ok' || !obj(r.result) || !isNum(r.result.tokens_per_second)) continue;
    if (keep && !keep.has(r.rel)) continue;
    const t = new Date(r.created_at).getTime();
    if (Number.isNaN(t)) continue;
    if (!byRel.has(r.rel)) byRel.set(r.rel, []);
    byRel.get(r.rel).push({ t, v: r.result.tokens_per_second, when: r.created_at });
  }
  return [...byRel].filter(([, points]) => points.length >= 2);
}

function trendReport(data, F) {
  const series = trendSeries(data, F);
  const card = h('div', { class: 'card report', id: 'report-trends' }, h('h3', null, 'Speed over time'),
    h('p', { class: 'lead' }, "Each model's generation speed in every test run, to catch slowdowns after an LM Studio or model update. One small chart per model, each on its own scale."));
  if (!series.length) {
    card.append(h('p', { class: 'muted' }, 'Needs at least two Generation speed runs of the same model. Run the tests again after your next LM Studio update.'));
    return card;
  }
  card.append(h('div', { class: 'trend-grid' }, series.map(([rel, points]) => {
    const first = points[0].v;
    const last = points[points.length - 1].v;
    return h('div', { class: 'trend' },
      h('b', { title: rel }, shortName(rel)),
      h('div', { class: 'muted small' }, f1(first) + ' → ' + f1(last) + ' tokens/s (' + pct(last / first - 1) + ') over ' + points.length + ' runs'),
      sparkline(points));
  })));
  return card;
}

// ---------------------------------------------------------------- head card, tiles and leaderboard

// The first file with the highest (or lowest) value; ties keep the earlier file.
function bestBy(F, get, lower) {
  let best = null;
  for (const f of F) {
    const v = get(f);
    if (!isNum(v)) continue;
    if (!best || (lower ? v < best.v : v > best.v)) best = { f, v };
  }
  return best;
}

function statTiles(F, scores) {
  const agent = bestBy(F.map((f, i) => ({ f, total: scores[i].total })), (x) => (x.total > 0 ? x.total : null));
  const tiles = [
    ['Best for agents', agent && { f: agent.f.f, v: agent.v }, (v) => Math.round(v * 100) + ' / 100', 'Weighted score: see Best for agents below'],
    ['Fastest', bestBy(F, (f) => f.tps), (v) => f1(v) + ' tokens/s', null],
    ['Longest proven context', bestBy(F, (f) => f.recallBest), (v) => kTok(v) + ' tokens', 'Found all three hidden codes'],
    ['Most accurate', bestBy(F, (f) => f.qualityScore), fPct, (b) => 'Average over ' + b.f.qualityN + ' quality categories'],
  ];
  return h('div', { class: 'stat-tiles' }, tiles.map(([label, best, fmt, small]) => h('div', { class: 'card tile' },
    h('div', { class: 'muted' }, label),
    best ? [h('div', { class: 'tile-value' }, fmt(best.v)), h('div', { class: 'tile-name', title: best.f.full }, h('b', null, best.f.name)),
      small ? h('div', { class: 'muted small' }, typeof small === 'function' ? small(best) : small) : null]
      : h('div', { class: 'tile-value none' }, 'Not measured yet'))));
}

const BOARD_COLS = [
  { key: 'name', heading: 'Model', get: (f) => f.name },
  { key: 'agent', heading: 'Agent score', get: (f, s) => (s.total > 0 ? s.total : null), fmt: (v) => Math.round(v * 100) },
  { key: 'tps', heading: 'Tokens/s', get: (f) => f.tps, fmt: f1 },
  { key: 'pps', heading: 'Reading 8K (tokens/s)', get: (f) => prefillValue(f, 8192, 'prompt_tokens_per_second'), fmt: fInt },
  { key: 'ttft', heading: 'First word at 8K (s)', get: (f) => prefillValue(f, 8192, 'time_to_first_token_s'), fmt: fSec, lower: true },
  { key: 'ctx', heading: 'Your context', get: (f) => f.context, fmt: kTok },
  { key: 'proven', heading: 'Proven context', get: (f) => f.recallBest, fmt: kTok },
  { key: 'mem', heading: 'Memory at 16K (GiB)', get: (f) => f.memMeasured, fmt: fGib, lower: true },
  { key: 'qual', heading: 'Quality', get: (f) => f.qualityScore, fmt: fPct },
];

function leaderboard(F, scores) {
  const all = F.map((f, i) => ({ f, s: scores[i], v: BOARD_COLS.map((c) => { const v = c.get(f, scores[i]); return c.key === 'name' || isNum(v) ? v : null; }) }));
  // "Your context" is a setting, not a measurement: it alone does not make a row.
  const rows = all.filter((r) => r.v.some((v, k) => k > 0 && BOARD_COLS[k].key !== 'ctx' && v !== null));
  const sort = { col: 1, desc: true };
  const card = h('div', { class: 'card report', id: 'report-leaderboard' });
  const cols = BOARD_COLS.map((c, k) => ({ label: c.heading, value: (r) => r.v[k], num: k > 0 }));
  const draw = () => {
    const k = sort.col;
    const sorted = [...rows].sort((a, b) => {
      if (k === 0) return sort.desc ? String(b.v[0]).localeCompare(String(a.v[0])) : String(a.v[0]).localeCompare(String(b.v[0]));
      const x = a.v[k] === null ? -Infinity : a.v[k];
      const y = b.v[k] === null ? -Infinity : b.v[k];
      if (x === y) return 0;
      return sort.desc ? (y > x ? 1 : -1) : (x > y ? 1 : -1);
    });
    const bests = BOARD_COLS.map((c, j) => {
      if (j === 0) return null;
      const present = rows.map((r) => r.v[j]).filter((v) => v !== null);
      if (present.length < 2) return null;
      return c.lower ? Math.min(...present) : Math.max(...present);
    });
    const head = h('tr', null, BOARD_COLS.map((c, j) => h('th', { class: j ? 'num' : null, 'aria-sort': j === k ? (sort.desc ? 'descending' : 'ascending') : null },
      h('button', {
        type: 'button', class: 'link sort', title: 'Sort by ' + c.heading,
        onclick: () => {
          if (sort.col === j) sort.desc = !sort.desc;
          else Object.assign(sort, { col: j, desc: !c.lower });
          draw();
          card.querySelectorAll('th button.sort')[j].focus();
        },
      }, c.heading + (j === k ? (sort.desc ? ' ▼' : ' ▲') : '')))));
    const body = sorted.map((r) => h('tr', null, BOARD_COLS.map((c, j) => {
      if (j === 0) return h('td', { title: r.f.full }, r.f.name, r.f.selected ? null : h('span', { class: 'muted' }, ' (other variant)'));
      const v = r.v[j];
      const best = v !== null && bests[j] !== null && v === bests[j];
      return h('td', { class: 'num' + (best ? ' good-text best' : '') }, v === null ? DASH : (best ? '★ ' : '') + c.fmt(v));
    })));
    card.replaceChildren(h('h3', null, 'Overview leaderboard'),
      h('p', { class: 'lead' }, 'Every model\'s key numbers in one table. The best in each column is green with a ★. Click a column heading to sort.'),
      rows.length ? h('div', { class: 'board-wrap' }, h('table', { class: 'board' }, h('thead', null, head), h('tbody', null, body)))
        : h('p', { class: 'muted' }, 'No data yet. Run the Quick or Standard preset from the Testing tab.'),
      h('div', { class: 'bar tools' }, h('button', { type: 'button', title: 'Download this table as a CSV file.', onclick: () => downloadCsv('lorvane-overview', cols, all) }, 'Download CSV')));
  };
  draw();
  return card;
}

function summarize(row) {
  const r = obj(row && row.result) || {};
  if (row.status !== 'ok') return whyNot(row);
  if (isNum(r.score)) return r.passed + '/' + r.total;
  if (isNum(r.tokens_per_second)) return f1(r.tokens_per_second) + ' tokens/s';
  if (isNum(r.measured_bytes)) return fGib(r.measured_bytes) + ' GiB';
  if (obj(r.sizes)) {
    return Object.entries(r.sizes).filter(([, e]) => obj(e)).map(([size, e]) => kTok(Number(size)) + ': '
      + (e.skipped ? 'n/a' : isNum(e.found) ? e.found + '/' + e.of : fInt(e.prompt_tokens_per_second) + ' tokens/s')).join(', ');
  }
  if (obj(r.levels)) return Object.entries(r.levels).map(([n, l]) => n + ': ' + f1(obj(l) ? l.total_tokens_per_second : null)).join(', ');
  if (isNum(r.speedup)) return pct(r.speedup);
  return '';
}

function exportAll() {
  const rows = (reportData && Array.isArray(reportData.results) ? reportData.results : []).filter(obj);
  const cols = [
    { label: 'When', value: (r) => r.created_at }, { label: 'Run', value: (r) => r.run_id }, { label: 'Model file', value: (r) => r.rel },
    { label: 'Model', value: (r) => r.model_key }, { label: 'Test', value: (r) => r.test }, { label: 'Status', value: (r) => r.status },
    { label: 'Summary', value: summarize }, { label: 'Full result (JSON)', value: (r) => JSON.stringify(r.result === undefined ? null : r.result) },
  ];
  return downloadCsv('lorvane-all-results', cols, rows);
}

function headCard(data) {
  const results = Array.isArray(data.results) ? data.results : [];
  const runs = Array.isArray(data.runs) ? data.runs : [];
  const newest = runs[0];
  const text = results.length
    ? results.length + ' stored test results from ' + runs.length + ' run(s); newest run ' + (newest ? when(newest.created_at) + ' (' + newest.status + ')' : DASH) + '. Each chart uses every model\'s newest result.'
    : 'No test results yet: charts below fill in as tests run. Some already use your Models-tab benchmarks.';
  const refresh = h('button', { type: 'button', title: 'Reload the results (new ones appear as each test finishes).' }, 'Refresh');
  refresh.addEventListener('click', () => busy(refresh, 'Refreshing…', loadReports));
  return h('div', { class: 'card report-head' },
    h('div', { class: 'bar' }, h('span', { class: 'muted' }, text), refresh,
      h('button', {
        type: 'button', class: reportOnlySelected ? 'on' : null, 'aria-pressed': reportOnlySelected ? 'true' : 'false',
        title: reportOnlySelected ? 'Show every variant that has results.' : 'Show only the variant LM Studio uses for each model.',
        onclick: () => { reportOnlySelected = !reportOnlySelected; renderReports(); },
      }, reportOnlySelected ? 'Showing: selected variants' : 'Showing: all variants'),
      h('button', { type: 'button', title: 'Download every stored test result (one row per model and test) as a CSV file.', onclick: exportAll }, 'Export all results (CSV)')),
    h('p', { class: 'muted report-links' }, 'Reports in this page: ', REPORT_INDEX.flatMap((r, i) => [i ? ' · ' : null,
      h('button', { type: 'button', class: 'link', onclick: () => { const el = document.getElementById('report-' + r.id); if (el) el.scrollIntoView({ behavior: 'smooth', block: 'start' }); } }, r.link)])));
}

function renderAdvancedReports() {
  const data = reportData || {};
  let F = buildFacts(data);
  if (reportOnlySelected) F = F.filter((f) => f.selected);
  const scores = F.map((f) => agentScore(f, F));
  const cards = {
    leaderboard: () => leaderboard(F, scores), fastest: () => fastestReport(F), prefill: () => promptReport(F, 'prefill'),
    ttft: () => promptReport(F, 'ttft'), context: () => contextReport(F), recall: () => recallReport(F), memory: () => memoryReport(F),
    'mem-check': () => memCheckReport(F), 'per-gb': () => perGbReport(F), quality: () => qualityReport(F),
    'speed-quality': () => speedQualityReport(F), agents: () => agentReport(F, scores), concurrency: () => concurrencyReport(F),
    load: () => loadReport(F), speedups: () => speedupReport(F), variants: () => variantReport(F), trends: () => trendReport(data, F),
  };
  $('#reports').replaceChildren(h('div', { class: 'advanced' }, headCard(data), statTiles(F, scores), REPORT_INDEX.map((r) => cards[r.id]())));
}

// ---------------------------------------------------------------- loading

async function loadReports() {
  try {
    if (!scan) {
      $('#reports').replaceChildren(h('p', { class: 'muted' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' Reading your models from LM Studio…'));
      scan = await api('/api/scan', {});
      scanStale = false;
      renderModels();
      notePutBack(scan);
    }
    reportData = await api('/api/reports');
  } catch (e) {
    $('#reports').replaceChildren(h('p', { class: 'bad-text' }, e.message));
    return;
  }
  renderReports();
}
