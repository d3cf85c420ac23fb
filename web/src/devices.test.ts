import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  PINS_EVENT,
  filterDevices,
  isMobile,
  needsPassword,
  otherNodes,
  passwordQuestion,
  remoteDownloadOf,
  remoteEntriesOf,
  remoteFileUrl,
  remoteFoldersOf,
  remoteListingUrl,
  remoteUploadUrl,
  remoteZipUrl,
  seeAllText,
  sentToast,
  shownAddress,
  sortDevices,
  togglePinned,
  type DeviceNode,
} from './devices';
import { PINNED_DEVICES_KEY } from './storage';

const node = (over: Partial<DeviceNode>): DeviceNode => ({
  device_id: over.device_name ? `id-${over.device_name}` : 'id',
  device_name: '',
  hostname: '',
  ip_address: '192.168.1.20',
  platform_type: 'Windows',
  status: 'online',
  is_self: false,
  transport: 'lan',
  vpn_ip: '',
  ...over,
});

describe('device order', () => {
  const on = (name: string) => node({ device_name: name });
  const off = (name: string) => node({ device_name: name, status: 'offline' });
  it.each<[string, DeviceNode[], string[], string[]]>([
    ['a pinned offline device comes before an unpinned online one', [on('Alpha'), off('Zed')], ['id-Zed'], ['Zed', 'Alpha']],
    [
      'pinned online, pinned offline, the rest online, the rest offline',
      [off('D'), on('C'), off('B'), on('A')],
      ['id-B', 'id-A'],
      ['A', 'B', 'C', 'D'],
    ],
    [
      'within a group by name in locale order, letter case aside',
      [on('charlie'), on('Bravo'), on('alpha')],
      [],
      ['alpha', 'Bravo', 'charlie'],
    ],
    ['any status but "online" is offline', [node({ device_name: 'B', status: 'idle' }), on('Z')], [], ['Z', 'B']],
    ['a missing name counts as empty and sorts first in its group', [on('A'), node({ device_id: 'x' })], [], ['', 'A']],
    ['a pin for a device that is not listed changes nothing', [on('B'), on('A')], ['gone'], ['A', 'B']],
  ])('%s', (_name, nodes, pinned, expected) => {
    expect(sortDevices(nodes, new Set(pinned)).map((n) => n.device_name)).toEqual(expected);
  });

  it('keeps the given list as it was', () => {
    const nodes = [node({ device_name: 'B' }), node({ device_name: 'A' })];
    sortDevices(nodes, new Set());
    expect(nodes.map((n) => n.device_name)).toEqual(['B', 'A']);
  });
});

describe('mobile devices', () => {
  it.each<[string, string, boolean]>([
    ['mobile_3f2a', 'Unknown', true],
    ['Mobile_3f2a', 'Unknown', false],
    ['phone-mobile_1', 'Unknown', false],
    ['desk_00:11:22', 'iOS', true],
    ['desk_00:11:22', 'IPHONE', true],
    ['desk_00:11:22', 'Android 14', true],
    ['desk_00:11:22', 'Windows Mobile', true],
    ['desk_00:11:22', 'Windows', false],
    ['desk_00:11:22', 'macOS', false],
    ['desk_00:11:22', 'Linux', false],
    ['desk_00:11:22', '', false],
  ])('device %s on %s: %s', (device_id, platform_type, mobile) => {
    expect(isMobile({ device_id, platform_type })).toBe(mobile);
  });
});

describe('node list reply', () => {
  it('drops this device and anything that is not a node, and reads members of the wrong kind as empty', () => {
    const reply = [
      { device_id: 'self', is_self: true, device_name: 'Me' },
      null,
      'x',
      [1],
      { device_id: 'b', device_name: 'B', is_self: false, vpn_ip: null, status: 'online', transport: 'vpn' },
      { device_id: 7, device_name: { x: 1 }, is_self: 'true' },
    ];
    const nodes = otherNodes(reply);
    expect(nodes.map((n) => [n.device_id, n.device_name, n.vpn_ip, n.transport])).toEqual([
      ['b', 'B', '', 'vpn'],
      ['', '', '', ''],
    ]);
    expect(otherNodes({ nodes: [] })).toEqual([]);
  });
});

describe('shown address', () => {
  it.each<[string, Partial<DeviceNode>, string]>([
    ['the LAN address over the LAN', { transport: 'lan', ip_address: '10.0.0.5', vpn_ip: '100.64.0.2' }, '10.0.0.5'],
    ['the VPN address over the VPN', { transport: 'vpn', ip_address: '10.0.0.5', vpn_ip: '100.64.0.2' }, '100.64.0.2'],
    ['the LAN address over the VPN without a VPN address', { transport: 'vpn', ip_address: '10.0.0.5' }, '10.0.0.5'],
    ['the LAN address without a transport', { transport: '', ip_address: '10.0.0.5', vpn_ip: '100.64.0.2' }, '10.0.0.5'],
  ])('%s', (_name, over, expected) => {
    expect(shownAddress(node(over))).toBe(expected);
  });
});

describe('device search', () => {
  const nodes = [
    node({ device_name: 'Office PC', ip_address: '192.168.1.20', platform_type: 'Windows' }),
    node({ device_name: 'Pixel', ip_address: '10.0.0.8', platform_type: 'Android' }),
    node({ device_name: 'NAS', ip_address: '192.168.7.2', platform_type: 'Linux' }),
  ];
  it.each<[string, string[]]>([
    ['', ['Office PC', 'Pixel', 'NAS']],
    ['   ', ['Office PC', 'Pixel', 'NAS']],
    ['192.168', ['Office PC', 'NAS']],
    ['android', ['Pixel']],
    ['  OFFICE ', ['Office PC']],
    ['nas', ['NAS']],
    ['printer', []],
  ])('"%s"', (query, expected) => {
    expect(filterDevices(nodes, query).map((n) => n.device_name)).toEqual(expected);
  });
});

