'use strict';
// Benchmarks from the Models tab in Chromium: the page bridge runs the real worker, which loads
// models through the real LM Studio SDK from a stand-in LM Studio server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { openApp, ROOT } = require('./harness');

const SERVER = path.join(ROOT, 'tests/rig/lms_server.py');
const LLAMA = 'lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf';
const GLM = 'unsloth/GLM-4.5-Air-GGUF/GLM-4.5-Air-Q4_K_M.gguf';
const QWEN = 'lmstudio-community/Qwen2.5-7B-Instruct-GGUF/Qwen2.5-7B-Instruct-Q4_K_M.gguf';

function startServer(home) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [SERVER, '--home', home], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^LMS_SERVER (\S+)$/m);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error('stand-in server exited with ' + code)));
  });
}

// Per-model behaviour of the stand-in, read afresh by it on every request.
function behave(home, models) {
  const fast = { tokens_per_second: 1000, time_to_first_token_s: 0.02, load_s: 0.05 };
  fs.writeFileSync(path.join(home, 'rig/lms-server.json'), JSON.stringify({ default: fast, models }));
}

let app;
let server;

test.before(async () => {
  // The worker waits this long after each settings swap; the product waits 3 s.
  process.env.LORVANE_CONFIG_SETTLE_S = '0';
  app = await openApp();
  server = await startServer(app.lmHome);
  behave(app.lmHome, {});
  await app.request('/api/settings', { lmstudio_url: server.url, memory_budget_gb: 16 });
  await app.page.click('#scan');
  await app.page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Scanned '), null, { timeout: 60000 });
});

test.after(async () => {
  if (app) await app.close();
  if (server) server.child.kill('SIGTERM');
});

async function confirm(page) {
  await page.locator('dialog.ask button.primary').click();
}

function variantOf(page, concrete) {
  return page.locator('.variant', { has: page.locator('code', { hasText: concrete }) });
}

test('a speed benchmark shows its stages in the jobs panel, then its speed on the card and in the summary', async () => {
  const { page } = app;
  behave(app.lmHome, { 'meta-llama-3.1-8b-instruct': { tokens_per_second: 80, time_to_first_token_s: 0.3, load_s: 1.2 } });
  await page.getByRole('button', { name: 'Benchmark, ' + LLAMA, exact: true }).click();
  await confirm(page);
  const job = page.locator('.job', { hasText: 'Benchmark ' + LLAMA });
  await job.locator('text=/Running a ~3,000-token test prompt/').waitFor({ timeout: 30000 });
  const running = await job.textContent();
  assert.match(running, /\d+%/);
  assert.match(running, /left/);
  const span = page.locator('[id="bench-' + LLAMA + '.json"]');
  await page.waitForFunction((id) => /80\.0 tok(ens)?\/s/.test(document.getElementById(id).textContent), 'bench-' + LLAMA + '.json', { timeout: 30000 });
  assert.match(await span.textContent(), /80\.0 tok/);
  // The summary reads the stored benchmark after a rescan.
  await page.click('#scan');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Scanned '), null, { timeout: 60000 });
  assert.match(await page.textContent('.summary'), /80\.0/);
});

test('Draft MTP verdicts: 4.9% is not worth it, 5.0% is, and no draft tokens means it did not engage', async () => {
  const { page } = app;
  const cases = [
    { mtp: { tokens_per_second: 1049, draft_tokens: 200, accepted: 150 }, text: 'MTP changed speed by +4.9% (1000.0 to 1049.0 tokens/s), below the 5% needed to be worth it.' },
    { mtp: { tokens_per_second: 1050, draft_tokens: 200, accepted: 150 }, text: 'MTP made generation 5% faster (1000.0 to 1050.0 tokens/s), with 75% of drafted tokens accepted.' },
    { mtp: { tokens_per_second: 1300, draft_tokens: 0, accepted: 0 }, text: 'MTP did not engage: LM Studio produced no draft tokens for this model and runtime.' },
  ];
  for (const c of cases) {
    behave(app.lmHome, { 'glm-4.5-air': { mtp: c.mtp } });
    const block = variantOf(page, GLM).locator('.mtp').first();
    await block.getByRole('button', { name: /^Benchmark MTP/ }).click();
    await confirm(page);
    await block.locator('p', { hasText: c.text }).or(page.locator('.mtp p', { hasText: c.text })).first().waitFor({ timeout: 60000 });
  }
});

