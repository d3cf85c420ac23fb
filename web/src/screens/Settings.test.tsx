import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { UPDATE_POLL_LIMIT_MS, UPDATE_POLL_STEP_MS } from '../settings';
import { errToasts, mockFetch, settle, textAt, tick, toasts, useScreenTestSetup, type Reply } from '../testing';
import { Settings } from './Settings';

useScreenTestSetup();

const HIT = {
  suggested_name: 'office',
  address: '10.8.0.2/32',
  dns: '',
  endpoint: 'vpn.example.net:51820',
  allowed_ips: '0.0.0.0/0',
  config: '[Interface]\nPrivateKey = c2VjcmV0\nAddress = 10.8.0.2/32\n',
};

interface NodeState {
  creds: { has_credentials: boolean; username: string | null; account_email: string };
  lock: boolean;
  update: Record<string, unknown>;
}

// A node as the screen sees it; `override` answers a request first, `prepare` sets its state before the screen
// opens.
type Override = (method: string, path: string, body: unknown) => Reply | Promise<Reply> | undefined;
function node(override?: Override, prepare?: (state: NodeState) => void) {
  const state: NodeState = {
    creds: { has_credentials: false, username: null as string | null, account_email: 'jane@example.com' },
    lock: false,
    update: { status: 'idle', available: false, version: null, notes: null, current_version: '0.1.39' },
  };
  prepare?.(state);
  const calls = mockFetch((method, path, body) => {
    const o = override?.(method, path, body);
    if (o) return o;
    switch (`${method} ${path}`) {
      case 'GET /api/settings':
        return { body: { accept_backups: true, accept_incoming: false, download_dir: '/home/j/Downloads', vpn_detected: null, vpn_ip: '' } };
      case 'GET /api/status':
        return {
          body: {
            account_email: 'jane@example.com',
            device_name: 'Study PC',
            device_id: 'study_aa:bb',
            platform: 'Windows',
            ip_address: '192.168.1.5',
            device_lock_enabled: state.lock,
          },
        };
      case 'GET /api/auth/device-credentials-status':
        return { body: state.creds };
      case 'GET /api/device/info':
        return { body: { version: '0.1.39', platform_type: 'Windows', port: 8080, network_size: 2 } };
      case 'GET /api/folders/account-path':
        return { body: { account_folder_path: '/home/j/TSY_jane', status: 'success' } };
      case 'GET /api/updates/status':
        return { body: state.update };
      case 'POST /api/auth/set-credentials': {
        const b = body as { username: string };
        state.creds = { ...state.creds, has_credentials: true, username: b.username };
        state.lock = true;
        return { body: { message: 'Device credentials saved', status: 'success' } };
      }
      case 'POST /api/auth/remove-credentials':
        state.creds = { ...state.creds, has_credentials: false, username: null };
        state.lock = false;
        return { body: { status: 'success' } };
      default:
        return { body: {} };
    }
  });
  return { calls, state };
}

function show(override?: Override, prepare?: (state: NodeState) => void) {
  const n = node(override, prepare);
  const refreshStatus = vi.fn();
  const go = vi.fn();
  const view = render(<Settings status={{}} go={go} refreshStatus={refreshStatus} />);
  return { ...n, ...view, refreshStatus, go };
}

const button = (label: string) => screen.getByRole('button', { name: label }) as HTMLButtonElement;
const posts = (calls: { method: string; url: string; body: unknown }[], path: string) =>
  calls.filter((c) => c.method === 'POST' && c.url === path).map((c) => c.body);
const lockSwitch = () => screen.queryByRole('switch', { name: 'Lock this app on this PC' });

// Types `value` into the open prompt and presses its OK button (null: Cancel).
async function answerPrompt(value: string | null) {
  await settle();
  const host = [...document.querySelectorAll('.tsy-dialog-host')].at(-1)!;
  if (value === null) {
    fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
  } else {
    const input = host.querySelector('input')!;
    fireEvent.input(input, { target: { value } });
    fireEvent.submit(host.querySelector('form')!);
  }
  await settle();
}

async function confirmWith(label: string) {
  await settle();
  const host = [...document.querySelectorAll('.tsy-dialog-host')].at(-1)!;
  fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === label)!);
  await settle();
}

