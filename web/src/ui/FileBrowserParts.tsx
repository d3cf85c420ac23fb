// The pieces a folder listing screen is made of (My Files, the remote browser): folder chooser, upload bar,
// breadcrumbs, error line, selection bar and the entry rows. The screens keep the state and the requests.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { failureText, saveToDownloads } from '../api';
import { sizeText } from '../format';
import { crumbs, isFolder, type ListEntry } from '../myFiles';
import { allSelected, clickRow, selectedInOrder, toggleActive, toggleAll, type SelectionState } from '../selection';
import { confirmDialog } from './dialogs';
import { Icon, type IconName } from './icons';
import { SelectBox, SelectionBar } from './SelectionBar';
import { toast, toastError } from './toast';

// The folder and subpath shown. `place` holds them too, for the requests in flight: a reply for a place the
// user has left is dropped.
export function usePlace() {
  const [folderId, setFolderId] = useState('');
  const [subpath, setSubpath] = useState('');
  const place = useRef({ folderId: '', subpath: '' });
  const go = (id: string, sp: string) => {
    place.current = { folderId: id, subpath: sp };
    setFolderId(id);
    setSubpath(sp);
  };
  return { folderId, subpath, place, go };
}

// Asks before deleting for good; true once the user agreed.
export const confirmDelete = (title: string, message: string): Promise<boolean> =>
  confirmDialog({ title, message, confirmLabel: 'Delete', danger: true });

// Shows a [message, isError] pair as the matching toast.
export const toastResult = ([message, isError]: [string, boolean]): void => (isError ? toastError : toast)(message);

type SelectionUpdate = (update: (s: SelectionState) => SelectionState) => void;

export function FolderChooser(p: {
  name: string;
  value: string;
  disabled: boolean;
  onChange: (folderId: string) => void;
  children: ComponentChildren;
}) {
  return (
    <label class={p.disabled ? 'folder-chooser disabled' : 'folder-chooser'}>
      <Icon name="folder" />
      <span class="folder-chooser-name">{p.name || 'Folder'}</span>
      <Icon name="arrow-down" class="chevron" />
      <select aria-label="Folder" value={p.value} disabled={p.disabled} onChange={(e) => p.onChange(e.currentTarget.value)}>
        {p.children}
      </select>
    </label>
  );
}

// The toolbar button that turns row selection on and off; `title` is its hint while selection is off.
export function SelectToggle(p: { selecting: boolean; title: string; disabled: boolean; onSel: SelectionUpdate }) {
  return (
    <button
      type="button"
      class={p.selecting ? 'btn btn-sm active' : 'btn btn-sm'}
      title={p.selecting ? 'Exit selection' : p.title}
      disabled={p.disabled}
      onClick={() => p.onSel(toggleActive)}
    >
      <Icon name="check" />
      {p.selecting ? 'Done' : 'Select'}
    </button>
  );
}

// The share of an upload sent so far (0 to 1); nothing while no upload runs.
export function UploadProgress({ fraction }: { fraction: number | null }) {
  if (fraction === null) return null;
  const percent = Math.round(fraction * 100);
  return (
    <div class="upload-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <span style={{ width: `${percent}%` }} />
    </div>
  );
}

// The way from the folder's top (`rootName`) down to `subpath`; nothing at the top itself.
export function Breadcrumbs(p: { subpath: string; rootName: string; onGo: (subpath: string) => void }) {
  if (!p.subpath) return null;
  return (
    <nav class="crumbs" aria-label="Breadcrumbs">
      <button type="button" class="link" onClick={() => p.onGo('')}>
        {p.rootName}
      </button>
      {crumbs(p.subpath).map((c) => (
        <span key={c.path}>
          {' / '}
          <button type="button" class="link" onClick={() => p.onGo(c.path)}>
            {c.name}
          </button>
        </span>
      ))}
    </nav>
  );
}

export function ErrorLine({ message }: { message: string }) {
  if (!message) return null;
  return (
    <div class="form-error files-error" role="alert">
      {message}
    </div>
  );
}

// The selection bar over `entries`, shown while selection is on.
export function FileSelectionBar(p: {
  entries: ListEntry[];
  sel: SelectionState;
  onSel: SelectionUpdate;
  busy: boolean;
  progress: string;
  onDownload: () => void;
  onDelete: () => void;
}) {
  if (!p.sel.active) return null;
  const names = p.entries.map((e) => e.name);
  return (
    <SelectionBar
      selectedCount={selectedInOrder(p.sel, names).length}
      total={p.entries.length}
      allSelected={allSelected(p.sel, names)}
      busy={p.busy}
      progress={p.progress}
      onToggleAll={() => p.onSel((s) => toggleAll(s, names))}
      onDownload={p.onDownload}
      onDelete={p.onDelete}
      onDone={() => p.onSel(toggleActive)}
    />
  );
}

export interface FileRowsProps {
  entries: ListEntry[];
  sel: SelectionState;
  onSel: SelectionUpdate;
  iconOf: (entry: ListEntry) => IconName;
  // The hint on a file's name where clicking opens the file; without it only folders open.
  openFileTitle?: string;
  // Called for a clicked folder, and for a clicked file where files open.
  onOpen: (entry: ListEntry) => void;
  // The entries whose downloads are under way (each has its own).
  saving: ReadonlySet<string>;
  // An action of the screen runs (the selection bar waits for it); where `lockDeletes` is set the delete buttons
  // wait too. A download button waits only for its own entry's download.
  working: boolean;
  lockDeletes?: boolean;
  deleteTitle: string;
  // An empty list says nothing (a listing on its way, or a failure shown elsewhere): no "empty" line then.
  quietWhenEmpty?: boolean;
  onDownload: (entry: ListEntry) => void;
  onDelete: (entry: ListEntry) => void;
}

