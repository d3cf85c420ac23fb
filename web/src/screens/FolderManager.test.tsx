import { cleanup, fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import {
  errToasts,
  mockFetch,
  settle,
  textAt,
  tick,
  toasts,
  useScreenTestSetup,
  type Recorded,
  type Reply,
} from '../testing';
import { FolderManager } from './FolderManager';

useScreenTestSetup();

const errorLine = () => textAt('.fm-error');
const posts = (calls: Recorded[], path?: string) =>
  calls.filter((c) => c.method === 'POST' && (!path || c.url === path)).map((c) => [c.url, c.body]);
const button = (label: string) =>
  [...document.querySelectorAll('.fm button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const NOT_HERE = { status: 501, body: { error: 'This feature is not available on this node' } };

type Folder = Record<string, unknown>;

// A node whose folder routes change `folders` the way the server does; `override` answers a request first.
function node(folders: Record<string, Folder>, nodes: Reply, override?: (path: string, body: any) => Reply | undefined) {
  const state = { folders };
  const calls = mockFetch((method, path, body: any) => {
    const o = override?.(path, body);
    if (o) return o;
    const f = body?.folder_id ? state.folders[body.folder_id] : undefined;
    if (method === 'GET' && path === '/api/folders') return { body: { shared_folders: state.folders } };
    if (method === 'GET' && path === '/api/network/nodes') return nodes;
    if (path === '/api/folders/update' && f) Object.assign(f, body.name ? { name: body.name } : { path: body.path });
    if (path === '/api/folders/remove') delete state.folders[body.folder_id];
    if (path === '/api/folders/set-password' && f) f.password_protected = body.password !== '';
    if (path === '/api/folders/set-permissions' && f) f.permissions = { ...(f.permissions as object), type: body.permissions.type };
    if (path === '/api/folders/share-with-device' && f) {
      const p = f.permissions as { allowed_devices: string[] };
      p.allowed_devices = [...p.allowed_devices, body.device_id];
    }
    if (path === '/api/folders/unshare-with-device' && f) {
      const p = f.permissions as { allowed_devices: string[]; type: string };
      p.allowed_devices = p.allowed_devices.filter((d) => d !== body.device_id);
      if (!p.allowed_devices.length) p.type = 'private';
    }
    return { body: { status: 'success' } };
  });
  return { calls, state };
}

function show(folders: Record<string, Folder>, nodes: Reply = NOT_HERE, override?: Parameters<typeof node>[2]) {
  const n = node(folders, nodes, override);
  const onChanged = vi.fn();
  const onClose = vi.fn();
  render(<FolderManager onClose={onClose} onChanged={onChanged} />);
  return { ...n, onChanged, onClose };
}

const DEFAULT: Folder = { name: 'Default', path: '/home/j/TSY/Default', is_default: true, permissions: { type: 'private' } };
const PHOTOS: Folder = {
  name: 'Photos',
  path: '/home/j/Photos',
  permissions: { type: 'public', allowed_devices: [] },
  password_protected: false,
};

// Answers the in-page prompt: a text, or null to cancel.
async function answer(value: string | null) {
  await settle();
  const host = document.querySelector('.tsy-dialog-host:last-child')!;
  if (value === null) {
    fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
  } else {
    const input = host.querySelector('input')!;
    fireEvent.input(input, { target: { value } });
    fireEvent.submit(host.querySelector('form')!);
  }
  await tick(200);
  await settle();
}
const promptShown = () => {
  const host = document.querySelector('.tsy-dialog-host:last-child');
  return host ? [host.querySelector('.modal-message')!.textContent, host.querySelector('input')!.type] : null;
};

describe('folder manager list and detail', () => {
  it('lists folders with their access, marks the default and a stored "public" as account-wide', async () => {
    show({ d1: DEFAULT, p1: { ...PHOTOS, password_protected: true } });
    await settle();
    const items = [...document.querySelectorAll('.fm-item')];
    expect(items.map((i) => i.textContent)).toEqual(['Defaultprivate', 'Photosaccount-wide']);
    expect(items.map((i) => i.querySelector('use')!.getAttribute('href'))).toEqual(['#i-star', '#i-folder']);
    expect(items[1]!.querySelector('.fm-lock')).not.toBeNull();
    expect(document.querySelector('.fm-detail-name')!.textContent).toBe('DefaultDefault');
    expect(document.querySelector('.fm-detail-name .fm-tag')!.textContent).toBe('Default');
    expect(button('Set default')).toBeUndefined();
    expect(button('Remove')!.disabled).toBe(true);
    expect(button('Remove')!.title).toBe("The default folder can't be removed");

    fireEvent.click(items[1]!);
    expect(document.querySelector('.fm-detail-name')!.textContent).toBe('PhotosProtected');
    expect(button('Set default')).toBeDefined();
    expect(button('Remove')!.disabled).toBe(false);
    const marked = document.querySelector('.fm-choice[aria-checked="true"]')!;
    expect(marked.getAttribute('data-type')).toBe('account_wide');
    expect(marked.textContent).toBe('Account-wideAll my devices');
    expect(button('Change password')).toBeDefined();
    expect(document.querySelector('.fm-note')!.textContent).toBe(
      'Password-protected — other devices must enter it to browse; you always have access. Network sharing asks for a one-time administrator approval.',
    );
    expect(document.querySelector('.fm-path')!.getAttribute('title')).toBe('/home/j/Photos');
  });

  it('says so when there are no folders, and when the first load fails', async () => {
    show({});
    await settle();
    expect(document.querySelector('.fm-none')!.textContent).toBe('No folders yet.');
    cleanup();
    show({}, NOT_HERE, (path) => (path === '/api/folders' ? { status: 401, body: { error: 'Not logged in' } } : undefined));
    await settle();
    expect(errorLine()).toBe('Not logged in');
  });

  it('closes from its link and from a click beside the panel', async () => {
    const { onClose } = show({ d1: DEFAULT });
    await settle();
    fireEvent.click(button('Close')!);
    fireEvent.mouseDown(document.querySelector('.fm')!);
    fireEvent.mouseDown(document.querySelector('.fm-overlay')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('folder manager changes', () => {
  it('renames with the trimmed name and does nothing for a cancelled, blank or unchanged name', async () => {
    const { calls, onChanged } = show({ d1: DEFAULT, p1: { ...PHOTOS } });
    await settle();
    fireEvent.click(document.querySelectorAll('.fm-item')[1]!);
    for (const value of [null, '   ', ' Photos ']) {
      fireEvent.click(button('Rename')!);
      await settle();
      expect(promptShown()).toEqual(['Folder name:', 'text']);
      await answer(value);
    }
    expect(posts(calls)).toEqual([]);
    fireEvent.click(button('Rename')!);
    await answer('  Holiday  ');
    expect(posts(calls)).toEqual([['/api/folders/update', { folder_id: 'p1', name: 'Holiday' }]]);
    expect(toasts()).toEqual(['✓ Renamed']);
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.fm-detail-name')!.textContent).toBe('Holiday');
  });

  it('moves a folder to a picked place and ignores a cancelled pick', async () => {
    let picked: string | null = null;
    const { calls } = show({ d1: DEFAULT }, NOT_HERE, (path) =>
      path === '/api/pick-folder' ? { body: { path: picked } } : undefined,
    );
    await settle();
    fireEvent.click(button('Change location…')!);
    await settle();
    picked = '/mnt/data/Default';
    fireEvent.click(button('Change location…')!);
    await settle();
    expect(posts(calls).filter(([u]) => u !== '/api/pick-folder')).toEqual([
      ['/api/folders/update', { folder_id: 'd1', path: '/mnt/data/Default' }],
    ]);
    expect(toasts()).toEqual(['✓ Folder location updated']);
    expect(document.querySelector('.fm-path')!.textContent).toBe('/mnt/data/Default');
  });

  it('stops sharing a folder after asking, and selects the first remaining folder', async () => {
    const { calls } = show({ d1: DEFAULT, p1: { ...PHOTOS } });
    await settle();
    fireEvent.click(document.querySelectorAll('.fm-item')[1]!);
    fireEvent.click(button('Remove')!);
    await settle();
    const host = document.querySelector('.tsy-dialog-host')!;
    expect(host.querySelector('.modal-title')!.textContent).toBe('Stop sharing this folder?');
    expect(host.querySelector('.modal-message')!.textContent).toBe(
      '"Photos" will no longer be shared.\n\nThe files on disk are NOT deleted.',
    );
    fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === 'Stop sharing')!);
    await settle();
    expect(posts(calls)).toEqual([['/api/folders/remove', { folder_id: 'p1' }]]);
    expect(toasts()).toEqual(['✓ Folder removed']);
    expect(document.querySelector('.fm-item.active')!.getAttribute('data-folder-id')).toBe('d1');
  });

  it('makes a folder the default', async () => {
    const { calls } = show({ d1: DEFAULT, p1: { ...PHOTOS } }, NOT_HERE, (path) => {
      if (path !== '/api/folders/set-default') return undefined;
      return { body: { status: 'success' } };
    });
    await settle();
    fireEvent.click(document.querySelectorAll('.fm-item')[1]!);
    fireEvent.click(button('Set default')!);
    await settle();
    expect(posts(calls)).toEqual([['/api/folders/set-default', { folder_id: 'p1' }]]);
    expect(toasts()).toEqual(['✓ Set as default']);
    expect(document.querySelector('.fm-item.active')!.getAttribute('data-folder-id')).toBe('p1');
  });

  it('reports a change that was made even when the reload after it fails, and tries the reload again', async () => {
    let failReloads = 0;
    const { calls, onChanged } = show({ d1: DEFAULT, p1: { ...PHOTOS } }, NOT_HERE, (path) => {
      if (path === '/api/folders' && failReloads > 0) {
        failReloads -= 1;
        return { status: 500, body: { error: 'Config error' } };
      }
      return undefined;
    });
    await settle();
    fireEvent.click(document.querySelectorAll('.fm-item')[1]!);
    failReloads = 1;
    fireEvent.click(button('Set default')!);
    await settle();
    expect(toasts()).toEqual(['✓ Set as default']);
    expect(errToasts()).toEqual([]);
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(errorLine()).toBe('');
    expect(calls.filter((c) => c.method === 'GET' && c.url.startsWith('/api/folders?')).length).toBe(3);

    failReloads = 2;
    fireEvent.click(button('Set default')!);
    await settle();
    expect(toasts()).toEqual(['✓ Set as default', '✓ Set as default']);
    expect(errToasts()).toEqual([]);
    expect(onChanged).toHaveBeenCalledTimes(2);
    expect(errorLine()).toBe('Config error');
  });

  it('takes folder ids that name object members as plain ids', async () => {
    show({ toString: { ...PHOTOS, name: 'Odd' }, d1: DEFAULT });
    await settle();
    expect(document.querySelector('.fm-item.active')!.getAttribute('data-folder-id')).toBe('toString');
    fireEvent.click(button('Remove')!);
    await settle();
    const host = document.querySelector('.tsy-dialog-host')!;
    fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === 'Stop sharing')!);
    await settle();
    // The removed folder's id is no member of the new map, whatever plain objects inherit.
    expect(document.querySelector('.fm-item.active')!.getAttribute('data-folder-id')).toBe('d1');
  });

  it('sets the access type and ticks devices; the last device unticked leaves it private', async () => {
    const nodes = {
      body: [
        { device_id: 'me', device_name: 'This PC', is_self: true },
        { device_id: 'lap', device_name: 'Laptop', platform_type: 'Windows' },
        { device_id: 'nas', device_name: '', hostname: 'nas.local', platform_type: 'Linux' },
      ],
    };
    const { calls } = show({ d1: { ...DEFAULT, permissions: { type: 'private', allowed_devices: [] } } }, nodes);
    await settle();
    expect(document.querySelector('.fm-devices')).toBeNull();
    fireEvent.click(document.querySelector('.fm-choice[data-type="shared"]')!);
    await settle();
    expect(toasts()).toEqual(['✓ Set to shared']);
    const labels = [...document.querySelectorAll('.fm-device')].map((l) => l.textContent);
    expect(labels).toEqual(['Laptop (Windows)', 'nas.local (Linux)']);
    const box = () => document.querySelector('.fm-device input') as HTMLInputElement;
    fireEvent.click(box());
    await settle();
    expect(box().checked).toBe(true);
    fireEvent.click(box());
    await settle();
    expect(posts(calls)).toEqual([
      ['/api/folders/set-permissions', { folder_id: 'd1', permissions: { type: 'shared' } }],
      ['/api/folders/share-with-device', { folder_id: 'd1', device_id: 'lap' }],
      ['/api/folders/unshare-with-device', { folder_id: 'd1', device_id: 'lap' }],
    ]);
    expect(document.querySelector('.fm-choice[aria-checked="true"]')!.getAttribute('data-type')).toBe('private');
    expect(toasts()).toEqual(['✓ Set to shared']);
    fireEvent.click(document.querySelector('.fm-choice[data-type="account_wide"]')!);
    await settle();
    expect(toasts().at(-1)).toBe('✓ Set to account-wide');
  });

  it('shows that no other device is online when the node list cannot be had', async () => {
    show({ d1: { ...DEFAULT, permissions: { type: 'shared', allowed_devices: ['lap'] } } });
    await settle();
    expect(document.querySelector('.fm-devices')!.textContent).toBe(
      'Devices with accessNo other devices are online right now.',
    );
  });
});

describe('folder manager passwords', () => {
  it('sets a password on an unprotected folder with one password prompt, and the lock follows', async () => {
    const { calls } = show({ p1: { ...PHOTOS } });
    await settle();
    fireEvent.click(button('Set password')!);
    await settle();
    expect(promptShown()).toEqual(['Set a password for this folder:', 'password']);
    await answer('s3cret');
    expect(posts(calls)).toEqual([
      ['/api/folders/set-password', { folder_id: 'p1', password: 's3cret', current_password: '' }],
    ]);
    expect(toasts()).toEqual(['✓ Password saved']);
    expect(document.querySelector('[data-testid="protected-badge"]')).not.toBeNull();
    expect(button('Change password')).toBeDefined();
  });

  it('asks a protected folder for its current password first; cancelling either prompt stops', async () => {
    const { calls } = show({ p1: { ...PHOTOS, password_protected: true } });
    await settle();
    fireEvent.click(button('Change password')!);
    await settle();
    expect(promptShown()).toEqual(['Current password (leave blank to keep):', 'password']);
    await answer(null);
    fireEvent.click(button('Change password')!);
    await answer('old');
    expect(promptShown()).toEqual(['New password (leave blank to REMOVE protection):', 'password']);
    await answer(null);
    expect(posts(calls)).toEqual([]);

    fireEvent.click(button('Change password')!);
    await answer('old');
    await answer('');
    expect(posts(calls)).toEqual([
      ['/api/folders/set-password', { folder_id: 'p1', password: '', current_password: 'old' }],
    ]);
    expect(toasts()).toEqual(['✓ Password removed']);
    expect(document.querySelector('[data-testid="protected-badge"]')).toBeNull();
  });

  it("sends an empty current password when none was typed and shows the server's refusal", async () => {
    const refusal = 'Current password required to change password for protected folder';
    const { calls, onChanged } = show({ p1: { ...PHOTOS, password_protected: true } }, NOT_HERE, (path) =>
      path === '/api/folders/set-password' ? { status: 400, body: { error: refusal } } : undefined,
    );
    await settle();
    fireEvent.click(button('Change password')!);
    await answer('');
    await answer('new');
    expect(posts(calls)).toEqual([
      ['/api/folders/set-password', { folder_id: 'p1', password: 'new', current_password: '' }],
    ]);
    expect(errorLine()).toBe(refusal);
    expect(errToasts()).toEqual([refusal]);
    expect(onChanged).not.toHaveBeenCalled();
    expect(document.querySelector('.fm-item.active')!.getAttribute('data-folder-id')).toBe('p1');
  });
});

describe('folder manager on this PC', () => {
  it('shares on the network read-only, opens the share, and shows the share note', async () => {
    const { calls, state } = show({ p1: { ...PHOTOS } }, NOT_HERE, (path, body) => {
      if (path !== '/api/folders/create-smb-share') return undefined;
      Object.assign(state.folders.p1!, { smb_share_enabled: true, smb_share_name: 'Photos', smb_read_only: body.read_only });
      return { body: { share_path: '\\\\HOST\\Photos', status: 'success' } };
    });
    await settle();
    const segments = [...document.querySelectorAll('.fm-segment')];
    expect(segments.map((s) => [s.textContent, s.getAttribute('title')])).toEqual([
      ['Read / write', 'Anyone on your network can read AND write files'],
      ['Read-only', 'Anyone on your network can view and copy, but not change files'],
      ['Private', "No guest access — others must sign in with this computer's account"],
    ]);
    fireEvent.click(segments[1]!);
    fireEvent.click(button('Share on network (SMB)')!);
    await settle();
    expect(posts(calls)).toEqual([
      ['/api/folders/create-smb-share', { folder_id: 'p1', read_only: true, private: false }],
      ['/api/open-path', { path: '\\\\HOST\\Photos' }],
    ]);
    expect(toasts()).toEqual(['✓ Sharing on network (read-only) at \\\\HOST\\Photos']);
    expect(document.querySelector('.fm-segment')).toBeNull();
    expect(button('Stop network share')!.getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('.fm-note')!.textContent).toBe(
      'Shared on your LAN as "Photos" (read-only). To change access, stop the share and share it again.',
    );
  });

  it('stops a network share', async () => {
    const { calls } = show({ p1: { ...PHOTOS, smb_share_enabled: true, smb_share_name: 'Photos' } });
    await settle();
    fireEvent.click(button('Stop network share')!);
    await settle();
    expect(posts(calls)).toEqual([['/api/folders/remove-smb-share', { folder_id: 'p1' }]]);
    expect(toasts()).toEqual(['✓ Network share removed']);
  });

  it.each<[string, string]>([
    ['Desktop shortcut', '/api/folders/create-shortcut'],
    ['Share on network (SMB)', '/api/folders/create-smb-share'],
  ])('shows the refusal of "%s" in the error line and a toast', async (label, path) => {
    const { calls, onChanged } = show({ p1: { ...PHOTOS } }, NOT_HERE, (p) => (p === path ? NOT_HERE : undefined));
    await settle();
    fireEvent.click(button(label)!);
    await settle();
    expect(posts(calls).map(([u]) => u)).toEqual([path]);
    expect(errorLine()).toBe('This feature is not available on this node');
    expect(errToasts()).toEqual(['This feature is not available on this node']);
    expect(onChanged).not.toHaveBeenCalled();
  });

  it('creates a desktop shortcut', async () => {
    show({ p1: { ...PHOTOS } }, NOT_HERE, (p) => (p === '/api/folders/create-shortcut' ? { body: { status: 'success' } } : undefined));
    await settle();
    fireEvent.click(button('Desktop shortcut')!);
    await settle();
    expect(toasts()).toEqual(['✓ Desktop shortcut created']);
  });
});
