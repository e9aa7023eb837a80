'use strict';
// The background-jobs panel: polling, job cards, Stop and Dismiss, and runJob() for the views. Uses kit.js.

const jobWaiters = new Map();
let dismissedJobs = new Set();
let jobsTimer = null;
let jobsMin = false;
let lastJobs = [];
let pollSeq = 0;


function jobKey(job) {
  return job.id + '@' + job.created_at;
}

function isActive(job) {
  return job.status === 'queued' || job.status === 'running';
}

function jobPct(job) {
  const total = Number(job.total);
  if (!job.total || !Number.isFinite(total) || total <= 0) return null;
  const p = Math.floor(100 * (Number(job.step) || 0) / total);
  return Math.max(0, Math.min(p, job.status === 'done' ? 100 : 99));
}

async function runJob(path, body) {
  const reply = await api(path, body);
  const job = reply && reply.job;
  if (!job || job.id === undefined) throw new Error('The task did not start.');
  const done = new Promise((resolve, reject) => {
    jobWaiters.set(job.id, { resolve, reject, createdAt: job.created_at, since: pollSeq + 1 });
  });
  pollJobs();
  return done;
}

function settleWaiter(job) {
  const waiter = jobWaiters.get(job.id);
  jobWaiters.delete(job.id);
  if (job.status === 'done') {
    api('/api/job?id=' + encodeURIComponent(job.id)).then((r) => waiter.resolve(r.result), waiter.reject);
  } else if (job.status === 'cancelled') {
    waiter.reject(new Error('Stopped.'));
  } else {
    waiter.reject(new Error(job.error || 'Failed.'));
  }
}

async function pollJobs() {
  clearTimeout(jobsTimer);
  const seq = ++pollSeq;
  let fresh = false;
  try {
    const reply = await api('/api/jobs');
    lastJobs = Array.isArray(reply && reply.jobs) ? reply.jobs : [];
    fresh = true;
  } catch (e) {
    // The back end may be restarting its worker: keep what is on screen.
  }
  if (fresh) {
    for (const [id, waiter] of [...jobWaiters]) {
      const job = lastJobs.find((j) => j.id === id);
      const same = job && (waiter.createdAt === undefined || job.created_at === waiter.createdAt);
      if (same) {
        if (!isActive(job)) settleWaiter(job);
      } else if (seq >= waiter.since) {
        // Asked after the job started and it is gone: the worker restarted and lost it.
        jobWaiters.delete(id);
        waiter.reject(new Error('The background worker restarted, so this task ended without a result.'));
      }
    }
  }
  renderJobs();
  const soon = lastJobs.some(isActive) || jobWaiters.size > 0;
  clearTimeout(jobsTimer);
  jobsTimer = setTimeout(pollJobs, soon ? 1000 : 10000);
}

function saveDismissed() {
  const keys = [...dismissedJobs].slice(-100);
  dismissedJobs = new Set(keys);
  try {
    localStorage.setItem('lorvane-dismissed-jobs', JSON.stringify(keys));
  } catch (e) {
    // Storage can be unavailable; the set still works for this page's life.
  }
}

function loadDismissed() {
  try {
    const keys = JSON.parse(localStorage.getItem('lorvane-dismissed-jobs') || '[]');
    dismissedJobs = new Set(Array.isArray(keys) ? keys.map(String) : []);
  } catch (e) {
    dismissedJobs = new Set();
  }
}

// Cards by job key, and the head and note, are kept between polls and updated in place, so that
// keyboard focus and a screen reader's place survive every tick.
const jobCards = new Map();
let jobsHead = null;
let jobsNote = null;
// Last status of each job as announced; null until the first list has been seen.
let jobStates = null;

const JOB_SAID = { queued: 'queued', running: 'running', done: 'finished', cancelled: 'stopped' };

