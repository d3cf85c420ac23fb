import { describe, expect, it } from 'vitest';
import { allowedDevices, candidateNodes, nodeLabel, pcNote, shownType, typeLabel } from './folderManager';
import type { FolderRecord } from './myFiles';

describe('shown access type', () => {
  it.each<[string, FolderRecord, string, string]>([
    ['public is the older name of account-wide', { permissions: { type: 'public' } }, 'account_wide', 'account-wide'],
    ['account-wide', { permissions: { type: 'account_wide' } }, 'account_wide', 'account-wide'],
    ['shared', { permissions: { type: 'shared' } }, 'shared', 'shared'],
    ['no type is private', { permissions: {} }, 'private', 'private'],
    ['no permissions is private', {}, 'private', 'private'],
    ['permissions of the wrong kind', { permissions: ['shared'] }, 'private', 'private'],
    ['a type of the wrong kind', { permissions: { type: 3 } }, 'private', 'private'],
  ])('%s', (_name, folder, type, label) => {
    expect(shownType(folder)).toBe(type);
    expect(typeLabel(shownType(folder))).toBe(label);
  });

  it('reads the allowed devices, dropping what is not an id', () => {
    expect(allowedDevices({ permissions: { allowed_devices: ['a', 3, 'b'] } })).toEqual(['a', 'b']);
    expect(allowedDevices({ permissions: { allowed_devices: 'a' } })).toEqual([]);
    expect(allowedDevices({})).toEqual([]);
  });
});

describe('the "On this PC" note', () => {
  const LOCK = 'Password-protected — other devices must enter it to browse; you always have access. ';
  const ASK = 'Network sharing asks for a one-time administrator approval.';
  it.each<[string, FolderRecord, string]>([
    ['no share', {}, ASK],
    ['protected, no share', { password_protected: true }, LOCK + ASK],
    [
      'a read/write share',
      { smb_share_enabled: true, smb_share_name: 'Photos' },
      'Shared on your LAN as "Photos" (read/write). To change access, stop the share and share it again.',
    ],
    [
      'a read-only share of a protected folder',
      { password_protected: true, smb_share_enabled: true, smb_share_name: 'P', smb_read_only: true },
      `${LOCK}Shared on your LAN as "P" (read-only). To change access, stop the share and share it again.`,
    ],
    [
      'a private share wins over read-only',
      { smb_share_enabled: true, smb_share_name: 'P', smb_read_only: true, smb_private: true },
      'Shared on your LAN as "P" (private — sign-in required). To change access, stop the share and share it again.',
    ],
    ['a stopped share that still has its name', { smb_share_enabled: false, smb_share_name: 'P' }, ASK],
    ['a share without a name', { smb_share_enabled: true, smb_share_name: null }, ASK],
  ])('%s', (_name, folder, note) => {
    expect(pcNote(folder)).toBe(note);
  });
});

describe('devices with access', () => {
  it('offers every node but this device, labelled by name or host name and platform', () => {
    const nodes = candidateNodes([
      { device_id: 'me', device_name: 'This PC', is_self: true },
      { device_id: 'lap', device_name: 'Laptop', platform_type: 'Windows' },
      { device_id: 'nas', device_name: '', hostname: 'nas.local', platform_type: 'Linux' },
      { device_id: 'ph', device_name: 'Phone' },
      { device_name: 'no id' },
      'junk',
    ]);
    expect(nodes.map(nodeLabel)).toEqual(['Laptop (Windows)', 'nas.local (Linux)', 'Phone']);
    expect(candidateNodes({ error: 'This feature is not available on this node' })).toEqual([]);
  });
});
