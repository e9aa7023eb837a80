'use strict';
// The History tab: snapshot list, file viewer and restore(). Uses kit.js.

// ---------------------------------------------------------------- History tab

function fileChange(snapshot, file) {
  if (snapshot.kind === 'backup') return 'backed up';
  if (file.was_missing) return 'created';
  if (file.now_missing) return 'deleted';
  return 'changed';
}

async function viewSnapshotFile(snapshot, file) {
  try {
    const full = await api('/api/snapshot?id=' + encodeURIComponent(snapshot.id));
    const f = (full.files || []).find((x) => x.id === file.id);
    if (!f) throw new Error('That file is no longer in snapshot #' + snapshot.id + '.');
    viewText(f.rel + ' (snapshot #' + snapshot.id + ')',
      '--- before ---\n' + (f.before ?? '(did not exist)') + '\n--- after ---\n' + (f.after ?? '(deleted)'));
  } catch (e) {
    status(e.message, 'bad-text');
  }
}

function snapshotCard(s) {
  const backup = s.kind === 'backup';
  const files = Array.isArray(s.files) ? s.files : [];
  const whole = h('button', {
    type: 'button',
    title: backup
      ? 'Put every file in this backup back exactly as it was. The current versions are recorded first, so this can be undone.'
      : 'Put every file this snapshot changed back the way it was before. The current versions are recorded first, so this can be undone.',
  }, backup ? 'Restore all ' + (s.file_count ?? files.length) + ' files' : 'Undo this snapshot');
  // Repeated on every card and row: each names what it acts on for screen readers.
  whole.setAttribute('aria-label', whole.textContent + ', snapshot #' + s.id);
  whole.addEventListener('click', () => restore(whole, s));
  return h('div', { class: 'card' },
    h('div', { class: 'card-head' },
      h('h3', null, '#' + s.id + ' ' + s.kind),
      h('span', { class: 'muted' }, when(s.created_at)),
      s.target ? h('span', { class: 'pill' }, s.target) : null,
      s.note ? h('span', { class: 'muted' }, s.note) : null),
    h('div', { class: 'bar' }, whole),
    files.length ? h('table', null, h('tbody', null, files.map((f) => {
      const one = h('button', {
        type: 'button',
        title: backup
          ? 'Put this one file back exactly as it was in this backup. The current version is recorded first.'
          : 'Put this one file back the way it was before this snapshot. The current version is recorded first.',
        'aria-label': (backup ? 'Restore this file' : 'Undo this file') + ', ' + f.rel,
      }, backup ? 'Restore this file' : 'Undo this file');
      one.addEventListener('click', () => restore(one, s, f.rel));
      return h('tr', null,
        h('td', null, h('code', null, f.rel)),
        h('td', { class: 'muted' }, fileChange(s, f)),
        h('td', { class: 'num' }, h('div', { class: 'bar', style: 'margin: 0; justify-content: flex-end' },
          h('button', {
            type: 'button',
            title: "Show this file's contents before and after this snapshot.",
            'aria-label': 'View, ' + f.rel,
            onclick: () => viewSnapshotFile(s, f),
          }, 'View'),
          one)));
    }))) : null);
}

async function loadHistory() {
  let reply;
  try {
    reply = await api('/api/history');
  } catch (e) {
    status(e.message, 'bad-text');
    return;
  }
  const box = $('#history');
  const snaps = Array.isArray(reply && reply.snapshots) ? reply.snapshots : [];
  if (!snaps.length) {
    box.replaceChildren(h('p', { class: 'muted' }, 'No snapshots yet. The first scan makes a full backup automatically.'));
    return;
  }
  box.replaceChildren(...snaps.map(snapshotCard));
}

// True when the restore request went through (whether or not it wrote anything).
async function restore(button, snapshot, rel) {
  const what = rel || 'all files in snapshot #' + snapshot.id;
  if (!(await ask('Restore ' + what + ' to how they were before snapshot #' + snapshot.id + '? The current state is recorded first, so you can undo this.'))) return false;
  const done = await busy(button, 'Restoring…', async () => {
    const body = { snapshot_id: snapshot.id };
    if (rel) body.rel = rel;
    let r;
    try {
      r = await api('/api/restore', body);
    } catch (e) {
      if (!String(e.message).includes('taken on')) throw e;
      if (!(await ask(e.message + '\n\nRestore anyway?'))) throw e;
      r = await api('/api/restore', { ...body, force: true });
    }
    const failed = Array.isArray(r.verify_failed) && r.verify_failed.length > 0;
    const written = Array.isArray(r.written) ? r.written.length : 0;
    const refused = refusedText(r);
    const cls = failed || (refused && !written) ? 'bad-text' : refused ? 'warn-text' : 'good-text';
    status((r.message || 'Restored ' + written + ' file(s); recorded as snapshot #' + r.snapshot_id + '.') + refused, cls);
    return true;
  });
  if (done) {
    // From History the Models cards now show texts that are gone; the Models tab's own revert
    // scans again itself.
    if ($('#tab-models').classList.contains('hidden')) markScanStale();
    await loadHistory();
  }
  return done === true;
}

