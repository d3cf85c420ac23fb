import { describe, expect, it } from 'vitest';
import {
  bulkDeletedToast,
  bulkSavedToast,
  chooseFolder,
  crumbs,
  downloadOf,
  entriesOf,
  entryIcon,
  folderMapOf,
  folderNameFromPath,
  listingUrl,
  savedFolder,
  uploadName,
  type FolderMap,
} from './myFiles';

describe('folder choice after a load', () => {
  const MAP: FolderMap = { a1: { name: 'Work' }, d1: { name: 'Default', is_default: true }, r1: { name: 'Received' } };
  it.each<[string, FolderMap, string | undefined, string, string]>([
    ['the asked-for folder', MAP, 'r1', 'a1', 'r1'],
    ['the current folder when none is asked for', MAP, undefined, 'a1', 'a1'],
    ['the current folder when the asked-for one is gone', MAP, 'gone', 'a1', 'a1'],
    ['the default folder when the current one was removed', MAP, undefined, 'removed', 'd1'],
    ['the default folder at the start', MAP, undefined, '', 'd1'],
    ['a default flag that is not the boolean true does not count', { x: { is_default: 'true' }, y: {} }, undefined, '', 'x'],
    ['the first folder without a default', { b: {}, c: {} }, undefined, '', 'b'],
    ['nothing in an empty map', {}, 'x', 'y', ''],
    ['names of plain objects are no folders', MAP, '__proto__', 'toString', 'd1'],
    ['constructor names no folder either', {}, 'constructor', 'hasOwnProperty', ''],
  ])('%s', (_name, map, wanted, current, expected) => {
    expect(chooseFolder(map, wanted, current)).toBe(expected);
  });

  it('reads only an object of objects as the map', () => {
    expect(folderMapOf({ shared_folders: [] })).toEqual({});
    expect(folderMapOf(null)).toEqual({});
    expect(folderMapOf({ shared_folders: { a: 'x', b: { name: 'B' } } })).toEqual({ a: {}, b: { name: 'B' } });
  });
});

describe('listing rows', () => {
  it.each<[string, string, string]>([
    ['clip.MKV', 'file', 'video'],
    ['movie.webm', 'file', 'video'],
    ['a.m4v', 'file', 'video'],
    ['notes.mkv.txt', 'file', 'doc'],
    ['mp4', 'file', 'doc'],
    ['photos.mov', 'folder', 'folder'],
    ['link-to-dir', 'file', 'doc'],
  ])('%s (%s) gets the %s icon', (name, type, icon) => {
    expect(entryIcon({ name, type, size: 1 })).toBe(icon);
  });

  it('keeps the server order and reads odd members as empty', () => {
    expect(
      entriesOf([
        { name: 'Zeta', type: 'folder', size: 0, modified: 1 },
        { name: 'a.txt', type: 'file', size: 'big' },
        null,
        { name: 5 },
      ]),
    ).toEqual([
      { name: 'Zeta', type: 'folder', size: 0 },
      { name: 'a.txt', type: 'file', size: 0 },
      { name: '', type: '', size: 0 },
    ]);
    expect(entriesOf({ files: [] })).toEqual([]);
  });

  it('builds the breadcrumb trail', () => {
    expect(crumbs('')).toEqual([]);
    expect(crumbs('a/b c/d')).toEqual([
      { name: 'a', path: 'a' },
      { name: 'b c', path: 'a/b c' },
      { name: 'd', path: 'a/b c/d' },
    ]);
  });
});

describe('names and paths', () => {
  it.each<[string, string]>([
    ['D:\\Photos\\', 'Photos'],
    ['D:\\Photos', 'Photos'],
    ['/home/jane/Trip 2024/', 'Trip 2024'],
    ['/home/jane//', 'jane'],
    ['C:\\', 'C:'],
    ['/', '/'],
    ['\\\\', '\\\\'],
    ['plain', 'plain'],
  ])('a folder picked as %s is shared as %s', (path, name) => {
    expect(folderNameFromPath(path)).toBe(name);
  });

  it.each<[string, string]>([
    ['/home/jane/Downloads/a (1).txt', '/home/jane/Downloads'],
    ['C:\\Users\\jane\\Downloads\\a.txt', 'C:\\Users\\jane\\Downloads'],
    ['a.txt', 'a.txt'],
  ])('the folder of %s is %s', (path, folder) => {
    expect(savedFolder(path)).toBe(folder);
  });

  it('uploads a file under its path below the chosen folder, else under its name', () => {
    const plain = new File(['x'], 'a.txt');
    expect(uploadName(plain)).toBe('a.txt');
    const nested = new File(['x'], 'b.txt');
    Object.defineProperty(nested, 'webkitRelativePath', { value: 'Trip/day 1/b.txt' });
    expect(uploadName(nested)).toBe('Trip/day 1/b.txt');
  });
});

describe('URLs of this device\'s files', () => {
  it('percent-encodes every segment and value and marks the owner', () => {
    expect(listingUrl('id 1', 'a/b&c')).toBe('/api/files?folder=id%201&subpath=a%2Fb%26c&device_owner=true');
    expect(downloadOf('f1', '', { name: 'a #1?.txt', type: 'file', size: 1 })).toEqual({
      url: '/api/files/a%20%231%3F.txt?folder_id=f1&subpath=&device_owner=true',
      filename: 'a #1?.txt',
    });
    expect(downloadOf('f1', 'x/y', { name: 'Trip/2024', type: 'folder', size: 0 })).toEqual({
      url: '/api/folders/Trip%2F2024/download?folder_id=f1&subpath=x%2Fy&device_owner=true',
      filename: 'Trip/2024.zip',
    });
  });
});

describe('closing toasts of bulk actions', () => {
  it.each<[string, [string, boolean], string, boolean]>([
    ['all saved', bulkSavedToast(3, 0, '/home/j/Downloads/c.txt'), '✓ Saved 3 items to /home/j/Downloads', false],
    ['one saved', bulkSavedToast(1, 0, 'C:\\D\\a.zip'), '✓ Saved 1 item to C:\\D', false],
    ['some failed', bulkSavedToast(1, 2, '/d/a'), 'Saved 1, 2 failed', true],
    ['all deleted', bulkDeletedToast(2, 0), '✓ Deleted 2 items', false],
    ['one deleted', bulkDeletedToast(1, 0), '✓ Deleted 1 item', false],
    ['all failed', bulkDeletedToast(0, 2), 'Deleted 0, 2 failed', true],
  ])('%s', (_name, [message, isError], expected, expectedError) => {
    expect(message).toBe(expected);
    expect(isError).toBe(expectedError);
  });
});
