// "My Files": this device's shared folders: browse, open, download, upload, delete, add and manage.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, apiUpload, failureText, saveToDownloads, withQuery, seg } from '../api';
import { plural } from '../format';
import {
  bulkDeletedToast,
  bulkSavedToast,
  childPath,
  chooseFolder,
  downloadOf,
  entriesOf,
  entryIcon,
  folderListUrl,
  folderMapOf,
  folderNameFromPath,
  isFolder,
  itemsText,
  listingUrl,
  text,
  uploadName,
  type FolderMap,
  type ListEntry,
} from '../myFiles';
import { clearSelected, emptySelection, resetForListing, type SelectionState } from '../selection';
import { usePoll } from '../ui/hooks';
import { Icon } from '../ui/icons';
import {
  confirmDelete,
  FileListing,
  FolderChooser,
  runEach,
  saveEntry,
  SelectToggle,
  toastResult,
  usePlace,
  useSavingSlots,
} from '../ui/FileBrowserParts';
import { toast, toastError } from '../ui/toast';
import { FolderManager } from './FolderManager';
import type { ScreenProps } from './index';
import './files.css';

export const LISTING_POLL_MS = 8000;
export const FOLDER_MAP_POLL_MS = 15_000;

const httpFallback = (status: number) => `HTTP ${status}`;

