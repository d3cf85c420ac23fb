import { describe, expect, it } from 'vitest';
import {
  CONNECT_PLACEHOLDER,
  canMapDrives,
  connectPath,
  hostsOf,
  isHostPath,
  isHostSharePath,
  localSharesOf,
  onlineOthers,
  remoteSharesOf,
  remoteSharesUrl,
  sharesCountText,
} from './shares';

describe('connect box', () => {
  it.each<[string, string]>([
    ['NAS/Media', '\\\\NAS\\Media'],
    ['  NAS/Media  ', '\\\\NAS\\Media'],
    ['NAS\\Media', '\\\\NAS\\Media'],
    ['NAS', '\\\\NAS'],
    ['nas.local/Media/Films 2024', '\\\\nas.local\\Media\\Films 2024'],
    ['192.168.1.20/backup', '\\\\192.168.1.20\\backup'],
    ['\\\\NAS\\Media', '\\\\NAS\\Media'],
    ['\\\\NAS/Media', '\\\\NAS/Media'],
    ['smb://nas/media', 'smb://nas/media'],
    ['ftp://nas/x/y', 'ftp://nas/x/y'],
    // Typed separators in front are not doubled again.
    ['//NAS/Media', '\\\\NAS\\Media'],
    ['\\NAS\\Media', '\\\\NAS\\Media'],
  ])('%j opens %j', (typed, path) => {
    expect(connectPath(typed)).toBe(path);
  });

  it('shows the example paths with their spacing', () => {
    expect(CONNECT_PLACEHOLDER).toBe(String.raw`e.g.  \\NAS\Media   or   NAS\Media`);
  });
});

describe('paths from other devices and the network', () => {
  it.each<[string, boolean]>([
    ['\\\\192.168.1.10\\Photos', true],
    ['\\\\office-pc\\Media_2024', true],
    ['\\\\nas.local\\My Share', true],
    ['\\\\büro\\Übersicht', true],
    ['\\\\host\\share$', true],
    ['\\\\host', false],
    ['\\\\host\\', false],
    ['\\\\host\\share\\sub', false],
    ['\\\\host\\share/../x', false],
    ['\\\\host\\..', false],
    ['\\\\host\\.', false],
    ['\\\\-oProxy\\share', false],
    ['\\\\.hidden\\share', false],
    ['\\\\user@host\\share', false],
    ['\\\\host:445\\share', false],
    ['\\\\host\\ share', false],
    ['\\\\host\\share\n', false],
    ['\\\\host\\sh\u0000are', false],
    ['\\\\host\\a"b', false],
    ['\\\\\\host\\share', false],
    ['\\host\\share', false],
    ['http://evil.example/x', false],
    ['smb://host/share', false],
    ['file:///etc/passwd', false],
    ['/etc/passwd', false],
    ['-n', false],
    ['', false],
    [`\\\\host\\${'s'.repeat(80)}`, true],
    [`\\\\host\\${'s'.repeat(81)}`, false],
  ])('%j may be opened and mapped: %s', (unc, usable) => {
    expect(isHostSharePath(unc)).toBe(usable);
  });

  it.each<[string, boolean]>([
    ['\\\\NAS', true],
    ['\\\\192.168.1.20', true],
    ['\\\\NAS\\Media', false],
    ['\\\\-x', false],
    ['NAS', false],
    ['http://nas', false],
  ])('host %j may be opened: %s', (unc, usable) => {
    expect(isHostPath(unc)).toBe(usable);
  });
});

describe('replies', () => {
  it('reads local shares, every member of the wrong kind as its empty value', () => {
    expect(
      localSharesOf({
        shares: [
          {
            name: 'Photos',
            path: '/home/ann/Photos',
            unc: '\\\\10.0.0.2\\Photos',
            is_app: true,
            private: false,
            read_only: true,
            mapped_letter: 'Z',
          },
          { name: 7, path: null, unc: '\\\\10.0.0.2\\x', is_app: 'yes', mapped_letter: '' },
          'junk',
          null,
        ],
      }),
    ).toEqual([
      {
        name: 'Photos',
        path: '/home/ann/Photos',
        unc: '\\\\10.0.0.2\\Photos',
        is_app: true,
        private: false,
        read_only: true,
        mapped_letter: 'Z',
      },
      { name: '', path: '', unc: '\\\\10.0.0.2\\x', is_app: false, private: false, read_only: false, mapped_letter: null },
    ]);
  });

  it.each<[string, unknown]>([
    ['no object', null],
    ['an array', []],
    ['shares not a list', { shares: {} }],
    ['an error reply', { error: 'Not logged in' }],
  ])('reads %s as no shares or hosts', (_name, reply) => {
    expect(localSharesOf(reply)).toEqual([]);
    expect(remoteSharesOf(reply)).toEqual([]);
    expect(hostsOf(reply)).toEqual([]);
  });

  it('reads remote shares and hosts', () => {
    expect(remoteSharesOf({ shares: [{ name: 'Media', unc: '\\\\h\\Media', read_only: true, extra: 1 }] })).toEqual([
      { name: 'Media', unc: '\\\\h\\Media', read_only: true },
    ]);
    expect(hostsOf({ hosts: [{ name: 'NAS', unc: '\\\\NAS' }, { name: 1 }] })).toEqual([
      { name: 'NAS', unc: '\\\\NAS' },
      { name: '', unc: '' },
    ]);
  });

  it('asks only the online devices that are not this one', () => {
    const nodes = [
      { device_id: 'me', is_self: true, status: 'online' },
      { device_id: 'a', status: 'online' },
      { device_id: 'b', status: 'offline' },
      { device_id: 'c', status: 'Online' },
      { device_id: '', status: 'online' },
      { status: 'online' },
    ];
    expect(onlineOthers(nodes).map((n) => n.device_id)).toEqual(['a']);
    expect(onlineOthers({ error: 'x' })).toEqual([]);
  });

  it('percent-encodes the device id in the share-list path', () => {
    expect(remoteSharesUrl('pc_aa:bb/cc')).toBe('/api/remote/pc_aa%3Abb%2Fcc/smb-shares');
  });
});

describe('texts', () => {
  it.each<[number, string]>([
    [0, '0 shares on this PC'],
    [1, '1 share on this PC'],
    [2, '2 shares on this PC'],
  ])('%i shares: %j', (n, expected) => {
    expect(sharesCountText(n)).toBe(expected);
  });

  it.each<[unknown, boolean]>([
    ['Windows', true],
    ['WINDOWS', true],
    ['darwin', true],
    ['linux', false],
    ['', false],
    [undefined, false],
    [42, false],
  ])('platform %j offers drive mapping: %s', (platform, offered) => {
    expect(canMapDrives(platform)).toBe(offered);
  });
});
