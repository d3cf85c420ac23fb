// The network-shares screen in Debian's chromium against real signed-in nodes whose Linux backend makes real
// Samba user shares, each node in a usershare folder of its own. What cannot run here (the desktop's opener,
// gvfs mounts, mDNS browsing) are recording stand-ins first on the node's PATH, so the test sees exactly the
// arguments those programs get.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  checkPrerequisites,
  commandStandIns,
  keepScreenshot,
  launchBrowser,
  ownUsershares,
  scriptErrors,
  useBrowserSuite,
  usersharesUnavailable,
  watchPageErrors,
  type CommandStandIns,
} from './harness';
import { PeerLab, eventually, namespacesUnavailable, type PeerNode } from './peerLab';

const EMAIL = 'sam.lee@example.com';
const PASSWORD = 'correct-horse-42';
const LONG = { timeout: 180_000 };
const AVAHI_OUTPUT = '+;eth0;IPv4;NAS;_smb._tcp;local\n+;eth0;IPv4;Living Room TV;_smb._tcp;local\n';

const suite = useBrowserSuite([`${EMAIL}:${PASSWORD}`]);
const noUsershares = usersharesUnavailable();
if (noUsershares) console.warn(`network-shares browser tests skipped: ${noUsershares}`);

async function see(page: Page, value: string | RegExp, timeout = 15_000): Promise<void> {
  const locator = typeof value === 'string' ? page.getByText(value, { exact: true }) : page.getByText(value);
  await locator.first().waitFor({ state: 'visible', timeout });
}

const card = (page: Page, name: string) => page.locator(`.share-card[data-share="${name}"]`);
const badges = (page: Page, name: string) =>
  card(page, name).locator('.share-badge').evaluateAll((els) => els.map((e) => e.textContent));

// The last call of a stand-in whose arguments start with `first`, waited for.
async function lastCall(standIns: CommandStandIns, program: string, first: string): Promise<string[]> {
  let found: string[] | undefined;
  await eventually(async () => {
    found = standIns.calls(program).filter((c) => c[0] === first).pop();
    return found !== undefined;
  }, 10_000);
  return found ?? [];
}

// Screenshots without the toasts of the steps before (each goes 3.5 s after it came).
async function screenshotWithoutToasts(page: Page, name: string): Promise<void> {
  await page.waitForFunction(() => document.querySelectorAll('#tsy-toasts .tsy-toast').length === 0, undefined, {
    timeout: 10_000,
  });
  await keepScreenshot(page, name);
}

async function setTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (now !== theme) await page.getByTitle('Toggle theme').click();
}

