// The remote browser: a modal in which the user browses the shared folders of another device through this
// node's relay, downloads, deletes and sends files. Passwords typed here live only as long as the modal.
import { createPortal } from 'preact/compat';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, apiUpload, failureText, saveToDownloads } from '../api';
import {
  bulkDeleteTitle,
  needsPassword,
  passwordQuestion,
  remoteDownloadOf,
  remoteEntriesOf,
  remoteFileUrl,
  remoteFoldersOf,
  remoteFoldersUrl,
  remoteListingUrl,
  remoteUploadUrl,
  sentToast,
  type RemoteFolder,
  type RemotePlace,
} from '../devices';
import { bulkDeletedToast, bulkSavedToast, childPath, isFolder, type ListEntry } from '../myFiles';
import { clearSelected, emptySelection, resetForListing, type SelectionState } from '../selection';
import { promptDialog } from '../ui/dialogs';
import { Icon } from '../ui/icons';
import {
  confirmDelete,
  ErrorLine,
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
import './files.css';
import './devices.css';

export interface RemoteDevice {
  device_id: string;
  device_name: string;
  mobile?: boolean;
}

export interface RemoteBrowserProps {
  device: RemoteDevice;
  onClose: () => void;
}

const httpFallback = (status: number) => `HTTP ${status}`;

export function RemoteBrowser({ device, onClose }: RemoteBrowserProps) {
  const deviceId = device.device_id;
  const deviceName = device.device_name;
  const [folders, setFolders] = useState<RemoteFolder[]>([]);
  const [loading, setLoading] = useState(true);
  const { folderId, subpath, place, go } = usePlace();
  const [entries, setEntries] = useState<ListEntry[]>([]);
  const [error, setError] = useState('');
  const [working, setWorking] = useState(false);
  const [sel, setSel] = useState<SelectionState>(emptySelection);
  const [progress, setProgress] = useState('');
  const [sent, setSent] = useState<number | null>(null);
  // A listing is on its way (or waits for a password): an empty list says nothing yet.
  const [pending, setPending] = useState(false);
  const filesInput = useRef<HTMLInputElement>(null);

  // Folder id -> the password typed for it in this modal.
  const passwords = useRef(new Map<string, string>());
  const folderList = useRef<RemoteFolder[]>([]);
  const alive = useRef(true);
  const { saving, track } = useSavingSlots(alive);

  const at = (id: string, sp: string): RemotePlace => ({ folderId: id, subpath: sp, password: passwords.current.get(id) });

  // The listing of the current place. A folder that wants its password asks for it, and asks again while the
  // other device refuses what was typed.
  const loadListing = useCallback(async () => {
    const { folderId: id, subpath: sp } = place.current;
    if (!id) return;
    const same = () => alive.current && place.current.folderId === id && place.current.subpath === sp;
    setError('');
    setPending(true);
    try {
      for (;;) {
        try {
          const reply = await api<unknown>(remoteListingUrl(deviceId, at(id, sp)));
          if (same()) setEntries(remoteEntriesOf(reply));
          return;
        } catch (e) {
          if (!same()) return;
          setEntries([]);
          const message = failureText(e);
          if (!needsPassword(message)) {
            setError(message);
            return;
          }
          const name = folderList.current.find((f) => f.folder_id === id)?.name ?? '';
          const answer = await promptDialog({ message: passwordQuestion(name), password: true });
          if (!same()) return;
          if (!answer) {
            setError('Password required to browse this folder.');
            return;
          }
          passwords.current.set(id, answer);
        }
      }
    } finally {
      if (same()) setPending(false);
    }
  }, [deviceId]);

  useEffect(() => {
    alive.current = true;
    api<unknown>(remoteFoldersUrl(deviceId))
      .then((reply) => {
        if (!alive.current) return;
        const list = remoteFoldersOf(reply);
        folderList.current = list;
        setFolders(list);
        setLoading(false);
        if (list[0]) go(list[0].folder_id, '');
      })
      .catch((e) => {
        if (!alive.current) return;
        setError(failureText(e));
        setLoading(false);
      });
    return () => {
      alive.current = false;
    };
  }, [deviceId]);

  useEffect(() => {
    setSel(resetForListing);
    void loadListing();
  }, [folderId, subpath]);

  const folder = folders.find((f) => f.folder_id === folderId);
  const folderName = folder?.name ?? '';

  const download = (entry: ListEntry) => track(entry.name, () => saveEntry(() => remoteDownloadOf(deviceId, at(folderId, subpath), entry)));

  const remove = async (entry: ListEntry) => {
    const ok = await confirmDelete('Delete this item?', `"${entry.name}" will be permanently deleted on ${deviceName}.`);
    if (!ok) return;
    setWorking(true);
    try {
      await api(remoteFileUrl(deviceId, at(folderId, subpath), entry.name), { method: 'DELETE' });
      toast(`✓ Deleted ${entry.name}`);
      await loadListing();
    } catch (e) {
      toastError(`Delete failed: ${failureText(e)}`);
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const bulkDownload = async () => {
    const list = entries.filter((e) => sel.selected.has(e.name));
    if (!list.length) return;
    const where = at(folderId, subpath);
    setWorking(true);
    const { ok, failed, last } = await runEach(list, 'Downloading', setProgress, (entry) => {
      const { url, filename } = remoteDownloadOf(deviceId, where, entry);
      return saveToDownloads(url, filename);
    });
    if (alive.current) {
      setProgress('');
      setWorking(false);
      setSel(clearSelected);
    }
    toastResult(bulkSavedToast(ok, failed, last));
  };

  const bulkDelete = async () => {
    const list = entries.filter((e) => sel.selected.has(e.name));
    if (!list.length) return;
    const confirmed = await confirmDelete(
      bulkDeleteTitle(list.length),
      `These will be permanently deleted on ${deviceName}.`,
    );
    if (!confirmed) return;
    const where = at(folderId, subpath);
    setWorking(true);
    const { ok, failed } = await runEach(list, 'Deleting', setProgress, async (entry) => {
      await api(remoteFileUrl(deviceId, where, entry.name), { method: 'DELETE' });
    });
    if (alive.current) {
      setProgress('');
      setSel(clearSelected);
      await loadListing();
      setWorking(false);
    }
    toastResult(bulkDeletedToast(ok, failed));
  };

  // Each chosen file goes to the selected folder on its own; the other device decides where it lands.
  const sendFiles = async (input: HTMLInputElement) => {
    const files = [...(input.files ?? [])];
    const id = place.current.folderId;
    if (!files.length || !id) {
      input.value = '';
      return;
    }
    setWorking(true);
    let ok = 0;
    let failed = 0;
    let lastFailure = '';
    for (const [i, file] of files.entries()) {
      if (files.length > 1) setProgress(`Sending ${i + 1} of ${files.length}…`);
      setSent(0);
      const form = new FormData();
      form.append('file', file, file.name);
      form.append('folder_id', id);
      try {
        await apiUpload(remoteUploadUrl(deviceId), form, httpFallback, (f) => alive.current && setSent(f));
        ok += 1;
      } catch (e) {
        failed += 1;
        lastFailure = failureText(e);
      }
    }
    toastResult(sentToast(ok, failed, deviceName));
    input.value = '';
    if (!alive.current) return;
    await loadListing();
    // The toast only counts; the reason of the last failure stays readable in the modal.
    if (lastFailure && alive.current) setError(lastFailure);
    if (alive.current) {
      setProgress('');
      setWorking(false);
      setSent(null);
    }
  };

  const selecting = sel.active;
  const title = `${deviceName} — Remote files`;

  const body = () => {
    if (loading) return <div class="rb-status muted">{`Connecting to ${deviceName}…`}</div>;
    if (folders.length === 0) {
      return error ? <ErrorLine message={error} /> : <div class="rb-status muted">No accessible folders on this device</div>;
    }
    return (
      <>
        <div class="files-toolbar">
          <FolderChooser name={folderName} value={folderId} disabled={working} onChange={(id) => go(id, '')}>
            {folders.map((f) => (
              <option key={f.folder_id} value={f.folder_id}>
                {f.name || f.folder_id}
              </option>
            ))}
          </FolderChooser>
          <SelectToggle
            selecting={selecting}
            title="Select multiple items"
            disabled={working || entries.length === 0}
            onSel={setSel}
          />
          {progress && !selecting ? <span class="rb-note muted">{progress}</span> : null}
          <span class="spacer" />
          <button
            type="button"
            class="btn btn-sm btn-primary"
            title={`Send one or more files to ${deviceName}`}
            disabled={working || !folderId}
            onClick={() => filesInput.current?.click()}
          >
            <Icon name="send" />
            Send files
          </button>
        </div>

        <FileListing
          uploaded={sent}
          subpath={subpath}
          rootName={folderName || 'Folder'}
          onGo={(sp) => go(folderId, sp)}
          error={error}
          {...{ entries, sel, saving, working, progress }}
          onSel={setSel}
          onBulkDownload={() => void bulkDownload()}
          onBulkDelete={() => void bulkDelete()}
          iconOf={(entry) => (isFolder(entry) ? 'folder' : 'doc')}
          onOpen={(entry) => go(folderId, childPath(subpath, entry.name))}
          lockDeletes
          deleteTitle="Delete on remote device"
          quietWhenEmpty={Boolean(error) || pending}
          onDownload={(entry) => void download(entry)}
          onDelete={(entry) => void remove(entry)}
        />
      </>
    );
  };

  return createPortal(
    <div
      class="modal-overlay show rb-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="modal-box rb" role="dialog" aria-modal="true" aria-label={title} data-device-id={deviceId}>
        <div class="rb-head">
          <Icon name={device.mobile ? 'phone' : 'desktop'} />
          <h3 class="rb-title">{title}</h3>
          <span class="spacer" />
          <button type="button" class="icon-btn" title="Close" aria-label="Close" onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        {body()}
        <input
          ref={filesInput}
          type="file"
          multiple
          hidden
          data-testid="send-files"
          onChange={(e) => void sendFiles(e.currentTarget)}
        />
      </div>
    </div>,
    document.body,
  );
}
