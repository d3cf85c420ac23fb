import { describe, expect, it } from 'vitest';
import {
  aboutFacts,
  authServerLine,
  canRename,
  credentialsComplete,
  deviceLoginValue,
  importToast,
  readHits,
  readSettings,
  scanOutcome,
  updateButton,
  updateStatusText,
  type ScanSource,
  type UpdateView,
} from './settings';

describe('settings reply', () => {
  it.each<[string, unknown, ReturnType<typeof readSettings>]>([
    [
      'missing members: backups on, no VPN',
      {},
      { download_dir: '', accept_incoming: false, accept_backups: true, vpn_ip: '', vpn_detected: null },
    ],
    [
      'all members',
      { download_dir: '/d', accept_incoming: true, accept_backups: false, vpn_ip: '100.64.0.2', vpn_detected: '100.64.0.2' },
      { download_dir: '/d', accept_incoming: true, accept_backups: false, vpn_ip: '100.64.0.2', vpn_detected: '100.64.0.2' },
    ],
    [
      'wrong types read as the defaults',
      { download_dir: 7, accept_incoming: 'yes', accept_backups: 'no', vpn_ip: null, vpn_detected: '' },
      { download_dir: '', accept_incoming: false, accept_backups: true, vpn_ip: '', vpn_detected: null },
    ],
    ['not an object', null, { download_dir: '', accept_incoming: false, accept_backups: true, vpn_ip: '', vpn_detected: null }],
  ])('%s', (_name, reply, expected) => {
    expect(readSettings(reply)).toEqual(expected);
  });
});

describe('auth server line', () => {
  it.each<[Parameters<typeof authServerLine>[0], string, string]>([
    [{ status: 'healthy', response_time: 12 }, 'green', 'healthy · 12 ms'],
    [{ status: 'unreachable', response_time: 15001 }, 'red', 'unreachable · 15001 ms'],
    [{ status: 'unhealthy', response_time: 3 }, 'orange', 'unhealthy · 3 ms'],
    [{ status: 'healthy' }, 'green', 'healthy'],
    [{ status: 'odd', response_time: null }, 'orange', 'odd'],
    [null, 'red', 'unreachable'],
  ])('%j -> %s %s', (reply, dot, text) => {
    expect(authServerLine(reply)).toEqual({ dot, text });
  });
});

describe('device login row and rename button', () => {
  it.each<[boolean, string | null, string]>([
    [false, null, 'Not set'],
    [false, 'admin', 'Not set'],
    [true, 'admin', 'Set · admin'],
    [true, null, 'Set'],
    [true, '', 'Set'],
  ])('has %s, username %j -> %s', (has, username, text) => {
    expect(deviceLoginValue(has, username)).toBe(text);
  });

  it.each<[string, string, boolean]>([
    ['Study PC', 'Study PC', false],
    ['Study PC  ', 'Study PC', false],
    ['   ', 'Study PC', false],
    ['', '', false],
    [' Laptop ', 'Study PC', true],
    ['study pc', 'Study PC', true],
  ])('rename %j from %j: %s', (field, current, enabled) => {
    expect(canRename(field, current)).toBe(enabled);
  });

  it.each<[string, string, boolean]>([
    ['admin', 'pw', true],
    ['  ', 'pw', false],
    ['admin', '', false],
    ['admin', '   ', true],
  ])('credentials %j / %j complete: %s', (user, pass, ok) => {
    expect(credentialsComplete(user, pass)).toBe(ok);
  });
});