test('a draft-model benchmark names the best draft and how to use it', async () => {
  const { page } = app;
  const scan = await page.evaluate(() => scan);
  const qwen = scan.models.flatMap((m) => m.variants).find((v) => v.concrete === QWEN);
  const draftKey = qwen.draft_candidates[0].model_key;
  behave(app.lmHome, { 'qwen2.5-7b-instruct': { drafts: { [draftKey]: { tokens_per_second: 1300, draft_tokens: 300, accepted: 240 } } } });
  await variantOf(page, QWEN).getByRole('button', { name: /^Benchmark draft models/ }).click();
  await confirm(page);
  const text = 'Draft model ' + draftKey + ' made generation 30% faster (1000.0 to 1300.0 tokens/s), with 80% of drafted tokens accepted. Pick it under Speculative Decoding in LM Studio\'s settings for this model.';
  await page.locator('.mtp p', { hasText: text }).waitFor({ timeout: 60000 });
  assert.equal(await variantOf(page, QWEN).locator('.pill', { hasText: 'worth using: ' + draftKey }).count(), 1);
});

test('a before/after comparison measures both sides and puts the live file back', async () => {
  const { page } = app;
  const live = path.join(app.lmHome, '.internal/user-concrete-model-default-config', LLAMA + '.json');
  const original = fs.readFileSync(live);
  behave(app.lmHome, {});
  await variantOf(page, LLAMA).getByRole('button', { name: /^Compare before vs after/ }).click();
  await confirm(page);
  await page.waitForFunction(() => /live settings file put back/.test(document.querySelector('#status').textContent), null, { timeout: 60000 });
  assert.deepEqual(fs.readFileSync(live), original);
  const block = variantOf(page, LLAMA).locator('.compare');
  await block.getByRole('button', { name: /^Show as table/ }).click();
  const table = await block.locator('.viz-table').textContent();
  assert.match(table, /Generation speed/);
  assert.match(table, /Before.*After/s);
});

test('Stop ends a running job quickly and a queued one before it starts', async () => {
  const { page } = app;
  // Slow enough that the first job is still generating when both stops arrive.
  behave(app.lmHome, { 'meta-llama-3.1-8b-instruct': { tokens_per_second: 4, load_s: 0.05 }, 'glm-4.5-air': {} });
  await page.getByRole('button', { name: 'Benchmark, ' + LLAMA, exact: true }).click();
  await confirm(page);
  // Finished jobs with the same titles stay in the panel: only active cards have a Stop button.
  const active = (title) => page.locator('.job', { hasText: title }).filter({ has: page.getByRole('button', { name: /^Stop / }) });
  const running = active('Benchmark ' + LLAMA);
  await running.locator('text=/Running a ~3,000-token test prompt/').waitFor({ timeout: 30000 });
  await variantOf(page, GLM).locator('.mtp').getByRole('button', { name: /^Benchmark MTP/ }).click();
  await confirm(page);
  const queued = active('Draft MTP benchmark of ' + GLM);
  await queued.waitFor({ timeout: 10000 });

  await queued.getByRole('button', { name: /^Stop / }).click();
  await confirm(page);
  await page.waitForFunction(() => [...document.querySelectorAll('.job')].some((j) => /Draft MTP benchmark/.test(j.textContent) && /Stopped/.test(j.textContent)), null, { timeout: 10000 });
  const t0 = Date.now();
  await running.getByRole('button', { name: /^Stop / }).click();
  await confirm(page);
  await page.waitForFunction(() => [...document.querySelectorAll('.job')].some((j) => /^Benchmark /.test(j.querySelector('.job-title').textContent) && /Stopped/.test(j.textContent)), null, { timeout: 15000 });
  assert.ok(Date.now() - t0 < 10000, 'the running job stopped in ' + (Date.now() - t0) + ' ms');
  const jobs = (await app.request('/api/jobs')).jobs;
  const mtp = jobs.find((j) => j.kind === 'mtp' && j.status === 'cancelled' && j.stage === 'Stopped before it started');
  assert.ok(mtp, JSON.stringify(jobs.map((j) => [j.kind, j.status, j.stage])));
  assert.equal(mtp.started_at, null);
  // The stopped test copy is gone from LM Studio.
  const loaded = JSON.parse(fs.readFileSync(path.join(app.lmHome, 'rig/lms-loaded.json'), 'utf8'));
  assert.deepEqual(loaded.filter((i) => (i.identifier || i) === 'lorvane-benchmark'), []);
});
