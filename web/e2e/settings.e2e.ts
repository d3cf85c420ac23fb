// The settings screen in Debian's chromium against real server-only nodes, the stand-in account server, a local
// update feed and, for the QR import, a node with its window under Xvfb reading the X clipboard.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  keepScreenshot,
  requireRoute,
  scriptErrors,
  startUpdateFeed,
  startXvfb,
  stopProcess,
  useBrowserSuite,
  type TessaryNode,
  type Xvfb,
} from './harness';

const EMAIL = process.env.TESSARY_E2E_EMAIL || 'jane.doe@example.com';
const PASSWORD = process.env.TESSARY_E2E_PASSWORD || 'correct-horse-42';
const DEVICE = 'Study PC';
const MARKUP = '<img src=x onerror="window.__pwned=1">';

const suite = useBrowserSuite([`${EMAIL}:${PASSWORD}`]);

const signedIn = { sessionEmail: EMAIL, settings: { device_name: DEVICE, device_login_onboarded: true } };

async function see(page: Page, value: string, timeout = 15_000): Promise<void> {
  await page.getByText(value, { exact: true }).first().waitFor({ state: 'visible', timeout });
}

async function seeDashboard(page: Page): Promise<void> {
  await page.locator('.app .topbar').waitFor({ state: 'visible', timeout: 15_000 });
}

// From the dashboard to the settings screen, once its reads have settled.
async function openSettings(page: Page): Promise<void> {
  await seeDashboard(page);
  await page.getByTitle('Settings', { exact: true }).click();
  await page.locator('.settings-section[aria-label="Account"]').waitFor({ state: 'visible', timeout: 15_000 });
}

// The open (not fading) in-page prompt: types `value` and presses OK.
async function answerPrompt(page: Page, question: string, value: string): Promise<void> {
  const dialog = page.locator('.modal-overlay:not(.closing)');
  await dialog.getByText(question, { exact: true }).waitFor({ state: 'visible', timeout: 30_000 });
  await dialog.locator('input').fill(value);
  await dialog.getByRole('button', { name: 'OK' }).click();
}

const json = async (n: TessaryNode, path: string) => (await (await n.fetch(path)).json()) as Record<string, unknown>;
const row = (page: Page, label: string) => page.locator('.settings-row', { has: page.getByText(label, { exact: true }) });
const lockSwitch = (page: Page) => page.getByRole('switch', { name: 'Lock this app on this PC' });