describe('network shares of this PC', () => {
  it('shares a folder from the folder manager, then pins, maps, unmaps, opens, copies and stops it', LONG, async (ctx) => {
    if (noUsershares) ctx.skip(`no usershare folder of the node's own: ${noUsershares}`);
    const work = suite.tempDir('tessary-ui-shares-');
    const usershares = join(work, 'usershares');
    const standIns = commandStandIns(work, { 'xdg-open': {}, gio: {}, 'avahi-browse': { out: AVAHI_OUTPUT } });
    const node = await suite.node({
      sessionEmail: EMAIL,
      settings: { device_name: 'Study PC', device_login_onboarded: true },
      prefix: ownUsershares(usershares),
      env: { PATH: standIns.path },
    });
    mkdirSync(join(node.home, 'Desktop'));
    const photos = join(work, 'Holiday Photos');
    mkdirSync(photos);
    const added = await node.fetch('/api/folders/add', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Holiday Photos', path: photos }),
    });
    expect(added.status).toBe(200);
    const folderId = ((await added.json()) as { folder_id: string }).folder_id;

    const { page, errors } = await suite.newPage();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.url.replace(/\/$/, '') });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(node.url);
    await page.locator('.panel.files').waitFor({ state: 'visible', timeout: 15_000 });

    // The folder manager's buttons: a read-only network share and a desktop shortcut.
    await page.getByRole('button', { name: 'Manage', exact: true }).click();
    await page.locator(`.fm-item[data-folder-id="${folderId}"]`).click();
    await page.locator('.fm-segment', { hasText: 'Read-only' }).click();
    await page.getByRole('button', { name: 'Share on network (SMB)' }).click();
    await see(page, /^✓ Sharing on network \(read-only\) at \\\\[^\\]+\\Holiday_Photos$/);
    await see(page, 'Stop network share');
    expect(readdirSync(usershares)).toEqual(['holiday_photos']);
    await page.getByRole('button', { name: 'Desktop shortcut' }).click();
    await see(page, '✓ Desktop shortcut created');
    expect(existsSync(join(node.home, 'Desktop', 'Holiday Photos Share.desktop'))).toBe(true);
    await page.getByRole('button', { name: 'Close', exact: true }).click();

    // The screen lists the real share.
    await page.locator('.side-entry', { hasText: 'Network shares' }).click();
    await see(page, '1 share on this PC');
    expect(await badges(page, 'Holiday_Photos')).toEqual(['In app', 'Read-only']);
    expect(await card(page, 'Holiday_Photos').locator('.share-path').textContent()).toBe(photos);
    const unc = (await card(page, 'Holiday_Photos').locator('.share-unc').textContent()) ?? '';
    expect(unc).toMatch(/^\\\\[^\\]+\\Holiday_Photos$/);
    const uri = `smb://${unc.slice(2).replace('\\', '/')}`;
    // Right after sharing, the folder manager showed the new share in the file manager.
    expect(standIns.calls('xdg-open')[0]).toEqual([uri]);
    await screenshotWithoutToasts(page, 'shares-light');

    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Pin', exact: true }).click();
    await see(page, '✓ Pinned "Holiday_Photos" to Quick Access');
    expect(readFileSync(join(node.home, '.config', 'gtk-3.0', 'bookmarks'), 'utf8')).toContain(`${uri} Holiday_Photos\n`);

    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Map drive', exact: true }).click();
    await see(page, '✓ Mapped to drive Z:');
    expect(await lastCall(standIns, 'gio', 'mount')).toEqual(['mount', uri]);
    await see(page, 'Drive Z:');
    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Unmap Z:', exact: true }).click();
    await see(page, '✓ Unmapped drive Z:');
    expect(standIns.calls('gio').pop()).toEqual(['mount', '-u', uri]);
    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Map drive', exact: true }).waitFor();

    // Open hands the share's smb:// address to the desktop's opener.
    const before = standIns.calls('xdg-open').length;
    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Open', exact: true }).click();
    await eventually(async () => standIns.calls('xdg-open').length > before, 10_000);
    expect(standIns.calls('xdg-open').pop()).toEqual([uri]);

    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Copy path', exact: true }).click();
    await see(page, '✓ Network path copied');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(unc);

    // Any device: the hosts mDNS found, and a typed location.
    await page.getByRole('button', { name: 'Any device', exact: true }).click();
    await page.locator('.host-card[data-host="NAS"]').waitFor();
    expect(await lastCall(standIns, 'avahi-browse', '-t')).toEqual(['-t', '-p', '-k', '_smb._tcp']);
    // A host name with blanks is no network path that can be opened; it can still be copied.
    expect(
      await page.locator('.host-card[data-host="Living Room TV"] button').evaluateAll((b) => b.map((e) => e.textContent)),
    ).toEqual(['Copy path']);
    const field = page.getByLabel('Connect to a network location');
    await field.fill('NAS/Media');
    await field.press('Enter');
    await eventually(async () => standIns.calls('xdg-open').pop()?.[0] === 'smb://NAS/Media', 10_000);
    await page.locator('.shares-connect').getByRole('button', { name: 'Map here' }).click();
    await eventually(async () => standIns.calls('gio').pop()?.[1] === 'smb://NAS/Media', 10_000);
    expect(standIns.calls('gio').pop()).toEqual(['mount', 'smb://NAS/Media']);
    await see(page, '✓ Mapped to drive Z:');
    await setTheme(page, 'dark');
    await page.mouse.move(0, 0);
    await screenshotWithoutToasts(page, 'shares-dark');

    // Stop: the share is gone from the system, the folder stays.
    await card(page, 'Holiday_Photos').getByRole('button', { name: 'Stop', exact: true }).click();
    await see(page, 'Stop this network share?');
    await page.locator('.tsy-dialog-host').getByRole('button', { name: 'Stop sharing' }).click();
    await see(page, '✓ Stopped sharing "Holiday_Photos"');
    await see(page, 'No network shares yet');
    expect(readdirSync(usershares)).toEqual([]);
    expect(existsSync(photos)).toBe(true);
    expect(scriptErrors(errors)).toEqual([]);
  });
});