describe('settings screen', () => {
  it('shows "Loading…" until the reads settle, then the values, with "—" where a read failed', async () => {
    show((_method, path) => (path === '/api/device/info' || path === '/api/folders/account-path' ? { status: 500, body: { error: 'boom' } } : undefined));
    expect(textAt('.settings-loading')).toBe('Loading…');
    await settle();
    expect(document.querySelector('.settings-loading')).toBeNull();
    expect((screen.getByLabelText('Device name') as HTMLInputElement).value).toBe('Study PC');
    expect((screen.getByLabelText('Download folder') as HTMLInputElement).value).toBe('/home/j/Downloads');
    expect(screen.getByTestId('account-folder').textContent).toBe('—');
    expect(screen.getByTestId('vpn-detected').textContent).toBe('None — not on a mesh VPN');
    expect(screen.getByTestId('device-login-value').textContent).toBe('Not set');
    expect(lockSwitch()).toBeNull();
    expect(screen.getByRole('switch', { name: 'Discoverable on your network' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('switch', { name: 'Accept automatic backups' }).getAttribute('aria-checked')).toBe('true');
    // Version from the update status; the address without a port, since the device info failed.
    const about = [...document.querySelectorAll('section[aria-label="About"] .settings-value')].map((v) => v.textContent);
    expect(about).toEqual(['0.1.39', 'Windows', '192.168.1.5', '—']);
  });

  it('goes back to "files"', async () => {
    const { go } = show();
    await settle();
    fireEvent.click(screen.getByTitle('Back to files'));
    expect(go).toHaveBeenCalledWith('files');
  });

  it('renames with the trimmed name and keeps the button off for the current name with trailing spaces', async () => {
    const { calls, refreshStatus } = show();
    await settle();
    const field = screen.getByLabelText('Device name');
    fireEvent.input(field, { target: { value: 'Study PC   ' } });
    expect(button('Rename').disabled).toBe(true);
    fireEvent.input(field, { target: { value: '  Den PC ' } });
    expect(button('Rename').disabled).toBe(false);
    fireEvent.click(button('Rename'));
    await settle();
    expect(posts(calls, '/api/device/update')).toEqual([{ device_name: 'Den PC' }]);
    expect(toasts()).toContain('✓ Device renamed');
    expect(refreshStatus).toHaveBeenCalled();
    fireEvent.input(field, { target: { value: 'Den PC' } });
    expect(button('Rename').disabled).toBe(true);
  });

  it('sets a device login (lock shown on), then removes it (lock row gone)', async () => {
    const { calls } = show();
    await settle();
    fireEvent.click(button('Set'));
    await settle();
    expect((document.querySelector('.tsy-dialog-host input') as HTMLInputElement).value).toBe('admin');
    await answerPrompt('  owner ');
    expect(([...document.querySelectorAll('.tsy-dialog-host input')].at(-1) as HTMLInputElement).type).toBe('password');
    await answerPrompt(' s3cret ');
    expect(posts(calls, '/api/auth/set-credentials')).toEqual([{ username: 'owner', password: ' s3cret ' }]);
    expect(toasts()).toContain('✓ Device login saved');
    expect(screen.getByTestId('device-login-value').textContent).toBe('Set · owner');
    expect(lockSwitch()!.getAttribute('aria-checked')).toBe('true');
    expect(button('Change')).toBeTruthy();

    fireEvent.click(button('Remove'));
    await settle();
    const dialog = [...document.querySelectorAll('.tsy-dialog-host')].at(-1)!;
    expect(dialog.querySelector('.modal-title')!.textContent).toBe('Remove device login?');
    expect(dialog.querySelector('.modal-message')!.textContent).toBe(
      "This PC will no longer require a device password, and it can't be reached from a web browser. Your account login still applies.",
    );
    await confirmWith('Remove');
    expect(posts(calls, '/api/auth/remove-credentials')).toHaveLength(1);
    expect(toasts()).toContain('✓ Device login removed');
    expect(screen.getByTestId('device-login-value').textContent).toBe('Not set');
    expect(lockSwitch()).toBeNull();
  });

  it.each<[string, string | null, string | null, string | null]>([
    ['a cancelled username prompt', null, null, null],
    ['a cancelled password prompt', 'admin', null, null],
    ['a blank username', '   ', 'pw', 'Username and password are both required'],
    ['an empty password', 'admin', '', 'Username and password are both required'],
  ])('sends nothing after %s', async (_name, user, pass, error) => {
    const { calls } = show();
    await settle();
    fireEvent.click(button('Set'));
    await answerPrompt(user);
    if (user !== null) await answerPrompt(pass);
    expect(posts(calls, '/api/auth/set-credentials')).toEqual([]);
    expect(errToasts()).toEqual(error ? [error] : []);
  });

  it('flips the lock at once and back when the node refuses', async () => {
    const { calls } = show(
      (method, path) =>
        method === 'POST' && path === '/api/auth/device-lock' ? { status: 400, body: { error: 'save settings: disk full' } } : undefined,
      (state) => {
        state.creds = { ...state.creds, has_credentials: true, username: 'admin' };
        state.lock = true;
      },
    );
    await settle();
    fireEvent.click(lockSwitch()!);
    expect(lockSwitch()!.getAttribute('aria-checked')).toBe('false');
    await settle();
    expect(posts(calls, '/api/auth/device-lock')).toEqual([{ enabled: false }]);
    expect(lockSwitch()!.getAttribute('aria-checked')).toBe('true');
    expect(errToasts()).toEqual(['Could not save: save settings: disk full']);
  });

  it.each<[string, string, Record<string, unknown>, string]>([
    ['Discoverable on your network', '/api/device/discoverable', { enabled: false }, '✓ Hidden — reachable only by its URL'],
    ['Accept incoming files', '/api/settings', { accept_incoming: true }, '✓ Now accepting incoming files'],
    ['Accept automatic backups', '/api/settings', { accept_backups: false }, '✓ Automatic backups turned off'],
  ])('"%s" flips at once, sends the new value and confirms', async (label, path, body, text) => {
    const { calls } = show();
    await settle();
    const sw = screen.getByRole('switch', { name: label });
    const before = sw.getAttribute('aria-checked');
    fireEvent.click(sw);
    expect(sw.getAttribute('aria-checked')).not.toBe(before);
    await settle();
    expect(posts(calls, path)).toEqual([body]);
    expect(toasts()).toEqual([text]);
  });

  it('turns the lock on with the confirming text', async () => {
    const { calls } = show(undefined, (state) => {
      state.creds = { ...state.creds, has_credentials: true, username: 'admin' };
    });
    await settle();
    fireEvent.click(lockSwitch()!);
    await settle();
    expect(posts(calls, '/api/auth/device-lock')).toEqual([{ enabled: true }]);
    expect(toasts()).toEqual(['✓ App lock on — this PC will ask for the device login']);
  });

  it('shows the refusal of an empty download folder and keeps the field', async () => {
    show((method, path) =>
      method === 'POST' && path === '/api/settings' ? { status: 400, body: { error: 'Download folder cannot be empty' } } : undefined,
    );
    await settle();
    const field = screen.getByLabelText('Download folder') as HTMLInputElement;
    fireEvent.input(field, { target: { value: '  ' } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[0]!);
    await settle();
    expect(errToasts()).toEqual(['Could not save: Download folder cannot be empty']);
    expect(field.value).toBe('  ');
  });

  it('checks the auth server', async () => {
    let reply: Reply = { body: { status: 'healthy', response_time: 42 } };
    show((_method, path) => (path === '/api/auth/server-status' ? reply : undefined));
    await settle();
    expect(screen.getByTestId('auth-server-line').textContent).toBe('—');
    fireEvent.click(button('Check'));
    await settle();
    expect(screen.getByTestId('auth-server-line').textContent).toBe('healthy · 42 ms');
    expect(document.querySelector('.status-dot')!.getAttribute('data-dot')).toBe('green');
    reply = new TypeError('Failed to fetch');
    fireEvent.click(button('Check'));
    await settle();
    expect(screen.getByTestId('auth-server-line').textContent).toBe('unreachable');
    expect(document.querySelector('.status-dot')!.getAttribute('data-dot')).toBe('red');
  });
});

describe('QR import', () => {
  it('is silent when the image dialog is closed, and shows the node\'s hint for an empty screen scan', async () => {
    show((_method, path) => {
      if (path === '/api/vpn/scan-file') return { body: { found: [], cancelled: true } };
      if (path === '/api/vpn/scan-qr') return { body: { found: [], hint: 'Make the QR bigger' } };
      return undefined;
    });
    await settle();
    fireEvent.click(button('From image…'));
    await settle();
    expect(toasts()).toEqual([]);
    fireEvent.click(button('Whole screen'));
    await settle();
    expect(errToasts()).toEqual(['Make the QR bigger']);
  });

  it('shows a hit, imports it with its name, clears it and shows where it was saved', async () => {
    let release: () => void = () => undefined;
    const { calls } = show((_method, path) => {
      if (path === '/api/vpn/scan-clipboard')
        return new Promise<Reply>((r) => (release = () => r({ body: { found: [HIT] } })));
      if (path === '/api/vpn/import')
        return { body: { status: 'saved', path: '/home/j/.tessary/wg/office.conf', wireguard_installed: false, message: 'Install WireGuard first.' } };
      return undefined;
    });
    await settle();
    fireEvent.click(button('From clipboard'));
    await settle();
    expect(button('Reading…').disabled).toBe(true);
    expect(button('Whole screen').disabled).toBe(true);
    release();
    await settle();
    expect(toasts()).toContain('✓ Found 1 WireGuard QR');
    const facts = textAt('[data-testid="qr-hit"] .qr-hit-facts');
    expect(facts).toContain('10.8.0.2/32');
    expect(facts).toContain('vpn.example.net:51820');
    expect(facts).toContain('Allowed IPs');
    expect(facts).not.toContain('PrivateKey');
    fireEvent.click(button('Import & open WireGuard'));
    await settle();
    expect(posts(calls, '/api/vpn/import')).toEqual([{ config: HIT.config, name: 'office' }]);
    expect(document.querySelector('[data-testid="qr-hit"]')).toBeNull();
    expect(toasts()).toContain('✓ Config saved — install WireGuard, then import again');
    expect(screen.getByTestId('import-result').textContent).toBe('Install WireGuard first.Saved to: /home/j/.tessary/wg/office.conf');
  });

  it('drops the hits on "Cancel" and on a new scan', async () => {
    let found = [HIT];
    show((_method, path) => (path === '/api/vpn/scan-qr' ? { body: { found, hint: null } } : undefined));
    await settle();
    fireEvent.click(button('Whole screen'));
    await settle();
    expect(document.querySelectorAll('[data-testid="qr-hit"]')).toHaveLength(1);
    fireEvent.click(button('Cancel'));
    expect(document.querySelector('[data-testid="qr-hit"]')).toBeNull();
    fireEvent.click(button('Whole screen'));
    await settle();
    found = [];
    fireEvent.click(button('Whole screen'));
    await settle();
    expect(document.querySelector('[data-testid="qr-hit"]')).toBeNull();
  });
});

describe('software update', () => {
  const statusReads = (calls: { method: string; url: string }[]) =>
    calls.filter((c) => c.method === 'GET' && c.url === '/api/updates/status').length;

  it('stops polling after the first read that is not "checking"', async () => {
    const { calls, state } = show((method, path) =>
      method === 'POST' && path === '/api/updates/check' ? { body: { status: 'checking', available: false } } : undefined,
    );
    await settle();
    const before = statusReads(calls);
    fireEvent.click(button('Check for updates'));
    await settle();
    expect(screen.getByTestId('update-status').textContent).toBe('Checking for updates…');
    expect(button('Checking…').disabled).toBe(true);
    state.update = { status: 'up_to_date', available: false, current_version: '0.1.39' };
    await tick(UPDATE_POLL_STEP_MS);
    await settle();
    expect(statusReads(calls)).toBe(before + 1);
    expect(screen.getByTestId('update-status').textContent).toBe("You're on the latest version");
    await tick(UPDATE_POLL_LIMIT_MS);
    expect(statusReads(calls)).toBe(before + 1);
    expect(button('Check for updates').disabled).toBe(false);
  });

  it('gives up after 20 s while the node still says "checking"', async () => {
    const { calls, state } = show();
    await settle();
    state.update = { status: 'checking', available: false };
    const before = statusReads(calls);
    fireEvent.click(button('Check for updates'));
    for (let t = 0; t < UPDATE_POLL_LIMIT_MS + 5 * UPDATE_POLL_STEP_MS; t += UPDATE_POLL_STEP_MS) await tick(UPDATE_POLL_STEP_MS);
    const polls = statusReads(calls) - before;
    expect(polls).toBe(Math.ceil(UPDATE_POLL_LIMIT_MS / UPDATE_POLL_STEP_MS));
    expect(screen.getByTestId('update-status').textContent).toBe('Checking for updates…');
    expect(button('Check for updates').disabled).toBe(false);
  });

  it('offers the install for an available update, with its notes', async () => {
    const { calls } = show(undefined, (state) => {
      state.update = { status: 'available', available: true, version: '0.2.0', notes: 'Faster <b>sync</b>', current_version: '0.1.39' };
    });
    await settle();
    expect(screen.getByTestId('update-status').textContent).toBe('Update available: 0.2.0');
    expect(textAt('.settings-notes')).toBe('Faster <b>sync</b>');
    expect(document.querySelector('.settings-notes b')).toBeNull();
    fireEvent.click(button('Install & restart'));
    await settle();
    expect(posts(calls, '/api/updates/install')).toHaveLength(1);
    expect(toasts()).toContain("Downloading update… the app will restart when it's ready.");
    expect(button('Downloading…').disabled).toBe(true);
  });
});
