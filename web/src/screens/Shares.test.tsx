import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { StatusView } from '../status';
import { DIALOG_FADE_MS } from '../ui/dialogs';
import { errToasts, mockFetch, settle, textAt, tick, toasts, useScreenTestSetup, type Recorded, type Reply } from '../testing';
import { Shares } from './Shares';

useScreenTestSetup();

type Share = Record<string, unknown>;
const PHOTOS: Share = {
  name: 'Photos',
  path: '/home/ann/Photos',
  unc: '\\\\192.168.1.5\\Photos',
  is_app: true,
  private: false,
  read_only: false,
  mapped_letter: null,
};
const MEDIA: Share = {
  name: 'Media',
  path: '',
  unc: '\\\\192.168.1.5\\Media',
  is_app: false,
  private: true,
  read_only: true,
  mapped_letter: 'Z',
};
const SELF = { device_id: 'me', device_name: 'This PC', is_self: true, status: 'online', ip_address: '192.168.1.5' };
const peer = (id: string, name: string, over: Record<string, unknown> = {}) => ({
  device_id: id,
  device_name: name,
  ip_address: `10.0.0.${id.length}`,
  is_self: false,
  status: 'online',
  ...over,
});

interface Node {
  platform?: string;
  shares?: Share[] | Reply;
  nodes?: unknown[] | Reply;
  remote?: Record<string, Reply>;
  hosts?: Reply;
  answer?: (path: string, body: any) => Reply | undefined;
}

// A node answering the screen's calls; `state.shares` is what the next local share list shows.
function serve(n: Node = {}) {
  const state = { shares: n.shares ?? [] };
  const calls = mockFetch((_method, path, body: any) => {
    const a = n.answer?.(path, body);
    if (a) return a;
    if (path === '/api/status') return { body: { platform: n.platform ?? 'Windows' } };
    if (path === '/api/smb/shares') return Array.isArray(state.shares) ? { body: { shares: state.shares } } : state.shares;
    if (path === '/api/network/nodes') return Array.isArray(n.nodes) ? { body: n.nodes } : (n.nodes ?? { body: [SELF] });
    if (path.startsWith('/api/remote/')) {
      const id = decodeURIComponent(path.split('/')[3]!);
      return n.remote?.[id] ?? { status: 502, body: { error: 'Could not reach device' } };
    }
    if (path === '/api/smb/network-hosts') return n.hosts ?? { body: { hosts: [] } };
    if (path === '/api/smb/map') return { body: { status: 'success', letter: 'Y' } };
    return { body: { status: 'success' } };
  });
  return { calls, state };
}

const show = async (n: Node = {}) => {
  const served = serve(n);
  render(<Shares status={{} as StatusView} go={vi.fn()} refreshStatus={vi.fn()} />);
  await settle();
  return served;
};