// Says each change of a job's state once through the polite live region, never the ticks.
function announceJobs(jobs) {
  const first = jobStates === null;
  const next = new Map(jobs.map((j) => [jobKey(j), j.status]));
  if (!first) {
    const said = jobs.filter((j) => jobStates.get(jobKey(j)) !== j.status).map((j) => (j.title || 'Task') + ': ' +
      (JOB_SAID[j.status] || 'failed' + (j.error ? ': ' + j.error : '')) + '.');
    if (said.length) $('#jobs-live').textContent = said.join(' ');
  }
  jobStates = next;
}

function updateProgress(bar, job, p) {
  const unknown = p === null || job.status === 'queued';
  bar.className = 'progress' + (unknown ? ' indeterminate' : '');
  bar.setAttribute('aria-label', job.title || 'Task');
  if (unknown) bar.removeAttribute('aria-valuenow');
  else bar.setAttribute('aria-valuenow', String(p));
  bar.firstChild.style.width = unknown ? '' : Math.max(p, 2) + '%';
}

function progressBar(job, p) {
  const bar = h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 }, h('div', { class: 'fill' }));
  updateProgress(bar, job, p);
  return bar;
}

function activeJobCard(job) {
  let current = job;
  const title = h('div', { class: 'job-title' });
  const stage = h('div', { class: 'muted' });
  const bar = progressBar(job, jobPct(job));
  // The facts other than Stop sit in a box without layout of its own, rebuilt on each tick.
  const facts = h('span', { class: 'facts-text' });
  const stop = h('button', {
    type: 'button',
    class: 'stop',
    title: 'Stop this task. The test copy of the model is unloaded, any settings file it swapped is put back, and results so far are kept.',
  });
  stop.addEventListener('click', () => stopJob(stop, current));
  const update = (j) => {
    current = j;
    const p = jobPct(j);
    title.textContent = j.title || '';
    stage.textContent = j.status === 'queued' ? 'Queued: starts when the task above finishes.' : (j.stage || '');
    updateProgress(bar, j, p);
    facts.replaceChildren(...[
      j.status === 'running' && p !== null ? h('b', null, p + '%') : null,
      isNum(j.elapsed_s) ? h('span', null, dur(j.elapsed_s) + ' so far') : null,
      isNum(j.eta_s) ? h('span', {
        title: 'Estimated from the steps done so far (or from measured speeds before the first step finishes).',
      }, 'about ' + dur(j.eta_s) + ' left') : null,
    ].filter(Boolean));
    const stopping = j.cancel_requested === true;
    stop.disabled = stopping;
    stop.textContent = stopping ? 'Stopping…' : 'Stop';
    stop.setAttribute('aria-label', (stopping ? 'Stopping ' : 'Stop ') + (j.title || 'this task'));
  };
  update(job);
  const el = h('div', { class: 'job' }, title, stage, bar, h('div', { class: 'job-facts' }, facts, stop));
  return { el, active: true, update };
}

function finishedJobCard(job) {
  let current = job;
  const title = h('div', { class: 'job-title' });
  const outcomeLine = h('div');
  const finishedAt = h('span', { class: 'muted' });
  const reports = h('button', {
    type: 'button', title: 'See the charts for these results.', onclick: () => openTab('reports'),
  }, 'Open reports');
  const dismiss = h('button', {
    type: 'button',
    title: 'Remove this from the panel.',
    onclick: () => {
      dismissedJobs.add(jobKey(current));
      saveDismissed();
      renderJobs();
    },
  }, 'Dismiss');
  const update = (j) => {
    current = j;
    const outcome = {
      done: ['✓ Finished', 'good-text'],
      failed: ['✗ Failed', 'bad-text'],
      cancelled: ['■ Stopped', 'muted'],
    }[j.status] || ['✗ Failed', 'bad-text'];
    title.textContent = j.title || '';
    outcomeLine.replaceChildren(h('span', { class: outcome[1] }, outcome[0]), ...(j.error ? [': ' + j.error] : []));
    finishedAt.textContent = j.finished_at ? when(j.finished_at) : '';
    finishedAt.classList.toggle('hidden', !j.finished_at);
    reports.classList.toggle('hidden', j.kind !== 'tests');
    reports.setAttribute('aria-label', 'Open reports for ' + (j.title || 'this task'));
    dismiss.setAttribute('aria-label', 'Dismiss ' + (j.title || 'this task'));
  };
  update(job);
  const el = h('div', { class: 'job' }, title, outcomeLine,
    h('div', { class: 'job-facts' }, finishedAt, h('span', { class: 'grow' }), reports, dismiss));
  return { el, active: false, update };
}

