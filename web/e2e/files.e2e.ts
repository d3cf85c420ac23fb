// My Files and the folder manager in Debian's chromium against a real signed-in node.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { keepScreenshot, scriptErrors, useBrowserSuite, type TessaryNode } from './harness';

const EMAIL = 'jane.doe@example.com';
const PASSWORD = 'correct-horse-42';

const suite = useBrowserSuite([`${EMAIL}:${PASSWORD}`]);
const { newPage, tempDir } = suite;

// A signed-in node whose downloads land in a folder of the test's own.
async function signedInNode(): Promise<{ node: TessaryNode; downloads: string }> {
  const downloads = tempDir('tessary-ui-downloads-');
  const node = await suite.node({
    sessionEmail: EMAIL,
    settings: { device_name: 'Study PC', device_login_onboarded: true, download_dir: downloads },
  });
  return { node, downloads };
}

// Fails with a clear message when a route this test needs still answers the server's placeholder (501).
async function requireRoutes(node: TessaryNode, routes: [string, string][]): Promise<void> {
  const missing: string[] = [];
  for (const [method, path] of routes) {
    const response = await node.fetch(path, { method });
    if (response.status === 501) missing.push(`${method} ${path}`);
  }
  if (missing.length) {
    throw new Error(`these tests need the file routes, which this node does not have yet: ${missing.join(', ')} answer 501`);
  }
}

const FILE_ROUTES: [string, string][] = [
  ['GET', '/api/folders?device_owner=true'],
  ['GET', '/api/files?device_owner=true'],
  ['GET', '/api/files/x?device_owner=true'],
  ['DELETE', '/api/files/x?device_owner=true'],
  ['GET', '/api/folders/x/download?device_owner=true'],
  ['POST', '/api/upload'],
  ['POST', '/api/upload-folder?device_owner=true'],
];

// Software rendering of the blurred surfaces makes each browser step take a second or more on a busy machine.
const LONG = { timeout: 120_000 };

async function see(page: Page, value: string, timeout = 15_000): Promise<void> {
  await page.getByText(value, { exact: true }).first().waitFor({ state: 'visible', timeout });
}

const rows = (page: Page) => page.locator('.file-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-name')));
const row = (page: Page, name: string) => page.locator(`.file-row[data-name="${name}"]`);

async function waitForRows(page: Page, expected: string[]): Promise<void> {
  await page.waitForFunction(
    (want) =>
      JSON.stringify(Array.from(document.querySelectorAll('.file-row'), (e) => e.getAttribute('data-name'))) === want,
    JSON.stringify(expected),
    { timeout: 15_000 },
  );
}

async function openMyFiles(page: Page, node: TessaryNode, theme: 'light' | 'dark' = 'light'): Promise<void> {
  await page.emulateMedia({ colorScheme: theme });
  await page.goto(node.url);
  await page.locator('.panel.files').waitFor({ state: 'visible', timeout: 15_000 });
  await page.waitForFunction(() => document.querySelector('.folder-chooser-name')?.textContent === 'Default', undefined, {
    timeout: 15_000,
  });
}

// The theme button, or, while a modal covers it, the same change made directly.
async function setTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (now === theme) return;
  if ((await page.locator('.modal-overlay').count()) === 0) await page.getByTitle('Toggle theme').click();
  else await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
}

// Answers the in-page prompt dialog.
async function answerPrompt(page: Page, message: string, value: string): Promise<void> {
  const dialog = page.locator('.tsy-dialog-host', { hasText: message });
  await dialog.getByText(message, { exact: true }).waitFor({ state: 'visible', timeout: 30_000 });
  await dialog.locator('input').fill(value);
  await dialog.getByRole('button', { name: 'OK' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 30_000 });
}

// The account's folder configuration file, changed the way a hand edit or an older version would leave it.
function editFolderConfig(node: TessaryNode, change: (folders: Record<string, any>) => void): void {
  const dir = join(node.home, '.tessary');
  const name = readdirSync(dir).find((f) => /^config_.*\.json$/.test(f));
  if (!name) throw new Error(`no folder configuration in ${dir}`);
  const doc = JSON.parse(readFileSync(join(dir, name), 'utf8'));
  change(doc.shared_folders);
  writeFileSync(join(dir, name), JSON.stringify(doc, null, 2));
}