export function FileRows(p: FileRowsProps) {
  if (p.entries.length === 0) return p.quietWhenEmpty ? null : <div class="files-empty muted">This folder is empty</div>;
  const selecting = p.sel.active;
  const names = p.entries.map((e) => e.name);
  return (
    <ul class={selecting ? 'file-list selecting' : 'file-list'}>
      {p.entries.map((entry) => {
        const folderEntry = isFolder(entry);
        const opens = folderEntry || p.openFileTitle !== undefined;
        const picked = p.sel.selected.has(entry.name);
        const onPick = (e: MouseEvent) => p.onSel((s) => clickRow(s, names, entry.name, e.shiftKey));
        const onHit = (e: MouseEvent) => {
          if (selecting) onPick(e);
          else if (opens) p.onOpen(entry);
        };
        const hitTitle = selecting ? 'Click to select' : folderEntry ? 'Open folder' : p.openFileTitle;
        return (
          <li key={entry.name} class={picked ? 'file-row picked' : 'file-row'} data-name={entry.name}>
            {selecting ? <SelectBox checked={picked} onClick={onPick} /> : null}
            <button type="button" class="file-icon" title={hitTitle} onClick={onHit}>
              <Icon name={p.iconOf(entry)} />
            </button>
            <div class="file-text">
              <button
                type="button"
                class={selecting || opens ? 'file-name' : 'file-name plain'}
                title={hitTitle}
                onClick={onHit}
              >
                {entry.name}
              </button>
              <div class="file-meta muted">{folderEntry ? 'Folder' : sizeText(entry.size)}</div>
            </div>
            {selecting ? null : (
              <div class="file-actions">
                <button
                  type="button"
                  class="icon-btn"
                  title={folderEntry ? 'Download as .zip' : 'Download'}
                  aria-label={folderEntry ? 'Download as .zip' : 'Download'}
                  disabled={p.saving.has(entry.name)}
                  onClick={() => p.onDownload(entry)}
                >
                  {p.saving.has(entry.name) ? <span class="files-spinner" /> : <Icon name="download" />}
                </button>
                <button
                  type="button"
                  class="icon-btn danger"
                  title={p.deleteTitle}
                  aria-label={p.deleteTitle}
                  disabled={p.lockDeletes === true && p.working}
                  onClick={() => p.onDelete(entry)}
                >
                  <Icon name="trash" />
                </button>
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export interface FileListingProps extends FileRowsProps {
  // The share of the running upload sent so far, null while none runs.
  uploaded: number | null;
  subpath: string;
  rootName: string;
  onGo: (subpath: string) => void;
  error: string;
  progress: string;
  onBulkDownload: () => void;
  onBulkDelete: () => void;
}

// Everything below the toolbar: upload bar, breadcrumbs, error line, selection bar and the rows.
export function FileListing(p: FileListingProps) {
  return (
    <>
      <UploadProgress fraction={p.uploaded} />
      <Breadcrumbs subpath={p.subpath} rootName={p.rootName} onGo={p.onGo} />
      <ErrorLine message={p.error} />
      <FileSelectionBar
        entries={p.entries}
        sel={p.sel}
        onSel={p.onSel}
        busy={p.working}
        progress={p.progress}
        onDownload={p.onBulkDownload}
        onDelete={p.onBulkDelete}
      />
      <FileRows {...p} />
    </>
  );
}

// Saves one entry into the downloads folder and tells the user where it went, or why it did not.
export async function saveEntry(target: () => { url: string; filename: string }): Promise<void> {
  try {
    const { url, filename } = target();
    const path = await saveToDownloads(url, filename);
    toast(path ? `✓ Saved to ${path}` : '✓ Saved');
  } catch (e) {
    toastError(`Download failed: ${failureText(e)}`);
  }
}

// The downloads under way, one slot per entry name: a second download never takes the first one's spinner.
export function useSavingSlots(alive: { current: boolean }) {
  const [saving, setSaving] = useState<ReadonlySet<string>>(new Set());
  const change = (name: string, on: boolean) =>
    setSaving((now) => {
      const next = new Set(now);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });
  const track = async (name: string, work: () => Promise<void>) => {
    change(name, true);
    try {
      await work();
    } finally {
      if (alive.current) change(name, false);
    }
  };
  return { saving, track };
}

// Runs `each` over `list` one item at a time, showing "<verb> i of n…" through `onProgress`. Counts what
// worked and what failed, and keeps the last text an item gave back.
export async function runEach<T>(
  list: T[],
  verb: string,
  onProgress: (text: string) => void,
  each: (item: T) => Promise<string | void>,
): Promise<{ ok: number; failed: number; last: string }> {
  let ok = 0;
  let failed = 0;
  let last = '';
  for (const item of list) {
    onProgress(`${verb} ${ok + failed + 1} of ${list.length}…`);
    try {
      last = (await each(item)) ?? last;
      ok += 1;
    } catch {
      failed += 1;
    }
  }
  return { ok, failed, last };
}