function jobsHeadRow() {
  const spinner = h('span', { class: 'spinner big', 'aria-hidden': 'true' });
  const label = h('span', { class: 'grow' });
  const toggle = h('button', {
    type: 'button',
    onclick: () => {
      jobsMin = !jobsMin;
      renderJobs();
    },
  });
  return { el: h('div', { class: 'jobs-head' }, spinner, label, toggle), spinner, label, toggle };
}

function renderJobs() {
  const panel = $('#jobs');
  const active = lastJobs.filter(isActive);
  const finished = lastJobs.filter((j) => !isActive(j) && !dismissedJobs.has(jobKey(j))).slice(0, 4);
  const runningJob = lastJobs.find((j) => j.status === 'running');
  const p = runningJob ? jobPct(runningJob) : null;
  document.title = runningJob
    ? (p !== null ? p + '% · ' : '') + (runningJob.kind === 'tests' ? 'Testing' : 'Working') + ' · Lorvane'
    : 'Lorvane';
  announceJobs(lastJobs);

  const hidden = active.length === 0 && finished.length === 0;
  panel.classList.toggle('hidden', hidden);
  panel.classList.toggle('min', jobsMin);
  if (hidden) {
    panel.replaceChildren();
    jobCards.clear();
    jobsHead = null;
    jobsNote = null;
    return;
  }
  let label = 'Background tasks';
  if (active.length) {
    label = (active.length === 1 ? '1 task' : active.length + ' tasks') + ' in progress';
    if (jobsMin && p !== null) label += ' · ' + p + '%';
  }
  if (!jobsHead) {
    jobsHead = jobsHeadRow();
    panel.prepend(jobsHead.el);
  }
  jobsHead.spinner.classList.toggle('hidden', !runningJob);
  jobsHead.label.textContent = label;
  jobsHead.toggle.textContent = jobsMin ? 'Show' : 'Hide';
  jobsHead.toggle.title = jobsMin ? 'Show the progress details.' : 'Shrink this panel to one line. The tasks keep running.';
  jobsHead.toggle.setAttribute('aria-expanded', jobsMin ? 'false' : 'true');

  const shown = [...active, ...finished];
  const keys = new Set(shown.map(jobKey));
  for (const [key, card] of jobCards) {
    if (!keys.has(key)) {
      card.el.remove();
      jobCards.delete(key);
    }
  }
  // Nodes move only when out of place: moving a node drops the focus inside it.
  let prev = jobsHead.el;
  for (const job of shown) {
    const key = jobKey(job);
    let card = jobCards.get(key);
    if (card && card.active === isActive(job)) {
      card.update(job);
    } else {
      const fresh = isActive(job) ? activeJobCard(job) : finishedJobCard(job);
      if (card) card.el.replaceWith(fresh.el);
      card = fresh;
      jobCards.set(key, card);
    }
    if (prev.nextSibling !== card.el) prev.after(card.el);
    prev = card.el;
  }
  if (active.length) {
    if (!jobsNote) jobsNote = h('p', { class: 'jobs-note muted' }, 'You can use other tabs. Keep the app open until the job finishes.');
    if (prev.nextSibling !== jobsNote) prev.after(jobsNote);
  } else if (jobsNote) {
    jobsNote.remove();
    jobsNote = null;
  }
}

async function stopJob(button, job) {
  const yes = await ask('Stop "' + (job.title || '') + '"?\n\nThe test copy of the model is unloaded and any settings file it swapped is put back. Results finished so far are kept.');
  if (!yes) return;
  button.disabled = true;
  try {
    await api('/api/job/cancel', { id: job.id });
  } catch (e) {
    status(e.message, 'bad-text');
  }
  pollJobs();
}

