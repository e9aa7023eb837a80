'use strict';
// A scan reply with every block of the Models tab filled, n variants long, for screenshots and
// the render benchmark; and a browser page that serves lorvane/static behind a scripted bridge.
const fs = require('node:fs');
const path = require('node:path');

const GIB = 1024 ** 3;
const STATIC = path.resolve(__dirname, '../../lorvane/static');

function runs(base, prompts = ['story', 'code']) {
  return prompts.map((prompt, i) => ({ prompt, tokens_per_second: base + i * 1.7, draft_tokens: 0, accepted_draft_tokens: 0 }));
}

function variant(i, modelIndex) {
  const gguf = i % 3 !== 2;
  const rel = `pub/model-${modelIndex}/file-${i}.${gguf ? 'gguf' : 'mlx'}.json`;
  const speed = 20 + (i % 7) * 3.5;
  const v = {
    rel, concrete: rel.replace(/\.json$/, ''), format: gguf ? 'gguf' : 'safetensors', selected_variant: i % 2 === 0,
    changes: i % 4 === 3 ? [] : [
      { key: 'llm.load.contextLength', old: 8192, new: 65536, reason: 'Longest context within the 24.0 GiB budget beside 5.1 GiB of weights' },
      { key: 'llm.load.llama.kCacheQuantizationType', old: null, new: { checked: true, value: 'q8_0' }, reason: 'An 8-bit cache doubles the context that fits' },
    ],
    current_context: 8192, proposed_context: 65536, model_max_context: 131072, kv_quantized: i % 2 === 1,
    weights_bytes: 5.1 * GIB, overhead_bytes: 1.4 * GIB, kv_per_token: 98304, kv_fixed: 64 * 1024 * 1024, budget_bytes: 24 * GIB,
    kv_source: 'architecture', kv_confidence: 'medium', kv_notes: ['sliding window on 24 of 48 layers'],
    warnings: i % 5 === 0 ? ['Vision projector size is estimated.'] : [],
    current_text: '{"load":{"fields":[]}}', proposed_text: '{"load":{"fields":[{"key":"llm.load.contextLength","value":65536}]}}',
    speed_benchmark: { measured_at: '2026-03-01T10:00:00Z', load_seconds: 4.2, time_to_first_token_s: 0.84, prompt_tokens: 3012, tokens_per_second: speed, loaded_context: 65536 },
    mtp_supported: gguf && i % 2 === 0, mtp_note: gguf ? '' : 'LM Studio MLX engine ignores MTP layers',
    mtp_current: null, mtp_proposed: i % 4 === 0 ? true : null,
    mtp_benchmark: null, draft_candidates: [], draft_note: 'No smaller compatible model with the same vocabulary was found.', draft_benchmark: null,
    comparison: null,
  };
  if (v.mtp_supported) {
    v.mtp_benchmark = {
      measured_at: '2026-03-02T10:00:00Z', context: 8192, engaged: true, speedup: 0.21, recommend: true,
      explanation: 'Draft MTP made generation 21% faster on this machine.',
      on_tokens_per_second: speed * 1.21, off_tokens_per_second: speed,
      runs: { off: runs(speed), on: runs(speed * 1.21).map((r) => ({ ...r, draft_tokens: 120, accepted_draft_tokens: 91 })) },
      per_prompt_speedup: { story: 0.19, code: 0.23 },
    };
  }
  if (gguf) {
    v.draft_candidates = [{ model_key: 'pub/tiny-0.5b', weights_bytes: 0.4 * GIB }];
    if (i % 2 === 1) {
      v.draft_benchmark = {
        measured_at: '2026-03-03T10:00:00Z', context: 8192, best: 'pub/tiny-0.5b', recommend: i % 4 === 1,
        explanation: 'pub/tiny-0.5b made generation 14% faster.', baseline_runs: runs(speed),
        drafts: { 'pub/tiny-0.5b': { speedup: 0.14, runs: runs(speed * 1.14).map((r) => ({ ...r, draft_tokens: 200, accepted_draft_tokens: 150 })), per_prompt_speedup: { story: 0.12, code: 0.16 } } },
      };
    }
  }
  v.comparison = {
    measured_at: '2026-03-04T10:00:00Z', test_context: 8192, settle_s: i % 6 === 5 ? undefined : 2,
    apply_snapshot_id: i % 2 === 0 ? 3 : null, restored: true,
    before: { label: 'Original settings', tokens_per_second: speed * 0.9, prompt_tokens_per_second: 812, time_to_first_token_s: 1.12, context: 8192, memory_bytes: 6.2 * GIB, mtp: null, kv_8bit: false },
    after: { label: 'Current settings', tokens_per_second: speed, prompt_tokens_per_second: 824, time_to_first_token_s: 0.84, context: 65536, memory_bytes: 12.4 * GIB, mtp: true, kv_8bit: true },
  };
  return v;
}

// n variants spread over models of up to three variants each.
function richScan(n) {
  const models = [];
  for (let i = 0; i < n; i++) {
    const m = Math.floor(i / 3);
    if (!models[m]) models[m] = { type: 'llm', display_name: `Model ${m} <i>Instruct</i>`, model_key: `pub/model-${m}`, params: '8B', arch: 'qwen3', variants: [] };
    models[m].variants.push(variant(i, m));
  }
  models.push({ type: 'embedding', display_name: 'Nomic Embed', model_key: 'nomic/embed', note: 'Embedding models have a fixed context.', variants: [] });
  return {
    target: 'studio.local', host: { hostname: 'studio', downloads_mounted: true, downloads_folder: '/models' },
    memory: { total_bytes: 32 * GIB, unified: true }, budget_bytes: 24 * GIB, budget_why: '75% of 32 GiB RAM',
    models, orphan_configs: ['old/gone.gguf.json'], restored_pending: [],
  };
}

// Serves the page at a loopback address without a server: Playwright answers every request.
// replies: path → reply object (or {error: text}); unknown paths reject with "unknown request".
async function scriptedPage(context, replies) {
  const page = await context.newPage();
  await page.route('http://127.0.0.1:9/**', (route) => {
    const name = new URL(route.request().url()).pathname.replace(/^\//, '') || 'index.html';
    const file = path.join(STATIC, path.basename(name));
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    const type = { html: 'text/html', css: 'text/css', js: 'text/javascript' }[file.split('.').pop()];
    return route.fulfill({ status: 200, contentType: type + '; charset=utf-8', body: fs.readFileSync(file) });
  });
  await page.addInitScript((table) => {
    window.__replies = table;
    window.lorvane = {
      request(p, body) {
        const r = window.__replies[p.split('?')[0]];
        if (typeof r === 'function') return Promise.resolve(r(JSON.parse(body)));
        if (!r) return Promise.reject(new Error('unknown request'));
        if (r.error) return Promise.reject(new Error(r.error));
        return Promise.resolve(JSON.parse(JSON.stringify(r)));
      },
      on() { return () => {}; },
    };
  }, replies);
  await page.goto('http://127.0.0.1:9/index.html');
  await page.waitForFunction(() => typeof window.renderModels === 'function');
  return page;
}

module.exports = { richScan, scriptedPage, GIB };
