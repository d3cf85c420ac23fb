// The account's other devices as the side bar, the devices screen and the remote browser see them: the node
// list, its order, the pins, and the URLs of the proxy routes that reach another device through this node.
import { seg, withQuery } from './api';
import { plural } from './format';
import { entriesOf, itemsText, type ListEntry } from './myFiles';
import { readPinnedDevices, writePinnedDevices } from './storage';

export const NODE_POLL_MS = 10_000;
export const SIDEBAR_LIMIT = 5;

// One element of GET /api/network/nodes, with every member read as the screens use it.
export interface DeviceNode {
  device_id: string;
  device_name: string;
  hostname: string;
  ip_address: string;
  platform_type: string;
  status: string;
  is_self: boolean;
  transport: string;
  vpn_ip: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// The other devices of a node-list reply (this device and anything that is not an object left out).
export function otherNodes(reply: unknown): DeviceNode[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((n): n is Record<string, unknown> => Boolean(n) && typeof n === 'object' && !Array.isArray(n))
    .filter((n) => n.is_self !== true)
    .map((n) => ({
      device_id: text(n.device_id),
      device_name: text(n.device_name),
      hostname: text(n.hostname),
      ip_address: text(n.ip_address),
      platform_type: text(n.platform_type),
      status: text(n.status),
      is_self: false,
      transport: text(n.transport),
      vpn_ip: text(n.vpn_ip),
    }));
}

export const isOnline = (node: DeviceNode): boolean => node.status === 'online';
export const isVpn = (node: DeviceNode): boolean => node.transport === 'vpn';

const MOBILE_PLATFORM = /ios|iphone|android|mobile/i;

// Phones and tablets get the phone icon.
export const isMobile = (node: Pick<DeviceNode, 'device_id' | 'platform_type'>): boolean =>
  node.device_id.startsWith('mobile_') || MOBILE_PLATFORM.test(node.platform_type);

// The address shown for a device: its VPN address when it is reached over the VPN.
export const shownAddress = (node: DeviceNode): string =>
  isVpn(node) ? node.vpn_ip || node.ip_address : node.ip_address;

// Pinned online, pinned offline, the rest online, the rest offline; by name within each group.
export function sortDevices(nodes: readonly DeviceNode[], pinned: ReadonlySet<string>): DeviceNode[] {
  const key = (n: DeviceNode) => (pinned.has(n.device_id) ? 0 : 2) + (isOnline(n) ? 0 : 1);
  return [...nodes].sort((a, b) => key(a) - key(b) || a.device_name.localeCompare(b.device_name));
}

// The search of the devices screen: name or platform in any letter case, or the LAN address.
export function filterDevices(nodes: readonly DeviceNode[], query: string): DeviceNode[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...nodes];
  return nodes.filter(
    (n) =>
      n.device_name.toLowerCase().includes(q) || n.ip_address.includes(q) || n.platform_type.toLowerCase().includes(q),
  );
}

export const seeAllText = (n: number): string => `See all ${n} device${plural(n)} →`;

// Pins live in the browser profile; a change is announced so every list on the page re-sorts at once.
export const PINS_EVENT = 'tessary-pinned-devices';

export function togglePinned(deviceId: string): Set<string> {
  const pins = readPinnedDevices();
  if (pins.has(deviceId)) pins.delete(deviceId);
  else pins.add(deviceId);
  writePinnedDevices(pins);
  window.dispatchEvent(new Event(PINS_EVENT));
  return pins;
}

// ---- The remote browser ----

export interface RemoteFolder {
  folder_id: string;
  name: string;
}

// The `folders` of a remote folder-list reply (a missing name reads as empty).
export function remoteFoldersOf(reply: unknown): RemoteFolder[] {
  const list = (reply as { folders?: unknown } | null)?.folders;
  if (!Array.isArray(list)) return [];
  return list
    .filter((f): f is Record<string, unknown> => Boolean(f) && typeof f === 'object')
    .map((f) => ({ folder_id: text(f.folder_id), name: text(f.name) }))
    .filter((f) => f.folder_id !== '');
}

// The entries of a remote listing reply; a reply without a `files` array is an empty folder.
export const remoteEntriesOf = (reply: unknown): ListEntry[] =>
  entriesOf((reply as { files?: unknown } | null)?.files);

// Where a remote request points: the folder, the subfolder, and the folder's password once one was typed.
export interface RemotePlace {
  folderId: string;
  subpath: string;
  password?: string;
}

const base = (deviceId: string) => `/api/remote/${seg(deviceId)}`;
const placeQuery = (p: RemotePlace) => ({ folder_id: p.folderId, subpath: p.subpath, password: p.password });

export const remoteFoldersUrl = (deviceId: string): string => `${base(deviceId)}/folders`;
export const remoteListingUrl = (deviceId: string, p: RemotePlace): string =>
  withQuery(`${base(deviceId)}/files`, placeQuery(p));
// The same URL serves the download (GET) and the deletion (DELETE) of one file.
export const remoteFileUrl = (deviceId: string, p: RemotePlace, name: string): string =>
  withQuery(`${base(deviceId)}/files/${seg(name)}`, placeQuery(p));
export const remoteZipUrl = (deviceId: string, p: RemotePlace, name: string): string =>
  withQuery(`${base(deviceId)}/folders/${seg(name)}/download`, placeQuery(p));
export const remoteUploadUrl = (deviceId: string): string => `${base(deviceId)}/upload`;

// How a download of a remote entry goes through the save helper.
export function remoteDownloadOf(
  deviceId: string,
  p: RemotePlace,
  entry: ListEntry,
): { url: string; filename: string } {
  return entry.type === 'folder'
    ? { url: remoteZipUrl(deviceId, p, entry.name), filename: `${entry.name}.zip` }
    : { url: remoteFileUrl(deviceId, p, entry.name), filename: entry.name };
}

// The relay answers "Password required for this folder" when the other device wants the folder's password.
export const needsPassword = (message: string): boolean => /password required/i.test(message);

export const passwordQuestion = (folderName: string): string =>
  `"${folderName || 'This folder'}" is password-protected. Enter password:`;

// The closing toast of "Send files": [text, failed?].
export function sentToast(ok: number, failed: number, deviceName: string): [string, boolean] {
  if (failed > 0) return [`Sent ${ok}, ${failed} failed`, true];
  return [`✓ Sent ${ok} file${plural(ok)} to ${deviceName}`, false];
}

export const bulkDeleteTitle = (n: number): string => `Delete ${itemsText(n)}?`;
