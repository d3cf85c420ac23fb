// The built UI in Debian's chromium against real server-only nodes and the stand-in account server.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { keepScreenshot, requireRoute, scriptErrors, useBrowserSuite } from './harness';

const EMAIL = process.env.TESSARY_E2E_EMAIL || 'jane.doe@example.com';
const PASSWORD = process.env.TESSARY_E2E_PASSWORD || 'correct-horse-42';
const DEVICE = 'Study PC';
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">';

const { node, newPage } = useBrowserSuite([`${EMAIL}:${PASSWORD}`]);

const text = (page: Page, value: string | RegExp) =>
  page.getByText(value, { exact: typeof value === 'string' }).first();

async function see(page: Page, value: string | RegExp, timeout = 15_000): Promise<void> {
  await text(page, value).waitFor({ state: 'visible', timeout });
}

// Waits for the dashboard; on failure says what the page shows instead (for example the card's error line).
async function seeDashboard(page: Page, timeout = 15_000): Promise<void> {
  try {
    await page.locator('.app .topbar').waitFor({ state: 'visible', timeout });
  } catch {
    const cardError = await page.locator('.form-error').allTextContents();
    const shown = (await page.locator('#root').textContent())?.slice(0, 300);
    throw new Error(
      `the dashboard did not show; the page shows: ${JSON.stringify(shown)}` +
        (cardError.length ? `; the card's error line: ${JSON.stringify(cardError.join(' '))}` : ''),
    );
  }
}

const signedIn = { sessionEmail: EMAIL, settings: { device_name: DEVICE, device_login_onboarded: true } };

