// The device list and the remote browser in Debian's chromium, against two real nodes of one account, each in a
// network namespace of its own: the browser runs inside node A's namespace as A's own window and reaches node
// B only through A's relay.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateRawSync } from 'node:zlib';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { checkPrerequisites, keepScreenshot } from './harness';
import { NODE_PORT, PeerLab, labUnavailable, skipWithoutLab, type PeerNode } from './peerLab';

const EMAIL = 'ann@example.com';
const PASSWORD = 'correct-horse-42';
const VAULT_PASSWORD = 'open sesame';
const LONG = { timeout: 120_000 };

const unavailable = labUnavailable('devices');

let lab: PeerLab | undefined;
let b: PeerNode;
let page: Page;
let errors: string[] = [];
let downloads = '';
let vaultDir = '';

// Fails with a clear message when the node still answers a route with the server's placeholder (501).
async function requireRoutes(node: PeerNode, routes: [string, string][]): Promise<void> {
  const missing: string[] = [];
  for (const [method, path] of routes) {
    if ((await node.call(method, path)).status === 501) missing.push(`${method} ${path}`);
  }
  if (missing.length) throw new Error(`these tests need routes this node does not have yet: ${missing.join(', ')} answer 501`);
}

async function must(node: PeerNode, method: string, path: string, body?: unknown): Promise<any> {
  const reply = await node.call(method, path, body);
  if (reply.status !== 200) throw new Error(`${method} ${path} on ${node.host.name}: ${reply.status} ${reply.text}`);
  return reply.json();
}

beforeAll(async () => {
  if (unavailable) return;
  checkPrerequisites();
  lab = new PeerLab();
  downloads = mkdtempSync(join(tmpdir(), 'tessary-ui-peer-downloads-'));
  ({ b, page, errors } = await lab.startPairWithWindow({
    email: EMAIL,
    password: PASSWORD,
    extra: [{ settings: { download_dir: downloads } }, { settings: { accept_incoming: true } }],
    started: (study, office) =>
      requireRoutes(study, [
        ['GET', `/api/remote/${encodeURIComponent(office.deviceId)}/folders`],
        ['GET', `/api/remote/${encodeURIComponent(office.deviceId)}/files`],
        ['GET', `/api/remote/${encodeURIComponent(office.deviceId)}/files/x`],
        ['DELETE', `/api/remote/${encodeURIComponent(office.deviceId)}/files/x`],
        ['GET', `/api/remote/${encodeURIComponent(office.deviceId)}/folders/x/download`],
        ['POST', `/api/remote/${encodeURIComponent(office.deviceId)}/upload`],
      ]),
  }));

  // On B: a password-protected folder that every device of the account may open.
  vaultDir = join(b.home, 'Vault');
  mkdirSync(join(vaultDir, 'Album'), { recursive: true });
  writeFileSync(join(vaultDir, 'plan.txt'), 'the plan, from B');
  writeFileSync(join(vaultDir, 'notes.md'), '# notes on B');
  writeFileSync(join(vaultDir, 'gone.txt'), 'to be deleted');
  writeFileSync(join(vaultDir, 'Album', 'one.txt'), 'first photo, as text');
  const added = await must(b, 'POST', '/api/folders/add', { name: 'Vault', path: vaultDir });
  const vaultId = added.folder_id as string;
  await must(b, 'POST', '/api/folders/set-permissions', { folder_id: vaultId, permissions: { type: 'account_wide' } });
  await must(b, 'POST', '/api/folders/set-password', { folder_id: vaultId, password: VAULT_PASSWORD, current_password: '' });
}, 240_000);

