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
    status(e && e.message !== undefined ? e.message : String(e), 'bad-text');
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
function ask(message) {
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
    h('div', { class: 'bar' },
      h('button', { type: 'button', class: 'primary', onclick: () => answer(true) }, 'OK'),
      h('button', { type: 'button', onclick: () => answer(false) }, 'Cancel')));
    document.body.append(dlg);
    if (typeof dlg.showModal === 'function') dlg.showModal();
    else dlg.setAttribute('open', '');
    dlg.querySelector('button.primary').focus();
  });
}

function viewText(title, text) {
  $('#viewer-text').textContent = title + '\n\n' + (text === null || text === undefined ? '(file did not exist)' : text);
  const viewer = $('#viewer');
  if (viewer.open) return;
  if (typeof viewer.showModal === 'function') viewer.showModal();
  else viewer.setAttribute('open', '');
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

