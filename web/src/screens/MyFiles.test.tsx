import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import {
  clickName,
  dir,
  errToasts,
  file,
  formParts as parts,
  mockFetch,
  rowButton,
  rowNames,
  settle,
  textAt,
  tick,
  toasts,
  urlPath,
  urlQuery,
  useScreenTestSetup,
  type Entry,
  type Recorded,
  type Reply,
} from '../testing';
import { FOLDER_MAP_POLL_MS, LISTING_POLL_MS, MyFiles } from './MyFiles';

useScreenTestSetup({ xhr: true });

const errorLine = () => textAt('.files-error');
const query = (c: Recorded) => urlQuery(c.url);
const pathOf = (c: Recorded) => urlPath(c.url);

// A node with folders and listings keyed by "folder|subpath"; `override` answers a request first.
function node(
  override?: (method: string, path: string, body: unknown, url: string) => Reply | Promise<Reply> | undefined,
) {
  const state = {
    folders: {
      w1: { name: 'Work', path: '/home/j/Work', is_default: false },
      d1: { name: 'Default', path: '/home/j/TSY/Default', is_default: true },
    } as Record<string, Record<string, unknown>>,
    listings: {
      'd1|': [dir('Trip'), file('clip.MKV', 1536), file('notes.txt', 0)],
      'd1|Trip': [dir('day 1'), file('a.jpg', 2048)],
      'd1|Trip/day 1': [file('b.jpg')],
      'w1|': [file('plan.doc')],
    } as Record<string, Entry[]>,
  };
  const calls = mockFetch((method, path, body, url) => {
    const o = override?.(method, path, body, url);
    if (o) return o;
    const q = Object.fromEntries(new URL(url, 'http://x').searchParams);
    if (method === 'GET' && path === '/api/folders') return { body: { shared_folders: state.folders } };
    if (method === 'GET' && path === '/api/files') return { body: state.listings[`${q.folder}|${q.subpath}`] ?? [] };
    return { body: {} };
  });
  return { calls, state };
}

function show(override?: Parameters<typeof node>[0]) {
  const n = node(override);
  const view = render(<MyFiles status={{}} go={() => undefined} refreshStatus={() => undefined} />);
  return { ...n, ...view };
}

const listings = (calls: Recorded[]) => calls.filter((c) => c.method === 'GET' && pathOf(c) === '/api/files').map(query);
const confirmWith = async (label: string) => {
  await settle();
  const button = [...document.querySelectorAll('.tsy-dialog-host button')].find((b) => b.textContent === label);
  fireEvent.click(button!);
  await settle();
};

