'use strict';
// The shared kit: DOM builder, api(), status line, busy buttons, dialogs, tooltip and formats. Uses only the browser and the back-end bridge.

const GIB = 1024 ** 3;

let running = 0;
let tipEl = null;

// ---------------------------------------------------------------- DOM builder

function $(selector) {
  return document.querySelector(selector);
}

function addKids(el, kids) {
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : String(kid));
  }
  return el;
}

// Every text that comes from another machine enters the page here, as text nodes or attributes.
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'class') {
      if (value) el.className = value;
    } else if (key.startsWith('on')) {
      // Handlers are listeners only: an on* attribute would run its text as script.
      if (typeof value === 'function') el.addEventListener(key.slice(2), value);
    } else if (value === false || value === null || value === undefined) {
      continue;
    } else if (value === true) {
      el.setAttribute(key, '');
    } else {
      el.setAttribute(key, String(value));
    }
  }
  return addKids(el, kids);
}

function svg(tag, attrs, ...kids) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    // Listeners are attached, never written as attribute text.
    if (key.startsWith('on')) {
      if (typeof value === 'function') el.addEventListener(key.slice(2), value);
    } else if (value !== null && value !== undefined) el.setAttribute(key, String(value));
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined) continue;
    el.append(kid instanceof Node ? kid : String(kid));
  }
  return el;
}

// ---------------------------------------------------------------- back end

function api(path, body) {
  const text = body === undefined ? 'null' : JSON.stringify(body);
  return Promise.resolve()
    .then(() => window.lorvane.request(path, text))
    .catch((e) => {
      throw new Error(e && e.message !== undefined ? String(e.message) : String(e));
    });
}

// ---------------------------------------------------------------- status and busy buttons

function status(text, cls) {
  const el = $('#status');
  el.textContent = text || '';
  el.className = cls || 'muted';
}

// The files a change left alone, as a sentence to add to its result ("" when none): the back end
// refuses a file whose path or text fails its checks and writes the others.
function refusedText(reply) {
  const refused = Array.isArray(reply && reply.refused) ? reply.refused : [];
  if (!refused.length) return '';
  const named = refused.slice(0, 3).map((r) => (r && r.rel ? r.rel : '?') + (r && r.reason ? ' (' + r.reason + ')' : ''));
  return ' Left alone: ' + named.join('; ') + (refused.length > 3 ? '; and ' + (refused.length - 3) + ' more' : '') + '.';
}

function activity(delta) {
  running = Math.max(0, running + delta);
  $('#activity').classList.toggle('hidden', running <= 0);
  $('main').setAttribute('aria-busy', running > 0 ? 'true' : 'false');
}

async function busy(btn, label, fn) {
  const caption = btn.textContent;
  const labelEl = h('span', null, label);
  btn.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), labelEl);
  btn.disabled = true;
  btn.classList.add('working');
  const started = Date.now();
  const ticker = setInterval(() => {
    const secs = Math.floor((Date.now() - started) / 1000);
    if (secs >= 2) labelEl.textContent = label + ' ' + secs + 's';
  }, 1000);
  activity(1);
  status(label);
  try {
    return await fn();
  } catch (e) {
    const message = e && e.message !== undefined ? e.message : String(e);
    // A job the user stopped is an outcome, not an error.
    status(message, message === 'Stopped.' ? 'muted' : 'bad-text');
    return undefined;
  } finally {
    clearInterval(ticker);
    activity(-1);
    if ($('#status').textContent === label) status('');
    btn.classList.remove('working');
    btn.disabled = false;
    btn.textContent = caption;
  }
}

// ---------------------------------------------------------------- dialogs and tooltip

// Our own yes/no box: the browser's confirm() is not available in every desktop web view.
// detail, when given, is an element shown under the message (a list of files, say).
function ask(message, detail) {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (yes) => {
      if (answered) return;
      answered = true;
      if (dlg.open && typeof dlg.close === 'function') dlg.close();
      dlg.remove();
      resolve(yes);
    };
    const dlg = h('dialog', {
      class: 'ask',
      oncancel: (e) => { e.preventDefault(); answer(false); },
      onclose: () => answer(false),
    },
    h('p', null, message),
    detail || null,
    h('div', { class: 'bar' },
      h('button', { type: 'button', class: 'primary', onclick: () => answer(true) }, 'OK'),
      h('button', { type: 'button', onclick: () => answer(false) }, 'Cancel')));
    document.body.append(dlg);
    if (typeof dlg.showModal === 'function') dlg.showModal();
    else dlg.setAttribute('open', '');
    dlg.querySelector('button.primary').focus();
  });
}

function openViewer() {
  const viewer = $('#viewer');
  if (viewer.open) return;
  if (typeof viewer.showModal === 'function') viewer.showModal();
  else viewer.setAttribute('open', '');
}

