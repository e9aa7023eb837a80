'use strict';
// How a proposed change reads: LM Studio's setting names, values in words, and the line diff of
// the settings file in the config writer's layout.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page');

const page = loadPage();
test.after(() => page.close());

test('setting values read as words', () => {
  const value = page.get('settingValue');
  const cases = [
    ['llm.load.contextLength', 131072, '131,072 tokens'],
    ['llm.load.llama.kCacheQuantizationType', { checked: true, value: 'q8_0' }, '8-bit (q8_0)'],
    ['llm.load.llama.vCacheQuantizationType', { checked: false, value: 'f16' }, 'off'],
    ['llm.load.llama.kCacheQuantizationType', { checked: true, value: 'iq4_nl' }, '4-bit (iq4_nl)'],
    ['llm.load.llama.kCacheQuantizationType', { checked: true, value: 'q9_x' }, 'q9_x'],
    ['llm.load.llama.kCacheQuantizationType', null, '(not set)'],
    ['llm.load.mlx.kvCacheQuantization', { enabled: true, bits: 8, groupSize: 64, quantizedStart: 5000 }, '8-bit, groups of 64, from token 5,000'],
    ['llm.load.mlx.kvCacheQuantization', { enabled: false, bits: 8, groupSize: 64, quantizedStart: 5000 }, 'off'],
    ['llm.load.speculativeDecoding.draftMtp', true, 'on'],
    ['llm.load.llama.flashAttention', false, 'off'],
    ['llm.prediction.topPSampling', { checked: true, value: 0.95 }, '0.95'],
    ['llm.prediction.temperature', 0.7, '0.7'],
    ['llm.prediction.topKSampling', 20, '20'],
    ['some.unknown.key', { a: 1 }, '{"a":1}'],
  ];
  for (const [key, v, want] of cases) assert.equal(value(key, v), want, key + ' ' + JSON.stringify(v));
});

test('the change table names each setting and keeps its key beside it', () => {
  const table = page.get('changesTable')({ budget_bytes: 0 }, [
    { key: 'llm.load.llama.kCacheQuantizationType', old: { checked: true, value: 'q8_0' }, new: null, reason: 'r' },
    { key: 'x.custom', old: 1, new: 2, reason: 'r' },
  ]);
  const [known, unknown] = [...table.querySelectorAll('tbody tr')].map((tr) => tr.firstChild);
  assert.equal(known.firstChild.textContent, 'K Cache Quantization Type');
  assert.equal(known.querySelector('small').textContent, 'llm.load.llama.kCacheQuantizationType');
  assert.equal(known.title, 'llm.load.llama.kCacheQuantizationType');
  assert.equal(unknown.querySelector('code').textContent, 'x.custom', 'a key without a name stays as code');
});

test('both files are laid out as the config writer does, so only real changes show', () => {
  const writer = page.get('writerFormat');
  // Compact and unsorted as LM Studio might have saved it, with characters the writer escapes.
  const current = '{"preset":"<a&b>","load":{"fields":[{"key":"llm.load.contextLength","value":32768},{"value":{"value":"q8_0","checked":true},"key":"llm.load.llama.kCacheQuantizationType"}]},"operation":{"fields":[]}}';
  assert.equal(writer(current), [
    '{',
    '  "load": {',
    '    "fields": [',
    '      {',
    '        "key": "llm.load.contextLength",',
    '        "value": 32768',
    '      },',
    '      {',
    '        "key": "llm.load.llama.kCacheQuantizationType",',
    '        "value": {',
    '          "checked": true,',
    '          "value": "q8_0"',
    '        }',
    '      }',
    '    ]',
    '  },',
    '  "operation": {',
    '    "fields": []',
    '  },',
    '  "preset": "\\u003ca\\u0026b\\u003e"',
    '}',
    '',
  ].join('\n'));
  assert.equal(writer('not json {'), 'not json {');
  assert.equal(writer(null), null);

  const proposed = writer(current).replace('32768', '131072');
  const diff = page.get('lineDiff')(writer(current), proposed).filter((l) => l.op !== ' ');
  assert.deepEqual([...diff].map((l) => l.op + l.text.trim()), ['-"value": 32768', '+"value": 131072']);
});

test('line diff: created files, removed lines and folded unchanged stretches', () => {
  const diff = page.get('lineDiff');
  const ops = (before, after) => [...diff(before, after)].map((l) => l.op + l.text);
  assert.deepEqual(ops(null, 'a\nb\n'), ['+a', '+b']);
  assert.deepEqual(ops('a\nb\nc\n', 'a\nc\n'), [' a', '-b', ' c']);
  assert.deepEqual(ops('a\n', 'a\n'), [' a']);

  const lines = Array.from({ length: 20 }, (_, i) => 'line ' + i);
  const after = [...lines];
  after[10] = 'changed';
  const runs = page.get('diffRuns')(diff(lines.join('\n'), after.join('\n')));
  const shown = [...runs].map((r) => (r.skipped ? '…' + r.skipped : r.op + r.text));
  assert.deepEqual(shown, ['…7', ' line 7', ' line 8', ' line 9', '-line 10', '+changed', ' line 11', ' line 12', ' line 13', '…6']);
});

test('the viewer shows the diff and the whole new file one click away', () => {
  const current = '{"load":{"fields":[{"key":"llm.load.contextLength","value":8192}]}}';
  const proposed = '{\n  "load": {\n    "fields": [\n      {\n        "key": "llm.load.contextLength",\n        "value": 65536\n      }\n    ]\n  }\n}\n';
  page.get('viewDiff')('Proposed: a.json', current, proposed);
  const pre = page.$('#viewer-text');
  assert.match(pre.firstChild.textContent, /^Proposed: a\.json \(changes: 2 lines\)/);
  assert.deepEqual([...pre.querySelectorAll('.diff-del, .diff-add')].map((s) => s.textContent.replace(/\s+/g, ' ').trim()), ['- "value": 8192', '+ "value": 65536']);
  const toggle = page.$('#viewer-toggle');
  assert.equal(toggle.classList.contains('hidden'), false);
  toggle.click();
  assert.equal(pre.textContent, 'Proposed: a.json\n\n' + proposed);
  assert.equal(toggle.textContent, 'Show changes');
  page.get('viewText')('Current: a.json', current);
  assert.equal(toggle.classList.contains('hidden'), true, 'a plain file view has no diff switch');
});

test('the scan line says where the scan read', () => {
  const line = page.get('scanLine');
  const cases = [
    [{ target: 'studio' }, 'Scanned studio'],
    [{ target: 'this computer', source: { machine: 'this computer', folder: '/home/ann/.lmstudio', ssh_target: '' } }, 'Scanned this computer (/home/ann/.lmstudio)'],
    [{ target: 'studio', source: { machine: 'studio', folder: '/Users/ann/.lmstudio', ssh_target: 'ann@studio' } }, 'Scanned ann@studio (/Users/ann/.lmstudio)'],
    [{ target: 'studio', source: { machine: 'studio', folder: '', ssh_target: 'ann@studio' } }, 'Scanned ann@studio'],
  ];
  for (const [reply, want] of cases) assert.equal(line(reply), want);
});

test('MLX builds are called MLX', () => {
  const name = page.get('formatName');
  assert.deepEqual(['gguf', 'safetensors', 'mlx', 'onnx', undefined].map(name), ['GGUF', 'MLX', 'MLX', 'ONNX', '']);
});
