'use strict';
// Render benchmark of the page in Chromium, with scripted replies in place of the back end:
// - renderModels() of 300 variants against 30 in the same run (medians of several renders);
// - 100 polls of the jobs panel with a changing job list must leave the node count unchanged.
// Run: node bench/web/render.js (node deps from tests/web: run tests/web/run.sh or npm ci there first).
const path = require('node:path');
const { createRequire } = require('node:module');

const webTests = path.resolve(__dirname, '../../tests/web');
const { chromium } = createRequire(path.join(webTests, 'package.json'))('playwright-core');
const { richScan, scriptedPage } = require(path.join(webTests, 'fixtures'));
const { chromiumPath } = require(path.join(webTests, 'flow/harness'));

const ROUNDS = 9;

async function main() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
    const page = await scriptedPage(context, { '/api/settings': { theme: 'light' }, '/api/jobs': { jobs: [] } });
    const small = richScan(30);
    const large = richScan(300);
    const times = await page.evaluate(({ small, large, rounds }) => {
      // Layout is forced inside the timing so that the browser's share of the work counts too.
      const once = (data) => {
        scan = data;
        const t0 = performance.now();
        renderModels();
        void document.body.offsetHeight;
        return performance.now() - t0;
      };
      once(small);
      once(large);
      const out = { small: [], large: [] };
      for (let i = 0; i < rounds; i++) {
        out.small.push(once(small));
        out.large.push(once(large));
      }
      return out;
    }, { small, large, rounds: ROUNDS });
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const m30 = median(times.small);
    const m300 = median(times.large);
    const ratio = m300 / m30;
    console.log(`renderModels 30 variants: median ${m30.toFixed(1)} ms over ${ROUNDS} renders`);
    console.log(`renderModels 300 variants: median ${m300.toFixed(1)} ms over ${ROUNDS} renders`);
    console.log(`ratio 300/30: ${ratio.toFixed(2)} (limit 12)`);

    const nodes = await page.evaluate(async () => {
      let n = 0;
      // Same shape each poll (one running, one queued, four finished), changing content.
      window.lorvane.request = (p) => {
        if (!p.startsWith('/api/jobs')) return Promise.reject(new Error('unknown request'));
        n++;
        const jobs = [
          { id: 100 + n, kind: 'tests', title: 'Run ' + n, status: 'running', created_at: 'r' + n, stage: 'Step ' + n, step: n % 10, total: 10, elapsed_s: n, eta_s: 100 - n },
          { id: 99, kind: 'benchmark', title: 'Queued', status: 'queued', created_at: 'q', step: 0, total: 4 },
          ...[1, 2, 3, 4, 5].map((k) => ({ id: k, kind: 'tests', title: 'Done ' + (n + k), status: k % 2 ? 'done' : 'failed', error: k % 2 ? null : 'Failed at ' + n, created_at: 'd' + k, finished_at: '2026-03-01T12:00:00Z' })),
        ];
        return Promise.resolve({ jobs });
      };
      const count = () => document.getElementsByTagName('*').length;
      await pollJobs();
      const first = count();
      for (let i = 0; i < 100; i++) await pollJobs();
      clearTimeout(jobsTimer);
      return { first, last: count(), polls: n };
    });
    console.log(`jobs panel: ${nodes.polls} polls, node count ${nodes.first} after the first and ${nodes.last} after the last (${nodes.last === nodes.first ? 'unchanged' : 'CHANGED'})`);
    const ok = ratio <= 12 && nodes.last === nodes.first;
    process.exitCode = ok ? 0 : 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
