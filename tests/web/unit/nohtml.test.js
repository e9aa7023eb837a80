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
  assert.deepEqual([...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]), ['/app.js', '/reports.js', '/simple.js']);
});
