// What the network-shares screen reads from the node and works out from it: this PC's shares, the shares other
// devices offer, the hosts found on the network, and the paths a user types.
import { seg } from './api';
import { otherNodes, isOnline, type DeviceNode } from './devices';
import { plural } from './format';

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isRecord = (value: unknown): value is Record<string, unknown> =>
  Boolean(value) && typeof value === 'object' && !Array.isArray(value);

// One element of `shares` of GET /api/smb/shares.
export interface LocalShare {
  name: string;
  path: string;
  unc: string;
  is_app: boolean;
  private: boolean;
  read_only: boolean;
  mapped_letter: string | null;
}

// One element of `shares` of another device's share list.
export interface RemoteShare {
  name: string;
  unc: string;
  read_only: boolean;
}

// One element of `hosts` of GET /api/smb/network-hosts.
export interface NetworkHost {
  name: string;
  unc: string;
}

function listOf(reply: unknown, key: string): Record<string, unknown>[] {
  const list = isRecord(reply) ? reply[key] : undefined;
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

export function localSharesOf(reply: unknown): LocalShare[] {
  return listOf(reply, 'shares').map((s) => {
    const letter = text(s.mapped_letter);
    return {
      name: text(s.name),
      path: text(s.path),
      unc: text(s.unc),
      is_app: s.is_app === true,
      private: s.private === true,
      read_only: s.read_only === true,
      mapped_letter: letter || null,
    };
  });
}

export const remoteSharesOf = (reply: unknown): RemoteShare[] =>
  listOf(reply, 'shares').map((s) => ({ name: text(s.name), unc: text(s.unc), read_only: s.read_only === true }));

export const hostsOf = (reply: unknown): NetworkHost[] =>
  listOf(reply, 'hosts').map((h) => ({ name: text(h.name), unc: text(h.unc) }));

// ---- Shapes of network paths that come from other devices and the network ----

// A host: a name or address of letters and digits (any script), '.', '-' and '_', not starting with '.' or '-'.
const HOST = String.raw`[\p{L}\p{N}_][\p{L}\p{N}._-]{0,252}`;
// A share: what a share name may hold (no separators, wildcards, quotes or control characters), without
// blanks at either end.
const SHARE = String.raw`[^\\/:*?"<>|\p{Cc}\s](?:[^\\/:*?"<>|\p{Cc}]{0,78}[^\\/:*?"<>|\p{Cc}\s])?`;
const HOST_SHARE = new RegExp(String.raw`^\\\\${HOST}\\${SHARE}$`, 'u');
const HOST_ONLY = new RegExp(String.raw`^\\\\${HOST}$`, 'u');

// Whether a path another device sent is a plain \\host\share: only then is it offered to be opened or mapped
// here, so a device cannot make this PC open a web address, a local file or a command-line option.
export const isHostSharePath = (unc: string): boolean => HOST_SHARE.test(unc) && !/^\\\\[^\\]*\\\.+$/.test(unc);

// Whether a host found on the network has the plain \\host form that can be opened.
export const isHostPath = (unc: string): boolean => HOST_ONLY.test(unc);

// ---- The connect box ----

// The path a typed location stands for: a path that starts with two backslashes or an address with "://" is
// used as typed; anything else becomes a network path ("NAS/Media" -> "\\NAS\Media"). Backslashes the user
// typed in front are not doubled again.
export function connectPath(typed: string): string {
  const trimmed = typed.trim();
  if (trimmed.startsWith('\\\\') || trimmed.includes('://')) return trimmed;
  return `\\\\${trimmed.replaceAll('/', '\\').replace(/^\\+/, '')}`;
}

export const CONNECT_PLACEHOLDER = 'e.g.  \\\\NAS\\Media   or   NAS\\Media';

// ---- Texts ----

export const sharesCountText = (n: number): string => `${n} share${plural(n)} on this PC`;

// The "Map drive" button of this PC's shares needs a platform that has drive letters.
export const canMapDrives = (platform: unknown): boolean => /win/i.test(text(platform));

// ---- Other devices ----

// One online other device with its shares, or with the text of why they could not be read.
export interface DeviceGroup {
  node: DeviceNode;
  shares: RemoteShare[];
  error: string | null;
}

// The devices whose shares are asked for: online, not this one, and with an id to ask by.
export const onlineOthers = (reply: unknown): DeviceNode[] =>
  otherNodes(reply).filter((n) => isOnline(n) && n.device_id !== '');

export const remoteSharesUrl = (deviceId: string): string => `/api/remote/${seg(deviceId)}/smb-shares`;

export type ModeName = 'devices' | 'any';

export const MODES: { mode: ModeName; label: string; caption: string }[] = [
  {
    mode: 'devices',
    label: 'My Tessary devices',
    caption: 'Shares on your other Tessary devices — open or map them onto this computer',
  },
  { mode: 'any', label: 'Any device', caption: 'Any SMB host on your network — open or map it onto this computer' },
];

// The busy key of an action on a remote share, a host or a typed location.
export const remoteKey = (unc: string): string => `r:${unc}`;
