'use strict';
// Model names and file texts come from other machines, so no script may build elements from HTML text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { STATIC, SCRIPTS } = require('./page');

const FORBIDDEN = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser)\b/;

test('no page script assigns or parses HTML text', () => {
  for (const name of SCRIPTS) {
    const lines = fs.readFileSync(path.join(STATIC, name), 'utf8').split('\n');
    const bad = lines.map((line, i) => [i + 1, line]).filter(([, line]) => FORBIDDEN.test(line));
    assert.deepEqual(bad, [], name);
  }
});

test('index.html carries no inline script or event-handler attributes', () => {
  const html = fs.readFileSync(path.join(STATIC, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.deepEqual([...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]), ['/kit.js', '/jobs.js', '/models.js', '/history.js', '/connection.js', '/settings.js', '/update.js', '/testing.js', '/reports.js', '/simple.js', '/app.js']);
});

test('index.html loads every script of the folder once, each opening with the line that says what it holds', () => {
  const files = fs.readdirSync(STATIC).filter((n) => n.endsWith('.js')).sort();
  assert.deepEqual([...SCRIPTS].sort(), files);
  assert.equal(SCRIPTS[SCRIPTS.length - 1], 'app.js', 'start-up runs once everything is defined');
  for (const name of SCRIPTS) {
    const [strict, opening] = fs.readFileSync(path.join(STATIC, name), 'utf8').split('\n');
    assert.equal(strict, "'use strict';", name);
    assert.match(opening, /^\/\/ \S.*\.$/, name);
  }
});

test('h() and svg() never write handler text as an on* attribute', async () => {
  const { loadPage } = require('./page');
  const page = loadPage();
  try {
    let clicks = 0;
    for (const build of ['h', 'svg']) {
      const el = page.get(build)('g', { onclick: 'window.__ran = 1', onpointermove: () => { clicks++; }, title: 'kept' });
      assert.deepEqual([...el.attributes].map((a) => a.name), ['title'], build);
      el.dispatchEvent(new page.window.Event('pointermove'));
    }
    assert.equal(clicks, 2, 'functions still listen');
  } finally {
    await page.close();
  }
});

test('the skeleton starts on the light theme with the picker agreeing', async () => {
  const { loadPage } = require('./page');
  const page = loadPage({ '/api/settings': () => new Promise(() => {}) });
  try {
    assert.equal(page.document.documentElement.getAttribute('data-theme'), 'light');
    assert.equal(page.$('#theme').value, 'light');
  } finally {
    await page.close();
  }
});
