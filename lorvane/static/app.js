'use strict';
// Start-up, tabs and themes; loaded last, so it may use every other script.

// ---------------------------------------------------------------- tabs

// Views that read their data when they come into view load only when the tab was hidden, so
// that clicking the open tab again keeps what the user is doing there.
function openTab(name) {
  const section = document.getElementById('tab-' + name);
  const cameIntoView = !!section && section.classList.contains('hidden');
  for (const btn of document.querySelectorAll('nav .tab')) {
    const on = btn.dataset.tab === name;
    btn.classList.toggle('active', on);
    btn.setAttribute('aria-selected', on ? 'true' : 'false');
    // One tab stop for the whole row; the arrow keys move between tabs.
    btn.tabIndex = on ? 0 : -1;
  }
  for (const section of document.querySelectorAll('main > section')) section.classList.toggle('hidden', section.id !== 'tab-' + name);
  if (name === 'history') loadHistory();
  if (name === 'models') refreshStale();
  if (!cameIntoView) return;
  if (name === 'settings') loadSettings();
  if (name === 'testing') loadTesting();
  if (name === 'reports') loadReports();
}

const TAB_KEYS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

function tabKey(e) {
  const tabs = [...document.querySelectorAll('nav .tab')];
  const at = tabs.indexOf(e.target);
  if (at < 0) return;
  let next;
  if (e.key in TAB_KEYS) next = (at + TAB_KEYS[e.key] + tabs.length) % tabs.length;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = tabs.length - 1;
  else return;
  e.preventDefault();
  tabs[next].focus();
  openTab(tabs[next].dataset.tab);
}

// ---------------------------------------------------------------- themes

async function loadTheme() {
  try {
    const settings = await api('/api/settings');
    if (settings && typeof settings.theme === 'string') {
      document.documentElement.dataset.theme = settings.theme;
      $('#theme').value = settings.theme;
    }
  } catch (e) {
    status(e.message, 'bad-text');
  }
}

async function pickTheme() {
  const theme = $('#theme').value;
  document.documentElement.dataset.theme = theme;
  try {
    await api('/api/settings', { theme });
  } catch (e) {
    status("Couldn't save the theme: " + e.message, 'bad-text');
  }
}

// ---------------------------------------------------------------- start

function start() {
  for (const btn of document.querySelectorAll('nav .tab')) btn.addEventListener('click', () => openTab(btn.dataset.tab));
  $('nav').addEventListener('keydown', tabKey);
  $('#scan').addEventListener('click', runScan);
  $('#apply').addEventListener('click', applySelected);
  $('#backup').addEventListener('click', backupNow);
  $('#theme').addEventListener('change', pickTheme);
  loadDismissed();
  api('/api/sdk').catch((e) => status('Benchmark SDK unavailable. ' + e.message, 'bad-text'));
  pollJobs();
  loadTheme();
  startUpdates();
}

start();
