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

function progressBar(job, p) {
  const unknown = p === null || job.status === 'queued';
  return h('div', {
    class: 'progress' + (unknown ? ' indeterminate' : ''),
    role: 'progressbar',
    'aria-label': job.title || 'Task',
    'aria-valuemin': 0,
    'aria-valuemax': 100,
    'aria-valuenow': unknown ? null : p,
  }, h('div', { class: 'fill', style: unknown ? null : 'width: ' + Math.max(p, 2) + '%' }));
}

function activeJobCard(job) {
  const p = jobPct(job);
  const stop = h('button', {
    type: 'button',
    class: 'stop',
    title: 'Stop this task. The test copy of the model is unloaded, any settings file it swapped is put back, and results so far are kept.',
    disabled: job.cancel_requested === true,
  }, job.cancel_requested === true ? 'Stopping…' : 'Stop');
  stop.addEventListener('click', () => stopJob(stop, job));
  return h('div', { class: 'job' },
    h('div', { class: 'job-title' }, job.title || ''),
    h('div', { class: 'muted' }, job.status === 'queued' ? 'Queued: starts when the task above finishes.' : (job.stage || '')),
    progressBar(job, p),
    h('div', { class: 'job-facts' },
      job.status === 'running' && p !== null ? h('b', null, p + '%') : null,
      isNum(job.elapsed_s) ? h('span', null, dur(job.elapsed_s) + ' so far') : null,
      isNum(job.eta_s) ? h('span', {
        title: 'Estimated from the steps done so far (or from measured speeds before the first step finishes).',
      }, 'about ' + dur(job.eta_s) + ' left') : null,
      stop));
}

function finishedJobCard(job) {
  const outcome = {
    done: ['✓ Finished', 'good-text'],
    failed: ['✗ Failed', 'bad-text'],
    cancelled: ['■ Stopped', 'muted'],
  }[job.status] || ['✗ Failed', 'bad-text'];
  return h('div', { class: 'job' },
    h('div', { class: 'job-title' }, job.title || ''),
    h('div', null, h('span', { class: outcome[1] }, outcome[0]), job.error ? ': ' + job.error : null),
    h('div', { class: 'job-facts' },
      job.finished_at ? h('span', { class: 'muted' }, when(job.finished_at)) : null,
      h('span', { class: 'grow' }),
      job.kind === 'tests' ? h('button', {
        type: 'button', title: 'See the charts for these results.', onclick: () => openTab('reports'),
      }, 'Open reports') : null,
      h('button', {
        type: 'button',
        title: 'Remove this from the panel.',
        onclick: () => {
          dismissedJobs.add(jobKey(job));
          saveDismissed();
          renderJobs();
        },
      }, 'Dismiss')));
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

  const hidden = active.length === 0 && finished.length === 0;
  panel.classList.toggle('hidden', hidden);
  panel.classList.toggle('min', jobsMin);
  if (hidden) {
    panel.replaceChildren();
    return;
  }
  let label = 'Background tasks';
  if (active.length) {
    label = (active.length === 1 ? '1 task' : active.length + ' tasks') + ' in progress';
    if (jobsMin && p !== null) label += ' · ' + p + '%';
  }
  const toggle = h('button', {
    type: 'button',
    title: jobsMin ? 'Show the progress details.' : 'Shrink this panel to one line. The tasks keep running.',
    onclick: () => {
      jobsMin = !jobsMin;
      renderJobs();
    },
  }, jobsMin ? 'Show' : 'Hide');
  panel.replaceChildren();
  addKids(panel, [
    h('div', { class: 'jobs-head' },
      runningJob ? h('span', { class: 'spinner big', 'aria-hidden': 'true' }) : null,
      h('span', { class: 'grow' }, label),
      toggle),
    active.map(activeJobCard),
    finished.map(finishedJobCard),
    active.length ? h('p', { class: 'jobs-note muted' }, 'You can use other tabs. Keep the app open until the job finishes.') : null,
  ]);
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