export function MyFiles(_props: ScreenProps) {
  const [folders, setFolders] = useState<FolderMap>({});
  const { folderId, subpath, place, go } = usePlace();
  const [entries, setEntries] = useState<ListEntry[]>([]);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const [sel, setSel] = useState<SelectionState>(emptySelection);
  const [progress, setProgress] = useState('');
  const [uploaded, setUploaded] = useState<number | null>(null);
  const [managing, setManaging] = useState(false);
  const filesInput = useRef<HTMLInputElement>(null);
  const dirInput = useRef<HTMLInputElement>(null);

  const alive = useRef(true);
  const { saving, track } = useSavingSlots(alive);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadListing = useCallback(async () => {
    const { folderId: id, subpath: sp } = place.current;
    if (!id) {
      setEntries([]);
      return;
    }
    const same = () => alive.current && place.current.folderId === id && place.current.subpath === sp;
    try {
      const reply = await api<unknown>(listingUrl(id, sp));
      if (!same()) return;
      setEntries(entriesOf(reply));
      setError('');
    } catch (e) {
      if (!same()) return;
      setError(failureText(e));
      setEntries([]);
    }
  }, []);

  // Loads the folder map and picks the folder to show; true when the selection stayed where it was.
  const loadFolders = useCallback(async (wanted?: string): Promise<boolean> => {
    try {
      const map = folderMapOf(await api<unknown>(folderListUrl()));
      if (!alive.current) return true;
      setFolders(map);
      const id = chooseFolder(map, wanted, place.current.folderId);
      if (id === place.current.folderId) return true;
      go(id, '');
      return false;
    } catch (e) {
      if (alive.current) setError(failureText(e));
      return true;
    }
  }, []);

  const reloadAll = async () => {
    if (await loadFolders()) await loadListing();
  };

  useEffect(() => {
    void loadFolders();
    const id = setInterval(() => {
      api<unknown>(folderListUrl())
        .then((reply) => alive.current && setFolders(folderMapOf(reply)))
        .catch(() => undefined);
    }, FOLDER_MAP_POLL_MS);
    return () => clearInterval(id);
  }, []);

  useEffect(() => setSel(resetForListing), [folderId, subpath]);
  usePoll(() => void loadListing(), LISTING_POLL_MS, [folderId, subpath]);

  const folder = folders[folderId];
  const folderName = folder ? text(folder.name) : '';

  const openEntry = async (entry: ListEntry) => {
    if (isFolder(entry)) {
      go(folderId, childPath(subpath, entry.name));
      return;
    }
    try {
      await api('/api/open', { method: 'POST', body: { folder_id: folderId, filename: entry.name, subpath } });
    } catch (e) {
      toastError(`Couldn't open: ${failureText(e)}`);
    }
  };

  const download = (entry: ListEntry) => track(entry.name, () => saveEntry(() => downloadOf(folderId, subpath, entry)));

  const deleteUrl = (name: string) =>
    withQuery(`/api/files/${seg(name)}`, { folder_id: folderId, subpath, device_owner: 'true' });

  const remove = async (entry: ListEntry) => {
    const ok = await confirmDelete('Delete file?', `"${entry.name}" will be permanently deleted.`);
    if (!ok) return;
    setWorking(true);
    try {
      await api(deleteUrl(entry.name), { method: 'DELETE' });
      await loadListing();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setWorking(false);
    }
  };

  const bulkDownload = async () => {
    const list = entries.filter((e) => sel.selected.has(e.name));
    if (!list.length) return;
    setWorking(true);
    const { ok, failed, last } = await runEach(list, 'Downloading', setProgress, (entry) => {
      const { url, filename } = downloadOf(folderId, subpath, entry);
      return saveToDownloads(url, filename);
    });
    setProgress('');
    setWorking(false);
    setSel(clearSelected);
    toastResult(bulkSavedToast(ok, failed, last));
  };

  const bulkDelete = async () => {
    const list = entries.filter((e) => sel.selected.has(e.name));
    if (!list.length) return;
    const confirmed = await confirmDelete(
      `Delete ${itemsText(list.length)}?`,
      'These will be permanently deleted from this device.',
    );
    if (!confirmed) return;
    setWorking(true);
    const { ok, failed } = await runEach(list, 'Deleting', setProgress, async (entry) => {
      await api(deleteUrl(entry.name), { method: 'DELETE' });
    });
    setProgress('');
    setSel(clearSelected);
    await loadListing();
    setWorking(false);
    toastResult(bulkDeletedToast(ok, failed));
  };

  // One file goes to the single-file route; several, or a whole directory, in one multi-file request whose
  // part names carry each file's path below the chosen directory.
  const upload = async (input: HTMLInputElement, wholeFolder: boolean) => {
    const files = [...(input.files ?? [])];
    const id = folderId;
    try {
      if (!files.length || !id) return;
      setWorking(true);
      setUploaded(0);
      try {
        if (files.length === 1 && !wholeFolder) {
          const form = new FormData();
          form.append('folder_id', id);
          form.append('file', files[0]!, files[0]!.name);
          await apiUpload(withQuery('/api/upload', { subpath }), form, httpFallback, setUploaded);
          toast(`✓ Uploaded ${files[0]!.name}`);
        } else {
          const form = new FormData();
          form.append('folder_id', id);
          for (const file of files) form.append('files[]', file, uploadName(file));
          const reply = await apiUpload<{ files?: unknown }>(
            withQuery('/api/upload-folder', { subpath, device_owner: 'true' }),
            form,
            httpFallback,
            setUploaded,
          );
          const count = typeof reply.files === 'number' ? reply.files : 0;
          toast(`✓ Uploaded ${count} file${plural(count)}`);
        }
        await loadListing();
      } catch (e) {
        const message = failureText(e);
        setError(message);
        toastError(message);
      }
    } finally {
      input.value = '';
      if (alive.current) {
        setWorking(false);
        setUploaded(null);
      }
    }
  };

  const addFolder = async () => {
    setWorking(true);
    try {
      const picked = await api<{ path?: unknown }>('/api/pick-folder', { method: 'POST' });
      const path = text(picked.path);
      if (!path) return;
      const name = folderNameFromPath(path);
      const reply = await api<{ folder_id?: unknown }>('/api/folders/add', { method: 'POST', body: { name, path } });
      await loadFolders(text(reply.folder_id));
      toast(`✓ Sharing ${name}`);
    } catch (e) {
      const message = failureText(e);
      setError(message);
      toastError(message);
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  useEffect(() => {
    dirInput.current?.setAttribute('webkitdirectory', '');
    dirInput.current?.setAttribute('directory', '');
  }, []);

  const selecting = sel.active;
  const folderIds = Object.keys(folders);

  return (
    <section class="panel files" data-screen="files">
      <header class="files-head">
        <h2 class="files-title">My Files</h2>
        <span class="muted" data-testid="item-count">
          {itemsText(entries.length)}
        </span>
        {working ? <span class="muted working">Working…</span> : null}
      </header>

      <div class="files-toolbar">
        <FolderChooser name={folderName} value={folderId} disabled={working} onChange={(id) => go(id, '')}>
          {folderIds.length === 0 ? <option value="">Folder</option> : null}
          {folderIds.map((id) => (
            <option key={id} value={id}>
              {`${text(folders[id]!.name)} (${text(folders[id]!.path)})`}
            </option>
          ))}
        </FolderChooser>
        <button type="button" class="btn btn-sm" title="Refresh this folder" disabled={working} onClick={() => void reloadAll()}>
          <Icon name="refresh" />
          Refresh
        </button>
        <SelectToggle
          selecting={selecting}
          title="Select multiple files"
          disabled={working || entries.length === 0}
          onSel={setSel}
        />
        <span class="spacer" />
        <button
          type="button"
          class="btn btn-sm"
          title="Upload one or more files"
          disabled={working || !folderId}
          onClick={() => filesInput.current?.click()}
        >
          <Icon name="up" />
          Upload files
        </button>
        <button type="button" class="btn btn-sm" disabled={working || !folderId} onClick={() => dirInput.current?.click()}>
          <Icon name="folder-plus" />
          Upload folder
        </button>
        <button type="button" class="btn btn-sm" disabled={working} onClick={() => void addFolder()}>
          <Icon name="plus" />
          Add
        </button>
        <button type="button" class="btn btn-sm btn-primary" disabled={working} onClick={() => setManaging(true)}>
          <Icon name="gear" />
          Manage
        </button>
        <input
          ref={filesInput}
          type="file"
          multiple
          hidden
          data-testid="upload-files"
          onChange={(e) => void upload(e.currentTarget, false)}
        />
        <input
          ref={dirInput}
          type="file"
          hidden
          data-testid="upload-folder"
          onChange={(e) => void upload(e.currentTarget, true)}
        />
      </div>

      <FileListing
        uploaded={uploaded}
        subpath={subpath}
        rootName={folderName || 'root'}
        onGo={(sp) => go(folderId, sp)}
        error={error}
        {...{ entries, sel, saving, working, progress }}
        onSel={setSel}
        onBulkDownload={() => void bulkDownload()}
        onBulkDelete={() => void bulkDelete()}
        iconOf={entryIcon}
        openFileTitle="Open with default app"
        onOpen={(entry) => void openEntry(entry)}
        deleteTitle="Delete"
        onDownload={(entry) => void download(entry)}
        onDelete={(entry) => void remove(entry)}
      />

      {managing ? (
        <FolderManager
          onClose={() => setManaging(false)}
          onChanged={() => void reloadAll()}
        />
      ) : null}
    </section>
  );
}
