'use strict';
// The update banner, the automatic check and the update controls that settings.js draws. Uses kit.js.

const UPDATE_CHECK_EVERY_MS = 86400000;
let stopUpdateProgress = null;

async function showAppVersion(el) {
  try {
    el.textContent = (await api('/api/update/version')).current;
  } catch (e) {
    // Without a version the sentence stays short; the check itself still works.
  }
}

// Asks the website for a newer version; tells #update-msg and, when there is one, shows the
// banner. Failures reach the caller (busy() shows them for Check now).
async function checkUpdates() {
  const r = await api('/api/update');
  const msg = $('#update-msg');
  if (msg) msg.textContent = r.available ? 'Version ' + r.version + ' is available.' : 'This is the newest version.';
  if (!r.available) return;
  showUpdateBanner(r);
}

function showUpdateBanner(r) {
  const banner = $('#update-banner');
  const act = h('button', { type: 'button', class: 'primary' }, r.can_install ? 'Update now' : 'Open the download page');
  act.addEventListener('click', () => (r.can_install ? confirmInstall(act, r) : openDownloadPage()));
  banner.replaceChildren(
    h('strong', null, 'Version ' + r.version + ' is available. '),
    (r.improvements || []).join(' '),
    ' ', act, ' ',
    h('button', { type: 'button', onclick: () => banner.classList.add('hidden') }, 'Later'));
  if (stopUpdateProgress) stopUpdateProgress();
  const off = window.lorvane.on('update-progress', showUpdateProgress);
  stopUpdateProgress = typeof off === 'function' ? off : null;
  banner.classList.remove('hidden');
}

function showUpdateProgress(p) {
  const percent = Number(p);
  status(percent < 100 ? 'Downloading the update: ' + percent + '%' : 'Installing the update. The app will reopen.');
}

async function confirmInstall(button, r) {
  const mb = Math.round(Number(r.size) / 1e6) + ' MB';
  if (!(await ask('Download version ' + r.version + ' (' + mb + '), then close and reopen the app to install it?\n\nYour settings and history are kept.'))) return;
  await busy(button, 'Updating…', () => api('/api/update/install'));
}

async function openDownloadPage() {
  try {
    await api('/api/update/page');
  } catch (e) {
    status(e.message, 'bad-text');
  }
}

// The automatic check: silent, and skipped while the user chose to check only when asked.
async function quietUpdateCheck() {
  try {
    const settings = await api('/api/settings');
    if (settings && settings.check_updates === 'off') return;
    await checkUpdates();
  } catch (e) {
    // The next try comes a day later.
  }
}

// Wires the Settings form's update controls (#check-updates, #app-version), then checks now and
// once a day.
function startUpdates() {
  const check = $('#check-updates');
  if (check) check.addEventListener('click', () => busy(check, 'Checking…', checkUpdates));
  const version = $('#app-version');
  if (version) showAppVersion(version);
  quietUpdateCheck();
  setInterval(quietUpdateCheck, UPDATE_CHECK_EVERY_MS);
}
