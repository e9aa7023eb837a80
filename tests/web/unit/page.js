'use strict';
// Loads the real page (index.html and its scripts) into jsdom with a fake back-end bridge.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const STATIC = path.resolve(__dirname, '../../../lorvane/static');
// The page's scripts in the order index.html loads them.
const SCRIPTS = [...fs.readFileSync(path.join(STATIC, 'index.html'), 'utf8').matchAll(/<script src="\/([^"]+)"/g)].map((m) => m[1]);

// routes: path (without query) → function(body, fullPath) returning a reply or throwing.
// The page asks these at start; a test replaces them by naming the same path.
const START_ROUTES = {
  '/api/settings': () => ({ theme: 'light' }),
  '/api/jobs': () => ({ jobs: [] }),
};

function loadPage(extra = {}) {
  const routes = { ...START_ROUTES, ...extra };
  const calls = [];
  const html = fs.readFileSync(path.join(STATIC, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    url: 'http://127.0.0.1/',
    pretendToBeVisual: true,
    beforeParse(window) {
      window.lorvane = {
        request(p, bodyText) {
          calls.push({ path: p, body: JSON.parse(bodyText) });
          const route = routes[p.split('?')[0]];
          if (!route) return Promise.reject(new Error('unknown request'));
          try {
            return Promise.resolve(route(JSON.parse(bodyText), p));
          } catch (e) {
            return Promise.reject(e);
          }
        },
        on() {},
      };
    },
  });
  const { window } = dom;
  for (const name of SCRIPTS) {
    const el = window.document.createElement('script');
    el.textContent = fs.readFileSync(path.join(STATIC, name), 'utf8');
    window.document.body.append(el);
  }
  const page = {
    window,
    document: window.document,
    calls,
    // Reads a global of the page's shared script scope (functions, let and const alike).
    get: (name) => window.eval(name),
    set: (name, value) => { window.__v = value; window.eval(name + ' = window.__v'); },
    $: (sel) => window.document.querySelector(sel),
    $$: (sel) => [...window.document.querySelectorAll(sel)],
    text: (sel) => window.document.querySelector(sel).textContent,
    // Waits until the start-up requests have been answered.
    idle: async () => {
      for (let i = 0; i < 5; i++) await settle();
    },
    // Lets the page's pending replies land before the window goes away.
    close: async () => {
      for (let i = 0; i < 5; i++) await settle();
      window.close();
    },
  };
  return page;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

module.exports = { loadPage, settle, STATIC, SCRIPTS };