describe('My Files', () => {
  it('uploads, browses subfolders, downloads twice and deletes a shift-selected range', LONG, async () => {
    const { node, downloads } = await signedInNode();
    await requireRoutes(node, FILE_ROUTES);
    const { page, errors } = await newPage();
    await openMyFiles(page, node);
    await see(page, 'This folder is empty');

    // One file, then several: the toast counts what the server stored.
    await page.getByTestId('upload-files').setInputFiles({ name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    await see(page, '✓ Uploaded hello.txt');
    await waitForRows(page, ['hello.txt']);
    await page.getByTestId('upload-files').setInputFiles(
      ['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) })),
    );
    await see(page, '✓ Uploaded 4 files');
    await waitForRows(page, ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'hello.txt']);

    // A whole directory keeps its structure.
    const source = tempDir('tessary-ui-album-');
    mkdirSync(join(source, 'Album', 'day 1'), { recursive: true });
    writeFileSync(join(source, 'Album', 'cover.jpg'), 'jpeg');
    writeFileSync(join(source, 'Album', 'day 1', 'beach.mp4'), 'video');
    await page.getByTestId('upload-folder').setInputFiles(join(source, 'Album'));
    await see(page, '✓ Uploaded 2 files');
    await waitForRows(page, ['Album', 'a.txt', 'b.txt', 'c.txt', 'd.txt', 'hello.txt']);
    expect(await page.getByTestId('item-count').textContent()).toBe('6 items');

    // Into the subfolders and back through the breadcrumbs.
    await row(page, 'Album').locator('.file-name').click();
    await waitForRows(page, ['day 1', 'cover.jpg']);
    await row(page, 'day 1').locator('.file-name').click();
    await waitForRows(page, ['beach.mp4']);
    expect(await row(page, 'beach.mp4').locator('.file-icon use').getAttribute('href')).toBe('#i-video');
    expect(await page.locator('.crumbs').textContent()).toBe('Default / Album / day 1');
    await page.locator('.crumbs').getByRole('button', { name: 'Album' }).click();
    await waitForRows(page, ['day 1', 'cover.jpg']);
    await page.locator('.crumbs').getByRole('button', { name: 'Default' }).click();
    await waitForRows(page, ['Album', 'a.txt', 'b.txt', 'c.txt', 'd.txt', 'hello.txt']);
    expect(await page.locator('.crumbs').count()).toBe(0);

    // The same file twice: the second copy gets a free name.
    await row(page, 'hello.txt').getByTitle('Download', { exact: true }).click();
    await see(page, `✓ Saved to ${join(downloads, 'hello.txt')}`);
    await row(page, 'hello.txt').getByTitle('Download', { exact: true }).click();
    await see(page, `✓ Saved to ${join(downloads, 'hello (1).txt')}`);
    expect(readFileSync(join(downloads, 'hello.txt'), 'utf8')).toBe('hello');
    expect(readFileSync(join(downloads, 'hello (1).txt'), 'utf8')).toBe('hello');
    // A folder comes as a zip archive.
    await row(page, 'Album').getByTitle('Download as .zip').click();
    await see(page, `✓ Saved to ${join(downloads, 'Album.zip')}`);
    expect(readFileSync(join(downloads, 'Album.zip')).subarray(0, 2).toString()).toBe('PK');

    await keepScreenshot(page, 'my-files-light');
    await setTheme(page, 'dark');
    await keepScreenshot(page, 'my-files-dark');

    // Shift-click selects the range b..d; deleting asks first and removes exactly those.
    await page.getByTitle('Select multiple files').click();
    await row(page, 'b.txt').locator('.file-name').click();
    await row(page, 'd.txt').locator('.file-name').click({ modifiers: ['Shift'] });
    await see(page, '3 selected');
    await keepScreenshot(page, 'my-files-selection-dark');
    await page.getByRole('button', { name: 'Delete (3)' }).click();
    await see(page, 'These will be permanently deleted from this device.');
    expect(await page.locator('.tsy-dialog-host .modal-title').textContent()).toBe('Delete 3 items?');
    await page.locator('.tsy-dialog-host').getByRole('button', { name: 'Delete' }).click();
    await see(page, '✓ Deleted 3 items');
    await waitForRows(page, ['Album', 'a.txt', 'hello.txt']);
    const defaultDir = JSON.parse(await (await node.fetch('/api/folders?device_owner=true')).text()) as {
      shared_folders: Record<string, { path: string; is_default?: boolean }>;
    };
    const root = Object.values(defaultDir.shared_folders).find((f) => f.is_default)!.path;
    expect(['a.txt', 'b.txt', 'c.txt', 'd.txt', 'hello.txt'].map((n) => existsSync(join(root, n)))).toEqual([
      true,
      false,
      false,
      false,
      true,
    ]);
    expect(await rows(page)).toEqual(['Album', 'a.txt', 'hello.txt']);
    expect(scriptErrors(errors)).toEqual([]);
  });
});

describe('folder manager', () => {
  it('adds a picked folder, renames it, sets and removes its password, and shows "public" as account-wide', LONG, async () => {
    const { node } = await signedInNode();
    await requireRoutes(node, FILE_ROUTES.slice(0, 2));
    const { page, errors } = await newPage();
    await openMyFiles(page, node);

    // A server-only node has no dialog to show: the picker answers as cancelled and nothing is added.
    const picks: unknown[] = [];
    page.on('response', (r) => {
      if (r.url().endsWith('/api/pick-folder')) void r.json().then((t: unknown) => picks.push(t));
    });
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.waitForFunction(() => !document.querySelector('.files-head .working'), undefined, { timeout: 10_000 });
    await expect.poll(() => picks).toEqual([{ path: null }]);
    expect(await page.locator('option').count()).toBe(3);

    // The picker fake: the folder dialog answers a folder of the test's own.
    const picked = join(tempDir('tessary-ui-picked-'), 'Holiday Photos');
    mkdirSync(picked);
    writeFileSync(join(picked, 'sunset.jpg'), 'jpeg');
    await page.route('**/api/pick-folder', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: `${picked}/` }) }),
    );
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await see(page, '✓ Sharing Holiday Photos');
    await page.waitForFunction(() => document.querySelector('.folder-chooser-name')?.textContent === 'Holiday Photos');
    await waitForRows(page, ['sunset.jpg']);

    // The manager: rename the new folder.
    await page.getByRole('button', { name: 'Manage' }).click();
    const manager = page.locator('.fm');
    await manager.waitFor({ state: 'visible' });
    await manager.locator('.fm-item', { hasText: 'Holiday Photos' }).click();
    await manager.getByRole('button', { name: 'Rename' }).click();
    await answerPrompt(page, 'Folder name:', '  Trips  ');
    await see(page, '✓ Renamed');
    await manager.locator('.fm-item', { hasText: 'Trips' }).waitFor();
    expect(await manager.locator('.fm-detail-name').textContent()).toBe('Trips');
    await page.waitForFunction(() => document.querySelector('.folder-chooser-name')?.textContent === 'Trips');

    // Set a password: the lock badge follows, in the detail and in the list.
    await manager.getByRole('button', { name: 'Set password' }).click();
    await answerPrompt(page, 'Set a password for this folder:', 'pa55word');
    await see(page, '✓ Password saved');
    await manager.getByTestId('protected-badge').waitFor();
    expect(await manager.locator('.fm-item.active .fm-lock').count()).toBe(1);
    await keepScreenshot(page, 'folder-manager-light');
    await setTheme(page, 'dark');
    await keepScreenshot(page, 'folder-manager-dark');

    // A wrong current password is refused by the node and shown; the right one removes the protection.
    await manager.getByRole('button', { name: 'Change password' }).click();
    await answerPrompt(page, 'Current password (leave blank to keep):', 'nope');
    await answerPrompt(page, 'New password (leave blank to REMOVE protection):', '');
    await see(page, 'Current password is incorrect');
    expect(await manager.locator('.fm-error').textContent()).toBe('Current password is incorrect');
    await manager.getByRole('button', { name: 'Change password' }).click();
    await answerPrompt(page, 'Current password (leave blank to keep):', 'pa55word');
    await answerPrompt(page, 'New password (leave blank to REMOVE protection):', '');
    await see(page, '✓ Password removed');
    await manager.getByTestId('protected-badge').waitFor({ state: 'detached' });
    expect(await manager.locator('.fm-item.active .fm-lock').count()).toBe(0);

    // Private first, so what follows is not the type a new folder starts with.
    await manager.locator('.fm-choice[data-type="private"]').click();
    await see(page, '✓ Set to private');
    expect(await manager.locator('.fm-item.active .fm-item-type').textContent()).toBe('private');

    // A folder stored with the older type "public" shows as account-wide.
    editFolderConfig(node, (folders) => {
      const entry = Object.values(folders).find((f: any) => f.name === 'Trips') as any;
      entry.permissions = { ...entry.permissions, type: 'public' };
    });
    await manager.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Manage' }).click();
    await manager.locator('.fm-item', { hasText: 'Trips' }).click();
    expect(await manager.locator('.fm-item', { hasText: 'Trips' }).locator('.fm-item-type').textContent()).toBe(
      'account-wide',
    );
    expect(await manager.locator('.fm-choice[aria-checked="true"]').getAttribute('data-type')).toBe('account_wide');
    await keepScreenshot(page, 'folder-manager-public-as-account-wide');
    expect(scriptErrors(errors)).toEqual([]);
  });
});