function viewText(title, text) {
  $('#viewer-toggle').classList.add('hidden');
  $('#viewer-text').textContent = title + '\n\n' + (text === null || text === undefined ? '(file did not exist)' : text);
  openViewer();
}

// Shows the changes from one settings file to another as marked lines, with the whole new file
// one click away. Both texts are first laid out as the config writer lays them out.
function viewDiff(title, before, after) {
  const pre = $('#viewer-text');
  const toggle = $('#viewer-toggle');
  const lines = lineDiff(writerFormat(before), writerFormat(after));
  let whole = false;
  const draw = () => {
    toggle.textContent = whole ? 'Show changes' : 'Show whole file';
    if (whole) {
      pre.textContent = title + '\n\n' + (after === null || after === undefined ? '(file did not exist)' : after);
      return;
    }
    const changed = lines.filter((l) => l.op !== ' ').length;
    pre.replaceChildren(title + ' (changes: ' + changed + ' line' + (changed === 1 ? '' : 's') + ')\n\n',
      ...diffRuns(lines).map((run) => (run.skipped
        ? h('span', { class: 'diff-skip' }, '  … ' + run.skipped + ' unchanged line' + (run.skipped === 1 ? '' : 's') + '\n')
        : h('span', { class: { '+': 'diff-add', '-': 'diff-del', ' ': 'diff-same' }[run.op] }, run.op + ' ' + run.text + '\n'))));
  };
  toggle.onclick = () => {
    whole = !whole;
    draw();
  };
  toggle.classList.remove('hidden');
  draw();
  openViewer();
}

// Unchanged stretches longer than twice DIFF_CONTEXT fold into one "unchanged lines" row.
const DIFF_CONTEXT = 3;

function diffRuns(lines) {
  const out = [];
  let i = 0;
  while (i < lines.length) {
    if (lines[i].op !== ' ') {
      out.push(lines[i++]);
      continue;
    }
    let j = i;
    while (j < lines.length && lines[j].op === ' ') j++;
    const head = i === 0 ? 0 : DIFF_CONTEXT;
    const tail = j === lines.length ? 0 : DIFF_CONTEXT;
    if (j - i > head + tail + 1) {
      out.push(...lines.slice(i, i + head), { skipped: j - i - head - tail }, ...lines.slice(j - tail, j));
    } else {
      out.push(...lines.slice(i, j));
    }
    i = j;
  }
  return out;
}

// Above this many line pairs the table would cost too much; the lines are then shown as replaced.
const DIFF_CELLS_MAX = 4e6;

// Line diff, old lines before new: [{op: ' ' | '-' | '+', text}]. Lines found once in each text
// anchor the match (patience diff), so a settings file's sections stay together instead of
// pairing every "}," with the nearest one; between anchors the longest common subsequence decides.
function lineDiff(beforeText, afterText) {
  const split = (t) => (t === null || t === undefined || t === '' ? [] : t.replace(/\n$/, '').split('\n'));
  const a = split(beforeText);
  const b = split(afterText);
  const out = [];
  diffRange(a, 0, a.length, b, 0, b.length, out);
  return out;
}

function diffRange(a, a0, a1, b, b0, b1, out) {
  while (a0 < a1 && b0 < b1 && a[a0] === b[b0]) {
    out.push({ op: ' ', text: a[a0++] });
    b0++;
  }
  const tail = [];
  while (a1 > a0 && b1 > b0 && a[a1 - 1] === b[b1 - 1]) {
    tail.unshift({ op: ' ', text: a[--a1] });
    b1--;
  }
  const anchors = uniqueAnchors(a, a0, a1, b, b0, b1);
  if (anchors.length) {
    for (const [i, j] of anchors) {
      diffRange(a, a0, i, b, b0, j, out);
      out.push({ op: ' ', text: a[i] });
      a0 = i + 1;
      b0 = j + 1;
    }
    diffRange(a, a0, a1, b, b0, b1, out);
  } else {
    lcsDiff(a.slice(a0, a1), b.slice(b0, b1), out);
  }
  out.push(...tail);
}

// Pairs [i, j] of lines that occur once in each range, longest run in order on both sides.
function uniqueAnchors(a, a0, a1, b, b0, b1) {
  const count = new Map();
  for (let i = a0; i < a1; i++) {
    const c = count.get(a[i]) || { a: 0, b: 0, i: -1, j: -1 };
    c.a++;
    c.i = i;
    count.set(a[i], c);
  }
  for (let j = b0; j < b1; j++) {
    const c = count.get(b[j]);
    if (!c) continue;
    c.b++;
    c.j = j;
  }
  const pairs = [...count.values()].filter((c) => c.a === 1 && c.b === 1).map((c) => [c.i, c.j]).sort((x, y) => x[0] - y[0]);
  // Longest increasing subsequence of the new-side positions (patience sorting).
  const piles = [];
  const back = new Array(pairs.length);
  pairs.forEach((pair, k) => {
    let lo = 0;
    let hi = piles.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (pairs[piles[mid]][1] < pair[1]) lo = mid + 1;
      else hi = mid;
    }
    back[k] = lo > 0 ? piles[lo - 1] : -1;
    piles[lo] = k;
  });
  const run = [];
  for (let k = piles.length ? piles[piles.length - 1] : -1; k >= 0; k = back[k]) run.unshift(pairs[k]);
  return run;
}

