'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page');

const page = loadPage();
test.after(() => page.close());

const side = (label, o) => ({ label, tokens_per_second: null, prompt_tokens_per_second: null, time_to_first_token_s: null, context: null, memory_bytes: null, mtp: null, kv_8bit: false, ...o });
const cmp = (before, after, extra = {}) => ({ measured_at: '2026-03-01T00:00:00Z', test_context: 8192, settle_s: 2, before: side('Original', before), after: side('Current settings', after), ...extra });

// The dumbbell row of one metric: dots, value texts and change cell.
function rowOf(c, label) {
  const el = page.get('dumbbell')(c);
  const row = [...el.querySelectorAll('.db-row')].find((r) => r.firstChild.firstChild.textContent === label);
  const texts = [...row.querySelectorAll('text')].map((t) => ({ text: t.textContent, x: +t.getAttribute('x'), y: +t.getAttribute('y'), hidden: t.getAttribute('visibility') === 'hidden' }));
  const dots = [...row.querySelectorAll('circle.db-dot')].map((d) => +d.getAttribute('cx'));
  const change = row.lastChild;
  return { row, texts, dots, change: change.textContent, cls: change.className, label: row.querySelector('svg').getAttribute('aria-label') };
}

test('dumbbell places values on a scale of 1.12 × the largest', () => {
  const r = rowOf(cmp({ tokens_per_second: 20 }, { tokens_per_second: 40 }), 'Generation speed');
  const max = 40 * 1.12;
  assert.deepEqual(r.dots, [14 + 332 * 20 / max, 14 + 332 * 40 / max]);
  assert.deepEqual(r.texts.map((t) => [t.text, t.y]), [['20.0', 14], ['40.0', 14]]);
  assert.equal(r.change, '+100.0% ▲ better');
  assert.equal(r.cls, 'good-text');
  assert.equal(r.label, 'Generation speed: before 20.0, after 40.0 tokens/s');
});

test('dumbbell moves the after text below the line when the dots are close', () => {
  const r = rowOf(cmp({ tokens_per_second: 40 }, { tokens_per_second: 44 }), 'Generation speed');
  assert.ok(r.dots[1] - r.dots[0] < 44);
  assert.deepEqual(r.texts.map((t) => t.y), [14, 49]);
});

test('equal values show one "(both)" label and one dot position', () => {
  const r = rowOf(cmp({ tokens_per_second: 30 }, { tokens_per_second: 30 }), 'Generation speed');
  assert.equal(r.dots[0], r.dots[1]);
  assert.deepEqual(r.texts.filter((t) => !t.hidden).map((t) => t.text), ['30.0 (both)']);
  assert.equal(r.change, '+0.0% ≈ same');
  // Each hit area's tooltip names its own side's value, without the shared label's "(both)".
  const tips = [...r.row.querySelectorAll('circle.db-hit')].map((c) => {
    c.dispatchEvent(new page.window.Event('pointermove'));
    return page.$('.viz-tip').textContent;
  });
  assert.deepEqual(tips, ['Before: Original\nGeneration speed: 30.0 tokens/s', 'After: Current settings\nGeneration speed: 30.0 tokens/s']);
});

test('change band: ±3 % is the same, direction depends on the metric', () => {
  const cases = [
    ['Generation speed', { tokens_per_second: 100 }, { tokens_per_second: 102 }, '+2.0% ≈ same', 'muted'],
    ['Generation speed', { tokens_per_second: 100 }, { tokens_per_second: 90 }, '-10.0% ▼ worse', 'bad-text'],
    ['Time to first token', { time_to_first_token_s: 2 }, { time_to_first_token_s: 1 }, '-50.0% ▲ better', 'good-text'],
    ['Time to first token', { time_to_first_token_s: 1 }, { time_to_first_token_s: 2 }, '+100.0% ▼ worse', 'bad-text'],
    ['Context window', { context: null }, { context: 32768 }, 'LM Studio default before', 'muted'],
    ['Generation speed', { tokens_per_second: 0 }, { tokens_per_second: 30 }, 'not set before', 'muted'],
    ['Memory at full context', { memory_bytes: 4 * 2 ** 30 }, { memory_bytes: null }, 'not set before', 'muted'],
  ];
  for (const [metric, before, after, text, cls] of cases) {
    const r = rowOf(cmp(before, after), metric);
    assert.deepEqual([r.change, r.cls], [text, cls], `${metric} ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
  }
});

test('the table view mirrors the numbers', () => {
  const t = page.get('compareTable')(cmp(
    { tokens_per_second: 0, context: 8192, memory_bytes: 3 * 2 ** 30, mtp: null, kv_8bit: false },
    { tokens_per_second: 30, context: 32768, memory_bytes: 6 * 2 ** 30, mtp: true, kv_8bit: true }));
  const rows = [...t.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));
  assert.deepEqual(rows, [
    ['Generation speed (tokens/s)', '0.0', '30.0', '–'],
    ['Prompt processing (tokens/s)', 'not set', 'not set', '–'],
    ['Time to first token (s)', 'not set', 'not set', '–'],
    ['Context window (tokens)', '8K', '32K', '+300.0%'],
    ['Memory at full context (GiB)', '3.0', '6.0', '+100.0%'],
    ['Draft MTP', '(not set)', 'true', ''],
    ['8-bit KV cache', 'no', 'yes', ''],
  ]);
});

test('a comparison without settle_s carries the caution line', () => {
  const block = page.get('compareBlock')({ rel: 'x.json', concrete: 'x', selected_variant: true, comparison: cmp({}, {}, { settle_s: undefined }) });
  assert.match(block.textContent, /treat these numbers with caution/);
  const ok = page.get('compareBlock')({ rel: 'x.json', concrete: 'x', selected_variant: true, comparison: cmp({}, {}) });
  assert.doesNotMatch(ok.textContent, /caution/);
});
