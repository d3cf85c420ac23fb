// The messages screen in Debian's chromium on two real nodes of one account, each in a network namespace of its
// own, each with its own browser as that node's window.
import { copyFileSync, mkdtempSync, readdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it, type TestContext } from 'vitest';
import { WEB_ROOT, checkPrerequisites, keepScreenshot, scriptErrors } from './harness';
import { NODE_PORT, PeerLab, labUnavailable, skipWithoutLab, type NodeWindow, type PeerNode } from './peerLab';

const EMAIL = 'ann@example.com';
const PASSWORD = 'correct-horse-42';
const B_NAME = 'Office <b>PC</b>';
const LONG = { timeout: 120_000 };
const SEEN = { timeout: 30_000 };

const unavailable = labUnavailable('messages');

let lab: PeerLab | undefined;
let a: PeerNode;
let b: PeerNode;
let pageA: Page;
let pageB: Page;
let errorsA: string[] = [];
let errorsB: string[] = [];
let dm = '';
let files = '';

// A node's window, on the messages screen.
async function toMessages({ page, errors }: NodeWindow): Promise<[Page, string[]]> {
  await page.goto(`http://127.0.0.1:${NODE_PORT}/`);
  await page.locator('.side-entry[data-screen="messages"]').click();
  await page.locator('.msg-screen').waitFor({ state: 'visible' });
  return [page, errors];
}

beforeAll(async () => {
  if (unavailable) return;
  checkPrerequisites();
  files = mkdtempSync(join(tmpdir(), 'tessary-ui-msg-files-'));
  lab = new PeerLab();
  const pair = await lab.startPairWithWindow({
    email: EMAIL,
    password: PASSWORD,
    nameOfB: B_NAME,
    started: async (study) => {
      for (const [method, path] of [
        ['GET', '/api/messages'],
        ['GET', '/api/conversations'],
        ['GET', '/api/blocks'],
      ] as const) {
        const status = (await study.call(method, path)).status;
        if (status === 501) throw new Error(`these tests need ${method} ${path}, which answers 501`);
      }
    },
  });
  ({ a, b } = pair);
  dm = a.deviceId < b.deviceId ? `dm:${a.deviceId}|${b.deviceId}` : `dm:${b.deviceId}|${a.deviceId}`;
  [pageA, errorsA] = await toMessages(pair);
  [pageB, errorsB] = await toMessages(await lab.openWindow(b));
}, 240_000);

afterEach(() => {
  if (unavailable) return;
  expect(scriptErrors(errorsA)).toEqual([]);
  expect(scriptErrors(errorsB)).toEqual([]);
});

afterAll(async () => {
  await lab?.close();
  if (files) rmSync(files, { recursive: true, force: true });
});

const conv = (page: Page, id: string) => page.locator(`.msg-conv[data-conv-id="${id}"]`);
const lastRow = (page: Page) => page.locator('.msg-row[data-msg-id]').last();
const row = (page: Page, text: string) => page.locator('.msg-row[data-msg-id]', { hasText: text });
const toast = (page: Page, text: string) => page.locator('#tsy-toasts .tsy-toast', { hasText: text });

async function openConversation(page: Page, id: string): Promise<void> {
  await conv(page, id).click();
  await page.locator(`.msg-conv.active[data-conv-id="${id}"]`).waitFor(SEEN);
}

// Skips the test without a lab; else opens conversation `onA` on A and `onB` on B.
async function showing(ctx: TestContext, onA: string, onB: string): Promise<void> {
  skipWithoutLab(ctx, unavailable);
  await openConversation(pageA, onA);
  await openConversation(pageB, onB);
}

// Clicks one of the buttons a conversation row shows on hover.
async function convAction(page: Page, id: string, title: string): Promise<void> {
  await conv(page, id).hover();
  await conv(page, id).getByTitle(title, { exact: true }).click();
}

async function send(page: Page, text: string): Promise<void> {
  const field = page.locator('.msg-compose textarea');
  await field.fill(text);
  await field.press('Enter');
  await page.locator('.msg-row[data-msg-id]', { hasText: text }).waitFor(SEEN);
}