describe('settings screen', () => {
  it('renames this device through the account server', async () => {
    const n = await suite.node(signedIn);
    const { page, errors } = await suite.newPage();
    await page.goto(n.url);
    await openSettings(page);
    const field = page.getByLabel('Device name');
    expect(await field.inputValue()).toBe(DEVICE);
    await field.fill(`${DEVICE}  `);
    expect(await page.getByRole('button', { name: 'Rename' }).isDisabled()).toBe(true);
    await field.fill('  Den PC ');
    await page.getByRole('button', { name: 'Rename' }).click();
    await see(page, '✓ Device renamed');
    expect((await json(n, '/api/status')).device_name).toBe('Den PC');
    // The top bar reads the status again at once.
    await page.waitForFunction(() => document.querySelector('[data-testid="device-name"]')?.textContent === 'Den PC', undefined, {
      timeout: 10_000,
    });
    expect(scriptErrors(errors)).toEqual([]);
  });

  it('sets a device login, switches the lock off and on, changes the login and removes it', async () => {
    const n = await suite.node(signedIn);
    await requireRoute(n, 'GET', '/api/auth/device-credentials-status');
    const { page, errors } = await suite.newPage();
    await page.goto(n.url);
    await openSettings(page);
    expect(await page.getByTestId('device-login-value').textContent()).toBe('Not set');
    expect(await lockSwitch(page).count()).toBe(0);

    await row(page, 'Device login').getByRole('button', { name: 'Set' }).click();
    await answerPrompt(page, 'Device login username:', 'admin');
    await answerPrompt(page, 'Device login password:', 'device-pass-1');
    await see(page, '✓ Device login saved');
    const creds = await json(n, '/api/auth/device-credentials-status');
    expect(creds).toMatchObject({ has_credentials: true, username: 'admin' });
    expect((await json(n, '/api/status')).device_lock_enabled).toBe(true);
    const stored = readdirSync(join(n.home, '.tessary'))
      .filter((f) => f.startsWith('device_credentials_'))
      .map((f) => readFileSync(join(n.home, '.tessary', f), 'utf8'));
    expect(stored).toHaveLength(1);
    expect(stored[0]).not.toContain('device-pass-1');

    // The lock now gates this window: after a reload it asks for the device login.
    await page.reload();
    await see(page, `Device login — ${EMAIL}`);
    await page.getByPlaceholder('Device username').fill('admin');
    await page.getByPlaceholder('Device password').fill('device-pass-1');
    await page.getByRole('button', { name: 'Access Device' }).click();
    await page.waitForURL(/\?token=/, { timeout: 15_000 });
    await openSettings(page);
    expect(await page.getByTestId('device-login-value').textContent()).toBe('Set · admin');
    expect(await lockSwitch(page).getAttribute('aria-checked')).toBe('true');

    await lockSwitch(page).click();
    await see(page, '✓ App lock off');
    expect((await json(n, '/api/status')).device_lock_enabled).toBe(false);
    await lockSwitch(page).click();
    await see(page, '✓ App lock on — this PC will ask for the device login');
    expect((await json(n, '/api/status')).device_lock_enabled).toBe(true);

    await row(page, 'Device login').getByRole('button', { name: 'Change' }).click();
    await answerPrompt(page, 'Device login username:', ' owner ');
    await answerPrompt(page, 'Device login password:', 'device-pass-2');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="device-login-value"]')?.textContent === 'Set · owner',
      undefined,
      { timeout: 10_000 },
    );
    const login = await n.fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'owner', password: 'device-pass-2' }),
    });
    expect(login.status).toBe(200);

    await row(page, 'Device login').getByRole('button', { name: 'Remove' }).click();
    const dialog = page.locator('.modal-overlay:not(.closing)');
    await dialog.getByText('Remove device login?', { exact: true }).waitFor({ state: 'visible', timeout: 30_000 });
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await see(page, '✓ Device login removed');
    expect(await page.getByTestId('device-login-value').textContent()).toBe('Not set');
    expect(await lockSwitch(page).count()).toBe(0);
    expect(await json(n, '/api/auth/device-credentials-status')).toMatchObject({ has_credentials: false, username: null });
    expect((await json(n, '/api/status')).device_lock_enabled).toBe(false);
    expect(scriptErrors(errors)).toEqual([]);
  }, 90_000);

  it('refuses an empty download folder, saves a real one, and switches automatic backups off', async () => {
    const n = await suite.node(signedIn);
    const folder = suite.tempDir('tessary-downloads-');
    const { page, errors } = await suite.newPage();
    await page.goto(n.url);
    await openSettings(page);
    const field = page.getByLabel('Download folder');
    const save = row(page, 'Download folder').getByRole('button', { name: 'Save' });
    const before = (await json(n, '/api/settings')).download_dir;
    await field.fill('   ');
    await save.click();
    await see(page, 'Could not save: Download folder cannot be empty');
    expect(await field.inputValue()).toBe('   ');
    expect((await json(n, '/api/settings')).download_dir).toBe(before);

    await field.fill(`  ${folder} `);
    await save.click();
    await see(page, '✓ Download folder saved');
    expect(await field.inputValue()).toBe(folder);
    expect((await json(n, '/api/settings')).download_dir).toBe(folder);

    await page.getByRole('switch', { name: 'Accept automatic backups' }).click();
    await see(page, '✓ Automatic backups turned off');
    expect((await json(n, '/api/settings')).accept_backups).toBe(false);
    expect(scriptErrors(errors)).toEqual([]);
  });

  it('saves a VPN address override and shows it as the detected address', async () => {
    const n = await suite.node(signedIn);
    const { page, errors } = await suite.newPage();
    await page.goto(n.url);
    await openSettings(page);
    await page.getByLabel('Manual override').fill('100.64.0.7');
    await row(page, 'Manual override').getByRole('button', { name: 'Save' }).click();
    await see(page, '✓ VPN address saved');
    expect(await page.getByTestId('vpn-detected').textContent()).toBe('100.64.0.7');
    expect(await json(n, '/api/settings')).toMatchObject({ vpn_ip: '100.64.0.7', vpn_detected: '100.64.0.7' });
    expect(scriptErrors(errors)).toEqual([]);
  });

  it('checks for updates against a local feed and stops polling at "up_to_date"', async () => {
    const current = (await json(await suite.node(signedIn), '/api/updates/status')).current_version as string;
    const feed = await startUpdateFeed({ version: current, notes: '', platforms: {} });
    try {
      // A well-formed minisign public key; the check of a feed that offers no newer release never uses it.
      const key = Buffer.concat([Buffer.from('Ed'), randomBytes(40)]).toString('base64');
      const n = await suite.node({
        sessionEmail: EMAIL,
        settings: { ...signedIn.settings, update_feed_url: feed.url, update_public_key: key },
      });
      const { page, errors } = await suite.newPage();
      const statusReads: number[] = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/updates/status') statusReads.push(Date.now());
      });
      await page.goto(n.url);
      await openSettings(page);
      const fetched = feed.requests();
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await see(page, 'Checking for updates…', 5000);
      await see(page, "You're on the latest version", 25_000);
      expect(feed.requests()).toBeGreaterThan(fetched);
      // The check has ended (its button is back); until the page's next status poll it reads no more update states.
      await expect.poll(() => page.getByRole('button', { name: 'Check for updates' }).isEnabled(), { timeout: 30_000 }).toBe(true);
      const reads = statusReads.length;
      await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/status', { timeout: 60_000 });
      expect(statusReads.length).toBe(reads);
      expect(await row(page, 'Version').locator('.settings-value').textContent()).toBe(current);
      expect(scriptErrors(errors)).toEqual([]);
    } finally {
      await feed.stop();
    }
  }, 90_000);

  it('looks the same in both themes (screenshots)', async () => {
    const n = await suite.node(signedIn);
    const { page } = await suite.newPage();
    await page.setViewportSize({ width: 1200, height: 2000 });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(n.url);
    await openSettings(page);
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    await page.getByTestId('auth-server-line').filter({ hasText: 'healthy' }).waitFor({ timeout: 20_000 });
    await keepScreenshot(page, 'settings-dark');
    await page.getByTitle('Toggle theme').click();
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');
    await keepScreenshot(page, 'settings-light');
  });
});