function lcsDiff(a, b, out) {
  if (a.length * b.length > DIFF_CELLS_MAX) {
    out.push(...a.map((text) => ({ op: '-', text })), ...b.map((text) => ({ op: '+', text })));
    return;
  }
  const w = b.length + 1;
  const lcs = new Uint32Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      out.push({ op: ' ', text: a[i] });
      i++;
      j++;
    } else if (j >= b.length || (i < a.length && lcs[(i + 1) * w + j] >= lcs[i * w + j + 1])) {
      out.push({ op: '-', text: a[i++] });
    } else {
      out.push({ op: '+', text: b[j++] });
    }
  }
}

// The back end's config writer: keys sorted, two-space indent, one array item per line, "<", ">"
// and "&" escaped, a closing newline. A text that is not JSON stays as it is.
function writerFormat(text) {
  if (text === null || text === undefined) return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return String(text);
  }
  const str = (x) => JSON.stringify(x).replace(/[<>&]/g, (c) => '\\u00' + c.charCodeAt(0).toString(16));
  const write = (v, level) => {
    const pad = (n) => '\n' + '  '.repeat(n);
    if (v === null || typeof v !== 'object') return typeof v === 'string' ? str(v) : JSON.stringify(v) ?? 'null';
    if (Array.isArray(v)) {
      if (!v.length) return '[]';
      return '[' + v.map((x) => pad(level + 1) + write(x, level + 1)).join(',') + pad(level) + ']';
    }
    const keys = Object.keys(v).sort();
    if (!keys.length) return '{}';
    return '{' + keys.map((k) => pad(level + 1) + str(k) + ': ' + write(v[k], level + 1)).join(',') + pad(level) + '}';
  };
  return write(value, 0) + '\n';
}

function tip(event, text) {
  if (!text) {
    if (tipEl) tipEl.classList.add('hidden');
    return;
  }
  if (!tipEl) {
    tipEl = h('div', { class: 'viz-tip hidden', role: 'tooltip' });
    document.body.append(tipEl);
  }
  tipEl.textContent = text;
  tipEl.style.left = (event.pageX + 12) + 'px';
  tipEl.style.top = (event.pageY + 12) + 'px';
  tipEl.classList.remove('hidden');
}

// ---------------------------------------------------------------- number formats

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function fixed(v, digits) {
  const n = Number(v);
  return v === null || v === undefined || !Number.isFinite(n) ? '?' : n.toFixed(digits);
}

// Built once: a locale formatter costs far more to make than to use.
const TOK_FORMAT = new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });
const INT_FORMAT = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const DAY_FORMAT = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const WHEN_FORMAT = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit' });

function gib(n) {
  if (n === null || n === undefined) return '?';
  return fixed(Number(n) / GIB, 1) + ' GiB';
}

function tok(n) {
  if (n === null || n === undefined) return 'default';
  const v = Number(n);
  if (v >= 1024) return TOK_FORMAT.format(v / 1024) + 'K';
  return String(n);
}

// LM Studio's own word for a model format: its MLX builds report "safetensors".
function formatName(format) {
  if (format === 'gguf') return 'GGUF';
  if (format === 'safetensors' || format === 'mlx') return 'MLX';
  return String(format || '').toUpperCase();
}

function show(v) {
  if (v === null || v === undefined) return '(not set)';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function pct(x) {
  if (x === null || x === undefined || !Number.isFinite(Number(x))) return '?';
  const v = Number(x);
  return (v >= 0 ? '+' : '') + (v * 100).toFixed(1) + '%';
}

function dur(s) {
  if (s === null || s === undefined || !Number.isFinite(Number(s))) return '';
  const secs = Math.round(Number(s));
  if (secs < 60) return secs + ' s';
  if (secs < 3600) return Math.floor(secs / 60) + ' min ' + String(secs % 60).padStart(2, '0') + ' s';
  const mins = Math.round(secs / 60);
  return Math.floor(mins / 60) + ' h ' + (mins % 60) + ' min';
}

function day(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : DAY_FORMAT.format(d);
}

function when(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso || '') : WHEN_FORMAT.format(d);
}


// ---------------------------------------------------------------- worker check

// Worker actions start with this; the reason shows so that a click never seems to do nothing.
async function sdkReady() {
  try {
    await api('/api/sdk');
    return true;
  } catch (e) {
    status('Benchmark SDK unavailable. ' + e.message, 'bad-text');
    return false;
  }
}

