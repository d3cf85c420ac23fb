// The backups screen in Debian's chromium on two real nodes of one account, each in a network namespace of its
// own: node A's window creates a job, runs it to node B while the card shows its progress, then pauses, edits
// and deletes it.
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { checkPrerequisites, keepScreenshot, scriptErrors } from './harness';
import { NODE_PORT, PeerLab, labUnavailable, skipWithoutLab, type PeerNode } from './peerLab';

const EMAIL = 'ann@example.com';
const PASSWORD = 'correct-horse-42';
const LONG = { timeout: 300_000 };
const SEEN = { timeout: 30_000 };
// Enough incompressible data that a run lasts several of the screen's 3 s reads: its progress is seen without
// any delay put into the node.
const SOURCE_FILES = 320;
const FILE_BYTES = 1024 * 1024;

const unavailable = labUnavailable('backups');

let lab: PeerLab | undefined;
let a: PeerNode;
let b: PeerNode;
let page: Page;
let errors: string[] = [];
let source = '';

beforeAll(async () => {
  if (unavailable) return;
  checkPrerequisites();
  lab = new PeerLab();
  ({ a, b, page, errors } = await lab.startPairWithWindow({
    email: EMAIL,
    password: PASSWORD,
    started: async (study) => {
      if ((await study.call('GET', '/api/backups/jobs')).status === 501) throw new Error('GET /api/backups/jobs answers 501');
    },
  }));

  source = join(a.home, 'Holiday Photos');
  mkdirSync(join(source, 'raw'), { recursive: true });
  for (let i = 0; i < SOURCE_FILES; i += 1) {
    writeFileSync(join(source, i % 2 ? 'raw' : '', `img-${String(i).padStart(3, '0')}.raw`), randomBytes(FILE_BYTES));
  }

  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(`http://127.0.0.1:${NODE_PORT}/`);
  await page.locator('.side-entry[data-screen="backups"]').click();
  await page.locator('.panel.backups').waitFor({ state: 'visible' });
}, 240_000);

afterAll(async () => {
  await lab?.close();
});

async function see(value: string, timeout = 15_000): Promise<void> {
  await page.locator('#tsy-toasts .tsy-toast', { hasText: value }).first().waitFor({ state: 'visible', timeout });
}

async function setTheme(theme: 'light' | 'dark'): Promise<void> {
  const now = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (now !== theme) await page.getByTitle('Toggle theme').click();
}

// Both themes of what the screen shows now, without the toasts that come and go.
async function screenshots(name: string): Promise<void> {
  await page.waitForFunction(() => !document.querySelector('#tsy-toasts .tsy-toast'), undefined, { timeout: 10_000 });
  for (const theme of ['light', 'dark'] as const) {
    await setTheme(theme);
    await keepScreenshot(page, `${name}-${theme}`);
  }
  await setTheme('light');
}

const panel = () => page.locator('.panel.backups');
const card = () => panel().locator('.backup-job');
const summary = () => card().locator('[data-testid="job-summary"]').textContent();