describe('QR scans', () => {
  const hit = {
    suggested_name: 'home',
    address: '10.0.0.2/32',
    dns: '',
    endpoint: 'vpn.example.net:51820',
    allowed_ips: '',
    config: '[Interface]\nPrivateKey = x\n',
  };

  it('reads hits, leaving out those without a configuration and blanking empty facts', () => {
    expect(readHits([hit, { ...hit, config: '' }, 'junk', null, { ...hit, address: '', allowed_ips: '0.0.0.0/0' }])).toEqual([
      { suggested_name: 'home', address: '10.0.0.2/32', endpoint: 'vpn.example.net:51820', allowed_ips: null, config: hit.config },
      { suggested_name: 'home', address: null, endpoint: 'vpn.example.net:51820', allowed_ips: '0.0.0.0/0', config: hit.config },
    ]);
    expect(readHits(undefined)).toEqual([]);
  });

  const onScreen =
    'No WireGuard QR found on screen. It may be too small or covered — try snipping it (Win+Shift+S) and using From clipboard.';
  it.each<[string, ScanSource, unknown, ReturnType<typeof scanOutcome>['kind'], string | null]>([
    ['closed file dialog: silent', 'file', { found: [], cancelled: true }, 'cancelled', null],
    ['"cancelled" means nothing for the clipboard', 'clipboard', { found: [], cancelled: true }, 'none', 'No QR in the clipboard image. Snip the QR (Win+Shift+S) so it fills the crop, then try again.'],
    ['image without a QR', 'file', { found: [], cancelled: false }, 'none', 'No QR code found in that image.'],
    ['screen with the node\'s hint', 'screen', { found: [], hint: 'Try a bigger QR' }, 'none', 'Try a bigger QR'],
    ['screen without a hint', 'screen', { found: [], hint: null }, 'none', onScreen],
    ['one hit', 'clipboard', { found: [hit] }, 'found', '✓ Found 1 WireGuard QR'],
    ['two hits', 'screen', { found: [hit, hit], hint: null }, 'found', '✓ Found 2 WireGuard QRs'],
    ['a reply without "found"', 'screen', {}, 'none', onScreen],
  ])('%s', (_name, source, reply, kind, message) => {
    const outcome = scanOutcome(source, reply);
    expect(outcome.kind).toBe(kind);
    expect('message' in outcome ? outcome.message : null).toBe(message);
  });

  it.each<[boolean, string]>([
    [true, '✓ Config saved — Import it in WireGuard, then Activate'],
    [false, '✓ Config saved — install WireGuard, then import again'],
  ])('import toast with WireGuard installed %s', (installed, text) => {
    expect(importToast(installed)).toBe(text);
  });
});

describe('software update', () => {
  it.each<[string, UpdateView | null, boolean, string]>([
    ['no status yet', null, false, '—'],
    ['checking locally', { status: 'up_to_date' }, true, 'Checking for updates…'],
    ['node checking', { status: 'checking' }, false, 'Checking for updates…'],
    ['available', { status: 'available', available: true, version: '0.2.0' }, false, 'Update available: 0.2.0'],
    ['downloading', { status: 'downloading', available: true }, false, 'Downloading… the app will restart'],
    ['up to date', { status: 'up_to_date' }, false, "You're on the latest version"],
    ['error', { status: 'error' }, false, "Couldn't reach the update server"],
    ['idle', { status: 'idle' }, false, 'Ready'],
  ])('status text: %s', (_name, update, checking, text) => {
    expect(updateStatusText(update, checking)).toBe(text);
  });

  it.each<[string, UpdateView | null, boolean, ReturnType<typeof updateButton>]>([
    ['nothing known', null, false, { action: 'check', label: 'Check for updates', disabled: false }],
    ['checking', { status: 'checking' }, true, { action: 'check', label: 'Checking…', disabled: true }],
    ['available', { status: 'available', available: true }, false, { action: 'install', label: 'Install & restart', disabled: false }],
    ['downloading', { status: 'downloading', available: true }, false, { action: 'install', label: 'Downloading…', disabled: true }],
    ['up to date', { status: 'up_to_date', available: false }, false, { action: 'check', label: 'Check for updates', disabled: false }],
  ])('button: %s', (_name, update, checking, button) => {
    expect(updateButton(update, checking)).toEqual(button);
  });
});

describe('about facts', () => {
  it.each<[string, Record<string, unknown> | null, Record<string, unknown> | null, UpdateView | null, ReturnType<typeof aboutFacts>]>([
    [
      'everything known',
      { platform: 'Windows', ip_address: '192.168.1.5' },
      { version: '0.1.39', platform_type: 'desktop', port: 8080, network_size: 3 },
      { current_version: '0.1.40' },
      { version: '0.1.40', platform: 'Windows', address: '192.168.1.5:8080', networkSize: '3' },
    ],
    [
      'device info only',
      null,
      { version: '0.1.39', platform_type: 'desktop', port: 8080, network_size: 1 },
      null,
      { version: '0.1.39', platform: 'desktop', address: '—', networkSize: '1' },
    ],
    [
      'status without device info',
      { platform: 'Windows', ip_address: '10.0.0.4' },
      null,
      null,
      { version: '—', platform: 'Windows', address: '10.0.0.4', networkSize: '—' },
    ],
    ['nothing', null, null, null, { version: '—', platform: '—', address: '—', networkSize: '—' }],
  ])('%s', (_name, status, info, update, facts) => {
    expect(aboutFacts(status, info, update)).toEqual(facts);
  });
});