// Two nodes of one account, each in a network namespace of its own with its own user shares: node A's window
// lists the share node B made, and opens and maps it through A's own desktop.
describe("other devices' network shares", () => {
  const EMAIL_PEERS = 'ann@example.com';
  const noNamespaces = namespacesUnavailable();
  const unavailable = noUsershares ?? noNamespaces;
  let lab: PeerLab | undefined;
  let a: PeerNode;
  let b: PeerNode;
  let browser: Browser | undefined;
  let aStandIns: CommandStandIns;
  let standInDir = '';
  const SYNC_WAIT_MS = 60_000;

  beforeAll(async () => {
    if (unavailable) return;
    checkPrerequisites();
    lab = new PeerLab();
    await lab.startStub([`${EMAIL_PEERS}:${PASSWORD}`]);
    standInDir = mkdtempSync(join(tmpdir(), 'tessary-ui-peer-standins-'));
    aStandIns = commandStandIns(standInDir, { 'xdg-open': {}, gio: {} });
    a = await lab.addNode({
      email: EMAIL_PEERS,
      password: PASSWORD,
      settings: { device_name: 'Study PC', device_login_onboarded: true },
      env: { PATH: aStandIns.path },
      ownUsershares: true,
    });
    b = await lab.addNode({
      email: EMAIL_PEERS,
      password: PASSWORD,
      settings: { device_name: 'Office PC', device_login_onboarded: true },
      ownUsershares: true,
    });
    const media = join(b.home, 'Media');
    mkdirSync(media);
    const added = await b.call('POST', '/api/folders/add', { name: 'Media', path: media });
    if (added.status !== 200) throw new Error(`adding B's folder failed: ${added.status} ${added.text}`);
    const shared = await b.call('POST', '/api/folders/create-smb-share', {
      folder_id: added.json().folder_id,
      read_only: true,
      private: false,
    });
    if (shared.status !== 200) throw new Error(`B's network share failed: ${shared.status} ${shared.text}`);

    const listed = async (name?: string) => {
      const reply = await a.call('GET', '/api/network/nodes');
      if (reply.status !== 200) return false;
      const nodes = reply.json() as { device_id?: string; device_name?: string; status?: string }[];
      return nodes.some(
        (n) => n.device_id === b.deviceId && n.status === 'online' && (name === undefined || n.device_name === name),
      );
    };
    if (!(await eventually(() => listed(), SYNC_WAIT_MS))) throw new Error(`A never listed B online; A's log:\n${a.log()}`);
    const renamed = await b.call('POST', '/api/device/update', { device_name: 'Office PC' });
    if (renamed.status !== 200) throw new Error(`renaming B failed: ${renamed.status} ${renamed.text}`);
    if (!(await eventually(() => listed('Office PC'), SYNC_WAIT_MS))) {
      throw new Error(`A never listed B as "Office PC"; A's log:\n${a.log()}`);
    }
    browser = await launchBrowser(a.host.name);
  }, 240_000);

  afterAll(async () => {
    await browser?.close();
    await lab?.close();
    if (standInDir) rmSync(standInDir, { recursive: true, force: true });
  });

  it("lists B's share on A and opens and maps it from A", LONG, async (ctx) => {
    if (unavailable) ctx.skip(`not run: ${unavailable}`);
    const context = await browser!.newContext({ viewport: { width: 1200, height: 820 } });
    const page = await context.newPage();
    const errors = watchPageErrors(page);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto('http://127.0.0.1:8080/');
    await page.locator('.side-entry', { hasText: 'Network shares' }).click();
    await see(page, '0 shares on this PC');
    const group = page.locator(`.share-group[data-device-id="${b.deviceId}"]`);
    await group.waitFor({ timeout: 20_000 });
    expect(await group.locator('.share-group-name').textContent()).toBe('Office PC');
    expect(await group.locator('.share-group-address').textContent()).toBe(b.host.lanIp);
    const share = group.locator('.share-card[data-share="Media"]');
    await share.waitFor();
    const unc = `\\\\${b.host.lanIp}\\Media`;
    expect(await share.locator('.share-unc').textContent()).toBe(unc);
    expect(await share.locator('.share-badge').allTextContents()).toEqual(['Read-only']);
    expect(await share.locator('button').allTextContents()).toEqual(['Open', 'Map here', 'Copy path']);
    await screenshotWithoutToasts(page, 'shares-peers-light');

    await share.getByRole('button', { name: 'Open', exact: true }).click();
    await eventually(async () => aStandIns.calls('xdg-open').length > 0, 10_000);
    expect(aStandIns.calls('xdg-open').pop()).toEqual([`smb://${b.host.lanIp}/Media`]);
    await share.getByRole('button', { name: 'Map here', exact: true }).click();
    await see(page, '✓ Mapped to drive Z:');
    expect(aStandIns.calls('gio').pop()).toEqual(['mount', `smb://${b.host.lanIp}/Media`]);
    // Mapping a share of another device leaves A's own list as it was.
    await see(page, '0 shares on this PC');
    expect(scriptErrors(errors)).toEqual([]);
    await context.close();
  });
});
