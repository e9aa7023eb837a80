'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page');

const page = loadPage();
test.after(() => page.close());
const fn = (name) => page.get(name);

const speedBench = { measured_at: '2026-03-01T10:00:00Z', tokens_per_second: 40 };
const mtpBench = { measured_at: '2026-03-02T10:00:00Z', on_tokens_per_second: 55, off_tokens_per_second: 41, speedup: 0.34, engaged: true, recommend: true };

test('latestSpeed takes the newest matching candidate', () => {
  const cases = [
    ['newer MTP test while MTP is proposed on', { speed_benchmark: speedBench, mtp_benchmark: mtpBench, mtp_proposed: true, mtp_current: null }, [55, 'MTP test']],
    ['MTP test with MTP off uses the off speed', { speed_benchmark: speedBench, mtp_benchmark: mtpBench, mtp_proposed: false, mtp_current: true }, [41, 'MTP test']],
    ['current setting counts when nothing is proposed', { mtp_benchmark: mtpBench, mtp_proposed: null, mtp_current: true }, [55, 'MTP test']],
    ['comparison without settle_s is ignored', {
      speed_benchmark: speedBench,
      comparison: { measured_at: '2026-03-05T00:00:00Z', before: {}, after: { label: 'Current settings', tokens_per_second: 99 } },
    }, [40, 'speed test']],
    ['comparison with settle_s and a Current after side', {
      speed_benchmark: speedBench,
      comparison: { measured_at: '2026-03-05T00:00:00Z', settle_s: 2, before: {}, after: { label: 'Current settings', tokens_per_second: 44 } },
    }, [44, 'before/after test']],
    ['comparison whose after side is not the file in force', {
      speed_benchmark: speedBench,
      comparison: { measured_at: '2026-03-05T00:00:00Z', settle_s: 2, before: {}, after: { label: 'Proposed', tokens_per_second: 44 } },
    }, [40, 'speed test']],
    ['draft benchmark averages its non-zero baseline runs', {
      speed_benchmark: speedBench,
      draft_benchmark: { measured_at: '2026-03-04T00:00:00Z', baseline_runs: [{ tokens_per_second: 30 }, { tokens_per_second: 0 }, { tokens_per_second: 34 }] },
    }, [32, 'draft-model test']],
    ['draft benchmark ignored while MTP is on', {
      speed_benchmark: speedBench, mtp_proposed: true,
      draft_benchmark: { measured_at: '2026-03-04T00:00:00Z', baseline_runs: [{ tokens_per_second: 30 }] },
    }, [40, 'speed test']],
    ['a zero speed is dropped', { speed_benchmark: { measured_at: '2026-03-09T00:00:00Z', tokens_per_second: 0 }, mtp_benchmark: mtpBench, mtp_proposed: true }, [55, 'MTP test']],
  ];
  for (const [name, v, want] of cases) {
    const got = fn('latestSpeed')(v);
    assert.deepEqual(got && [got.speed, got.source], want, name);
  }
  assert.equal(fn('latestSpeed')({}), null);
});

test('bestSpeed adds a recommended MTP speed', () => {
  assert.equal(fn('bestSpeed')({ speed_benchmark: speedBench, mtp_benchmark: { ...mtpBench, measured_at: '2026-01-01T00:00:00Z' }, mtp_proposed: false }), 55);
  assert.equal(fn('bestSpeed')({ speed_benchmark: speedBench, mtp_benchmark: { ...mtpBench, recommend: false, measured_at: '2026-01-01T00:00:00Z' } }), 40);
  assert.equal(fn('bestSpeed')({}), null);
});

function row(mine, other) {
  const a = { rel: 'a.gguf.json', concrete: 'a.gguf', format: 'gguf', speed_benchmark: { measured_at: '2026-03-01T00:00:00Z', tokens_per_second: mine } };
  const b = { rel: 'b.json', concrete: 'org/b-mlx', format: 'safetensors', speed_benchmark: { measured_at: '2026-03-01T00:00:00Z', tokens_per_second: other } };
  return { row: { variants: [a, b] }, a };
}

