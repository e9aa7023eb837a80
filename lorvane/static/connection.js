'use strict';
// The Connection tab: finding LM Studio servers and testing the connection. Uses kit.js and openTab() of app.js.

// ---------------------------------------------------------------- fixed content

// The two buttons stand above the result areas that index.html holds.
function connectBar() {
  return h('div', { class: 'bar' },
    h('button', {
      type: 'button',
      id: 'discover',
      class: 'primary',
      title: 'Scan this computer and your local network for LM Studio servers on the ports listed in Settings.',
      onclick: (e) => findServers(e.currentTarget),
    }, 'Find LM Studio'),
    h('button', {
      type: 'button',
      id: 'test',
      title: 'Check that the LM Studio server answers at the saved URL, and that the app can read its settings files (directly or over SSH).',
      onclick: (e) => testConnection(e.currentTarget),
    }, 'Test connection'));
}

// ---------------------------------------------------------------- finding servers

function modelsLine(server) {
  const loaded = Array.isArray(server.loaded) ? server.loaded : [];
  return server.model_count + ' models' + (loaded.length ? ' · loaded: ' + loaded.join(', ') : '');
}

function serverRow(server) {
  return h('div', { class: 'card' },
    h('div', { class: 'card-head' },
      h('strong', null, server.url),
      server.name ? h('span', { class: 'muted' }, server.name) : null,
      server.local ? h('span', { class: 'pill good' }, 'this computer') : null,
      h('span', { class: 'muted' }, modelsLine(server)),
      h('button', {
        type: 'button',
        class: 'primary',
        title: server.local
          ? 'Use this LM Studio server; its settings files are on this computer.'
          : 'Use this LM Studio server and fill in the SSH host for it in Settings.',
        'aria-label': 'Use this, ' + server.url,
        onclick: (e) => busy(e.currentTarget, 'Saving…', () => useServer(server)),
      }, 'Use this')));
}

function discoveryResults(reply) {
  const found = Array.isArray(reply.found) ? reply.found : [];
  if (!found.length) {
    const ports = Array.isArray(reply.ports) ? reply.ports.join(', ') : '';
    return [h('p', { class: 'warn-text' },
      'No LM Studio server found on ' + reply.scanned_hosts + ' addresses (ports ' + ports + '). ' +
      "Make sure LM Studio's server is running and set to listen on the network, or enter the URL in Settings.")];
  }
  return found.map(serverRow);
}

function findServers(button) {
  return busy(button, 'Searching…', async () => {
    const area = $('#discover-results');
    area.replaceChildren(h('p', { class: 'muted' }, 'Scanning…'));
    // On failure "Scanning…" stays and busy() shows the message.
    const reply = await api('/api/discover', {});
    area.replaceChildren(...discoveryResults(reply));
  });
}

// The settings patch that adopts a found server, given the settings as they are now. A name that
// SSH already knows is preferred to the address: it survives address changes.
function serverPatch(server, settings) {
  if (server.local) return { lmstudio_url: server.url, access: 'local' };
  const host = server.ssh_host || server.host;
  const current = typeof settings.ssh_target === 'string' ? settings.ssh_target : '';
  const at = current.indexOf('@');
  return {
    lmstudio_url: 'http://' + host + ':' + server.port,
    access: 'ssh',
    ssh_target: at > 0 ? current.slice(0, at) + '@' + host : host,
  };
}

async function useServer(server) {
  const patch = serverPatch(server, (await api('/api/settings')) || {});
  await api('/api/settings', patch);
  status(server.local
    ? 'Using LM Studio on this computer.'
    : 'Using ' + patch.lmstudio_url + '. Check the SSH login in Settings, then Test connection.', 'good-text');
  openTab('settings');
}

// ---------------------------------------------------------------- testing the connection

function httpLine(part) {
  if (part.error) return h('p', { class: 'bad-text' }, part.error);
  return h('p', { class: 'good-text' }, part.url + ': ' + part.model_count + ' models');
}

function filesLine(part) {
  if (part.error) return h('p', { class: 'bad-text' }, part.error);
  const runtime = part.python === 'native' ? 'native' : 'Python ' + part.python;
  const where = part.hostname + ' (' + part.os + ', ' + runtime + '): ' + part.lmstudio_home;
  if (part.home_exists) return h('p', { class: 'good-text' }, where + ', ' + part.config_count + ' per-model config files');
  return h('p', { class: 'bad-text' }, where + ' not found');
}

function testCards(reply) {
  return [
    h('div', { class: 'card' }, h('h3', null, 'Server (HTTP)'), httpLine(reply.http || {})),
    h('div', { class: 'card' }, h('h3', null, 'Config files'), filesLine(reply.files || {})),
  ];
}

function testConnection(button) {
  return busy(button, 'Testing…', async () => {
    const reply = await api('/api/test', {});
    $('#test-results').replaceChildren(...testCards(reply || {}));
  });
}

$('#discover-results').before(connectBar());
