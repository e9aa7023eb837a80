// The page's way to the back end: window.lorvane.request(path, bodyText) and
// window.lorvane.on(name, fn). The host runs this after defining window.__lorvaneTransport:
//   send(id, path, bodyText)  hands one request to the back end;
//   attach(hub)               receives {settle(id, ok, value), emit(name, payload)}, through
//                             which the host settles requests and delivers named events.
// The window's message handler and the test page bridge's HTTP transport both use this file.
(function () {
  'use strict';
  const transport = window.__lorvaneTransport;
  if (!transport || window.lorvane) return;

  // Ids carry a per-load prefix so that a reply meant for the page before a reload can never
  // settle a request of the page after it.
  const prefix = Math.random().toString(36).slice(2) + Date.now().toString(36) + '-';
  let next = 1;
  const pending = new Map();
  const listeners = new Map();

  function settle(id, ok, value) {
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    if (ok) waiter.resolve(value);
    else waiter.reject(new Error(String(value)));
  }

  function emit(name, payload) {
    const fns = listeners.get(name);
    if (!fns) return;
    for (const fn of [...fns]) {
      try {
        fn(payload);
      } catch (err) {
        // One broken listener must not keep the event from the others.
        setTimeout(() => { throw err; });
      }
    }
  }

  transport.attach({ settle, emit });

  window.lorvane = {
    // A promise of the reply object; rejected with an Error whose message is the back end's text.
    request(path, bodyText) {
      return new Promise((resolve, reject) => {
        const id = prefix + next++;
        pending.set(id, { resolve, reject });
        try {
          transport.send(id, String(path), bodyText === undefined ? 'null' : String(bodyText));
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err : new Error(String(err)));
        }
      });
    },
    // Calls fn(payload) for every event `name`; returns a function that stops it.
    on(name, fn) {
      if (typeof fn !== 'function') throw new TypeError('lorvane.on needs a function');
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => fn(payload);
      listeners.get(name).add(entry);
      return () => {
        const fns = listeners.get(name);
        if (fns) fns.delete(entry);
      };
    },
  };
})();
