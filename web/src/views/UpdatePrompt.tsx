// The update prompt, shown with the dashboard when the node reports a newer version.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { usePoll } from '../ui/hooks';
import { Icon } from '../ui/icons';
import { nextUpdateMode, type UpdateMode, type UpdateStatus } from '../updates';

export const UPDATE_POLL_MS = 60_000;

export function UpdatePrompt() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [mode, setMode] = useState<UpdateMode>('hidden');
  const [dismissed, setDismissed] = useState<string | null>(null);
  // Bumped to restart the 60 s cycle with an immediate request.
  const [cycle, setCycle] = useState(0);

  usePoll(
    () => {
      api<UpdateStatus>('/api/updates/status')
        .then((s) => {
          setStatus(s);
          setMode((m) => nextUpdateMode(m, s, dismissed));
        })
        .catch(() => undefined);
    },
    UPDATE_POLL_MS,
    [cycle],
  );

  if (mode === 'hidden' || !status) return null;
  const version = status.version ?? '';
  const notes = typeof status.notes === 'string' ? status.notes : '';

  const later = () => {
    setDismissed(version);
    setMode('hidden');
    setCycle((c) => c + 1);
  };
  const install = () => {
    setMode('installing');
    api('/api/updates/install', { method: 'POST' }).catch(() => setMode('available'));
  };

  return (
    <div class="modal-overlay show">
      <div class="modal-box update-box" role="dialog" aria-modal="true" aria-label="Update available">
        <div class="modal-title-row">
          <h3 class="modal-title">Update available</h3>
          {mode === 'available' ? (
            <button type="button" class="icon-btn" title="Later" aria-label="Later" onClick={later}>
              <Icon name="x" />
            </button>
          ) : null}
        </div>
        <p>{`Tessary ${version} is ready to install.`}</p>
        {notes ? (
          <div class="notes">
            <div class="notes-head">What's new</div>
            <div class="notes-body">{notes}</div>
          </div>
        ) : null}
        {mode === 'available' ? (
          <div class="modal-actions">
            <button type="button" class="btn" onClick={later}>
              Later
            </button>
            <button type="button" class="btn btn-primary" onClick={install}>
              <Icon name="install" />
              {'Install & restart'}
            </button>
          </div>
        ) : (
          <p class="muted">Downloading and installing… Tessary will restart automatically.</p>
        )}
      </div>
    </div>
  );
}
