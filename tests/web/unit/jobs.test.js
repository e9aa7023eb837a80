'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const job = (o) => ({ id: 1, kind: 'benchmark', title: 'Speed test', status: 'running', created_at: '2026-03-01T00:00:00Z', stage: 'Loading', step: 0, total: 10, ...o });

function render(page, jobs) {
  page.set('lastJobs', jobs);
  page.get('renderJobs')();
  return page.$('#jobs');
}

test('running and queued cards: percentage, fill and title', async () => {
  const page = loadPage();
  await page.idle();
  try {
    const panel = render(page, [
      job({ id: 3, step: 10, total: 10, elapsed_s: 61, eta_s: 5400 }),
      job({ id: 2, status: 'queued', step: 0, total: 4 }),
    ]);
    const [run, queued] = [...panel.querySelectorAll('.job')];
    assert.match(run.querySelector('.job-facts').textContent, /^99%1 min 01 s so farabout 1 h 30 min leftStop$/);
    assert.equal(run.querySelector('.progress').getAttribute('aria-valuenow'), '99');
    assert.equal(run.querySelector('.fill').style.width, '99%');
    assert.equal(queued.querySelector('.progress').classList.contains('indeterminate'), true);
    assert.equal(queued.querySelector('.progress').getAttribute('aria-valuenow'), null);
    assert.match(queued.textContent, /Queued: starts when the task above finishes\./);
    assert.doesNotMatch(queued.querySelector('.job-facts').textContent, /%/);
    assert.equal(page.document.title, '99% · Working · Lorvane');
    assert.match(panel.querySelector('.jobs-head').textContent, /^2 tasks in progressHide$/);
    assert.equal(panel.lastChild.textContent, 'You can use other tabs. Keep the app open until the job finishes.');

    render(page, [job({ step: 0 })]);
    assert.equal(page.$('#jobs .fill').style.width, '2%', 'a job at 0 % still shows a sliver');
    render(page, [job({ kind: 'tests', total: null })]);
    assert.equal(page.document.title, 'Testing · Lorvane');
    assert.equal(page.$('#jobs .progress').classList.contains('indeterminate'), true);
    render(page, [job({ cancel_requested: true })]);
    const stop = page.$('#jobs .stop');
    assert.deepEqual([stop.textContent, stop.disabled], ['Stopping…', true]);
    render(page, []);
    assert.equal(page.$('#jobs').classList.contains('hidden'), true);
    assert.equal(page.document.title, 'Lorvane');
  } finally {
    await page.close();
  }
});

test('Hide shrinks the panel to its head row with the percentage', async () => {
  const page = loadPage();
  await page.idle();
  try {
    render(page, [job({ step: 5 })]);
    page.$('#jobs .jobs-head button').click();
    const panel = page.$('#jobs');
    assert.equal(panel.classList.contains('min'), true);
    assert.match(panel.querySelector('.jobs-head').textContent, /^1 task in progress · 50%Show$/);
  } finally {
    await page.close();
  }
});

test('finished jobs: four newest shown, dismissal stored and keyed by creation time', async () => {
  const page = loadPage();
  await page.idle();
  try {
    const finished = [5, 4, 3, 2, 1].map((id) => job({ id, status: id === 5 ? 'failed' : 'done', error: id === 5 ? 'out of memory' : undefined, finished_at: '2026-03-01T01:00:00Z', created_at: 'c' + id }));
    let panel = render(page, finished);
    const titles = () => [...page.$('#jobs').querySelectorAll('.job')].map((c) => c.children[1].textContent);
    assert.deepEqual(titles(), ['✗ Failed: out of memory', '✓ Finished', '✓ Finished', '✓ Finished']);
    const dismiss = [...panel.querySelectorAll('.job')][0].querySelector('button:last-child');
    assert.equal(dismiss.textContent, 'Dismiss');
    dismiss.click();
    assert.equal(page.$('#jobs').querySelectorAll('.job').length, 4, 'the fifth appears');
    assert.deepEqual(JSON.parse(page.window.localStorage.getItem('lorvane-dismissed-jobs')), ['5@c5']);
    panel = render(page, [job({ id: 5, status: 'done', created_at: 'later' })]);
    assert.equal(panel.querySelectorAll('.job').length, 1, 'same id after a worker restart is a new job');
  } finally {
    await page.close();
  }
});