const posts = (calls: Recorded[]) => calls.filter((c) => c.method === 'POST').map((c) => [c.url, c.body]);
const gets = (calls: Recorded[], path: string) => calls.filter((c) => c.method === 'GET' && c.url === path).length;
const card = (name: string, scope = '') => document.querySelector(`${scope} .share-card[data-share="${name}"]`.trim())!;
const buttonIn = (el: Element, label: string) =>
  [...el.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const labels = (el: Element) => [...el.querySelectorAll('button')].map((b) => b.textContent);
const screenButton = (label: string) => buttonIn(document.querySelector('.shares')!, label)!;
const confirmWith = async (label: string) => {
  await settle();
  fireEvent.click([...document.querySelectorAll('.tsy-dialog-host button')].find((b) => b.textContent === label)!);
  await settle();
};

describe('this PC', () => {
  it('shows the count, the cards with their badges, paths and tooltips', async () => {
    await show({ shares: [PHOTOS, MEDIA] });
    expect(textAt('[data-testid="shares-count"]')).toBe('2 shares on this PC');
    const photos = card('Photos');
    expect([...photos.querySelectorAll('.share-badge')].map((b) => b.textContent)).toEqual(['In app']);
    expect(photos.querySelector('.share-path')!.textContent).toBe('/home/ann/Photos');
    expect(photos.querySelector('.share-unc')!.getAttribute('title')).toBe(
      'Network path — enter this in File Explorer on another PC',
    );
    expect(labels(photos)).toEqual(['Open', 'Pin', 'Copy path', 'Map drive', 'Stop']);
    const media = card('Media');
    expect([...media.querySelectorAll('.share-badge')].map((b) => b.textContent)).toEqual(['Private', 'Read-only', 'Drive Z:']);
    expect(media.querySelector('.share-path')!.textContent).toBe('—');
    expect(labels(media)).toEqual(['Open', 'Pin', 'Copy path', 'Unmap Z:', 'Stop']);
    expect(buttonIn(media, 'Unmap Z:')!.title).toBe('Remove drive Z: from This PC');
  });

  it('reads "…" while loading and the singular for one share', async () => {
    serve({ shares: [PHOTOS] });
    render(<Shares status={{} as StatusView} go={vi.fn()} refreshStatus={vi.fn()} />);
    expect(textAt('[data-testid="shares-count"]')).toBe('…');
    await settle();
    expect(textAt('[data-testid="shares-count"]')).toBe('1 share on this PC');
  });

  it('explains how to share when there is nothing shared', async () => {
    await show();
    expect(textAt('.empty-tile-title')).toBe('No network shares yet');
    expect(textAt('.empty-tile .muted')).toBe(
      'Open a folder\'s Manage panel and choose "Share on network (SMB)" to make it reachable from other computers on your LAN. Active shares show up here.',
    );
  });

  it('offers no "Map drive" on a platform without drive letters', async () => {
    await show({ platform: 'Linux', shares: [PHOTOS, MEDIA] });
    expect(labels(card('Photos'))).toEqual(['Open', 'Pin', 'Copy path', 'Stop']);
    expect(labels(card('Media'))).toContain('Unmap Z:');
  });

  it('shows a failed list once, with the bare text, and stops loading', async () => {
    await show({ shares: { status: 401, body: { error: 'Not logged in' } } });
    expect(errToasts()).toEqual(['Not logged in']);
    expect(textAt('[data-testid="shares-count"]')).toBe('0 shares on this PC');
  });

  it('opens, pins and copies', async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const { calls } = await show({ shares: [PHOTOS] });
    for (const label of ['Open', 'Pin', 'Copy path']) {
      fireEvent.click(buttonIn(card('Photos'), label)!);
      await settle();
    }
    expect(posts(calls)).toEqual([
      ['/api/open-path', { path: '\\\\192.168.1.5\\Photos' }],
      ['/api/smb/pin', { unc: '\\\\192.168.1.5\\Photos', name: 'Photos' }],
    ]);
    expect(writeText).toHaveBeenCalledWith('\\\\192.168.1.5\\Photos');
    expect(toasts()).toEqual(['✓ Pinned "Photos" to Quick Access', '✓ Network path copied']);
  });

  it.each<[string, Reply, string]>([
    ['Open', { status: 500, body: { error: 'Could not open: no handler' } }, "Couldn't open: Could not open: no handler"],
    ['Pin', { status: 502, body: { error: "Couldn't add it to Quick Access." } }, "Couldn't add it to Quick Access."],
    ['Map drive', { status: 502, body: { error: 'No free drive letter is available.' } }, 'No free drive letter is available.'],
  ])('a failed "%s" shows the error toast', async (label, reply, message) => {
    const { calls } = await show({ shares: [PHOTOS], answer: (p) => (['/api/smb/pin', '/api/smb/map', '/api/open-path'].includes(p) ? reply : undefined) });
    fireEvent.click(buttonIn(card('Photos'), label)!);
    await settle();
    expect(errToasts()).toEqual([message]);
    expect(posts(calls)).toHaveLength(1);
  });

  it('says so when the clipboard refuses', async () => {
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: async () => Promise.reject(new Error('denied')) } });
    await show({ shares: [PHOTOS] });
    fireEvent.click(buttonIn(card('Photos'), 'Copy path')!);
    await settle();
    expect(errToasts()).toEqual(["Couldn't copy the path"]);
  });

  it('maps and unmaps, reloading the list after each', async () => {
    const { calls, state } = await show({ shares: [PHOTOS, MEDIA] });
    state.shares = [{ ...PHOTOS, mapped_letter: 'Y' }, MEDIA];
    fireEvent.click(buttonIn(card('Photos'), 'Map drive')!);
    await settle();
    expect(toasts()).toEqual(['✓ Mapped to drive Y:']);
    expect(labels(card('Photos'))).toContain('Unmap Y:');
    state.shares = [PHOTOS, { ...MEDIA, mapped_letter: null }];
    fireEvent.click(buttonIn(card('Media'), 'Unmap Z:')!);
    await settle();
    expect(toasts()).toEqual(['✓ Mapped to drive Y:', '✓ Unmapped drive Z:']);
    expect(labels(card('Media'))).toContain('Map drive');
    expect(posts(calls)).toEqual([
      ['/api/smb/map', { unc: '\\\\192.168.1.5\\Photos' }],
      ['/api/smb/unmap', { letter: 'Z' }],
    ]);
    expect(gets(calls, '/api/smb/shares')).toBe(3);
  });

  it('disables the card\'s pin, map and stop while one of them runs, and only on that card', async () => {
    let release: (r: Reply) => void = () => undefined;
    const pending = new Promise<Reply>((r) => (release = r));
    await show({ shares: [PHOTOS, MEDIA], answer: (p) => (p === '/api/smb/pin' ? pending : undefined) as any });
    fireEvent.click(buttonIn(card('Photos'), 'Pin')!);
    await settle();
    const disabled = (el: Element) => [...el.querySelectorAll('button')].filter((b) => b.disabled).map((b) => b.textContent);
    expect(disabled(card('Photos'))).toEqual(['Pin', 'Map drive', 'Stop']);
    expect(disabled(card('Media'))).toEqual([]);
    release({ body: {} });
    await settle();
    expect(disabled(card('Photos'))).toEqual([]);
  });

  it('stops a share after the confirmation, and not without it', async () => {
    const { calls, state } = await show({ shares: [PHOTOS] });
    fireEvent.click(buttonIn(card('Photos'), 'Stop')!);
    await settle();
    expect(textAt('.tsy-dialog-host .modal-title')).toBe('Stop this network share?');
    expect(textAt('.tsy-dialog-host .modal-message')).toBe(
      '"Photos" will no longer be shared on the network.\n\nThe folder and its files are not deleted.',
    );
    await confirmWith('Cancel');
    await tick(DIALOG_FADE_MS);
    expect(posts(calls)).toEqual([]);
    fireEvent.click(buttonIn(card('Photos'), 'Stop')!);
    state.shares = [];
    await confirmWith('Stop sharing');
    expect(posts(calls)).toEqual([['/api/smb/stop', { name: 'Photos' }]]);
    expect(toasts()).toEqual(['✓ Stopped sharing "Photos"']);
    expect(textAt('.empty-tile-title')).toBe('No network shares yet');
  });

  it('"Refresh" asks again for both lists', async () => {
    const { calls } = await show({ shares: [PHOTOS] });
    fireEvent.click(screenButton('Refresh'));
    expect(textAt('[data-testid="shares-count"]')).toBe('…');
    await settle();
    expect(gets(calls, '/api/smb/shares')).toBe(2);
    expect(gets(calls, '/api/network/nodes')).toBe(2);
    expect(textAt('[data-testid="shares-count"]')).toBe('1 share on this PC');
  });
});

