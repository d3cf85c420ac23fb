// Who may reach a shared folder and how it is shared on this PC, as the folder manager shows it.
import { text, type FolderRecord } from './myFiles';
import type { IconName } from './ui/icons';

export type AccessType = 'private' | 'shared' | 'account_wide';

export const ACCESS_CHOICES: { type: AccessType; icon: IconName; title: string; description: string }[] = [
  { type: 'private', icon: 'lock', title: 'Private', description: 'Only this device' },
  { type: 'shared', icon: 'users', title: 'Shared', description: 'Only chosen devices' },
  { type: 'account_wide', icon: 'globe', title: 'Account-wide', description: 'All my devices' },
];

function permissionsOf(folder: FolderRecord): { type?: unknown; allowed_devices?: unknown } {
  const p = folder.permissions;
  return p && typeof p === 'object' && !Array.isArray(p) ? (p as { type?: unknown; allowed_devices?: unknown }) : {};
}

// The stored type as shown: "public" is the older name of account-wide, and no type means private. Any other
// stored text is shown as it is.
export function shownType(folder: FolderRecord): string {
  const type = text(permissionsOf(folder).type);
  if (type === 'public') return 'account_wide';
  return type || 'private';
}

export function allowedDevices(folder: FolderRecord): string[] {
  const list = permissionsOf(folder).allowed_devices;
  return Array.isArray(list) ? list.filter((d): d is string => typeof d === 'string') : [];
}

export const typeLabel = (type: string): string => type.replaceAll('_', '-');

export const isDefault = (folder: FolderRecord): boolean => folder.is_default === true;
export const isProtected = (folder: FolderRecord): boolean => folder.password_protected === true;
export const hasShare = (folder: FolderRecord): boolean => folder.smb_share_enabled === true;

export type ShareMode = 'rw' | 'ro' | 'private';

export const SHARE_MODES: { mode: ShareMode; label: string; title: string }[] = [
  { mode: 'rw', label: 'Read / write', title: 'Anyone on your network can read AND write files' },
  { mode: 'ro', label: 'Read-only', title: 'Anyone on your network can view and copy, but not change files' },
  { mode: 'private', label: 'Private', title: "No guest access — others must sign in with this computer's account" },
];

export const shareModeText = (mode: ShareMode): string =>
  mode === 'private' ? 'private' : mode === 'ro' ? 'read-only' : 'read/write';

// The note under the "On this PC" buttons.
export function pcNote(folder: FolderRecord): string {
  const lock = isProtected(folder)
    ? 'Password-protected — other devices must enter it to browse; you always have access. '
    : '';
  const shareName = text(folder.smb_share_name);
  if (hasShare(folder) && shareName) {
    const access =
      folder.smb_private === true ? 'private — sign-in required' : folder.smb_read_only === true ? 'read-only' : 'read/write';
    return `${lock}Shared on your LAN as "${shareName}" (${access}). To change access, stop the share and share it again.`;
  }
  return `${lock}Network sharing asks for a one-time administrator approval.`;
}

// One element of the node list; only these members are read here.
export interface DeviceNodeLike {
  device_id?: unknown;
  device_name?: unknown;
  hostname?: unknown;
  platform_type?: unknown;
  is_self?: unknown;
}

// The other devices that a folder can be shared with.
export function candidateNodes(reply: unknown): DeviceNodeLike[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(
    (n): n is DeviceNodeLike =>
      Boolean(n) && typeof n === 'object' && (n as DeviceNodeLike).is_self !== true && text((n as DeviceNodeLike).device_id) !== '',
  );
}

export function nodeLabel(node: DeviceNodeLike): string {
  const name = text(node.device_name) || text(node.hostname);
  const platform = text(node.platform_type);
  return platform ? `${name} (${platform})` : name;
}
