'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page');

const page = loadPage();
test.after(() => page.close());

test('number formats', () => {
  const cases = [
    ['dur', 59, '59 s'],
    ['dur', 61, '1 min 01 s'],
    ['dur', 3599, '59 min 59 s'],
    ['dur', 3600, '1 h 0 min'],
    ['dur', 5400, '1 h 30 min'],
    ['dur', 7170, '2 h 0 min'],
    ['dur', 0, '0 s'],
    ['dur', null, ''],
    ['tok', 131072, '128K'],
    ['tok', 1536, '1.5K'],
    ['tok', 512, '512'],
    ['tok', 1000, '1000'],
    ['tok', undefined, 'default'],
    ['tok', null, 'default'],
    ['pct', 0.05, '+5.0%'],
    ['pct', -0.031, '-3.1%'],
    ['pct', 0, '+0.0%'],
    ['pct', null, '?'],
    ['gib', 8589934592, '8.0 GiB'],
    ['gib', null, '?'],
    ['show', true, 'true'],
    ['show', null, '(not set)'],
    ['show', { a: 1 }, '{"a":1}'],
  ];
  for (const [fn, input, want] of cases) {
    assert.equal(page.get(fn)(input), want, `${fn}(${JSON.stringify(input)})`);
  }
});

test('jobPct caps a running job at 99 and reports none without a total', () => {
  const jobPct = page.get('jobPct');
  const cases = [
    [{ status: 'running', step: 10, total: 10 }, 99],
    [{ status: 'done', step: 10, total: 10 }, 100],
    [{ status: 'running', step: 3, total: 7 }, 42],
    [{ status: 'running', step: 0, total: 5 }, 0],
    [{ status: 'running', step: 2 }, null],
    [{ status: 'running', step: 2, total: 0 }, null],
  ];
  for (const [job, want] of cases) assert.equal(jobPct(job), want, JSON.stringify(job));
});

// The 8-bit factor shrinks the whole cache, the fixed sliding window included.
test('memory bar: an 8-bit GGUF cache at 32,768 tokens', () => {
  const v = { format: 'gguf', kv_quantized: true, kv_per_token: 131072, kv_fixed: 1024, weights_bytes: 5 * 2 ** 30, overhead_bytes: 2 ** 30, budget_bytes: 16 * 2 ** 30 };
  const m = page.get('memoryFigures')(v, 32768);
  assert.equal(m.kv, (32768 * 131072 + 1024) * 34 / 64);
  assert.equal(m.total, 16 * 2 ** 30);
  const mlx = page.get('memoryFigures')({ ...v, format: 'safetensors' }, 32768);
  assert.equal(mlx.kv, (32768 * 131072 + 1024) * 8.5 / 16);
  const plain = page.get('memoryFigures')({ ...v, kv_quantized: false }, 32768);
  assert.equal(plain.kv, 32768 * 131072 + 1024);
});

test('memory bar: a zero budget draws every segment full width', () => {
  const v = { format: 'gguf', kv_per_token: 1024, kv_fixed: 0, weights_bytes: 4e9, overhead_bytes: 1e9, budget_bytes: 0 };
  const [bar, legend] = page.get('memoryBar')(v, 4096);
  const widths = [...bar.children].map((s) => s.style.width);
  assert.deepEqual(widths, ['100%', '100%', '100%']);
  assert.match(bar.getAttribute('title'), /budget 0\.0 GiB$/);
  assert.match(legend.textContent, /of 0\.0 GiB at full context/);
});