describe('other devices', () => {
  const groupText = (id: string) => textAt(`.share-group[data-device-id="${id}"] .shares-note`);

  it('lists each online other device with its shares, its failure or its empty list', async () => {
    const { calls } = await show({
      nodes: [
        SELF,
        peer('a', 'Office PC'),
        peer('bb', 'Laptop'),
        peer('ccc', 'Old PC', { status: 'offline' }),
        peer('dddd', 'Den'),
      ],
      remote: {
        a: { body: { shares: [{ name: 'Media', unc: '\\\\10.0.0.1\\Media', read_only: true }] } },
        dddd: { body: { shares: [] } },
      },
    });
    const requested = calls.filter((c) => c.url.startsWith('/api/remote/')).map((c) => c.url);
    expect(requested.sort()).toEqual(['/api/remote/a/smb-shares', '/api/remote/bb/smb-shares', '/api/remote/dddd/smb-shares']);
    expect([...document.querySelectorAll('.share-group-name')].map((e) => e.textContent)).toEqual(['Office PC', 'Laptop', 'Den']);
    expect(textAt('.share-group[data-device-id="a"] .share-group-address')).toBe('10.0.0.1');
    const media = card('Media', '.share-group[data-device-id="a"]');
    expect([...media.querySelectorAll('.share-badge')].map((b) => b.textContent)).toEqual(['Read-only']);
    expect(media.querySelector('.share-unc')!.getAttribute('title')).toBe('Network path on the other device');
    expect(labels(media)).toEqual(['Open', 'Map here', 'Copy path']);
    expect(groupText('bb')).toBe("Couldn't reach this device directly — it may be on another network.");
    expect(groupText('dddd')).toBe("This device isn't sharing any folders on the network.");
  });

  it.each<[string, unknown[] | Reply]>([
    ['only this device', [SELF]],
    ['only offline devices', [SELF, peer('a', 'Office PC', { status: 'offline' })]],
    ['a failed node list', { status: 500, body: { error: 'boom' } }],
  ])('with %s says no other device is online', async (_name, nodes) => {
    await show({ nodes });
    expect(textAt('.shares-others .shares-note')).toBe('No other devices are online right now.');
  });

  it('says it is looking while the node list loads', async () => {
    serve({ nodes: [SELF], answer: (p) => (p === '/api/network/nodes' ? (new Promise(() => undefined) as any) : undefined) });
    render(<Shares status={{} as StatusView} go={vi.fn()} refreshStatus={vi.fn()} />);
    await settle();
    expect(textAt('.shares-others .shares-note')).toBe('Looking for shares on your other devices…');
  });

  it('opens and maps a share of another device, with no reload of this PC\'s list', async () => {
    const unc = '\\\\10.0.0.1\\Media';
    const { calls } = await show({
      nodes: [SELF, peer('a', 'Office PC')],
      remote: { a: { body: { shares: [{ name: 'Media', unc, read_only: false }] } } },
    });
    fireEvent.click(buttonIn(card('Media'), 'Open')!);
    fireEvent.click(buttonIn(card('Media'), 'Map here')!);
    expect(buttonIn(card('Media'), 'Map here')!.disabled).toBe(true);
    await settle();
    expect(posts(calls)).toEqual([
      ['/api/open-path', { path: unc }],
      ['/api/smb/map', { unc }],
    ]);
    expect(toasts()).toEqual(['✓ Mapped to drive Y:']);
    expect(gets(calls, '/api/smb/shares')).toBe(1);
    expect(buttonIn(card('Media'), 'Map here')!.disabled).toBe(false);
  });

  it('offers only "Copy path" for a path of another shape, and shows names from a device as text', async () => {
    const shares = [
      { name: '<img src=x onerror=alert(1)>', unc: 'http://evil.example/', read_only: false },
      { name: 'Deep', unc: '\\\\10.0.0.1\\Media\\..\\..\\x', read_only: false },
      { name: 'Opt', unc: '-oProxyCommand=x', read_only: false },
    ];
    const { calls } = await show({ nodes: [SELF, peer('a', '<b>Office</b>')], remote: { a: { body: { shares } } } });
    for (const s of shares) expect(labels(card(s.name))).toEqual(['Copy path']);
    expect(document.querySelector('.shares img, .shares b')).toBeNull();
    expect(textAt('.share-group-name')).toBe('<b>Office</b>');
    expect(textAt('.share-card .share-name-text')).toBe('<img src=x onerror=alert(1)>');
    expect(posts(calls)).toEqual([]);
  });

  it('switches captions, and asks for the hosts each time "Any device" is chosen', async () => {
    const hosts = { body: { hosts: [{ name: 'NAS', unc: '\\\\NAS' }, { name: 'odd', unc: 'http://odd' }] } };
    const { calls } = await show({ hosts });
    expect(textAt('.shares-caption')).toBe('Shares on your other Tessary devices — open or map them onto this computer');
    expect(document.querySelector('.shares-connect')).toBeNull();
    fireEvent.click(screenButton('Any device'));
    expect(textAt('.shares-found .shares-note')).toBe('Scanning the network…');
    await settle();
    expect(textAt('.shares-caption')).toBe('Any SMB host on your network — open or map it onto this computer');
    expect(textAt('.shares-connect h4')).toBe('Connect to a network location');
    expect(textAt('.shares-found h4')).toBe('Found on your network best-effort');
    const nas = document.querySelector('.host-card[data-host="NAS"]')!;
    expect(labels(nas)).toEqual(['Open', 'Copy path']);
    expect(buttonIn(nas, 'Open')!.title).toBe('Open this computer to see its shares');
    expect(labels(document.querySelector('.host-card[data-host="odd"]')!)).toEqual(['Copy path']);
    fireEvent.click(buttonIn(nas, 'Open')!);
    await settle();
    expect(posts(calls)).toEqual([['/api/open-path', { path: '\\\\NAS' }]]);
    fireEvent.click(screenButton('Any device'));
    await settle();
    expect(gets(calls, '/api/smb/network-hosts')).toBe(1);
    fireEvent.click(screenButton('My Tessary devices'));
    await settle();
    expect(document.querySelector('.shares-found')).toBeNull();
    fireEvent.click(screenButton('Any device'));
    await settle();
    expect(gets(calls, '/api/smb/network-hosts')).toBe(2);
  });

  it.each<[string, Reply]>([
    ['no host', { body: { hosts: [] } }],
    ['a failed host list', { status: 403, body: { error: 'This is only available on this device' } }],
  ])('with %s says nothing was detected', async (_name, hosts) => {
    await show({ hosts });
    fireEvent.click(screenButton('Any device'));
    await settle();
    expect(textAt('.shares-found .shares-note')).toBe(
      'Nothing detected automatically. Use "Connect to a network location" above to reach a device by name.',
    );
    expect(errToasts()).toEqual([]);
  });
});

