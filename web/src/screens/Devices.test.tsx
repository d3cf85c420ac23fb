import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NODE_POLL_MS } from '../devices';
import { PINNED_DEVICES_KEY } from '../storage';
import { mockFetch, tick, type Reply } from '../testing';
import { Devices, SidebarDevices } from './Devices';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.localStorage.clear();
  document.querySelectorAll('.tsy-dialog-host').forEach((h) => h.remove());
});

const settle = async () => {
  for (let i = 0; i < 4; i += 1) await tick(0);
};

type Node = Record<string, unknown>;
const SELF: Node = { device_id: 'me', device_name: 'This PC', is_self: true, status: 'online' };
const dev = (name: string, over: Node = {}): Node => ({
  device_id: `id-${name}`,
  device_name: name,
  hostname: name,
  ip_address: '192.168.1.10',
  platform_type: 'Windows',
  status: 'online',
  is_self: false,
  transport: 'lan',
  vpn_ip: null,
  ...over,
});

// The node list answers `nodes.list` (replaceable between polls); remote folder lists answer empty.
function serve(list: Node[] | Reply) {
  const nodes = { list: list as Node[] | Reply };
  const calls = mockFetch((_method, path) => {
    if (path === '/api/network/nodes') return Array.isArray(nodes.list) ? { body: nodes.list } : nodes.list;
    if (path.endsWith('/folders')) return { body: { folders: [], status: 'success' } };
    return { body: {} };
  });
  return { nodes, calls };
}

const sideNames = () => [...document.querySelectorAll('.side-device .side-device-label')].map((e) => e.textContent);
const cardNames = () => [...document.querySelectorAll('.device-card .device-card-name span:first-child')].map((e) => e.textContent);

const SEVEN = [
  SELF,
  dev('Alpha'),
  dev('Bravo', { status: 'offline' }),
  dev('Charlie'),
  dev('Delta'),
  dev('Echo', { status: 'offline' }),
  dev('Foxtrot', { status: 'offline' }),
  dev('Golf'),
];

describe('side-bar device list', () => {
  it('shows five of seven devices, pinned first, with the count and the plural "See all" link', async () => {
    window.localStorage.setItem(PINNED_DEVICES_KEY, JSON.stringify(['id-Echo', 'id-Golf']));
    serve(SEVEN);
    const seeAll = vi.fn();
    render(<SidebarDevices onSeeAll={seeAll} />);
    await settle();
    expect(sideNames()).toEqual(['Golf', 'Echo', 'Alpha', 'Charlie', 'Delta']);
    expect(screen.getByTestId('device-count').textContent).toBe('7');
    const stars = [...document.querySelectorAll('.side-device')].map((e) => Boolean(e.querySelector('.pin-star')));
    expect(stars).toEqual([true, true, false, false, false]);
    const dots = [...document.querySelectorAll('.side-device .live-dot')].map((d) => d.classList.contains('off'));
    expect(dots).toEqual([false, true, false, false, false]);
    fireEvent.click(screen.getByText('See all 7 devices →'));
    expect(seeAll).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Node[], string | null, string | null]>([
    ['one device: the singular', [SELF, dev('Alpha')], 'See all 1 device →', null],
    ['only this device: no link', [SELF], null, 'No other devices online'],
  ])('%s', async (_name, list, link, none) => {
    serve(list);
    render(<SidebarDevices onSeeAll={() => undefined} />);
    await settle();
    expect(document.querySelector('.side-see-all')?.textContent ?? null).toBe(link);
    expect(document.querySelector('.side-devices-none')?.textContent ?? null).toBe(none);
  });

  it('shows the VPN address and tag, the phone icon and the send tooltip', async () => {
    serve([
      SELF,
      dev('Pixel', { device_id: 'mobile_7', platform_type: 'Android', transport: 'vpn', vpn_ip: '100.64.0.9' }),
      dev('Office', { ip_address: '10.0.0.4' }),
    ]);
    render(<SidebarDevices onSeeAll={() => undefined} />);
    await settle();
    const [office, pixel] = [...document.querySelectorAll('.side-device')];
    expect(office!.querySelector('.side-sub')!.textContent).toBe('10.0.0.4');
    expect(office!.querySelector('.vpn-tag')).toBeNull();
    expect(office!.querySelector('use')!.getAttribute('href')).toBe('#i-desktop');
    expect(pixel!.querySelector('.side-sub')!.textContent).toBe('100.64.0.9');
    expect(pixel!.querySelector('.vpn-tag')!.textContent).toBe('VPN');
    expect(pixel!.querySelector('use')!.getAttribute('href')).toBe('#i-phone');
    expect(screen.getByTitle('Browse & send to Pixel')).not.toBeNull();
  });

  it('asks again every 10 s and keeps the last list when a request fails', async () => {
    const { nodes, calls } = serve([SELF, dev('Alpha')]);
    render(<SidebarDevices onSeeAll={() => undefined} />);
    await settle();
    nodes.list = { status: 500, body: { error: 'boom' } };
    await tick(NODE_POLL_MS);
    expect(sideNames()).toEqual(['Alpha']);
    nodes.list = [SELF, dev('Alpha'), dev('Bravo')];
    await tick(NODE_POLL_MS);
    expect(sideNames()).toEqual(['Alpha', 'Bravo']);
    expect(calls.filter((c) => c.url === '/api/network/nodes')).toHaveLength(3);
  });

  it('opens the remote browser from an item and from its send button, offline devices too', async () => {
    serve([SELF, dev('Bravo', { status: 'offline' })]);
    render(<SidebarDevices onSeeAll={() => undefined} />);
    await settle();
    fireEvent.click(document.querySelector('.side-device-main')!);
    await settle();
    expect(screen.getByRole('dialog', { name: 'Bravo — Remote files' })).not.toBeNull();
    fireEvent.click(screen.getByTitle('Close'));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByTitle('Browse & send to Bravo'));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Bravo — Remote files' })).not.toBeNull();
  });
});