test('the dismissed set keeps the 100 newest keys across a reload', async () => {
  const page = loadPage();
  await page.idle();
  try {
    page.window.localStorage.setItem('lorvane-dismissed-jobs', JSON.stringify(Array.from({ length: 100 }, (_, i) => 'k' + i)));
    page.get('loadDismissed')();
    render(page, [job({ id: 9, status: 'cancelled', created_at: 'z' })]);
    assert.match(page.$('#jobs .job').textContent, /■ Stopped/);
    page.$('#jobs .job button:last-child').click();
    const kept = JSON.parse(page.window.localStorage.getItem('lorvane-dismissed-jobs'));
    assert.equal(kept.length, 100);
    assert.deepEqual([kept[0], kept[99]], ['k1', '9@z']);
  } finally {
    await page.close();
  }
});

test('runJob settles from the polled list', async () => {
  let list = [];
  const page = loadPage({
    '/api/benchmark': () => ({ job: job({ id: 7, status: 'queued' }) }),
    '/api/jobs': () => ({ jobs: list }),
    '/api/job': (_b, p) => ({ result: { tokens_per_second: 12, asked: p } }),
  });
  try {
    list = [job({ id: 7, status: 'running' })];
    const done = page.get('runJob')('/api/benchmark', { rel: 'a.json' });
    await settle();
    list = [job({ id: 7, status: 'done' })];
    await page.get('pollJobs')();
    assert.deepEqual(await done, { tokens_per_second: 12, asked: '/api/job?id=7' });

    const cases = [
      [{ status: 'cancelled' }, 'Stopped.'],
      [{ status: 'failed', error: 'model crashed' }, 'model crashed'],
      [{ status: 'failed' }, 'Failed.'],
    ];
    for (const [end, message] of cases) {
      list = [job({ id: 7, status: 'running' })];
      const p = page.get('runJob')('/api/benchmark', {});
      await settle();
      list = [job({ id: 7, ...end })];
      page.get('pollJobs')();
      await assert.rejects(p, { message });
    }
  } finally {
    await page.close();
  }
});

test('a failed poll keeps the panel as it was', async () => {
  let fail = false;
  const page = loadPage({ '/api/jobs': () => { if (fail) throw new Error('worker restarting'); return { jobs: [job({})] }; } });
  try {
    await page.get('pollJobs')();
    fail = true;
    await page.get('pollJobs')();
    assert.equal(page.$('#jobs').querySelectorAll('.job').length, 1);
  } finally {
    await page.close();
  }
});

test('cards are updated in place, and only changes of state are announced', async () => {
  const page = loadPage();
  await page.idle();
  try {
    const live = () => page.text('#jobs-live');
    render(page, [job({ step: 1 })]);
    assert.equal(live(), 'Speed test: running.');
    const card = page.$('#jobs .job');
    const stop = page.$('#jobs .stop');
    page.$('#jobs-live').textContent = '';
    render(page, [job({ step: 2, stage: 'Generating' })]);
    assert.equal(page.$('#jobs .job'), card, 'the same card');
    assert.equal(page.$('#jobs .stop'), stop, 'the same Stop button');
    assert.match(card.textContent, /Generating.*20%/);
    assert.equal(stop.getAttribute('aria-label'), 'Stop Speed test');
    assert.equal(live(), '', 'a tick is not announced');

    render(page, [job({ status: 'cancelled' }), job({ id: 2, title: 'Next', status: 'queued', created_at: 'b' })]);
    assert.equal(live(), 'Speed test: stopped. Next: queued.');
    const cards = page.$$('#jobs .job');
    assert.deepEqual(cards.map((c) => c.querySelector('.job-title').textContent), ['Next', 'Speed test'], 'active first, then finished');
    assert.equal(cards[1].querySelector('.muted').textContent, '■ Stopped');
  } finally {
    await page.close();
  }
});