describe('My Files listing', () => {
  it('opens on the default folder and shows rows, sizes, icons and the count', async () => {
    const { calls } = show();
    await settle();
    expect(listings(calls).at(-1)).toEqual({ folder: 'd1', subpath: '', device_owner: 'true' });
    expect(calls[0]!.url).toBe('/api/folders?device_owner=true');
    expect(rowNames()).toEqual(['Trip', 'clip.MKV', 'notes.txt']);
    expect(screen.getByTestId('item-count').textContent).toBe('3 items');
    const metas = [...document.querySelectorAll('.file-meta')].map((m) => m.textContent);
    expect(metas).toEqual(['Folder', '1.50 KB', '']);
    const icons = [...document.querySelectorAll('.file-icon use')].map((u) => u.getAttribute('href'));
    expect(icons).toEqual(['#i-folder', '#i-video', '#i-doc']);
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Default');
    const options = [...document.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['Work (/home/j/Work)', 'Default (/home/j/TSY/Default)']);
    expect(rowButton('Trip', 'Download as .zip')).not.toBeNull();
    expect(rowButton('clip.MKV', 'Download')).not.toBeNull();
    expect(document.querySelector('.file-row[data-name="Trip"] .file-name')!.getAttribute('title')).toBe('Open folder');
    expect(document.querySelector('.file-row[data-name="notes.txt"] .file-name')!.getAttribute('title')).toBe(
      'Open with default app',
    );
  });

  it('goes into subfolders and back through the breadcrumbs, and the folder chooser returns to a root', async () => {
    const { calls } = show();
    await settle();
    expect(document.querySelector('.crumbs')).toBeNull();
    clickName('Trip');
    await settle();
    clickName('day 1');
    await settle();
    expect(rowNames()).toEqual(['b.jpg']);
    expect(document.querySelector('.crumbs')!.textContent).toBe('Default / Trip / day 1');
    fireEvent.click(screen.getByText('Trip', { selector: '.crumbs button' }));
    await settle();
    expect(rowNames()).toEqual(['day 1', 'a.jpg']);
    fireEvent.click(screen.getByText('Default', { selector: '.crumbs button' }));
    await settle();
    expect(document.querySelector('.crumbs')).toBeNull();
    clickName('Trip');
    await settle();
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: 'w1' } });
    await settle();
    expect(rowNames()).toEqual(['plan.doc']);
    expect(listings(calls).map((q) => `${q.folder}|${q.subpath}`)).toEqual([
      'd1|',
      'd1|Trip',
      'd1|Trip/day 1',
      'd1|Trip',
      'd1|',
      'd1|Trip',
      'w1|',
    ]);
  });

  it('refreshes the listing every 8 s and the map every 15 s without moving the selection', async () => {
    const { calls, state } = show();
    await settle();
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: 'w1' } });
    await settle();
    const before = listings(calls).length;
    state.listings['w1|'] = [file('plan.doc'), file('new.txt')];
    state.folders = { d1: state.folders.d1!, w1: { ...state.folders.w1, name: 'Work 2' } };
    await tick(LISTING_POLL_MS);
    expect(rowNames()).toEqual(['plan.doc', 'new.txt']);
    expect(listings(calls).length).toBe(before + 1);
    await tick(FOLDER_MAP_POLL_MS - LISTING_POLL_MS);
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Work 2');
    expect(listings(calls).at(-1)!.folder).toBe('w1');
  });

  it('shows a listing failure in the error line with an empty list, and clears it on the next success', async () => {
    let fail = true;
    show((method, path) =>
      method === 'GET' && path === '/api/files' && fail ? { status: 401, body: { error: 'Not logged in' } } : undefined,
    );
    await settle();
    expect(errorLine()).toBe('Not logged in');
    expect(document.querySelector('.files-empty')!.textContent).toBe('This folder is empty');
    expect(screen.getByTestId('item-count').textContent).toBe('0 items');
    fail = false;
    await tick(LISTING_POLL_MS);
    expect(errorLine()).toBe('');
    expect(rowNames()).toEqual(['Trip', 'clip.MKV', 'notes.txt']);
  });

  it('drops a slow listing of a folder the user has already left', async () => {
    let release: (r: Reply) => void = () => undefined;
    show((method, path, _b, url) =>
      method === 'GET' && path === '/api/files' && url.includes('folder=d1')
        ? (new Promise<Reply>((r) => (release = r)) as unknown as Reply)
        : undefined,
    );
    await settle();
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: 'w1' } });
    await settle();
    release({ body: [file('stale.txt')] });
    await settle();
    expect(rowNames()).toEqual(['plan.doc']);
  });

  it('selects the default folder on the next load when the shown folder was removed', async () => {
    const { state } = show();
    await settle();
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: 'w1' } });
    await settle();
    delete state.folders.w1;
    fireEvent.click(screen.getByTitle('Refresh this folder'));
    await settle();
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Default');
    expect(rowNames()).toEqual(['Trip', 'clip.MKV', 'notes.txt']);
  });

  it('shows a failed first map load in the error line', async () => {
    show((method, path) => (method === 'GET' && path === '/api/folders' ? { status: 500, text: 'oops' } : undefined));
    await settle();
    expect(errorLine()).toBe('HTTP 500');
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Folder');
    expect((screen.getByText('Upload files').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('My Files actions', () => {
  it('opens a file on the node and says so when it cannot', async () => {
    const { calls } = show((method, path) =>
      method === 'POST' && path === '/api/open' ? { status: 404, body: { error: 'File not found' } } : undefined,
    );
    await settle();
    clickName('Trip');
    await settle();
    clickName('a.jpg');
    await settle();
    expect(calls.find((c) => c.url === '/api/open')!.body).toEqual({ folder_id: 'd1', filename: 'a.jpg', subpath: 'Trip' });
    expect(errToasts()).toEqual(["Couldn't open: File not found"]);
  });

  it('downloads a file and a folder through the save helper', async () => {
    let fail = false;
    const { calls } = show((method, path, body) => {
      if (method !== 'POST' || path !== '/api/save') return undefined;
      if (fail) return { status: 502, body: { error: 'source returned an error' } };
      return { body: { path: `/home/j/Downloads/${(body as { filename: string }).filename}` } };
    });
    await settle();
    fireEvent.click(rowButton('clip.MKV', 'Download'));
    await settle();
    fireEvent.click(rowButton('Trip', 'Download as .zip'));
    await settle();
    fail = true;
    fireEvent.click(rowButton('notes.txt', 'Download'));
    await settle();
    expect(calls.filter((c) => c.url === '/api/save').map((c) => c.body)).toEqual([
      { url: '/api/files/clip.MKV?folder_id=d1&subpath=&device_owner=true', filename: 'clip.MKV' },
      { url: '/api/folders/Trip/download?folder_id=d1&subpath=&device_owner=true', filename: 'Trip.zip' },
      { url: '/api/files/notes.txt?folder_id=d1&subpath=&device_owner=true', filename: 'notes.txt' },
    ]);
    expect(toasts()).toEqual([
      '✓ Saved to /home/j/Downloads/clip.MKV',
      '✓ Saved to /home/j/Downloads/Trip.zip',
      'Download failed: source returned an error',
    ]);
  });

  it('gives every download its own spinner, and says "✓ Saved" when the node names no path', async () => {
    const held: Array<(reply: Reply) => void> = [];
    show((method, path) =>
      method === 'POST' && path === '/api/save' ? new Promise<Reply>((done) => held.push(done)) : undefined,
    );
    await settle();
    fireEvent.click(rowButton('clip.MKV', 'Download'));
    fireEvent.click(rowButton('notes.txt', 'Download'));
    await settle();
    const spinning = (name: string) => rowButton(name, 'Download').querySelector('.files-spinner') !== null;
    expect([spinning('clip.MKV'), spinning('notes.txt')]).toEqual([true, true]);
    held[0]!({ body: { path: '/home/j/Downloads/clip.MKV' } });
    await settle();
    expect([spinning('clip.MKV'), spinning('notes.txt')]).toEqual([false, true]);
    held[1]!({ body: {} });
    await settle();
    expect(spinning('notes.txt')).toBe(false);
    expect(toasts()).toEqual(['✓ Saved to /home/j/Downloads/clip.MKV', '✓ Saved']);
  });

  it('leaves the row buttons usable while another action runs', async () => {
    let release: (reply: Reply) => void = () => undefined;
    show((method, path) =>
      method === 'DELETE' && path.endsWith('/notes.txt') ? new Promise<Reply>((done) => (release = done)) : undefined,
    );
    await settle();
    fireEvent.click(rowButton('notes.txt', 'Delete'));
    await confirmWith('Delete');
    expect(screen.getByText('Working…')).toBeTruthy();
    expect(rowButton('clip.MKV', 'Download').disabled).toBe(false);
    expect(rowButton('clip.MKV', 'Delete').disabled).toBe(false);
    release({ body: { status: 'deleted' } });
    await settle();
  });

  it('asks before deleting one entry, then deletes it and lists again', async () => {
    const { calls, state } = show((method, path) =>
      method === 'DELETE' && path.endsWith('/notes.txt') ? { status: 500, body: { error: 'Delete failed: busy' } } : undefined,
    );
    await settle();
    fireEvent.click(rowButton('Trip', 'Delete'));
    await settle();
    expect(document.querySelector('.tsy-dialog-host .modal-title')!.textContent).toBe('Delete file?');
    expect(document.querySelector('.tsy-dialog-host .modal-message')!.textContent).toBe('"Trip" will be permanently deleted.');
    await confirmWith('Cancel');
    expect(calls.filter((c) => c.method === 'DELETE')).toEqual([]);
    await tick(200);

    fireEvent.click(rowButton('Trip', 'Delete'));
    state.listings['d1|'] = [file('clip.MKV'), file('notes.txt')];
    await confirmWith('Delete');
    await settle();
    expect(calls.filter((c) => c.method === 'DELETE').map((c) => c.url)).toEqual([
      '/api/files/Trip?folder_id=d1&subpath=&device_owner=true',
    ]);
    expect(rowNames()).toEqual(['clip.MKV', 'notes.txt']);
    await tick(200);

    fireEvent.click(rowButton('notes.txt', 'Delete'));
    await confirmWith('Delete');
    expect(errorLine()).toBe('Delete failed: busy');
  });

  it('selects a range with Shift and deletes it after asking, one entry after the other', async () => {
    const { calls, state } = show((method, path) =>
      method === 'DELETE' && path.endsWith('/b.txt') ? { status: 500, body: { error: 'Delete failed: busy' } } : undefined,
    );
    state.listings['d1|'] = ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt'].map((n) => file(n));
    await settle();
    fireEvent.click(screen.getByTitle('Select multiple files'));
    expect(document.querySelector('.selection-count')!.textContent).toBe('Select items · tip: Shift-click to select a range');
    expect(document.querySelector('.file-row .select-box')!.getAttribute('title')).toBe(
      'Click to select · Shift-click to select a range',
    );
    expect(document.querySelector('.file-row .file-name')!.getAttribute('title')).toBe('Click to select');
    clickName('d.txt');
    clickName('b.txt', { shiftKey: true });
    await settle();
    expect(document.querySelector('.selection-count')!.textContent).toBe('3 selected');
    expect(calls.filter((c) => c.url === '/api/open')).toEqual([]);

    fireEvent.click(screen.getByText('Delete (3)'));
    await settle();
    expect(document.querySelector('.tsy-dialog-host .modal-title')!.textContent).toBe('Delete 3 items?');
    expect(document.querySelector('.tsy-dialog-host .modal-message')!.textContent).toBe(
      'These will be permanently deleted from this device.',
    );
    state.listings['d1|'] = [file('a.txt'), file('b.txt'), file('e.txt')];
    await confirmWith('Delete');
    await settle();
    expect(calls.filter((c) => c.method === 'DELETE').map(pathOf)).toEqual([
      '/api/files/b.txt',
      '/api/files/c.txt',
      '/api/files/d.txt',
    ]);
    expect(errToasts()).toEqual(['Deleted 2, 1 failed']);
    expect(rowNames()).toEqual(['a.txt', 'b.txt', 'e.txt']);
    expect(document.querySelector('.selection-count')!.textContent).toContain('Select items');
    fireEvent.click(screen.getByText('Done', { selector: '.selection-bar button' }));
    expect(document.querySelector('.selection-bar')).toBeNull();
  });

  it('downloads the selection with a progress note and names the folder it went to', async () => {
    let release: () => void = () => undefined;
    const { calls } = show((method, path, body) => {
      if (method !== 'POST' || path !== '/api/save') return undefined;
      const name = (body as { filename: string }).filename;
      const reply = { body: { path: `/home/j/Downloads/${name}` } };
      return name === 'clip.MKV' ? (new Promise<Reply>((r) => (release = () => r(reply))) as unknown as Reply) : reply;
    });
    await settle();
    fireEvent.click(screen.getByTitle('Select multiple files'));
    fireEvent.click(screen.getByText('Select all (3)'));
    expect(screen.getByText('Deselect all')).toBeTruthy();
    fireEvent.click(screen.getByText('Download (3)'));
    await settle();
    expect(document.querySelector('.selection-progress')!.textContent).toBe('Downloading 2 of 3…');
    expect(screen.getByText('Working…')).toBeTruthy();
    release();
    await settle();
    expect(calls.filter((c) => c.url === '/api/save').map((c) => (c.body as { filename: string }).filename)).toEqual([
      'Trip.zip',
      'clip.MKV',
      'notes.txt',
    ]);
    expect(toasts()).toEqual(['✓ Saved 3 items to /home/j/Downloads']);
    expect(document.querySelector('.selection-count')!.textContent).toContain('Select items');
  });

  it('leaves selection mode empty when the folder changes', async () => {
    show();
    await settle();
    fireEvent.click(screen.getByTitle('Select multiple files'));
    clickName('clip.MKV');
    await settle();
    expect(document.querySelector('.selection-count')!.textContent).toBe('1 selected');
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: 'w1' } });
    await settle();
    expect(document.querySelector('.selection-count')!.textContent).toContain('Select items');
  });
});

describe('My Files uploads and adding a folder', () => {
  const choose = async (testId: string, files: File[]) => {
    const input = screen.getByTestId(testId) as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    fireEvent.change(input);
    await settle();
    await settle();
    return input;
  };

  it('sends one file to the single-file route and names it in the toast', async () => {
    const { calls, state } = show();
    await settle();
    clickName('Trip');
    await settle();
    state.listings['d1|Trip'] = [dir('day 1'), file('a.jpg'), file('new.txt')];
    const input = await choose('upload-files', [new File(['hello'], 'new.txt')]);
    const up = calls.find((c) => pathOf(c) === '/api/upload')!;
    expect(query(up)).toEqual({ subpath: 'Trip' });
    expect(parts(up)).toEqual([
      ['folder_id', 'd1'],
      ['file', 'new.txt'],
    ]);
    expect(toasts()).toEqual(['✓ Uploaded new.txt']);
    expect(rowNames()).toEqual(['day 1', 'a.jpg', 'new.txt']);
    expect(input.value).toBe('');
  });

  it('sends several files in one multi-file request and counts what the server stored', async () => {
    const { calls } = show((method, path) =>
      method === 'POST' && path === '/api/upload-folder' ? { body: { bytes: 6, files: 2, status: 'uploaded' } } : undefined,
    );
    await settle();
    await choose('upload-files', [new File(['a'], 'a.txt'), new File(['b'], 'b.txt'), new File(['c'], 'c.txt')]);
    const up = calls.find((c) => pathOf(c) === '/api/upload-folder')!;
    expect(query(up)).toEqual({ subpath: '', device_owner: 'true' });
    expect(parts(up)).toEqual([
      ['folder_id', 'd1'],
      ['files[]', 'a.txt'],
      ['files[]', 'b.txt'],
      ['files[]', 'c.txt'],
    ]);
    expect(toasts()).toEqual(['✓ Uploaded 2 files']);
  });

  it('sends a chosen directory with each file under its path, also when it holds one file', async () => {
    const { calls } = show((method, path) =>
      method === 'POST' && path === '/api/upload-folder' ? { body: { files: 1 } } : undefined,
    );
    await settle();
    const nested = new File(['x'], 'b.txt');
    Object.defineProperty(nested, 'webkitRelativePath', { value: 'Album/day 1/b.txt' });
    const input = screen.getByTestId('upload-folder');
    expect(input.hasAttribute('webkitdirectory')).toBe(true);
    await choose('upload-folder', [nested]);
    const up = calls.find((c) => pathOf(c) === '/api/upload-folder')!;
    expect(parts(up)).toEqual([
      ['folder_id', 'd1'],
      ['files[]', 'Album/day 1/b.txt'],
    ]);
    expect(toasts()).toEqual(['✓ Uploaded 1 file']);
  });

  it('shows the upload progress the browser reports while the upload runs', async () => {
    let release: () => void = () => undefined;
    show((method, path) =>
      method === 'POST' && path === '/api/upload'
        ? (new Promise<Reply>((r) => (release = () => r({ body: { status: 'uploaded' } }))) as unknown as Reply)
        : undefined,
    );
    await settle();
    await choose('upload-files', [new File(['x'], 'x.txt')]);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    expect(screen.getByText('Working…')).toBeTruthy();
    expect((screen.getByText('Add').closest('button') as HTMLButtonElement).disabled).toBe(true);
    release();
    await settle();
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(toasts()).toEqual(['✓ Uploaded x.txt']);
  });

  it('reports a failed upload in the error line and a toast, with the status when the reply has no text', async () => {
    show((method, path) => (method === 'POST' && path === '/api/upload' ? { status: 500, text: '' } : undefined));
    await settle();
    const input = await choose('upload-files', [new File(['x'], 'x.txt')]);
    expect(errorLine()).toBe('HTTP 500');
    expect(errToasts()).toEqual(['HTTP 500']);
    expect(input.value).toBe('');
    expect(screen.queryByText('Working…')).toBeNull();
  });

  it('adds a picked folder under its last path segment and shows it', async () => {
    let picked: string | null = null;
    const { calls, state } = show((method, path, body) => {
      if (method === 'POST' && path === '/api/pick-folder') return { body: { path: picked } };
      if (method === 'POST' && path === '/api/folders/add') {
        state.folders.n1 = { name: (body as { name: string }).name, path: picked };
        state.listings['n1|'] = [file('p.jpg')];
        return { body: { folder_id: 'n1', status: 'success' } };
      }
      return undefined;
    });
    await settle();
    fireEvent.click(screen.getByText('Add'));
    await settle();
    expect(calls.filter((c) => c.url === '/api/folders/add')).toEqual([]);
    expect(toasts()).toEqual([]);

    picked = 'D:\\Photos\\';
    fireEvent.click(screen.getByText('Add'));
    await settle();
    await settle();
    expect(calls.filter((c) => c.url.startsWith('/api/pick-folder')).map((c) => c.url)).toEqual([
      '/api/pick-folder',
      '/api/pick-folder',
    ]);
    expect(calls.find((c) => c.url === '/api/folders/add')!.body).toEqual({ name: 'Photos', path: 'D:\\Photos\\' });
    expect(document.querySelector('.folder-chooser-name')!.textContent).toBe('Photos');
    expect(rowNames()).toEqual(['p.jpg']);
    expect(toasts()).toEqual(['✓ Sharing Photos']);
  });

  it('shows a refused add in the error line and a toast', async () => {
    show((method, path) => {
      if (method === 'POST' && path === '/api/pick-folder') return { body: { path: '/home/j/Work' } };
      if (method === 'POST' && path === '/api/folders/add') return { status: 400, body: { error: 'That path is already shared' } };
      return undefined;
    });
    await settle();
    fireEvent.click(screen.getByText('Add'));
    await settle();
    expect(errorLine()).toBe('That path is already shared');
    expect(errToasts()).toEqual(['That path is already shared']);
  });
});