describe('served page', () => {
  it('is the built UI with its policy, and a fresh node shows "Sign in to your account"', async () => {
    const n = await node({ settings: { device_name: DEVICE } });
    const html = await (await n.fetch('/')).text();
    expect(html).toContain('<div id="root"></div>');
    expect(html).toMatch(/<meta\s+http-equiv="Content-Security-Policy"/);
    expect(html).toContain('<meta name="referrer" content="no-referrer" />');
    expect(html).toMatch(/src="\/assets\/index-[\w-]+\.js"/);

    const { page, errors } = await newPage();
    await page.goto(n.url);
    await see(page, 'Sign in to your account');
    expect(await page.locator('.card-logo').getAttribute('alt')).toBe('Tessary');
    expect(await page.locator('.card-logo').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    await keepScreenshot(page, 'fresh-node-sign-in');
    expect(scriptErrors(errors)).toEqual([]);
  });
});

describe('dashboard frame', () => {
  it('keeps "Accept files" across a reload', async () => {
    const n = await node(signedIn);
    const { page, errors } = await newPage();
    await page.goto(n.url);
    await seeDashboard(page);
    const toggle = page.getByRole('switch', { name: 'Accept files' });
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await toggle.click();
    await see(page, '✓ Now accepting incoming files');
    await page.reload();
    await seeDashboard(page);
    await page.waitForFunction(
      () => document.querySelector('[role="switch"]')?.getAttribute('aria-checked') === 'true',
      undefined,
      { timeout: 10_000 },
    );
    const settings = (await (await n.fetch('/api/settings')).json()) as { accept_incoming?: boolean };
    expect(settings.accept_incoming).toBe(true);
    await keepScreenshot(page, 'accept-files-after-reload');
    expect(scriptErrors(errors)).toEqual([]);
  });

  it('keeps the theme across a reload', async () => {
    const n = await node(signedIn);
    const { page } = await newPage();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(n.url);
    await seeDashboard(page);
    const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    expect(await theme()).toBe('dark');
    await keepScreenshot(page, 'theme-dark-by-system-preference');
    await page.getByTitle('Toggle theme').click();
    expect(await theme()).toBe('light');
    await page.reload();
    await seeDashboard(page);
    expect(await theme()).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('tsy-theme'))).toBe('light');
    await keepScreenshot(page, 'theme-light-after-reload');
  });

  it('renders a device name that holds markup as text, in the top bar and on the card', async () => {
    const n = await node({ sessionEmail: EMAIL, settings: { device_name: MARKUP_NAME, device_login_onboarded: true } });
    const { page, errors } = await newPage();
    await page.goto(n.url);
    await seeDashboard(page);
    expect(await page.getByTestId('device-name').textContent()).toBe(MARKUP_NAME);
    expect(await page.locator('.device-chip img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await keepScreenshot(page, 'markup-device-name-dashboard');

    // A browser on another device, on a node without a device login: the notice names the device.
    const remote = await newPage();
    await remote.page.goto(n.remoteUrl);
    await see(remote.page, 'Browser access is off');
    expect(await remote.page.locator('.card-text b').textContent()).toBe(MARKUP_NAME);
    expect(await remote.page.locator('.card img').count()).toBe(1); // the logo only
    expect(await remote.page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await keepScreenshot(remote.page, 'markup-device-name-remote-card');
    expect(scriptErrors([...errors, ...remote.errors])).toEqual([]);
  });
});

describe('accounts', () => {
  it('signs in and reaches the dashboard with the device name and initials', async () => {
    const n = await node({ settings: { device_name: DEVICE, device_login_onboarded: true } });
    await requireRoute(n, 'POST', '/api/auth/login', {});
    const { page, errors } = await newPage();
    await page.goto(n.url);
    await see(page, 'Sign in to your account');
    await page.getByPlaceholder('Email').fill(EMAIL);
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await seeDashboard(page);
    expect(await page.getByTestId('device-name').textContent()).toBe(DEVICE);
    expect(await page.getByTestId('avatar').textContent()).toBe('JD');
    expect(await page.getByTestId('avatar').getAttribute('title')).toBe(EMAIL);
    await keepScreenshot(page, 'signed-in-dashboard');
    expect(scriptErrors(errors)).toEqual([]);
  });

  it('sets a device login, asks for it after a reload, and lets a remote browser in with a token', async () => {
    const n = await node({ sessionEmail: EMAIL, settings: { device_name: DEVICE } });
    await requireRoute(n, 'GET', '/api/auth/device-credentials-status');
    await requireRoute(n, 'POST', '/api/auth/login', {});

    // This device's window: the optional step, saved; the lock is on now.
    const own = await newPage();
    await own.page.goto(n.url);
    await see(own.page, 'Add a device login? (optional)');
    await own.page.getByPlaceholder('Choose a username for this device (e.g. admin)').fill('admin');
    await own.page.getByPlaceholder('Choose a password for this device').fill('device-pass-1');
    await own.page.getByRole('button', { name: 'Save & Continue' }).click();
    await see(own.page, `Device login — ${EMAIL}`);
    await own.page.reload();
    await see(own.page, `Device login — ${EMAIL}`);
    await keepScreenshot(own.page, 'device-login-own-window');

    // A browser on another device: the device login, then the dashboard with the token in the page URL.
    const remote = await newPage();
    await remote.page.goto(n.remoteUrl);
    await see(remote.page, `Device login — ${EMAIL}`);
    await remote.page.getByPlaceholder('Device username').fill('admin');
    await remote.page.getByPlaceholder('Device password').fill('wrong');
    await remote.page.getByRole('button', { name: 'Access Device' }).click();
    await see(remote.page, 'Invalid username or password');
    await remote.page.getByPlaceholder('Device password').fill('device-pass-1');
    await remote.page.getByRole('button', { name: 'Access Device' }).click();
    await remote.page.waitForURL(/\?token=[0-9a-f]{32}$/, { timeout: 15_000 });
    await seeDashboard(remote.page);
    expect(await remote.page.getByTestId('device-name').textContent()).toBe(DEVICE);
    // The token is sent: a guarded route answers for the remote page.
    await remote.page.getByRole('switch', { name: 'Accept files' }).click();
    await see(remote.page, '✓ Now accepting incoming files');
    expect(await remote.page.evaluate(() => JSON.stringify(localStorage).includes('token'))).toBe(false);
    await keepScreenshot(remote.page, 'device-login-remote-dashboard');

    // This device's window logs in the same way and shows the dashboard.
    await own.page.getByPlaceholder('Device username').fill('admin');
    await own.page.getByPlaceholder('Device password').fill('device-pass-1');
    await own.page.getByRole('button', { name: 'Access Device' }).click();
    await own.page.waitForURL(/\?token=/, { timeout: 15_000 });
    await seeDashboard(own.page);
    expect(scriptErrors([...own.errors, ...remote.errors])).toEqual([]);
  });

  it('signs out back to the card', async () => {
    const n = await node(signedIn);
    await requireRoute(n, 'GET', '/api/auth/device-credentials-status');
    const { page } = await newPage();
    await page.goto(n.url);
    await seeDashboard(page);
    await page.getByTitle('Sign out').click();
    await see(page, 'Sign in to your account');
    expect(new URL(page.url()).search).toBe('');
    await keepScreenshot(page, 'signed-out');
  });
});