// The QR import needs the node's window (its clipboard reader) on an X display and xclip to own the clipboard.
const QR_TOOLS = ['Xvfb', 'dbus-run-session', 'xclip', 'qrencode'];
const missingQrTools = QR_TOOLS.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);

describe.skipIf(missingQrTools.length > 0)('QR import', () => {
  let xvfb: Xvfb | undefined;
  let clip: ChildProcess | undefined;

  beforeAll(async () => {
    xvfb = await startXvfb();
  });

  afterAll(async () => {
    if (clip) await stopProcess(clip);
    await xvfb?.stop();
  });

  it('reads a QR from the clipboard, shows its facts as text, imports it and forgets it', async (ctx) => {
    const display = xvfb!.display;
    const n = await suite.node({
      ...signedIn,
      display,
      prefix: ['dbus-run-session', '--'],
      // The import shows the saved folder with the system's opener; here that must start nothing.
      env: { BROWSER: 'true' },
    });
    const probe = await n.fetch('/api/vpn/scan-clipboard', { method: 'POST' });
    const probeText = await probe.text();
    if (probeText.includes('no clipboard on this node')) {
      ctx.skip('the node has no clipboard reader (built without the window shell?)');
      return;
    }

    const privateKey = randomBytes(32).toString('base64');
    const config = [
      '[Interface]',
      `PrivateKey = ${privateKey}`,
      'Address = 10.8.0.2/32',
      '',
      '[Peer]',
      `PublicKey = ${randomBytes(32).toString('base64')}`,
      `Endpoint = ${MARKUP}:51820`,
      'AllowedIPs = 10.8.0.0/24',
      '',
    ].join('\n');
    const image = join(suite.tempDir('tessary-qr-'), 'tunnel.png');
    const made = spawnSync('qrencode', ['-o', image, '-s', '6', '-m', '4'], { input: config });
    expect(made.status, String(made.stderr)).toBe(0);
    clip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', image], {
      env: { ...process.env, DISPLAY: display },
      stdio: 'ignore',
    });

    const { page, errors } = await suite.newPage();
    await page.goto(n.url);
    await openSettings(page);
    await page.getByRole('button', { name: 'From clipboard' }).click();
    await see(page, '✓ Found 1 WireGuard QR', 30_000);
    const hit = page.getByTestId('qr-hit');
    expect(await hit.locator('.qr-hit-facts').textContent()).toContain(`${MARKUP}:51820`);
    expect(await hit.locator('img').count()).toBe(0);
    expect(await hit.locator('.qr-hit-facts').textContent()).toContain('10.8.0.2/32');
    expect(await page.locator('#root').textContent()).not.toContain(privateKey);

    // "Cancel" forgets the hit; a new scan finds it again.
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    expect(await hit.count()).toBe(0);
    await page.getByRole('button', { name: 'From clipboard' }).click();
    await hit.waitFor({ state: 'visible', timeout: 30_000 });
    await page.setViewportSize({ width: 1200, height: 2000 });
    await keepScreenshot(page, 'settings-qr-hit');

    await hit.getByRole('button', { name: 'Import & open WireGuard' }).click();
    await page.getByTestId('import-result').waitFor({ state: 'visible', timeout: 15_000 });
    expect(await hit.count()).toBe(0);
    const saved = join(n.home, '.tessary', 'wg', 'tessary-10-8-0-2.conf');
    expect(await page.getByTestId('import-result').textContent()).toContain(`Saved to: ${saved}`);
    expect(existsSync(saved)).toBe(true);
    expect(readFileSync(saved, 'utf8')).toBe(config);
    expect(n.log()).not.toContain(privateKey);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await keepScreenshot(page, 'settings-qr-imported');
    expect(scriptErrors(errors)).toEqual([]);
  }, 120_000);
});

if (missingQrTools.length > 0) {
  describe('QR import', () => {
    it.skip(`needs ${missingQrTools.join(', ')} (Debian: xvfb, dbus, xclip, qrencode)`, () => undefined);
  });
}