test('fasterVariant suggests another variant from 5 % faster', () => {
  const slower = row(100, 104.9);
  assert.equal(fn('fasterVariant')(slower.row, slower.a), null);
  const edge = row(100, 105);
  assert.equal(fn('fasterVariant')(edge.row, edge.a),
    "The MLX variant org/b-mlx measured 105.0 tokens/s (+5.0%). To use it, select it in LM Studio's My Models.");
  const odd = row(37.3, 37.3 * 1.05);
  assert.notEqual(fn('fasterVariant')(odd.row, odd.a), null, 'exactly 5 % after floating-point rounding');
  const none = row(0, 50);
  assert.equal(fn('fasterVariant')(none.row, none.a), null);
});

test('fasterVariant names Draft MTP when the faster speed is the MTP one', () => {
  const { row: r, a } = row(40, 10);
  r.variants[1].mtp_benchmark = { measured_at: '2026-01-01T00:00:00Z', recommend: true, on_tokens_per_second: 60, off_tokens_per_second: 10 };
  assert.equal(fn('fasterVariant')(r, a),
    "The MLX variant org/b-mlx measured 60.0 tokens/s with Draft MTP (+50.0%). To use it, select it in LM Studio's My Models, then turn on MTP for it here.");
});

test('Draft MTP and draft-model cells', () => {
  const mtp = [
    [{ mtp_benchmark: { engaged: false, speedup: 0.2 } }, 'no effect: no drafts produced', null],
    [{ mtp_benchmark: { engaged: true, speedup: 0.12, recommend: true }, mtp_proposed: true }, '+12.0% · on', 'good-text'],
    [{ mtp_benchmark: { engaged: true, speedup: 0.12, recommend: true }, mtp_proposed: null, mtp_current: false }, '+12.0% · off', null],
    [{ mtp_supported: true }, 'not tested', 'warn-text'],
    [{ mtp_note: 'no MTP tensors' }, 'layers missing from these files', null],
    [{}, 'not supported', 'muted'],
  ];
  for (const [v, text, cls] of mtp) assert.deepEqual({ ...fn('mtpCell')(v) }, { text, cls }, text);
  const draft = [
    [{ draft_benchmark: { best: 'tiny', recommend: true, drafts: { tiny: { speedup: 0.21 } } } }, '+21.0% with tiny', 'good-text'],
    [{ draft_benchmark: { best: 'tiny', recommend: false, drafts: { tiny: { speedup: -0.1 } } } }, '-10.0% with tiny', null],
    [{ draft_candidates: [{}, {}] }, 'not tested (2 compatible)', 'warn-text'],
    [{ format: 'gguf', draft_candidates: [] }, 'no compatible model', 'muted'],
    [{ format: 'safetensors' }, 'not offered for MLX', 'muted'],
  ];
  for (const [v, text, cls] of draft) assert.deepEqual({ ...fn('draftCell')(v) }, { text, cls }, text);
});

test('nextStep takes the first step that applies', () => {
  const cases = [
    [{ mtp_supported: true }, null, 'Click Benchmark on its card to measure it.'],
    [{ mtp_supported: true }, 30, 'Click Benchmark MTP on its card.'],
    [{ mtp_supported: true, mtp_benchmark: { recommend: true, speedup: 0.3 }, mtp_proposed: false }, 30, 'Click Use MTP on its card (+30.0% measured).'],
    [{ mtp_supported: true, mtp_benchmark: { recommend: true, speedup: 0.3 }, mtp_proposed: true, draft_candidates: [{}] }, 30, 'Click Benchmark draft models on its card.'],
    [{ draft_candidates: [{}], draft_benchmark: { recommend: true, best: 'tiny' } }, 30, 'Pick tiny under Speculative Decoding in LM Studio.'],
    [{ format: 'safetensors', mtp_note: 'MLX' }, 30, "LM Studio's MLX engine can't run this model's MTP layers. A GGUF build that includes them could."],
    [{ format: 'safetensors', mtp_supported: true, mtp_benchmark: { engaged: false } }, 30, "LM Studio's MLX engine can't run this model's MTP layers. A GGUF build that includes them could."],
    [{ format: 'gguf', mtp_note: 'x' }, 30, 'Nothing more to try with these files.'],
  ];
  for (const [v, speed, want] of cases) assert.equal(fn('nextStep')(v, speed), want);
});
