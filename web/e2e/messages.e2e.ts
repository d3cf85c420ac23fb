// The messages screen in Debian's chromium on two real nodes of one account, each in a network namespace of its
// own, each with its own browser as that node's window.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { checkPrerequisites, keepScreenshot, launchBrowser, scriptErrors, watchPageErrors } from './harness';
import { NODE_PORT, PeerLab, listEachOther, namespacesUnavailable, type PeerNode } from './peerLab';

const EMAIL = 'ann@example.com';
const PASSWORD = 'correct-horse-42';
const B_NAME = 'Office <b>PC</b>';
const LONG = { timeout: 120_000 };
const SEEN = { timeout: 30_000 };

const unavailable = namespacesUnavailable();
if (unavailable) console.warn(`messages browser tests skipped: network namespaces unavailable: ${unavailable}`);

let lab: PeerLab | undefined;
let a: PeerNode;
let b: PeerNode;
const browsers: Browser[] = [];
let pageA: Page;
let pageB: Page;
let errorsA: string[] = [];
let errorsB: string[] = [];
let dm = '';

async function openPage(node: PeerNode): Promise<[Page, string[]]> {
  const browser = await launchBrowser(node.host.name);
  browsers.push(browser);
  const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
  const errors = watchPageErrors(page);
  await page.goto(`http://127.0.0.1:${NODE_PORT}/`);
  await page.locator('.side-entry[data-screen="messages"]').click();
  await page.locator('.msg-screen').waitFor({ state: 'visible' });
  return [page, errors];
}

beforeAll(async () => {
  if (unavailable) return;
  checkPrerequisites();
  lab = new PeerLab();
  [a, b] = await lab.startPair(EMAIL, PASSWORD, ['Study PC', 'Office PC']);
  for (const [method, path] of [
    ['GET', '/api/messages'],
    ['GET', '/api/conversations'],
    ['GET', '/api/blocks'],
  ] as const) {
    const status = (await a.call(method, path)).status;
    if (status === 501) throw new Error(`these tests need ${method} ${path}, which answers 501`);
  }
  await listEachOther(a, b, B_NAME);
  dm = a.deviceId < b.deviceId ? `dm:${a.deviceId}|${b.deviceId}` : `dm:${b.deviceId}|${a.deviceId}`;
  [pageA, errorsA] = await openPage(a);
  [pageB, errorsB] = await openPage(b);
}, 240_000);

afterAll(async () => {
  for (const browser of browsers) await browser.close();
  await lab?.close();
});

const conv = (page: Page, id: string) => page.locator(`.msg-conv[data-conv-id="${id}"]`);
const lastRow = (page: Page) => page.locator('.msg-row[data-msg-id]').last();

async function send(page: Page, text: string): Promise<void> {
  const field = page.locator('.msg-compose textarea');
  await field.fill(text);
  await field.press('Enter');
  await page.locator('.msg-row[data-msg-id]', { hasText: text }).waitFor(SEEN);
}

describe('messages between two nodes', () => {
  it('delivers a direct message with its toast, badge, read state, reply and reaction', LONG, async (ctx) => {
    if (unavailable) ctx.skip(`network namespaces unavailable, test not run: ${unavailable}`);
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
    expect(scriptErrors(errorsA)).toEqual([]);
    expect(scriptErrors(errorsB)).toEqual([]);
  });
});
