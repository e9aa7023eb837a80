'use strict';
// Reports benchmark, the page's half: drawing the advanced mode in Chromium for a large reply
// against a small one, both /api/reports replies written by bench/reports_bench.cpp (medians of
// several draws, layout forced inside the timing).
// Run: node bench/web/reports.js <small reply.json> <large reply.json> (from bench/reports_bench.py).
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const webTests = path.resolve(__dirname, '../../tests/web');
const { chromium } = createRequire(path.join(webTests, 'package.json'))('playwright-core');
const { scriptedPage } = require(path.join(webTests, 'fixtures'));
const { chromiumPath } = require(path.join(webTests, 'flow/harness'));

const ROUNDS = 7;

async function main() {
  const [small, large] = process.argv.slice(2).map((f) => JSON.parse(fs.readFileSync(f, 'utf8')));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
    const page = await scriptedPage(context, { '/api/settings': { theme: 'light' }, '/api/jobs': { jobs: [] } });
    if (!(await page.evaluate(() => !!document.querySelector('link[href="/reports.css"]')))) await page.addStyleTag({ url: '/reports.css' });
    const times = await page.evaluate(({ small, large, rounds }) => {
      const once = (data) => {
        reportData = data;
        reportOnlySelected = false;
        const t0 = performance.now();
        renderAdvancedReports();
        void document.body.offsetHeight;
        return performance.now() - t0;
      };
      document.getElementById('tab-reports').classList.remove('hidden');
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
    const count = (d) => `${Object.keys(d.models).length} files and ${d.results.length} results`;
    const ms = median(times.small);
    const ml = median(times.large);
    console.log(`advanced reports, ${count(small)}: median ${ms.toFixed(1)} ms over ${ROUNDS} draws`);
    console.log(`advanced reports, ${count(large)}: median ${ml.toFixed(1)} ms over ${ROUNDS} draws`);
    console.log(`ratio large/small: ${(ml / ms).toFixed(2)} (limit 12)`);
    process.exitCode = ml / ms <= 12 ? 0 : 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
