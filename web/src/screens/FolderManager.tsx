// The folder manager: a modal over My Files that lists this device's shared folders and changes one of them.
import { createPortal } from 'preact/compat';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../api';
import {
  ACCESS_CHOICES,
  SHARE_MODES,
  allowedDevices,
  candidateNodes,
  hasShare,
  isDefault,
  isProtected,
  nodeLabel,
  pcNote,
  shareModeText,
  shownType,
  typeLabel,
  type DeviceNodeLike,
  type ShareMode,
} from '../folderManager';
import { folderListUrl, folderMapOf, text, type FolderMap } from '../myFiles';
import { confirmDialog, promptDialog } from '../ui/dialogs';
import { Icon } from '../ui/icons';
import { toast, toastError } from '../ui/toast';

export interface FolderManagerProps {
  onClose: () => void;
  // Something changed: My Files loads its folder map and listing again.
  onChanged: () => void;
}

const post = (path: string, body: Record<string, unknown>) => api(path, { method: 'POST', body });

export function FolderManager({ onClose, onChanged }: FolderManagerProps) {
  const [folders, setFolders] = useState<FolderMap>({});
  const [nodes, setNodes] = useState<DeviceNodeLike[]>([]);
  const [selected, setSelected] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<ShareMode>('rw');
  const current = useRef('');
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const select = (id: string) => {
    current.current = id;
    setSelected(id);
  };

  // Both lists at once; a node list that cannot be had counts as empty. Throws when the folder map fails.
  const load = useCallback(async (wanted?: string) => {
    const [reply, nodeReply] = await Promise.all([
      api<unknown>(folderListUrl()),
      api<unknown>('/api/network/nodes').catch(() => []),
    ]);
    if (!alive.current) return;
    const map = folderMapOf(reply);
    setFolders(map);
    setNodes(candidateNodes(nodeReply));
    const ids = Object.keys(map);
    const has = (id: string) => Object.prototype.hasOwnProperty.call(map, id);
    if (wanted && has(wanted)) select(wanted);
    else if (!has(current.current)) select(ids[0] ?? '');
  }, []);

  useEffect(() => {
    load().catch((e) => alive.current && setError(failureText(e)));
  }, []);

  // Every change: busy, the call, word to My Files, the toast, a fresh load; a failed call goes to the error
  // line and an error toast. A change that was made stays reported as made even when the reload after it
  // fails: the reload is tried once more, and only then does its failure show on the error line.
  const change = async (run: () => Promise<string | void>, selectAfter?: string) => {
    setBusy(true);
    setError('');
    let done: string | void;
    try {
      done = await run();
    } catch (e) {
      const message = failureText(e);
      if (alive.current) setError(message);
      toastError(message);
      if (alive.current) setBusy(false);
      return;
    }
    onChanged();
    if (done) toast(done);
    try {
      await load(selectAfter).catch(() => load(selectAfter));
    } catch (e) {
      if (alive.current) setError(failureText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const ids = Object.keys(folders);
  const folder = folders[selected];
  const type = folder ? shownType(folder) : 'private';
  const allowed = folder ? allowedDevices(folder) : [];

  const rename = async () => {
    if (!folder) return;
    const name = text(folder.name);
    const answer = await promptDialog({ message: 'Folder name:', defaultValue: name });
    const trimmed = answer?.trim() ?? '';
    if (!trimmed || trimmed === name) return;
    await change(async () => {
      await post('/api/folders/update', { folder_id: selected, name: trimmed });
      return '✓ Renamed';
    }, selected);
  };

  const changeLocation = async () => {
    const id = selected;
    setBusy(true);
    let path = '';
    try {
      path = text((await api<{ path?: unknown }>('/api/pick-folder', { method: 'POST' })).path);
    } catch {
      path = '';
    } finally {
      if (alive.current) setBusy(false);
    }
    if (!path) return;
    await change(async () => {
      await post('/api/folders/update', { folder_id: id, path });
      return '✓ Folder location updated';
    }, id);
  };

  const setDefault = () =>
    change(async () => {
      await post('/api/folders/set-default', { folder_id: selected });
      return '✓ Set as default';
    }, selected);

  const removeFolder = async () => {
    if (!folder) return;
    const ok = await confirmDialog({
      title: 'Stop sharing this folder?',
      message: `"${text(folder.name)}" will no longer be shared.\n\nThe files on disk are NOT deleted.`,
      confirmLabel: 'Stop sharing',
      danger: true,
    });
    if (!ok) return;
    await change(async () => {
      await post('/api/folders/remove', { folder_id: selected });
      return '✓ Folder removed';
    });
  };

  const setAccess = (next: string) =>
    change(async () => {
      await post('/api/folders/set-permissions', { folder_id: selected, permissions: { type: next } });
      return `✓ Set to ${typeLabel(next)}`;
    }, selected);

  const setDevice = (deviceId: string, on: boolean) =>
    change(async () => {
      await post(on ? '/api/folders/share-with-device' : '/api/folders/unshare-with-device', {
        folder_id: selected,
        device_id: deviceId,
      });
    }, selected);

  const shortcut = () =>
    change(async () => {
      await post('/api/folders/create-shortcut', { folder_id: selected });
      return '✓ Desktop shortcut created';
    }, selected);

  const password = async () => {
    if (!folder) return;
    const id = selected;
    const locked = isProtected(folder);
    let currentPassword = '';
    if (locked) {
      const answer = await promptDialog({ message: 'Current password (leave blank to keep):', password: true });
      if (answer === null) return;
      currentPassword = answer;
    }
    const next = await promptDialog({
      message: locked ? 'New password (leave blank to REMOVE protection):' : 'Set a password for this folder:',
      password: true,
    });
    if (next === null) return;
    await change(async () => {
      await post('/api/folders/set-password', { folder_id: id, password: next, current_password: currentPassword });
      return next ? '✓ Password saved' : '✓ Password removed';
    }, id);
  };

  const networkShare = () => {
    if (!folder) return;
    const id = selected;
    const shareMode = mode;
    return change(async () => {
      if (hasShare(folder)) {
        await post('/api/folders/remove-smb-share', { folder_id: id });
        return '✓ Network share removed';
      }
      const reply = await post('/api/folders/create-smb-share', {
        folder_id: id,
        read_only: shareMode === 'ro',
        private: shareMode === 'private',
      });
      const sharePath = text((reply as { share_path?: unknown }).share_path);
      // Show the new share in the file manager; not being able to is no failure of the share.
      if (sharePath) post('/api/open-path', { path: sharePath }).catch(() => undefined);
      return `✓ Sharing on network (${shareModeText(shareMode)}) at ${sharePath}`;
    }, id);
  };

  return createPortal(
    <div
      class="modal-overlay show fm-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="modal-box fm" role="dialog" aria-modal="true" aria-label="Manage Folders">
        <div class="fm-head">
          <Icon name="folder" />
          <h3 class="fm-title">Manage Folders</h3>
          <span class="spacer" />
          <button type="button" class="link" onClick={onClose}>
            Close
          </button>
        </div>
        {error ? (
          <div class="form-error fm-error" role="alert">
            {error}
          </div>
        ) : null}
        <div class="fm-body">
          <ul class="fm-list" aria-label="Shared folders">
            {ids.length === 0 ? <li class="muted fm-none">No folders yet.</li> : null}
            {ids.map((id) => {
              const f = folders[id]!;
              return (
                <li key={id}>
                  <button
                    type="button"
                    class={id === selected ? 'fm-item active' : 'fm-item'}
                    aria-current={id === selected ? 'true' : undefined}
                    data-folder-id={id}
                    onClick={() => select(id)}
                  >
                    <Icon name={isDefault(f) ? 'star' : 'folder'} />
                    <span class="fm-item-text">
                      <span class="fm-item-name">
                        {text(f.name)}
                        {isProtected(f) ? <Icon name="lock" class="fm-lock" /> : null}
                      </span>
                      <span class="fm-item-type muted">{typeLabel(shownType(f))}</span>
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>

          {folder ? (
            <div class="fm-detail">
              <div class="fm-detail-head">
                <Icon name={isDefault(folder) ? 'star' : 'folder'} class="fm-detail-icon" />
                <div class="fm-detail-text">
                  <div class="fm-detail-name">
                    <span>{text(folder.name)}</span>
                    {isDefault(folder) ? <span class="fm-tag">Default</span> : null}
                    {isProtected(folder) ? (
                      <span class="fm-tag fm-tag-lock" data-testid="protected-badge">
                        <Icon name="lock" />
                        Protected
                      </span>
                    ) : null}
                  </div>
                  <div class="fm-path muted" title={text(folder.path)}>
                    {text(folder.path)}
                  </div>
                </div>
              </div>

              <section class="fm-section">
                <h4>Folder</h4>
                <div class="fm-buttons">
                  <button type="button" class="btn btn-sm" disabled={busy} onClick={() => void rename()}>
                    <Icon name="edit" />
                    Rename
                  </button>
                  <button type="button" class="btn btn-sm" disabled={busy} onClick={() => void changeLocation()}>
                    <Icon name="folder" />
                    Change location…
                  </button>
                  {isDefault(folder) ? null : (
                    <button type="button" class="btn btn-sm" disabled={busy} onClick={() => void setDefault()}>
                      <Icon name="star" />
                      Set default
                    </button>
                  )}
                  <button
                    type="button"
                    class="btn btn-sm btn-danger"
                    disabled={busy || isDefault(folder)}
                    title={isDefault(folder) ? "The default folder can't be removed" : undefined}
                    onClick={() => void removeFolder()}
                  >
                    <Icon name="trash" />
                    Remove
                  </button>
                </div>
              </section>

              <section class="fm-section">
                <h4>Who can access this folder</h4>
                <div class="fm-choices" role="radiogroup" aria-label="Who can access this folder">
                  {ACCESS_CHOICES.map((c) => (
                    <button
                      type="button"
                      key={c.type}
                      role="radio"
                      aria-checked={type === c.type ? 'true' : 'false'}
                      class={type === c.type ? 'fm-choice on' : 'fm-choice'}
                      disabled={busy}
                      data-type={c.type}
                      onClick={() => void setAccess(c.type)}
                    >
                      <Icon name={c.icon} />
                      <span class="fm-choice-title">{c.title}</span>
                      <span class="fm-choice-desc muted">{c.description}</span>
                    </button>
                  ))}
                </div>
                {type === 'shared' ? (
                  <div class="fm-devices">
                    <div class="fm-sub">Devices with access</div>
                    {nodes.length === 0 ? (
                      <div class="muted">No other devices are online right now.</div>
                    ) : (
                      nodes.map((n) => {
                        const id = text(n.device_id);
                        return (
                          <label key={id} class="fm-device">
                            <input
                              type="checkbox"
                              checked={allowed.includes(id)}
                              disabled={busy}
                              onChange={(e) => void setDevice(id, e.currentTarget.checked)}
                            />
                            <span>{nodeLabel(n)}</span>
                          </label>
                        );
                      })
                    )}
                  </div>
                ) : null}
              </section>

              <section class="fm-section">
                <h4>On this PC</h4>
                {hasShare(folder) ? null : (
                  <div class="fm-row">
                    <span class="fm-row-label">Network access</span>
                    <div class="fm-segments" role="group" aria-label="Network access">
                      {SHARE_MODES.map((m) => (
                        <button
                          type="button"
                          key={m.mode}
                          class={mode === m.mode ? 'fm-segment on' : 'fm-segment'}
                          aria-pressed={mode === m.mode ? 'true' : 'false'}
                          title={m.title}
                          disabled={busy}
                          onClick={() => setMode(m.mode)}
                        >
                          {m.label}
                        </button>
                      ))}
                    </div>
                  </div>
                )}
                <div class="fm-buttons">
                  <button type="button" class="btn btn-sm" disabled={busy} onClick={() => void shortcut()}>
                    <Icon name="link" />
                    Desktop shortcut
                  </button>
                  <button
                    type="button"
                    class={hasShare(folder) ? 'btn btn-sm on' : 'btn btn-sm'}
                    aria-pressed={hasShare(folder) ? 'true' : 'false'}
                    disabled={busy}
                    onClick={() => void networkShare()}
                  >
                    <Icon name="net" />
                    {hasShare(folder) ? 'Stop network share' : 'Share on network (SMB)'}
                  </button>
                  <button type="button" class="btn btn-sm" disabled={busy} onClick={() => void password()}>
                    <Icon name="key" />
                    {isProtected(folder) ? 'Change password' : 'Set password'}
                  </button>
                </div>
                <p class="fm-note muted">{pcNote(folder)}</p>
              </section>
            </div>
          ) : null}
        </div>
      </div>
    </div>,
    document.body,
  );
}
