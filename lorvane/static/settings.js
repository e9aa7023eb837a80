'use strict';
// The Settings tab: the settings form. Uses kit.js and models.js.

// ---------------------------------------------------------------- the form

// A labelled control; the tooltip is on both, so it shows wherever the pointer rests.
function formField(label, tip, control) {
  control.title = tip;
  return h('label', { class: 'field', title: tip }, h('span', null, label), control);
}

function textField(label, tip, name, attrs) {
  return formField(label, tip, h('input', { type: 'text', name, ...attrs }));
}

function numberField(label, tip, name, attrs) {
  return formField(label, tip, h('input', { type: 'number', name, ...attrs }));
}

function radioField(label, tip, name, value) {
  return h('label', { class: 'field', title: tip }, h('input', { type: 'radio', name, value, title: tip }), label);
}

// options: [value, text, tooltip?] in the order shown.
function listField(label, tip, name, options) {
  return formField(label, tip, h('select', { name },
    options.map(([value, text, optionTip]) => h('option', { value, title: optionTip }, text))));
}

function formGroup(legend, ...kids) {
  return h('fieldset', null, h('legend', null, legend), ...kids);
}

const AUTO_TEXT = 'Auto: 8-bit when it buys a longer context';

function settingsForm() {
  return h('form', { id: 'settings-form', autocomplete: 'off', onsubmit: saveSettings, onchange: showSshFields },
    formGroup('LM Studio server',
      textField('URL', "Address of LM Studio's server, e.g. http://127.0.0.1:1234 for this computer or http://192.168.1.20:1234 for another one. Used to list and benchmark models.",
        'lmstudio_url', { placeholder: 'http://127.0.0.1:1234' }),
      textField('Ports to scan when finding', 'Ports the finder tries on each address, separated by spaces or commas. LM Studio uses 1234 unless you changed it.',
        'discovery_ports', { placeholder: '1234' })),
    formGroup('File access (where LM Studio keeps its per-model settings)',
      radioField('LM Studio runs on this computer', 'LM Studio is installed on the same computer as this app: its settings files are read and written directly.', 'access', 'local'),
      radioField('LM Studio runs on another computer: use SSH', 'LM Studio is on another computer: the app reaches its settings files over SSH with key-based login.', 'access', 'ssh'),
      h('div', { id: 'ssh-fields' },
        textField('SSH login (user@host)', 'The SSH login for the LM Studio computer, as user@host (host can be a name or an IP address). Key-based login must already work.',
          'ssh_target', { placeholder: 'you@192.168.1.20' }),
        textField('SSH port (blank = 22)', 'SSH port on the LM Studio computer. Leave blank for the standard port 22.',
          'ssh_port', { inputmode: 'numeric' }),
        textField('Private key file (optional)', 'Path to the private key to log in with, e.g. ~/.ssh/id_ed25519. Leave blank to use your default SSH key and SSH config. The key itself is never read by the app.',
          'ssh_identity', { placeholder: '~/.ssh/id_ed25519' }),
        textField('Python on that computer', 'The command that starts Python 3 on the LM Studio computer: usually python3 on macOS and Linux, python or py on Windows.',
          'remote_python', { placeholder: 'python3' }),
        h('p', { class: 'muted' }, 'Key-based login only: the app never asks for, sends or stores passwords. Check it first with ',
          h('code', null, 'ssh user@host'), ' in a terminal.'))),
    formGroup('Optimizer',
      numberField('Memory budget, % of RAM (or VRAM)', "How much of the LM Studio computer's memory one model, plus its full context, may use. 70% leaves room for the operating system and other apps. Lower it if you run other heavy work alongside.",
        'memory_budget_percent', { min: 10, max: 95, step: 1 }),
      numberField('Memory budget in GiB (overrides %, 0 = off)', 'A fixed memory budget in GiB that replaces the percentage above. 0 means use the percentage.',
        'memory_budget_gb', { min: 0, step: 0.5 }),
      numberField('Context cap in tokens (0 = model maximum)', 'Never set a context longer than this many tokens, e.g. 131072. 0 lets each model go up to its own maximum if memory allows.',
        'context_cap', { min: 0, step: 1024 }),
      listField('GGUF KV-cache quantization', 'Whether GGUF models may store their context (KV cache) in 8 bits instead of 16 to fit a longer context. 8-bit is nearly lossless.', 'kv_quant_gguf', [
        ['auto', AUTO_TEXT, "Use an 8-bit KV cache only when the full 16-bit context won't fit and 8-bit allows a longer one."],
        ['never', 'Never', "Always keep the KV cache at 16 bits; the context is shortened instead if it doesn't fit."],
      ]),
      listField('MLX KV-cache quantization (experimental in LM Studio)', "Same as above for MLX models. LM Studio marks MLX KV-cache quantization as experimental, so it's off by default.", 'kv_quant_mlx', [
        ['never', 'Never', "Always keep the MLX KV cache at 16 bits; the context is shortened instead if it doesn't fit."],
        ['auto', AUTO_TEXT, "Use an 8-bit MLX KV cache only when the full 16-bit context won't fit and 8-bit allows a longer one."],
      ])),
    // update.js wires Check now and fills the version.
    h('fieldset', { id: 'update-settings' }, h('legend', null, 'Updates'),
      listField('Check for updates', 'Ask the website for a newer version when the app starts and once a day while it stays open. Nothing is installed until you agree.', 'check_updates', [
        ['on', 'Automatically'],
        ['off', 'Only when I ask'],
      ]),
      h('p', { class: 'muted' }, 'This is version ', h('span', { id: 'app-version' }),
        '. Checking asks the Lorvane website for its newest version number and sends nothing about you or your models.'),
      h('div', { class: 'bar' },
        h('button', { type: 'button', id: 'check-updates', title: 'Ask the website for a newer version now.' }, 'Check now'),
        h('span', { id: 'update-msg', class: 'muted' }))),
    h('div', { class: 'bar' },
      h('button', { type: 'submit', class: 'primary', title: 'Save these settings. Scan again afterwards to recalculate the proposals.' }, 'Save settings'),
      h('span', { id: 'settings-msg', class: 'muted' })));
}