describe('texts', () => {
  it.each<[number, string]>([
    [1, 'See all 1 device →'],
    [7, 'See all 7 devices →'],
  ])('see all %i', (n, text) => expect(seeAllText(n)).toBe(text));

  it.each<[number, number, string, boolean]>([
    [1, 0, '✓ Sent 1 file to Office PC', false],
    [3, 0, '✓ Sent 3 files to Office PC', false],
    [2, 1, 'Sent 2, 1 failed', true],
    [0, 1, 'Sent 0, 1 failed', true],
  ])('send toast for %i sent, %i failed', (ok, failed, text, isError) => {
    expect(sentToast(ok, failed, 'Office PC')).toEqual([text, isError]);
  });

  it('asks for a folder password by name, else for "This folder"', () => {
    expect(passwordQuestion('Vault')).toBe('"Vault" is password-protected. Enter password:');
    expect(passwordQuestion('')).toBe('"This folder" is password-protected. Enter password:');
  });

  it.each<[string, boolean]>([
    ['Password required for this folder', true],
    ['PASSWORD REQUIRED', true],
    ['Access denied - check folder permissions', false],
    ['Wrong password', false],
  ])('"%s" asks for a password: %s', (message, expected) => expect(needsPassword(message)).toBe(expected));
});

describe('remote routes', () => {
  const id = 'office_02:1a:00:00:0b:1a';
  const query = (url: string) => Object.fromEntries(new URL(url, 'http://x').searchParams);

  it('encode every path segment and query value, with the password only once one is known', () => {
    const bare = { folderId: 'f 1', subpath: 'Trips/2024 #1' };
    expect(remoteListingUrl(id, bare)).toBe(
      '/api/remote/office_02%3A1a%3A00%3A00%3A0b%3A1a/files?folder_id=f%201&subpath=Trips%2F2024%20%231',
    );
    expect(query(remoteListingUrl(id, { ...bare, password: 'p&w=?' }))).toEqual({
      folder_id: 'f 1',
      subpath: 'Trips/2024 #1',
      password: 'p&w=?',
    });
    expect(remoteFileUrl(id, { folderId: 'f', subpath: '' }, 'a b?#%.txt')).toBe(
      '/api/remote/office_02%3A1a%3A00%3A00%3A0b%3A1a/files/a%20b%3F%23%25.txt?folder_id=f&subpath=',
    );
    expect(remoteZipUrl(id, { folderId: 'f', subpath: 's', password: 'x' }, 'Album/1')).toBe(
      '/api/remote/office_02%3A1a%3A00%3A00%3A0b%3A1a/folders/Album%2F1/download?folder_id=f&subpath=s&password=x',
    );
    expect(remoteUploadUrl(id)).toBe('/api/remote/office_02%3A1a%3A00%3A00%3A0b%3A1a/upload');
  });

  it('download a file under its name and a folder as "{name}.zip"', () => {
    const at = { folderId: 'f', subpath: '' };
    expect(remoteDownloadOf('b', at, { name: 'a.txt', type: 'file', size: 1 })).toEqual({
      url: '/api/remote/b/files/a.txt?folder_id=f&subpath=',
      filename: 'a.txt',
    });
    expect(remoteDownloadOf('b', at, { name: 'Album', type: 'folder', size: 0 })).toEqual({
      url: '/api/remote/b/folders/Album/download?folder_id=f&subpath=',
      filename: 'Album.zip',
    });
  });

  it('read folder and listing replies defensively', () => {
    expect(
      remoteFoldersOf({
        folders: [
          { folder_id: 'a', name: 'Work' },
          { folder_id: 'b', name: null },
          { folder_id: '', name: 'no id' },
          7,
        ],
      }),
    ).toEqual([
      { folder_id: 'a', name: 'Work' },
      { folder_id: 'b', name: '' },
    ]);
    expect(remoteFoldersOf({ folders: 'x' })).toEqual([]);
    expect(remoteFoldersOf(null)).toEqual([]);
    expect(remoteEntriesOf({ files: [{ name: 'a', type: 'file', size: 3 }] })).toEqual([{ name: 'a', type: 'file', size: 3 }]);
    expect(remoteEntriesOf({ status: 'success' })).toEqual([]);
    expect(remoteEntriesOf([{ name: 'a' }])).toEqual([]);
  });
});

describe('pins', () => {
  afterEach(() => window.localStorage.clear());

  it('toggle a device in the stored set and tell the page', () => {
    const heard = vi.fn();
    window.addEventListener(PINS_EVENT, heard);
    window.localStorage.setItem(PINNED_DEVICES_KEY, '["a"]');
    expect([...togglePinned('b')]).toEqual(['a', 'b']);
    expect(JSON.parse(window.localStorage.getItem(PINNED_DEVICES_KEY)!)).toEqual(['a', 'b']);
    expect([...togglePinned('a')]).toEqual(['b']);
    expect(JSON.parse(window.localStorage.getItem(PINNED_DEVICES_KEY)!)).toEqual(['b']);
    expect(heard).toHaveBeenCalledTimes(2);
    window.removeEventListener(PINS_EVENT, heard);
  });

  it('start afresh from an unreadable stored value', () => {
    window.localStorage.setItem(PINNED_DEVICES_KEY, '{not json');
    expect([...togglePinned('a')]).toEqual(['a']);
  });
});