describe('backups between two nodes', () => {
  it('creates a job, runs it to the other node with progress and a notice, then pauses, edits and deletes it', LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    await page.locator('.empty-tile-title', { hasText: 'No backups yet' }).waitFor();
    expect(await page.locator('[data-testid="backups-count"]').textContent()).toBe('0 jobs');

    // The form: the folder comes from the picker (faked: a server-only node has no dialog), the preview from A.
    await page.route('**/api/pick-folder*', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: source }) }),
    );
    await page.locator('.backups-head').getByRole('button', { name: 'New backup', exact: true }).click();
    await page.locator('.backup-form-title', { hasText: 'New backup job' }).waitFor();
    const office = page.locator(`.backup-dest[data-device-id="${b.deviceId}"]`);
    await office.waitFor();
    expect(await office.textContent()).toMatch(/^Office PC \(.*\)$/);
    await panel().getByRole('button', { name: 'Browse', exact: true }).click();
    await page.locator('.backup-preview-summary', { hasText: `${SOURCE_FILES} files · 320.0 MB` }).waitFor(SEEN);
    expect(await panel().getByPlaceholder('e.g. Documents').inputValue()).toBe('Holiday Photos');
    await office.locator('input').check();
    await screenshots('backups-form');
    await panel().getByRole('button', { name: 'Create backup job', exact: true }).click();
    await see('✓ Backup job created');
    await card().waitFor();
    expect(await page.locator('.backup-form').count()).toBe(0);
    expect(await summary()).toBe('Office PC · Daily at 03:00 · Compressed');
    expect(await card().locator('[data-testid="job-last-run"]').textContent()).toBe('Last run: Never');
    expect(await card().locator('[data-testid="job-next-run"]').textContent()).toMatch(/^Next run: .+/);

    // A run: the bar follows it, and its end is told in a toast.
    await card().getByRole('button', { name: 'Back up now', exact: true }).click();
    await see('Backing up… you can keep using the app.');
    const bar = card().locator('.backup-bar:not(.indeterminate)');
    await bar.waitFor({ state: 'visible', timeout: 60_000 });
    expect(await card().locator('.backup-progress-label').textContent()).toMatch(/^(Compressing|Sending)…/);
    expect(await card().getByRole('button', { name: 'Cancel', exact: true }).isVisible()).toBe(true);
    await keepScreenshot(page, 'backups-running');
    await see(`✓ ${b.deviceId}: sent ${SOURCE_FILES} file(s)`, 180_000);
    await card().locator('.backup-progress').waitFor({ state: 'detached' });
    expect(await summary()).toMatch(/^Office PC · Daily at 03:00 · Compressed · 320\.0 MB \(sent 32\d\.\d MB\)$/);
    expect(await card().locator('[data-testid="job-saved-to"]').textContent()).toMatch(/^Saved to .+/);
    expect(await card().locator('.backup-history summary').textContent()).toBe('History (1)');

    // What B holds is where the card says.
    const view = (await a.call('GET', '/api/backups/jobs')).json().jobs[0];
    expect(existsSync(view.dest_paths[b.deviceId])).toBe(true);
    await card().locator('.backup-history summary').click();
    await screenshots('backups-list');

    // Pause, edit, delete.
    await card().getByRole('switch', { name: 'Pause this backup', exact: true }).click();
    await see('✓ Backups paused');
    await card().locator('[data-testid="job-next-run"]', { hasText: 'Paused — not scheduled' }).waitFor();
    expect((await a.call('GET', '/api/backups/jobs')).json().jobs[0].enabled).toBe(false);

    await card().getByTitle('Edit job').click();
    await page.locator('.backup-form-title', { hasText: 'Edit backup job' }).waitFor();
    await page.locator('.backup-preview-summary', { hasText: `${SOURCE_FILES} files` }).waitFor(SEEN);
    expect(await office.locator('input').isChecked()).toBe(true);
    await panel().getByPlaceholder('e.g. Documents').fill('Trips');
    await panel().getByLabel('Schedule', { exact: true }).selectOption('weekly');
    await panel().getByLabel('Weekday', { exact: true }).selectOption({ label: 'Fri' });
    await panel().getByLabel('Time', { exact: true }).fill('21:15');
    await panel().getByRole('button', { name: 'Save changes', exact: true }).click();
    await see('✓ Backup job updated');
    await card().locator('.backup-job-name', { hasText: 'Trips' }).waitFor();
    expect(await summary()).toMatch(/^Office PC · Weekly · Fri at 21:15 · Compressed · 320\.0 MB/);
    const edited = (await a.call('GET', '/api/backups/jobs')).json().jobs[0];
    expect([edited.name, edited.schedule, edited.enabled]).toEqual([
      'Trips',
      { kind: 'weekly', time: '21:15', weekday: 4 },
      false,
    ]);

    await card().getByTitle('Delete job').click();
    const dialog = page.locator('.tsy-dialog-host');
    expect(await dialog.locator('.modal-message').textContent()).toBe(
      '"Trips" will be removed from your backup schedule.\n\nThe files already backed up on the destination devices are kept.',
    );
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await see('✓ Backup job removed');
    await page.locator('.empty-tile-title', { hasText: 'No backups yet' }).waitFor();
    expect((await a.call('GET', '/api/backups/jobs')).json().jobs).toEqual([]);
    expect(existsSync(view.dest_paths[b.deviceId])).toBe(true);
    expect(scriptErrors(errors)).toEqual([]);
  });
});