describe('devices screen', () => {
  const show = () => render(<Devices status={{}} go={() => undefined} refreshStatus={() => undefined} />);

  it('lists the other devices in order with their state line, and searches by name, address and platform', async () => {
    serve([
      SELF,
      dev('Office PC', { ip_address: '192.168.1.20' }),
      dev('Pixel', { ip_address: '10.0.0.8', platform_type: 'Android', status: 'offline' }),
      dev('NAS', { ip_address: '192.168.7.2', platform_type: '', transport: 'vpn', vpn_ip: '100.64.0.3' }),
    ]);
    show();
    await settle();
    expect(screen.getByTestId('devices-count').textContent).toBe('3 on your network');
    expect(cardNames()).toEqual(['NAS', 'Office PC', 'Pixel']);
    const lines = [...document.querySelectorAll('.device-card-line')].map((l) => l.textContent);
    expect(lines).toEqual(['Online · 100.64.0.3', 'Online · 192.168.1.20 · Windows', 'Offline · 10.0.0.8 · Android']);
    const browse = [...document.querySelectorAll<HTMLButtonElement>('.device-card .btn')].map((b) => b.disabled);
    expect(browse).toEqual([false, false, true]);

    const search = screen.getByPlaceholderText('Search devices…');
    // The LAN address is searched, also for a device shown by its VPN address.
    fireEvent.input(search, { target: { value: '192.168' } });
    expect(cardNames()).toEqual(['NAS', 'Office PC']);
    fireEvent.input(search, { target: { value: '100.64' } });
    expect(cardNames()).toEqual([]);
    fireEvent.input(search, { target: { value: 'ANDROID' } });
    expect(cardNames()).toEqual(['Pixel']);
    fireEvent.input(search, { target: { value: 'printer' } });
    expect(document.querySelector('.devices-empty')!.textContent).toBe('No matching devicesTry a different name or IP.');
  });

  it('says how to add a device when there is none', async () => {
    serve([SELF]);
    show();
    await settle();
    expect(screen.getByTestId('devices-count').textContent).toBe('0 on your network');
    expect(document.querySelector('.devices-empty-title')!.textContent).toBe('No other devices yet');
    expect(screen.getByText("Open Tessary on another device on your account and network — it'll appear here.")).not.toBeNull();
  });

  it('pins and unpins a device, stores the set, and re-sorts the screen and the side bar at once', async () => {
    serve([SELF, dev('Alpha'), dev('Bravo'), dev('Zulu', { status: 'offline' })]);
    show();
    render(<SidebarDevices onSeeAll={() => undefined} />);
    await settle();
    expect(cardNames()).toEqual(['Alpha', 'Bravo', 'Zulu']);
    const pinOf = (name: string) =>
      document.querySelector(`.device-card[data-device-id="id-${name}"] .pin-btn`) as HTMLButtonElement;
    expect(pinOf('Zulu').title).toBe('Pin to sidebar');
    fireEvent.click(pinOf('Zulu'));
    expect(cardNames()).toEqual(['Zulu', 'Alpha', 'Bravo']);
    expect(sideNames()).toEqual(['Zulu', 'Alpha', 'Bravo']);
    expect(JSON.parse(window.localStorage.getItem(PINNED_DEVICES_KEY)!)).toEqual(['id-Zulu']);
    expect(pinOf('Zulu').title).toBe('Unpin from sidebar');
    expect(pinOf('Zulu').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(pinOf('Zulu'));
    expect(cardNames()).toEqual(['Alpha', 'Bravo', 'Zulu']);
    expect(JSON.parse(window.localStorage.getItem(PINNED_DEVICES_KEY)!)).toEqual([]);
  });

  it('opens the remote browser with "Browse & send"', async () => {
    serve([SELF, dev('Office PC')]);
    show();
    await settle();
    fireEvent.click(screen.getByText('Browse & send'));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Office PC — Remote files' })).not.toBeNull();
    expect(screen.getByText('No accessible folders on this device')).not.toBeNull();
  });
});