afterAll(async () => {
  await lab?.close();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

async function see(value: string, timeout = 15_000): Promise<void> {
  await page.getByText(value, { exact: true }).first().waitFor({ state: 'visible', timeout });
}

const modal = () => page.locator('.rb');
const row = (name: string) => modal().locator(`.file-row[data-name="${name}"]`);

async function waitForRows(expected: string[]): Promise<void> {
  await page.waitForFunction(
    (want) =>
      JSON.stringify(Array.from(document.querySelectorAll('.rb .file-row'), (e) => e.getAttribute('data-name')).sort()) ===
      want,
    JSON.stringify([...expected].sort()),
    { timeout: 20_000 },
  );
}

// The open password prompt with `message`: its value goes in and that prompt goes away (B may refuse the value,
// and then a new prompt comes).
async function answerPassword(message: string, value: string): Promise<void> {
  const dialog = page.locator('.tsy-dialog-host:not([data-answered])', { hasText: message });
  await dialog.locator('.modal-box').waitFor({ state: 'visible', timeout: 20_000 });
  expect(await dialog.locator('input').getAttribute('type')).toBe('password');
  await dialog.locator('input').fill(value);
  await dialog.evaluate((host) => host.setAttribute('data-answered', ''));
  await page.locator('.tsy-dialog-host[data-answered]').getByRole('button', { name: 'OK' }).click();
  await page.locator('.tsy-dialog-host[data-answered]').waitFor({ state: 'detached', timeout: 30_000 });
}

// The entries of a zip archive by name (stored or deflated), read through its central directory.
function zipEntries(data: Buffer): Record<string, string> {
  let end = data.length - 22;
  while (end >= 0 && data.readUInt32LE(end) !== 0x06054b50) end -= 1;
  if (end < 0) throw new Error('not a zip archive');
  const count = data.readUInt16LE(end + 10);
  let at = data.readUInt32LE(end + 16);
  const out: Record<string, string> = {};
  for (let i = 0; i < count; i += 1) {
    const method = data.readUInt16LE(at + 10);
    const size = data.readUInt32LE(at + 20);
    const nameLength = data.readUInt16LE(at + 28);
    const skip = nameLength + data.readUInt16LE(at + 30) + data.readUInt16LE(at + 32);
    const name = data.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    const local = data.readUInt32LE(at + 42);
    const start = local + 30 + data.readUInt16LE(local + 26) + data.readUInt16LE(local + 28);
    const raw = data.subarray(start, start + size);
    out[name] = (method === 8 ? inflateRawSync(raw) : raw).toString('utf8');
    at += 46 + skip;
  }
  return out;
}

const scriptErrors = () => errors.filter((e) => !e.includes('Failed to load resource'));

describe('devices and remote browsing between two nodes', () => {
  it("lists node B in node A's side bar and on the devices screen", LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await page.goto(`http://127.0.0.1:${NODE_PORT}/`);
    const item = page.locator(`.side-device[data-device-id="${b.deviceId}"]`);
    await item.waitFor({ state: 'visible', timeout: 30_000 });
    expect(await item.locator('.side-device-label').textContent()).toBe('Office PC');
    // B is reached over its VPN address, which is the one shown.
    expect(await item.locator('.vpn-tag').textContent()).toBe('VPN');
    expect(await item.locator('.side-sub').textContent()).toBe(b.host.vpnIp);
    expect(await page.getByTestId('device-count').textContent()).toBe('1');
    expect(await item.getByTitle('Browse & send to Office PC').count()).toBe(1);
    await keepScreenshot(page, 'devices-sidebar-two-nodes');

    await page.getByText('See all 1 device →', { exact: true }).click();
    await see('1 on your network');
    const card = page.locator(`.device-card[data-device-id="${b.deviceId}"]`);
    expect(await card.locator('.device-card-line').textContent()).toMatch(new RegExp(`^Online · ${b.host.vpnIp.replaceAll('.', '\\.')}`));
    await card.getByTitle('Pin to sidebar').click();
    await card.getByTitle('Unpin from sidebar').waitFor({ state: 'visible' });
    expect(await item.locator('.pin-star').count()).toBe(1);
    await page.getByPlaceholder('Search devices…').fill('no such device');
    await see('No matching devices');
    await page.getByPlaceholder('Search devices…').fill('office');
    await card.waitFor({ state: 'visible' });
    await keepScreenshot(page, 'devices-screen-two-nodes');
    await page.getByTitle('Toggle theme').click();
    await keepScreenshot(page, 'devices-screen-two-nodes-dark');
    await page.getByTitle('Toggle theme').click();
  });

  it("asks for the password of B's protected folder and lists it once given", LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await page.locator(`.device-card[data-device-id="${b.deviceId}"]`).getByRole('button', { name: 'Browse & send' }).click();
    await modal().locator('.rb-title', { hasText: 'Office PC — Remote files' }).waitFor({ state: 'visible' });
    const question = '"Vault" is password-protected. Enter password:';
    // The first folder of B's list opens by itself; unless that is the vault, choose it.
    await page.waitForFunction(
      () => document.querySelector('.rb .files-toolbar') !== null || document.querySelector('.tsy-dialog-host') !== null,
      undefined,
      { timeout: 20_000 },
    );
    if ((await page.locator('.tsy-dialog-host').count()) === 0) {
      expect(await modal().locator('option').allTextContents()).toEqual(expect.arrayContaining(['Default', 'Vault']));
      await modal().locator('select').selectOption({ label: 'Vault' });
    }
    await page.locator('.tsy-dialog-host .modal-overlay.show', { hasText: question }).waitFor({ state: 'visible', timeout: 20_000 });
    await keepScreenshot(page, 'remote-browser-password-prompt');

    // A wrong password is refused by B and asked for again; the right one opens the folder.
    await answerPassword(question, 'not it');
    await answerPassword(question, VAULT_PASSWORD);
    await waitForRows(['Album', 'gone.txt', 'notes.md', 'plan.txt']);
    expect(await row('Album').locator('.file-meta').textContent()).toBe('Folder');
    expect(await row('plan.txt').locator('.file-meta').textContent()).toBe('16 B');
    await row('Album').locator('.file-name').click();
    await waitForRows(['one.txt']);
    expect(await modal().locator('.crumbs').textContent()).toBe('Vault / Album');
    await modal().locator('.crumbs').getByRole('button', { name: 'Vault' }).click();
    await waitForRows(['Album', 'gone.txt', 'notes.md', 'plan.txt']);
    await keepScreenshot(page, 'remote-browser-vault');
  });

  it("saves files and folders from B into A's download folder with their contents", LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await row('plan.txt').getByTitle('Download', { exact: true }).click();
    await see(`✓ Saved to ${join(downloads, 'plan.txt')}`, 30_000);
    expect(readFileSync(join(downloads, 'plan.txt'), 'utf8')).toBe('the plan, from B');

    await row('Album').getByTitle('Download as .zip').click();
    await see(`✓ Saved to ${join(downloads, 'Album.zip')}`, 30_000);
    expect(zipEntries(readFileSync(join(downloads, 'Album.zip')))).toMatchObject({ 'one.txt': 'first photo, as text' });

    // Two at once: the second plan.txt gets a free name next to the first.
    await modal().getByTitle('Select multiple items').click();
    await row('notes.md').locator('.file-name').click();
    await row('plan.txt').locator('.file-name').click();
    await modal().getByRole('button', { name: 'Download (2)' }).click();
    await see(`✓ Saved 2 items to ${downloads}`, 30_000);
    expect(readFileSync(join(downloads, 'notes.md'), 'utf8')).toBe('# notes on B');
    expect(readFileSync(join(downloads, 'plan (1).txt'), 'utf8')).toBe('the plan, from B');
    await keepScreenshot(page, 'remote-browser-downloads');
    await modal().getByTitle('Exit selection').click();
  });

  it("sends files to B, where they land in B's Received folder under A's name", LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await page.getByTestId('send-files').setInputFiles([
      { name: 'report.txt', mimeType: 'text/plain', buffer: Buffer.from('report from A') },
      { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: Buffer.from([0xff, 0xd8, 0xff, 0x00, 0x01]) },
    ]);
    // Success or failure, the closing toast names the count; a failure's reason stays in the error line.
    const done = page.locator('.tsy-toast', { hasText: /Sent / }).last();
    await done.waitFor({ state: 'visible', timeout: 60_000 });
    await modal().getByRole('button', { name: 'Send files' }).and(page.locator(':enabled')).waitFor();
    const why = await modal().locator('.files-error').allTextContents();
    expect([await done.textContent(), ...why]).toEqual(['✓ Sent 2 files to Office PC']);
    const folders = await must(b, 'GET', '/api/folders?device_owner=true');
    const inbox = Object.values(folders.shared_folders as Record<string, { is_inbox?: boolean; path?: string }>).find(
      (f) => f.is_inbox === true,
    );
    expect(inbox?.path).toBeTruthy();
    const landed = join(inbox!.path!, 'Study PC');
    expect(readFileSync(join(landed, 'report.txt'), 'utf8')).toBe('report from A');
    expect([...readFileSync(join(landed, 'photo.jpg'))]).toEqual([0xff, 0xd8, 0xff, 0x00, 0x01]);
    await keepScreenshot(page, 'remote-browser-sent');
  });

  it('deletes a file on B, which leaves the listing and B’s disk', LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await row('gone.txt').getByTitle('Delete on remote device').click();
    const confirm = page.locator('.tsy-dialog-host', { hasText: 'Delete this item?' });
    await confirm.getByText('"gone.txt" will be permanently deleted on Office PC.', { exact: true }).waitFor();
    await keepScreenshot(page, 'remote-browser-delete-confirm');
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await see('✓ Deleted gone.txt', 30_000);
    await waitForRows(['Album', 'notes.md', 'plan.txt']);
    expect(existsSync(join(vaultDir, 'gone.txt'))).toBe(false);
    await keepScreenshot(page, 'remote-browser-after-delete');

    await modal().getByTitle('Close').click();
    await modal().waitFor({ state: 'detached' });
    expect(scriptErrors()).toEqual([]);
  });
});