describe('connect to a network location', () => {
  const field = () => document.querySelector('.shares-connect input') as HTMLInputElement;
  const type = (value: string) => fireEvent.input(field(), { target: { value } });

  it('turns NAS/Media into \\\\NAS\\Media for Open, Enter and Map here; blank disables both', async () => {
    const { calls } = await show();
    fireEvent.click(screenButton('Any device'));
    await settle();
    expect(field().placeholder).toBe('e.g.  \\\\NAS\\Media   or   NAS\\Media');
    expect(textAt('.shares-hint')).toBe(
      "Type any computer or NAS on your network. You'll be asked for its username and password if it needs one.",
    );
    const open = buttonIn(document.querySelector('.shares-connect')!, 'Open')!;
    const map = buttonIn(document.querySelector('.shares-connect')!, 'Map here')!;
    type('   ');
    await settle();
    expect([open.disabled, map.disabled]).toEqual([true, true]);
    fireEvent.keyDown(field(), { key: 'Enter' });
    type(' NAS/Media ');
    await settle();
    expect([open.disabled, map.disabled]).toEqual([false, false]);
    fireEvent.click(open);
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.click(map);
    await settle();
    type('smb://nas/films');
    await settle();
    fireEvent.click(open);
    await settle();
    expect(posts(calls)).toEqual([
      ['/api/open-path', { path: '\\\\NAS\\Media' }],
      ['/api/open-path', { path: '\\\\NAS\\Media' }],
      ['/api/smb/map', { unc: '\\\\NAS\\Media' }],
      ['/api/open-path', { path: 'smb://nas/films' }],
    ]);
    expect(toasts()).toEqual(['✓ Mapped to drive Y:']);
  });

  it('shows the node\'s refusal of a mapping', async () => {
    const refusal =
      'This device needs a sign-in first. Click Open and enter its username and password when Windows asks — then Map will reuse that sign-in.';
    await show({ answer: (p) => (p === '/api/smb/map' ? { status: 502, body: { error: refusal } } : undefined) });
    fireEvent.click(screenButton('Any device'));
    await settle();
    type('NAS/Media');
    await settle();
    fireEvent.click(buttonIn(document.querySelector('.shares-connect')!, 'Map here')!);
    await settle();
    expect(errToasts()).toEqual([refusal]);
  });
});
