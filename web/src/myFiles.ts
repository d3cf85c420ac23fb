// What the My Files screen and the folder manager compute from the node's folder map and listings.
import { plural } from './format';
import { seg, withQuery } from './api';
import type { IconName } from './ui/icons';

export interface FolderPermissionsRecord {
  type?: unknown;
  allowed_devices?: unknown;
}

// One member of `shared_folders`; every member may be missing or of another kind in a hand-edited file.
export interface FolderRecord {
  name?: unknown;
  path?: unknown;
  is_default?: unknown;
  password_protected?: unknown;
  permissions?: unknown;
  smb_share_enabled?: unknown;
  smb_share_name?: unknown;
  smb_read_only?: unknown;
  smb_private?: unknown;
}

export type FolderMap = Record<string, FolderRecord>;

export interface ListEntry {
  name: string;
  type: string;
  size: number;
}

export const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// The `shared_folders` object of a folder-list reply (an empty map for anything else).
export function folderMapOf(reply: unknown): FolderMap {
  const map = (reply as { shared_folders?: unknown } | null)?.shared_folders;
  if (!map || typeof map !== 'object' || Array.isArray(map)) return {};
  const out: FolderMap = {};
  for (const [id, value] of Object.entries(map as Record<string, unknown>)) {
    out[id] = value && typeof value === 'object' && !Array.isArray(value) ? (value as FolderRecord) : {};
  }
  return out;
}

// The folder to show after a load: the asked-for one, else the current one, else the default, else the first.
export function chooseFolder(map: FolderMap, wanted: string | undefined, current: string): string {
  const ids = Object.keys(map);
  // Own members only: "__proto__" or "toString" name no folder.
  if (wanted && Object.hasOwn(map, wanted)) return wanted;
  if (current && Object.hasOwn(map, current)) return current;
  return ids.find((id) => map[id]!.is_default === true) ?? ids[0] ?? '';
}

// The entries of a listing reply, in the server's order; members of the wrong kind read as empty.
export function entriesOf(reply: unknown): ListEntry[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((e): e is Record<string, unknown> => Boolean(e) && typeof e === 'object')
    .map((e) => ({
      name: text(e.name),
      type: text(e.type),
      size: typeof e.size === 'number' && Number.isFinite(e.size) ? e.size : 0,
    }));
}

export const isFolder = (entry: ListEntry): boolean => entry.type === 'folder';

const VIDEO = new Set(['mov', 'mp4', 'm4v', 'avi', 'mkv', 'webm']);

// The icon of a listing row.
export function entryIcon(entry: ListEntry): IconName {
  if (isFolder(entry)) return 'folder';
  const dot = entry.name.lastIndexOf('.');
  const ext = dot >= 0 ? entry.name.slice(dot + 1).toLowerCase() : '';
  return VIDEO.has(ext) ? 'video' : 'doc';
}

// The subpath one level further down.
export const childPath = (subpath: string, name: string): string => (subpath ? `${subpath}/${name}` : name);

// The breadcrumb trail below the root: each segment with the subpath that leads to it.
export function crumbs(subpath: string): { name: string; path: string }[] {
  const parts = subpath.split('/').filter(Boolean);
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join('/') }));
}

// The name a picked folder is shared under: its last path segment ("D:\Photos\" gives "Photos").
export function folderNameFromPath(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('\\'), trimmed.lastIndexOf('/'));
  const name = trimmed.slice(cut + 1);
  return name || path;
}

// The folder a saved file landed in: its path without the final "\" or "/" segment.
export function savedFolder(path: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return cut >= 0 ? path.slice(0, cut) : path;
}

// The path a chosen file is uploaded under: relative to the chosen folder when the browser says, else its name.
export function uploadName(file: File): string {
  const relative = (file as File & { webkitRelativePath?: string }).webkitRelativePath;
  return relative || file.name;
}

// URLs of this device's own folders: every file route carries the folder, the subpath and the owner flag.
const ownerQuery = (folderId: string, subpath: string) => ({ folder_id: folderId, subpath, device_owner: 'true' });

export const folderListUrl = (): string => withQuery('/api/folders', { device_owner: 'true' });
export const listingUrl = (folderId: string, subpath: string): string =>
  withQuery('/api/files', { folder: folderId, subpath, device_owner: 'true' });
export const fileUrl = (folderId: string, subpath: string, name: string): string =>
  withQuery(`/api/files/${seg(name)}`, ownerQuery(folderId, subpath));
export const zipUrl = (folderId: string, subpath: string, name: string): string =>
  withQuery(`/api/folders/${seg(name)}/download`, ownerQuery(folderId, subpath));

// How a download of an entry goes through the save helper.
export function downloadOf(folderId: string, subpath: string, entry: ListEntry): { url: string; filename: string } {
  return isFolder(entry)
    ? { url: zipUrl(folderId, subpath, entry.name), filename: `${entry.name}.zip` }
    : { url: fileUrl(folderId, subpath, entry.name), filename: entry.name };
}

export const itemsText = (n: number): string => `${n} item${plural(n)}`;

// The closing toast of a bulk action: [text, failed?].
export function bulkSavedToast(ok: number, failed: number, lastPath: string): [string, boolean] {
  if (failed > 0) return [`Saved ${ok}, ${failed} failed`, true];
  return [`✓ Saved ${itemsText(ok)} to ${savedFolder(lastPath)}`, false];
}

export function bulkDeletedToast(ok: number, failed: number): [string, boolean] {
  if (failed > 0) return [`Deleted ${ok}, ${failed} failed`, true];
  return [`✓ Deleted ${itemsText(ok)}`, false];
}