describe('messages between two nodes', () => {
  it('delivers a direct message with its toast, badge, read state, reply and reaction', LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    // A's list names B as text, markup and all.
    expect(await conv(pageA, dm).locator('.msg-conv-name > span').first().textContent()).toBe(B_NAME);
    expect(await pageA.locator('.msg-screen b').count()).toBe(0);

    await conv(pageA, dm).click();
    expect(await pageA.locator('.msg-head h2').textContent()).toBe(B_NAME);
    await send(pageA, 'Hello <i>B</i>, see https://example.com/plan.');
    const mine = lastRow(pageA);
    await mine.locator('.msg-delivery', { hasText: `Delivered to ${B_NAME}` }).waitFor(SEEN);
    expect(await mine.locator('a').textContent()).toBe('https://example.com/plan');

    // B, showing "All devices", gets the toast and a badge on the direct conversation.
    await pageB.locator('#tsy-toasts .tsy-toast', { hasText: '💬 Study PC: Hello <i>B</i>, see' }).waitFor(SEEN);
    expect(await conv(pageB, dm).locator('.badge').textContent()).toBe('1');
    await keepScreenshot(pageB, 'messages-arrival');

    // B opens it: the badge goes, and A learns that B read it.
    await conv(pageB, dm).click();
    await conv(pageB, dm).locator('.badge').waitFor({ state: 'detached', timeout: 10_000 });
    expect(await pageB.locator('.msg-screen i').count()).toBe(0);
    await mine.locator('.msg-delivery', { hasText: '· Read' }).waitFor(SEEN);

    // B replies, A reacts to the reply, and B sees the count.
    const theirs = lastRow(pageB);
    await theirs.hover();
    await theirs.getByRole('button', { name: 'Reply', exact: true }).click();
    expect(await pageB.locator('.msg-replying strong').textContent()).toBe('Replying to Study PC');
    await send(pageB, 'Got it');
    const reply = pageA.locator('.msg-row[data-msg-id]', { hasText: 'Got it' });
    await reply.waitFor(SEEN);
    expect(await reply.locator('.msg-quote').textContent()).toBe('Study PCHello <i>B</i>, see https://example.com/plan.');
    await reply.hover();
    await reply.getByTitle('React').click();
    await reply.locator('.msg-picker').getByRole('button', { name: '👍' }).click();
    await reply.locator('.msg-pill', { hasText: '👍 1' }).waitFor(SEEN);
    await pageB.locator('.msg-row[data-msg-id]', { hasText: 'Got it' }).locator('.msg-pill', { hasText: '👍 1' }).waitFor(SEEN);

    await keepScreenshot(pageA, 'messages-thread-light');
    await pageA.getByTitle('Toggle theme').click();
    await keepScreenshot(pageA, 'messages-thread-dark');
    await pageA.getByTitle('Toggle theme').click();
  });

  it('forwards a message into another conversation, naming its sender as text', LONG, async (ctx) => {
    await showing(ctx, dm, dm);
    await send(pageB, 'Pass this on');
    const original = row(pageA, 'Pass this on');
    await original.waitFor(SEEN);
    await original.hover();
    await original.getByRole('button', { name: 'Forward', exact: true }).click();
    const dialog = pageA.getByRole('dialog', { name: 'Forward to…' });
    expect(await dialog.locator('.msg-fwd-text').textContent()).toBe('Pass this on');
    await dialog.locator('[data-conv-id="all"]').click();
    await toast(pageA, 'Forwarded').waitFor(SEEN);
    expect(await pageA.locator('.msg-head h2').textContent()).toBe('All devices');
    expect(await row(pageA, 'Pass this on').locator('.msg-fwd').textContent()).toBe(`Forwarded from ${B_NAME}`);

    // B gets it in "All devices" from A, forwarded from itself under the name it was renamed to.
    await openConversation(pageB, 'all');
    const copy = row(pageB, 'Pass this on');
    await copy.waitFor(SEEN);
    expect(await copy.locator('.msg-fwd').textContent()).toBe(`Forwarded from ${B_NAME}`);
    expect(await copy.locator('.msg-sender').textContent()).toBe('Study PC');
    expect(await pageB.locator('.msg-screen b').count()).toBe(0);
  });

  it('shows the other device typing while it types, and not after it clears the field', LONG, async (ctx) => {
    await showing(ctx, dm, dm);
    const dots = pageA.locator('.msg-typing');
    expect(await dots.count()).toBe(0);
    await pageB.locator('.msg-compose textarea').fill('I am writ');
    await dots.waitFor(SEEN);
    expect(await dots.locator('span').count()).toBe(3);
    await keepScreenshot(pageA, 'messages-typing');
    await pageB.locator('.msg-compose textarea').fill('');
    await dots.waitFor({ state: 'detached', timeout: 30_000 });
  });

  it('sends an image that the other device draws, and refuses a file over 50 MiB before any request', LONG, async (ctx) => {
    await showing(ctx, dm, dm);
    const logo = readdirSync(join(WEB_ROOT, 'assets')).find((f) => f.endsWith('.png'));
    if (!logo) throw new Error(`no PNG under ${WEB_ROOT}/assets to send`);
    const photo = join(files, 'photo.png');
    copyFileSync(join(WEB_ROOT, 'assets', logo), photo);
    const attach = pageA.locator('.msg-compose input[type="file"]');
    await attach.setInputFiles(photo);
    await toast(pageA, 'File sent').waitFor(SEEN);

    // B fetches the bytes from its own node into an object URL and draws them.
    const image = pageB.locator('.msg-row[data-msg-id] img.msg-image[alt="photo.png"]');
    await image.waitFor(SEEN);
    await pageB.waitForFunction(
      () => {
        const img = document.querySelector<HTMLImageElement>('img.msg-image[alt="photo.png"]');
        return !!img && img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
      },
      undefined,
      SEEN,
    );
    expect(await image.getAttribute('title')).toBe('Click to save');
    await keepScreenshot(pageB, 'messages-image');

    // One byte over the limit: refused in the page; neither the send route nor the node hears of it.
    const stored = async () => ((await a.call('GET', '/api/messages')).json().messages as unknown[]).length;
    const before = await stored();
    const sends: string[] = [];
    const onRequest = (r: { url(): string }) => {
      if (r.url().includes('/api/messages/send')) sends.push(r.url());
    };
    pageA.on('request', onRequest);
    const big = join(files, 'big.bin');
    writeFileSync(big, '');
    truncateSync(big, 52_428_801);
    await attach.setInputFiles(big);
    await pageA.locator('#tsy-toasts .tsy-toast-err', { hasText: 'File is too large (50 MB max for now)' }).waitFor(SEEN);
    // Two polls of the store later, nothing was sent after all.
    for (let poll = 0; poll < 2; poll += 1)
      await pageA.waitForRequest((r) => new URL(r.url()).pathname === '/api/messages' && r.method() === 'GET', SEEN);
    pageA.off('request', onRequest);
    expect(sends).toEqual([]);
    expect(await stored()).toBe(before);
    expect(await pageA.locator('.msg-compose button[title="Attach a file or photo"]').isDisabled()).toBe(false);
  });

  it('sends nothing while it cannot learn its own id, and delivers once it can', LONG, async (ctx) => {
    skipWithoutLab(ctx, unavailable);
    // A second window of A whose status requests fail from the moment the app has started.
    const window = await lab!.openWindow(a);
    const { page } = window;
    await page.goto(`http://127.0.0.1:${NODE_PORT}/`);
    await page.locator('.side-entry[data-screen="messages"]').waitFor(SEEN);
    let refused = 0;
    await page.route('**/api/status', async (route) => {
      refused += 1;
      await route.fulfill({ status: 503, contentType: 'application/json', body: '{"detail":"busy"}' });
    });
    await page.locator('.side-entry[data-screen="messages"]').click();
    await page.locator('.msg-screen').waitFor({ state: 'visible' });
    await expect.poll(() => refused, SEEN).toBeGreaterThanOrEqual(2); // it asked again
    // No direct conversation under an id with an empty side, and nothing can be sent to "All devices".
    expect(await page.locator('.msg-conv[data-conv-id^="dm:|"], .msg-conv[data-conv-id$="|"]').count()).toBe(0);
    await openConversation(page, 'all');
    const sends: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/messages/send')) sends.push(r.url());
    });
    const field = page.locator('.msg-compose textarea');
    await field.fill('Before my id');
    expect(await page.locator('.msg-compose').getByRole('button', { name: 'Send', exact: true }).isDisabled()).toBe(true);
    await field.press('Enter');
    await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/messages' && r.method() === 'GET', SEEN);
    expect(sends).toEqual([]);
    await field.fill('');

    // The node answers again: the screen learns its id, and a direct message reaches B.
    await page.unroute('**/api/status');
    await conv(page, dm).waitFor(SEEN);
    await openConversation(page, dm);
    await send(page, 'After a failed status request');
    await row(page, 'After a failed status request').locator('.msg-delivery', { hasText: `Delivered to ${B_NAME}` }).waitFor(SEEN);
    const onB = (await b.call('GET', '/api/messages')).json().messages as { text?: string; conversation_id?: string }[];
    expect(onB.filter((m) => m.text === 'After a failed status request').map((m) => m.conversation_id)).toEqual([dm]);
    expect(scriptErrors(window.errors)).toEqual([]);
    await page.close();
  });

  it('mutes a conversation (no toast, a dimmed badge) and hides it until a new message brings it back', LONG, async (ctx) => {
    await showing(ctx, dm, 'all');
    await convAction(pageB, dm, 'Mute');
    await toast(pageB, 'Muted').waitFor(SEEN);
    await conv(pageB, dm).locator('.msg-muted-icon').waitFor(SEEN);

    await send(pageA, 'Quietly now');
    await conv(pageB, dm).locator('.msg-conv-last', { hasText: 'Quietly now' }).waitFor(SEEN);
    expect(await conv(pageB, dm).locator('.badge.dim').count()).toBe(1);
    expect(await toast(pageB, 'Quietly now').count()).toBe(0);

    // Removed on B: gone from its list and from its node; the messages on A stay.
    const aName = await conv(pageB, dm).locator('.msg-conv-name > span').first().textContent();
    await convAction(pageB, dm, 'Remove conversation (this device)');
    const confirm = pageB.locator('.modal-box');
    expect(await confirm.locator('.modal-message').textContent()).toBe(
      `Remove your copy of "${aName}"? This clears the messages on this device only.`,
    );
    await confirm.getByRole('button', { name: 'Remove', exact: true }).click();
    await toast(pageB, 'Conversation removed').waitFor(SEEN);
    await conv(pageB, dm).waitFor({ state: 'detached', timeout: 10_000 });
    const inDm = (reply: { json(): any }) =>
      (reply.json().messages as { conversation_id?: string }[]).filter((m) => m.conversation_id === dm).length;
    expect(inDm(await b.call('GET', '/api/messages'))).toBe(0);
    expect(inDm(await a.call('GET', '/api/messages'))).toBeGreaterThan(0);

    // A new message brings it back; once unmuted, with its toast.
    await send(pageA, 'Still there?');
    await conv(pageB, dm).waitFor(SEEN);
    await conv(pageB, dm).locator('.msg-conv-last', { hasText: 'Still there?' }).waitFor(SEEN);
    expect(await toast(pageB, 'Still there?').count()).toBe(0);
    await convAction(pageB, dm, 'Unmute');
    await toast(pageB, 'Unmuted').waitFor(SEEN);
    await send(pageA, 'Loud again');
    await toast(pageB, '💬 Study PC: Loud again').waitFor(SEEN);
    expect(await conv(pageB, dm).locator('.badge:not(.dim)').textContent()).toBe('2');
  });
});
