import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import {
  clickName,
  dir,
  errToasts,
  file,
  formParts as parts,
  mockFetch,
  rowButton,
  rowNames as rowNamesIn,
  settle as settleRounds,
  textAt,
  tick,
  toasts,
  urlPath as pathOf,
  urlQuery as query,
  useScreenTestSetup,
  type Entry,
  type Recorded,
  type Reply,
} from '../testing';
import { RemoteBrowser } from './RemoteBrowser';

useScreenTestSetup({ xhr: true });

const settle = () => settleRounds(6);
const errorLine = () => textAt('.rb .files-error');
const rowNames = () => rowNamesIn('.rb');

const DEVICE = { device_id: 'office_02:1a', device_name: 'Office PC' };
const BASE = '/api/remote/office_02:1a';

// The other device as the relay shows it: folders, listings by "folder|subpath", and a password for "v1".
// `override` answers a request first; downloads land in /dl.
type Override = (method: string, path: string, body: unknown, url: string) => Reply | Promise<Reply> | undefined;

function remote(override?: Override) {
  const state = {
    folders: [
      { folder_id: 'd1', name: 'Default' },
      { folder_id: 'v1', name: 'Vault' },
    ] as unknown[],
    listings: {
      'd1|': [dir('Trip'), file('a.txt', 2048), file('b.txt'), file('c.txt')],
      'd1|Trip': [dir('day 1'), file('t.jpg')],
      'd1|Trip/day 1': [file('d.jpg')],
      'v1|': [dir('Deep'), file('secret.txt', 5)],
      'v1|Deep': [file('inner.txt')],
    } as Record<string, Entry[]>,
    password: 'hunter2',
  };
  const calls = mockFetch((method, rawPath, body, url) => {
    const path = decodeURIComponent(rawPath);
    const o = override?.(method, path, body, url);
    if (o) return o;
    const q = query(url);
    if (method === 'GET' && path === `${BASE}/folders`) return { body: { folders: state.folders, status: 'success' } };
    if (method === 'GET' && path === `${BASE}/files`) {
      if (q.folder_id === 'v1' && q.password !== state.password) {
        return { status: 401, body: { error: 'Password required for this folder' } };
      }
      return { body: { files: state.listings[`${q.folder_id}|${q.subpath}`] ?? [], status: 'success' } };
    }
    if (method === 'DELETE' && path.startsWith(`${BASE}/files/`)) {
      const key = `${q.folder_id}|${q.subpath}`;
      const name = pathOf(url).slice(`${BASE}/files/`.length);
      state.listings[key] = (state.listings[key] ?? []).filter((e) => e.name !== name);
      return { body: { message: 'File deleted successfully', status: 'success' } };
    }
    if (method === 'POST' && path === '/api/save') {
      return { body: { path: `/dl/${(body as { filename: string }).filename}` } };
    }
    if (method === 'POST' && path === `${BASE}/upload`) return { body: { status: 'uploaded' } };
    return { status: 404, body: { error: 'unexpected request' } };
  });
  return { calls, state };
}

function show(override?: Override) {
  const r = remote(override);
  const onClose = vi.fn();
  const view = render(<RemoteBrowser device={DEVICE} onClose={onClose} />);
  return { ...r, ...view, onClose };
}

const listings = (calls: Recorded[]) =>
  calls.filter((c) => c.method === 'GET' && pathOf(c.url) === `${BASE}/files`).map((c) => query(c.url));
const saves = (calls: Recorded[]) =>
  calls
    .filter((c) => pathOf(c.url) === '/api/save')
    .map((c) => {
      const { url, filename } = c.body as { url: string; filename: string };
      return { path: pathOf(url), query: query(url), filename };
    });
const deletes = (calls: Recorded[]) =>
  calls.filter((c) => c.method === 'DELETE').map((c) => ({ path: pathOf(c.url), query: query(c.url) }));
const chooseFolder = (id: string) => fireEvent.change(screen.getByLabelText('Folder'), { target: { value: id } });
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;