function showSshFields() {
  const ticked = $('#settings-form').querySelector('input[name=access]:checked');
  $('#ssh-fields').classList.toggle('hidden', !ticked || ticked.value !== 'ssh');
}

// Every named control whose name is a settings key takes the setting's value.
function fillSettings(settings) {
  for (const el of $('#settings-form').elements) {
    if (!el.name || !Object.prototype.hasOwnProperty.call(settings, el.name)) continue;
    const value = settings[el.name];
    if (el.type === 'radio') el.checked = el.value === value;
    else el.value = value === null || value === undefined ? '' : String(value);
  }
  showSshFields();
}

async function loadSettings() {
  let settings;
  try {
    settings = await api('/api/settings');
  } catch (e) {
    status("Couldn't read the settings: " + e.message, 'bad-text');
    return;
  }
  fillSettings(settings || {});
}

function settingsMessage(text, cls) {
  const el = $('#settings-msg');
  el.textContent = text;
  el.className = cls;
}

// Runs only after the browser's own checks of the number fields have passed.
async function saveSettings(e) {
  e.preventDefault();
  const patch = {};
  for (const [name, value] of new FormData(e.currentTarget)) patch[name] = String(value);
  try {
    await api('/api/settings', patch);
  } catch (err) {
    // The form keeps what the user typed.
    settingsMessage(err.message, 'bad-text');
    return;
  }
  // The back end dropped its plan: the cards and Apply would act on proposals that are gone.
  scan = null;
  scanStale = false;
  $('#models').replaceChildren(h('p', { class: 'muted' }, 'Settings saved. Scan the library to update proposals.'));
  $('#apply').disabled = true;
  settingsMessage('Saved.', 'good-text');
}

$('#tab-settings').append(settingsForm());
