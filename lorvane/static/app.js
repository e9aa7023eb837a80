'use strict';
// Start-up, tabs and themes; loaded last, so it may use every other script.

// ---------------------------------------------------------------- tabs

function openTab(name) {
  for (const btn of document.querySelectorAll('nav .tab')) btn.classList.toggle('active', btn.dataset.tab === name);
  for (const section of document.querySelectorAll('main > section')) section.classList.toggle('hidden', section.id !== 'tab-' + name);
  if (name === 'history') loadHistory();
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
  $('#scan').addEventListener('click', runScan);
  $('#apply').addEventListener('click', applySelected);
  $('#backup').addEventListener('click', backupNow);
  $('#theme').addEventListener('change', pickTheme);
  loadDismissed();
  api('/api/sdk').catch((e) => status('Benchmark SDK unavailable. ' + e.message, 'bad-text'));
  pollJobs();
  loadTheme();
}

start();