// The dialog on top (confirm or prompt).
const dialog = () => document.querySelector('.tsy-dialog-host:last-child');
const dialogTexts = () => {
  const d = dialog();
  return d ? [d.querySelector('.modal-title')?.textContent ?? null, d.querySelector('.modal-message')!.textContent] : null;
};
async function answerPrompt(value: string | null) {
  await settle();
  const host = dialog()!;
  if (value === null) {
    fireEvent.click([...host.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
  } else {
    fireEvent.input(host.querySelector('input')!, { target: { value } });
    fireEvent.submit(host.querySelector('form')!);
  }
  await tick(200);
  await settle();
}
async function confirmWith(label: 'Delete' | 'Cancel') {
  await settle();
  fireEvent.click([...dialog()!.querySelectorAll('button')].find((b) => b.textContent === label)!);
  await tick(200);
  await settle();
}

describe('remote browser: folders and listing', () => {
  it('connects, opens the first folder and lists it; subfolders, breadcrumbs and the folder chooser move around', async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    // The folder list is held back until the test lets it through.
    const { calls, state } = show((_method, path) =>
      path === `${BASE}/folders` ? gate.then(() => ({ body: { folders: state.folders, status: 'success' } })) : undefined,
    );
    await settle();
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('Office PC — Remote files');
    expect(document.querySelector('.rb-title')!.textContent).toBe('Office PC — Remote files');
    expect(document.querySelector('.rb-status')!.textContent).toBe('Connecting to Office PC…');
    release();
    await settle();

    expect(listings(calls)).toEqual([{ folder_id: 'd1', subpath: '' }]);
    expect(rowNames()).toEqual(['Trip', 'a.txt', 'b.txt', 'c.txt']);
    expect([...document.querySelectorAll('.rb .file-meta')].map((m) => m.textContent)).toEqual([
      'Folder',
      '2.00 KB',
      '10 B',
      '10 B',
    ]);
    expect([...document.querySelectorAll('.rb .file-icon use')].map((u) => u.getAttribute('href'))).toEqual([
      '#i-folder',
      '#i-doc',
      '#i-doc',
      '#i-doc',
    ]);
    expect(rowButton('Trip', 'Download as .zip')).not.toBeNull();
    expect(rowButton('a.txt', 'Download')).not.toBeNull();
    expect(rowButton('a.txt', 'Delete on remote device')).not.toBeNull();
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Default');
    expect([...document.querySelectorAll('.rb option')].map((o) => o.textContent)).toEqual(['Default', 'Vault']);
    expect(screen.getByTitle('Send one or more files to Office PC').textContent).toBe('Send files');
    expect(screen.getByTitle('Select multiple items').textContent).toBe('Select');
    expect(document.querySelector('.crumbs')).toBeNull();

    clickName('a.txt'); // a file's name opens nothing
    clickName('Trip');
    await settle();
    clickName('day 1');
    await settle();
    expect(rowNames()).toEqual(['d.jpg']);
    expect(document.querySelector('.crumbs')!.textContent).toBe('Default / Trip / day 1');
    fireEvent.click(screen.getByText('Trip', { selector: '.crumbs button' }));
    await settle();
    expect(rowNames()).toEqual(['day 1', 't.jpg']);
    fireEvent.click(screen.getByText('Default', { selector: '.crumbs button' }));
    await settle();
    expect(document.querySelector('.crumbs')).toBeNull();
    expect(listings(calls).map((q) => q.subpath)).toEqual(['', 'Trip', 'Trip/day 1', 'Trip', '']);
  });

  it.each<[string, Reply, string]>([
    ['an empty folder list', { body: { folders: [], status: 'success' } }, 'No accessible folders on this device'],
    ['a reply without folders', { body: { status: 'success' } }, 'No accessible folders on this device'],
    ['a failed folder list', { status: 404, body: { error: 'Device not found or offline' } }, 'Device not found or offline'],
    ['an unreachable relay', new TypeError('Failed to fetch'), 'Failed to fetch'],
  ])('%s', async (_name, reply, text) => {
    const { calls } = show((_method, path) => (path === `${BASE}/folders` ? reply : undefined));
    await settle();
    expect(document.querySelector('.rb')!.textContent).toContain(text);
    expect(document.querySelector('.files-toolbar')).toBeNull();
    expect(listings(calls)).toEqual([]);
  });

  it('shows a failed listing in the error line with no rows, and an empty folder as such', async () => {
    const { state } = show((_method, path, _b, url) =>
      path === `${BASE}/files` && query(url).subpath === 'Trip'
        ? { status: 502, body: { error: 'Bad response from device' } }
        : undefined,
    );
    await settle();
    clickName('Trip');
    await settle();
    expect(errorLine()).toBe('Bad response from device');
    expect(rowNames()).toEqual([]);
    expect(screen.queryByText('This folder is empty')).toBeNull();
    state.listings['d1|'] = [];
    fireEvent.click(screen.getByText('Default', { selector: '.crumbs button' }));
    await settle();
    expect(errorLine()).toBe('');
    expect(screen.getByText('This folder is empty')).not.toBeNull();
    expect(screen.getByTitle('Select multiple items').hasAttribute('disabled')).toBe(true);
  });

  it('closes on its close button and on a click beside the box, not on a click inside', async () => {
    const { onClose } = show();
    await settle();
    fireEvent.mouseDown(document.querySelector('.rb')!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTitle('Close'));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector('.rb-overlay')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('remote browser: protected folders', () => {
  it('asks once, then sends the password with every listing, download and delete in that folder only', async () => {
    const { calls } = show();
    await settle();
    chooseFolder('v1');
    await settle();
    expect(dialogTexts()).toEqual([null, '"Vault" is password-protected. Enter password:']);
    expect(dialog()!.querySelector('input')!.type).toBe('password');
    // Behind the prompt the folder is not called empty.
    expect(rowNames()).toEqual([]);
    expect(screen.queryByText('This folder is empty')).toBeNull();
    await answerPrompt('wrong');
    // A wrong password is refused by the other device and asked for again.
    expect(dialogTexts()).toEqual([null, '"Vault" is password-protected. Enter password:']);
    await answerPrompt('hunter2');
    expect(dialog()).toBeNull();
    expect(rowNames()).toEqual(['Deep', 'secret.txt']);
    expect(listings(calls).slice(1)).toEqual([
      { folder_id: 'v1', subpath: '' },
      { folder_id: 'v1', subpath: '', password: 'wrong' },
      { folder_id: 'v1', subpath: '', password: 'hunter2' },
    ]);

    fireEvent.click(rowButton('secret.txt', 'Download'));
    await settle();
    clickName('Deep');
    await settle();
    fireEvent.click(rowButton('inner.txt', 'Delete on remote device'));
    await confirmWith('Delete');
    const withPassword = { folder_id: 'v1', password: 'hunter2' };
    expect(saves(calls)).toEqual([
      { path: `${BASE}/files/secret.txt`, query: { ...withPassword, subpath: '' }, filename: 'secret.txt' },
    ]);
    expect(deletes(calls)).toEqual([{ path: `${BASE}/files/inner.txt`, query: { ...withPassword, subpath: 'Deep' } }]);
    expect(listings(calls).slice(4)).toEqual([
      { ...withPassword, subpath: 'Deep' },
      { ...withPassword, subpath: 'Deep' },
    ]);
    expect(dialog()).toBeNull();

    // Another folder gets no password; coming back asks for none.
    chooseFolder('d1');
    await settle();
    expect(listings(calls).at(-1)).toEqual({ folder_id: 'd1', subpath: '' });
    chooseFolder('v1');
    await settle();
    expect(dialog()).toBeNull();
    expect(rowNames()).toEqual(['Deep', 'secret.txt']);
  });

  it.each<[string, string | null]>([
    ['cancelled', null],
    ['left empty', ''],
  ])('a prompt %s shows why the list is empty', async (_name, value) => {
    show();
    await settle();
    chooseFolder('v1');
    await answerPrompt(value);
    expect(errorLine()).toBe('Password required to browse this folder.');
    expect(rowNames()).toEqual([]);
    expect(screen.queryByText('This folder is empty')).toBeNull();
  });

  it('names an unnamed folder "This folder" and forgets passwords when the browser closes', async () => {
    remote((_method, path) =>
      path === `${BASE}/folders`
        ? { body: { folders: [{ folder_id: 'v1', name: '' }], status: 'success' } }
        : undefined,
    );
    const first = render(<RemoteBrowser device={DEVICE} onClose={() => undefined} />);
    await settle();
    expect(dialogTexts()).toEqual([null, '"This folder" is password-protected. Enter password:']);
    await answerPrompt('hunter2');
    expect(rowNames()).toEqual(['Deep', 'secret.txt']);
    first.unmount();
    render(<RemoteBrowser device={DEVICE} onClose={() => undefined} />);
    await settle();
    expect(dialogTexts()).toEqual([null, '"This folder" is password-protected. Enter password:']);
  });
});

describe('remote browser: downloads and deletes', () => {
  it('saves a file under its name and a folder as a zip, with the spinner while saving', async () => {
    let finish: () => void = () => undefined;
    const held = new Promise<void>((r) => (finish = r));
    const { calls } = show((_method, path, body) => {
      if (path === '/api/save' && (body as { filename: string }).filename === 'Trip.zip') {
        return held.then(() => ({ body: { path: '/dl/Trip.zip' } }));
      }
      if (path === '/api/save' && (body as { filename: string }).filename === 'b.txt') {
        return { status: 502, body: { error: 'source returned an error' } };
      }
      return undefined;
    });
    await settle();
    fireEvent.click(rowButton('Trip', 'Download as .zip'));
    await settle();
    expect(rowButton('Trip', 'Download as .zip').disabled).toBe(true);
    expect(document.querySelector('.file-row[data-name="Trip"] .files-spinner')).not.toBeNull();
    expect(rowButton('a.txt', 'Download').disabled).toBe(false);
    finish();
    await settle();
    expect(rowButton('Trip', 'Download as .zip').disabled).toBe(false);
    fireEvent.click(rowButton('a.txt', 'Download'));
    await settle();
    fireEvent.click(rowButton('b.txt', 'Download'));
    await settle();
    expect(saves(calls)).toEqual([
      { path: `${BASE}/folders/Trip/download`, query: { folder_id: 'd1', subpath: '' }, filename: 'Trip.zip' },
      { path: `${BASE}/files/a.txt`, query: { folder_id: 'd1', subpath: '' }, filename: 'a.txt' },
      { path: `${BASE}/files/b.txt`, query: { folder_id: 'd1', subpath: '' }, filename: 'b.txt' },
    ]);
    expect(toasts()).toEqual(['✓ Saved to /dl/Trip.zip', '✓ Saved to /dl/a.txt', 'Download failed: source returned an error']);
    expect(errToasts()).toEqual(['Download failed: source returned an error']);
  });

  it('deletes one item after the confirm dialog and lists the folder again; a refusal is a toast', async () => {
    const { calls } = show((method, path) =>
      method === 'DELETE' && path.endsWith('/c.txt') ? { status: 403, body: { error: 'Delete permission denied' } } : undefined,
    );
    await settle();
    fireEvent.click(rowButton('a.txt', 'Delete on remote device'));
    await settle();
    expect(dialogTexts()).toEqual(['Delete this item?', '"a.txt" will be permanently deleted on Office PC.']);
    expect(dialog()!.querySelector('.btn-danger')!.textContent).toBe('Delete');
    await confirmWith('Cancel');
    expect(deletes(calls)).toEqual([]);

    fireEvent.click(rowButton('a.txt', 'Delete on remote device'));
    await confirmWith('Delete');
    expect(deletes(calls)).toEqual([{ path: `${BASE}/files/a.txt`, query: { folder_id: 'd1', subpath: '' } }]);
    expect(rowNames()).toEqual(['Trip', 'b.txt', 'c.txt']);
    expect(listings(calls)).toHaveLength(2);
    fireEvent.click(rowButton('c.txt', 'Delete on remote device'));
    await confirmWith('Delete');
    expect(toasts()).toEqual(['✓ Deleted a.txt', 'Delete failed: Delete permission denied']);
    expect(rowNames()).toEqual(['Trip', 'b.txt', 'c.txt']);
  });
});

describe('remote browser: selection and bulk actions', () => {
  const select = async (...names: string[]) => {
    fireEvent.click(screen.getByTitle('Select multiple items'));
    await settle();
    for (const n of names) clickName(n);
    await settle();
  };

  it('downloads the selection one after the other with the progress note, counting a failure', async () => {
    const releases: (() => void)[] = [];
    const { calls } = show((_method, path, body) => {
      if (path !== '/api/save') return undefined;
      const name = (body as { filename: string }).filename;
      return new Promise<void>((r) => releases.push(r)).then(() =>
        name === 'b.txt' ? { status: 502, body: { error: 'source returned an error' } } : { body: { path: `/dl/${name}` } },
      );
    });
    await settle();
    await select('c.txt', 'Trip', 'b.txt');
    expect(document.querySelector('.selection-count')!.textContent).toBe('3 selected');
    expect(document.querySelectorAll('.rb .file-row .file-actions')).toHaveLength(0);
    fireEvent.click(button('Download (3)'));
    const notes: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      await settle();
      notes.push(document.querySelector('.selection-progress')?.textContent ?? '');
      releases[i]!();
    }
    await settle();
    expect(notes).toEqual(['Downloading 1 of 3…', 'Downloading 2 of 3…', 'Downloading 3 of 3…']);
    // In list order, whatever order they were picked in.
    expect(saves(calls).map((s) => s.filename)).toEqual(['Trip.zip', 'b.txt', 'c.txt']);
    expect(errToasts()).toEqual(['Saved 2, 1 failed']);
    expect(document.querySelector('.selection-progress')).toBeNull();
    expect(document.querySelector('.selection-count')!.textContent).toContain('Select items');
  });

  it('says where the selection went when every download worked', async () => {
    show();
    await settle();
    await select('a.txt', 'b.txt');
    fireEvent.click(button('Download (2)'));
    await settle();
    expect(toasts()).toEqual(['✓ Saved 2 items to /dl']);
  });

  it('deletes the selection after confirming, then lists again', async () => {
    const { calls } = show((method, path) =>
      method === 'DELETE' && path.endsWith('/c.txt') ? { status: 404, body: { error: 'File not found on remote device' } } : undefined,
    );
    await settle();
    await select('a.txt', 'b.txt');
    fireEvent.click(button('Delete (2)'));
    await settle();
    expect(dialogTexts()).toEqual(['Delete 2 items?', 'These will be permanently deleted on Office PC.']);
    await confirmWith('Delete');
    expect(deletes(calls).map((d) => d.path)).toEqual([`${BASE}/files/a.txt`, `${BASE}/files/b.txt`]);
    expect(toasts()).toEqual(['✓ Deleted 2 items']);
    expect(rowNames()).toEqual(['Trip', 'c.txt']);

    // Still in selection mode after the action.
    expect(screen.getByTitle('Exit selection').textContent).toBe('Done');
    clickName('c.txt');
    clickName('Trip');
    fireEvent.click(button('Delete (2)'));
    await confirmWith('Delete');
    expect(errToasts()).toEqual(['Deleted 1, 1 failed']);
  });

  it('selects a range with Shift and clears the selection on another folder', async () => {
    show();
    await settle();
    await select('a.txt');
    clickName('c.txt', { shiftKey: true });
    await settle();
    expect(document.querySelector('.selection-count')!.textContent).toBe('3 selected');
    clickName('Trip');
    await settle();
    expect(rowNames()).toEqual(['Trip', 'a.txt', 'b.txt', 'c.txt']); // a folder in selection mode is picked, not opened
    chooseFolder('v1');
    await answerPrompt(null);
    expect(document.querySelector('.selection-count')!.textContent).toContain('Select items');
  });
});

describe('remote browser: sending files', () => {
  const send = async (files: File[]) => {
    const input = screen.getByTestId('send-files') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    fireEvent.change(input);
    return input;
  };

  it('uploads each file to the selected folder, not the subfolder, with the note, the toast and a new listing', async () => {
    const releases: (() => void)[] = [];
    const { calls } = show((_method, path) =>
      path === `${BASE}/upload` ? new Promise<void>((r) => releases.push(r)).then(() => ({ body: { status: 'uploaded' } })) : undefined,
    );
    await settle();
    clickName('Trip');
    await settle();
    const before = listings(calls).length;
    const input = await send([new File(['one'], 'one.txt'), new File(['two'], 'two.txt')]);
    const notes: string[] = [];
    for (let i = 0; i < 2; i += 1) {
      await settle();
      notes.push(document.querySelector('.rb-note')?.textContent ?? '');
      expect(button('Send files').disabled).toBe(true);
      expect(document.querySelector('.rb .upload-progress')).not.toBeNull();
      releases[i]!();
    }
    await settle();
    expect(notes).toEqual(['Sending 1 of 2…', 'Sending 2 of 2…']);
    const ups = calls.filter((c) => c.method === 'POST' && pathOf(c.url) === `${BASE}/upload`);
    expect(ups.map((c) => c.url)).toEqual(['/api/remote/office_02%3A1a/upload', '/api/remote/office_02%3A1a/upload']);
    expect(ups.map(parts)).toEqual([
      [
        ['file', 'one.txt'],
        ['folder_id', 'd1'],
      ],
      [
        ['file', 'two.txt'],
        ['folder_id', 'd1'],
      ],
    ]);
    expect(toasts()).toEqual(['✓ Sent 2 files to Office PC']);
    expect(listings(calls).length).toBe(before + 1);
    expect(document.querySelector('.rb-note')).toBeNull();
    expect(document.querySelector('.rb .upload-progress')).toBeNull();
    expect(button('Send files').disabled).toBe(false);
    expect(input.value).toBe('');
  });

  it('sends a single file without a note and counts failures, keeping the reason readable', async () => {
    show((_method, path, body) => {
      if (path !== `${BASE}/upload`) return undefined;
      const name = ((body as FormData).get('file') as File).name;
      return name === 'bad.txt' ? { status: 403, body: { error: "This device isn't accepting files" } } : { body: {} };
    });
    await settle();
    await send([new File(['x'], 'x.txt')]);
    await settle();
    expect(document.querySelector('.rb-note')).toBeNull();
    expect(toasts()).toEqual(['✓ Sent 1 file to Office PC']);
    await send([new File(['x'], 'x.txt'), new File(['y'], 'bad.txt')]);
    await settle();
    expect(errToasts()).toEqual(['Sent 1, 1 failed']);
    expect(errorLine()).toBe("This device isn't accepting files");
  });
});
