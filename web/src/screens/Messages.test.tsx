import { fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MSG_PREFS_KEY, readMsgPrefs, readMsgReads } from '../storage';
import { DIALOG_FADE_MS } from '../ui/dialogs';
import { errToasts, mockFetch, setPageUrl, settle, tick, toasts, useScreenTestSetup, type Reply } from '../testing';
import { Messages } from './Messages';

useScreenTestSetup();
afterEach(() => localStorage.clear());

const SELF = { device_id: 'me', device_name: 'This PC', is_self: true, status: 'online' };
const ANN = { device_id: 'ann', device_name: 'Ann <b>PC</b>', is_self: false, status: 'online' };
const NOW = Math.floor(Date.now() / 1000);
type Msg = Record<string, unknown>;
const msg = (id: string, over: Msg = {}): Msg => ({
  id,
  conversation_id: '',
  sender_id: 'ann',
  sender_name: 'Ann',
  text: `text ${id}`,
  sent_at: NOW - 100,
  direction: 'in',
  ...over,
});

// A node answering the screen's calls; `state.messages` is what the next poll shows.
function serve(first: Msg[] = [], answer?: (path: string, body: any) => Reply | undefined) {
  const state = { messages: first, typing: [] as Msg[], blocked: [] as string[] };
  const calls = mockFetch((_m, path, body: any) => {
    const a = answer?.(path, body);
    if (a) return a;
    if (path === '/api/status') return { body: { self_node_id: 'me', device_id: 'dev' } };
    if (path === '/api/messages') return { body: { messages: state.messages, typing: state.typing } };
    if (path === '/api/network/nodes') return { body: [SELF, ANN] };
    if (path === '/api/conversations') return { body: { groups: [{ id: 'grp:1', name: 'Home', members: ['a', 'b'] }] } };
    if (path === '/api/blocks') return { body: { blocked: state.blocked } };
    if (path === '/api/messages/send') return { body: { status: 'sent', id: 'n', targets: 1, delivered: 1, failed: 0 } };
    return { body: {} };
  });
  const posted = (path: string) => calls.filter((c) => c.method === 'POST' && c.url === path).map((c) => c.body);
  return { state, calls, posted };
}

async function show() {
  render(<Messages status={{}} go={() => {}} refreshStatus={() => {}} />);
  await settle();
}
const poll = () => tick(2500).then(() => settle());
const textarea = () => document.querySelector('.msg-compose textarea') as HTMLTextAreaElement;
const conv = (id: string) => document.querySelector(`.msg-conv[data-conv-id="${id}"]`) as HTMLElement;
const bubble = (id: string) => document.querySelector(`[data-msg-id="${id}"]`) as HTMLElement;
const button = (scope: Element, text: string) =>
  [...scope.querySelectorAll('button')].find((b) => b.textContent === text || b.title === text) as HTMLButtonElement;

describe('messages screen', () => {
  it('lists all, direct and group conversations with the last line and names drawn as text', async () => {
    serve([msg('1', { conversation_id: 'dm:ann|me', text: '<img src=x onerror=alert(1)>' })]);
    await show();
    const names = [...document.querySelectorAll('.msg-conv-name > span:first-child')].map((s) => s.textContent);
    expect(names).toEqual(['All devices', 'Ann <b>PC</b>', 'Home']);
    expect(conv('dm:ann|me').querySelector('.msg-conv-last')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('.msg-screen img, .msg-screen b')).toBeNull();
    expect(conv('all').querySelector('.msg-conv-last')!.textContent).toBe('Everyone on your account');
    expect(conv('grp:1').querySelector('.msg-conv-last')!.textContent).toBe('2 devices');
  });

  it('announces new incoming messages after the first poll, brings hidden conversations back, respects mute', async () => {
    localStorage.setItem(MSG_PREFS_KEY, JSON.stringify({ hidden: ['dm:ann|me'], muted: ['grp:1'] }));
    const { state } = serve([msg('1')]);
    await show();
    expect(toasts()).toEqual([]);
    expect(conv('dm:ann|me')).toBeNull();
    state.messages = [
      ...state.messages,
      msg('2', { conversation_id: 'dm:ann|me', text: 'x'.repeat(80) }),
      msg('3', { conversation_id: 'grp:1' }),
      msg('4', { direction: 'out', sender_name: 'Me' }),
    ];
    await poll();
    expect(toasts()).toEqual([`💬 Ann: ${'x'.repeat(60)}`]);
    expect(conv('dm:ann|me')).not.toBeNull();
    expect(readMsgPrefs().hidden).toEqual([]);
    await poll();
    expect(toasts()).toHaveLength(1);
  });

  it('shows unread badges until a conversation is opened, reporting each new highest position once', async () => {
    const { state, posted } = serve([msg('1', { conversation_id: 'grp:1', sent_at: 50 }), msg('2', { sent_at: 40 })]);
    await show();
    expect(conv('grp:1').querySelector('.badge')!.textContent).toBe('1');
    expect(posted('/api/messages/read')).toEqual([{ conversation_id: 'all', up_to: 40 }]);
    fireEvent.click(conv('grp:1'));
    await settle();
    expect(conv('grp:1').querySelector('.badge')).toBeNull();
    expect(readMsgReads()).toEqual({ all: 40, 'grp:1': 50 });
    fireEvent.click(conv('all'));
    await settle();
    fireEvent.click(conv('grp:1'));
    await settle();
    expect(posted('/api/messages/read')).toHaveLength(2);
    state.messages = [...state.messages, msg('3', { conversation_id: 'grp:1', sent_at: 60 })];
    await poll();
    expect(posted('/api/messages/read').at(-1)).toEqual({ conversation_id: 'grp:1', up_to: 60 });
    expect(conv('grp:1').querySelector('.badge')).toBeNull();
  });

  it('reports typing once while typing and once when cleared', async () => {
    const { posted } = serve();
    await show();
    for (const text of ['h', 'he', 'hel', 'hell', 'hello']) fireEvent.input(textarea(), { target: { value: text } });
    await settle();
    expect(posted('/api/messages/typing')).toEqual([{ conversation_id: 'all', is_typing: true }]);
    expect(readMsgPrefs().drafts).toEqual({ all: 'hello' });
    fireEvent.input(textarea(), { target: { value: '' } });
    await settle();
    expect(posted('/api/messages/typing').at(-1)).toEqual({ conversation_id: 'all', is_typing: false });
    expect(readMsgPrefs().drafts).toEqual({});
  });

  it.each<[Msg, string[], string[]]>([
    [{ targets: 0, delivered: 0, failed: 0 }, [], ['No devices in this conversation to reach yet']],
    [{ targets: 2, delivered: 0, failed: 2 }, [], ['No devices were reachable — none are online right now']],
    [{ targets: 3, delivered: 1, failed: 2 }, ['Sent to 1 of 3 devices'], []],
    [{ targets: 1, delivered: 1, failed: 0 }, [], []],
  ])('sends with Enter and reports %j', async (reply, ok, err) => {
    const { posted } = serve([], (path) => (path === '/api/messages/send' ? { body: reply } : undefined));
    await show();
    fireEvent.input(textarea(), { target: { value: '  hi  ' } });
    fireEvent.keyDown(textarea(), { key: 'Enter' });
    await settle();
    expect(posted('/api/messages/send')).toEqual([{ conversation_id: 'all', text: 'hi' }]);
    expect(textarea().value).toBe('');
    expect(toasts().filter((t) => !errToasts().includes(t))).toEqual(ok);
    expect(errToasts()).toEqual(err);
  });

  it('keeps the draft when sending fails, and Shift+Enter does not send', async () => {
    const { posted } = serve([], (path) =>
      path === '/api/messages/send' ? { status: 400, body: { error: 'Empty message' } } : undefined,
    );
    await show();
    fireEvent.input(textarea(), { target: { value: 'hi' } });
    fireEvent.keyDown(textarea(), { key: 'Enter', shiftKey: true });
    await settle();
    expect(posted('/api/messages/send')).toEqual([]);
    fireEvent.click(button(document.querySelector('.msg-compose')!, 'Send'));
    await settle();
    expect(errToasts()).toEqual(['Could not send: Empty message']);
    expect(textarea().value).toBe('hi');
  });

  it('replies with "You" for own messages and shows the reply banner', async () => {
    const { posted } = serve([msg('1', { direction: 'out', sender_id: 'me', sender_name: 'This PC', text: 'mine' })]);
    await show();
    fireEvent.click(button(bubble('1'), 'Reply'));
    await settle();
    expect(document.querySelector('.msg-replying')!.textContent).toContain('Replying to You');
    fireEvent.input(textarea(), { target: { value: 'yes' } });
    fireEvent.keyDown(textarea(), { key: 'Enter' });
    await settle();
    expect(posted('/api/messages/send')).toEqual([
      { conversation_id: 'all', text: 'yes', reply_to: { id: '1', sender_name: 'You', text: 'mine' } },
    ]);
    expect(document.querySelector('.msg-replying')).toBeNull();
  });

  it('draws the delivery line, read state, reactions, quotes and forwards', async () => {
    serve([
      msg('1', { direction: 'out', sender_id: 'me', delivered_to: [{ name: 'Ann' }], failed_to: [{}] }),
      msg('2', { direction: 'out', sender_id: 'me', read_by: ['ann'], sent_at: NOW - 50 }),
      msg('3', {
        sent_at: NOW - 10,
        reactions: { '👍': ['me', 'ann'], '❤️': ['ann'] },
        reply_to: { sender_name: 'You', text: 'quoted' },
        forwarded_from: { sender_name: 'Bob' },
      }),
    ]);
    await show();
    expect(bubble('1').querySelector('.msg-delivery')!.textContent).toBe('Delivered to Ann · 1 waiting');
    expect(bubble('1').querySelector('.msg-delivery.warn')).not.toBeNull();
    expect(bubble('2').querySelector('.msg-delivery')!.textContent).toBe('· Read');
    const pills = [...bubble('3').querySelectorAll('.msg-pill')];
    expect(pills.map((p) => [p.textContent, p.getAttribute('title'), p.classList.contains('mine')])).toEqual([
      ['👍 2', '2 reactions', true],
      ['❤️ 1', '1 reaction', false],
    ]);
    expect(bubble('3').querySelector('.msg-fwd')!.textContent).toBe('Forwarded from Bob');
    expect(bubble('3').querySelector('.msg-quote')!.textContent).toBe('Youquoted');
    expect(document.querySelector('.msg-day')!.textContent).toBe('Today');
  });

  it('shows a delivery the outbox gave up on as not delivered, not as waiting', async () => {
    serve([
      msg('1', { direction: 'out', sender_id: 'me', failed_to: [{ device_id: 'ann', name: 'Ann', gave_up_at: 1 }] }),
    ]);
    await show();
    expect(bubble('1').querySelector('.msg-delivery')!.textContent).toBe('Not delivered');
    expect(bubble('1').querySelector('.msg-delivery.warn')).not.toBeNull();
  });

  it('asks for its own id until it gets it, and neither names nor sends to a direct conversation before', async () => {
    let statusCalls = 0;
    const { posted } = serve([], (path) => {
      if (path !== '/api/status') return undefined;
      statusCalls += 1;
      return statusCalls < 3 ? new TypeError('Failed to fetch') : undefined;
    });
    await show();
    expect(conv('dm:|ann')).toBeNull();
    expect(document.querySelectorAll('.msg-conv[data-conv-id^="dm:"]')).toHaveLength(0);
    fireEvent.input(textarea(), { target: { value: 'hi' } });
    fireEvent.keyDown(textarea(), { key: 'Enter' });
    await settle();
    expect(posted('/api/messages/send')).toEqual([]);
    expect(button(document.querySelector('.msg-compose')!, 'Send').disabled).toBe(true);
    await poll();
    await poll();
    expect(statusCalls).toBe(3);
    fireEvent.click(conv('dm:ann|me'));
    await settle();
    fireEvent.input(textarea(), { target: { value: 'hi' } });
    fireEvent.keyDown(textarea(), { key: 'Enter' });
    await settle();
    expect(posted('/api/messages/send')).toEqual([{ conversation_id: 'dm:ann|me', text: 'hi' }]);
    await poll();
    expect(statusCalls).toBe(3);
  });

  it('revalidates the store with its tag and keeps what it holds on 304', async () => {
    const { state, calls } = serve([msg('1')], (path) => {
      if (path !== '/api/messages') return undefined;
      const tag = `"v${state.messages.length}"`;
      const asked = calls.at(-1)!.headers['if-none-match'];
      return asked === tag
        ? { status: 304, headers: { etag: tag } }
        : { body: { messages: state.messages, typing: [] }, headers: { etag: tag } };
    });
    await show();
    const reads = () => calls.filter((c) => c.url === '/api/messages');
    expect(reads()[0]!.headers['if-none-match']).toBeUndefined();
    await poll();
    expect(reads().at(-1)!.headers['if-none-match']).toBe('"v1"');
    expect(bubble('1')).not.toBeNull();
    state.messages = [...state.messages, msg('2', { sent_at: NOW - 5 })];
    await poll();
    expect(bubble('2')).not.toBeNull();
    expect(toasts()).toEqual(['💬 Ann: text 2']);
    await poll();
    expect(reads().at(-1)!.headers['if-none-match']).toBe('"v2"');
    expect(bubble('1')).not.toBeNull();
    expect(toasts()).toHaveLength(1);
  });

  it('reacts through the picker and reports failures', async () => {
    const { posted } = serve([msg('1')], (path) =>
      path === '/api/messages/react' ? { status: 400, body: { error: 'target_id and emoji required' } } : undefined,
    );
    await show();
    fireEvent.click(button(bubble('1'), 'React'));
    await settle();
    const picks = [...bubble('1').querySelectorAll('.msg-picker button')].map((b) => b.textContent);
    expect(picks).toEqual(['❤️', '👍', '👎', '😂', '‼️', '❓']);
    fireEvent.click(button(bubble('1').querySelector('.msg-picker')!, '😂'));
    await settle();
    expect(posted('/api/messages/react')).toEqual([{ conversation_id: 'all', target_id: '1', emoji: '😂' }]);
    expect(bubble('1').querySelector('.msg-picker')).toBeNull();
    expect(errToasts()).toEqual(['Could not react: target_id and emoji required']);
  });

  it('links only http(s) addresses, opening them through the node', async () => {
    const { posted } = serve([msg('1', { text: 'see www.example.org. or data:text/html,x <a href="x">y</a>' })]);
    await show();
    const links = [...bubble('1').querySelectorAll('a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([
      ['www.example.org', 'https://www.example.org'],
    ]);
    expect(bubble('1').querySelector('.msg-text')!.textContent).toBe(
      'see www.example.org. or data:text/html,x <a href="x">y</a>',
    );
    fireEvent.click(links[0]!);
    await settle();
    expect(posted('/api/open-url')).toEqual([{ url: 'https://www.example.org' }]);
  });

  it('refuses a file above 50 MiB before any request and sends one of exactly 50 MiB', async () => {
    const { calls, posted } = serve();
    await show();
    const input = document.querySelector('.msg-compose input[type="file"]') as HTMLInputElement;
    const choose = async (size: number) => {
      const f = new File(['x'], 'big.bin');
      Object.defineProperty(f, 'size', { value: size });
      Object.defineProperty(input, 'files', { value: [f], configurable: true });
      fireEvent.change(input);
      await settle();
    };
    const before = calls.length;
    await choose(52_428_801);
    expect(errToasts()).toEqual(['File is too large (50 MB max for now)']);
    expect(calls.slice(before).filter((c) => c.method === 'POST')).toEqual([]);
    await choose(52_428_800);
    expect(posted('/api/messages/send-file')).toHaveLength(1);
    expect(toasts().at(-1)).toBe('Sent — no devices in this conversation yet');
  });

  it('fetches image attachments with the session header, never a token in the page', async () => {
    setPageUrl('/?token=secret');
    const create = vi.fn(() => 'blob:local/1');
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: create, revokeObjectURL: vi.fn() }));
    const { calls } = serve([
      msg('1', { msg_type: 'file', rel_path: 'in/a.png', mime_type: 'image/png', file_name: 'a.png', text: '' }),
      msg('2', { msg_type: 'file', rel_path: 'in/r.pdf', mime_type: 'application/pdf', file_name: 'r.pdf', file_size: 2048 }),
    ]);
    await show();
    const fileCall = calls.find((c) => c.url.startsWith('/api/messages/file'))!;
    expect(fileCall.url).toBe('/api/messages/file?rel=in%2Fa.png');
    expect(fileCall.headers['x-session-token']).toBe('secret');
    const img = bubble('1').querySelector('img')!;
    expect([img.getAttribute('src'), img.getAttribute('alt'), img.title]).toEqual(['blob:local/1', 'a.png', 'Click to save']);
    const attributes = [...document.querySelectorAll('.msg-screen *')].flatMap((e) => [...e.attributes].map((a) => a.value));
    expect(attributes.filter((v) => v.includes('secret'))).toEqual([]);
    expect(bubble('2').querySelector('.msg-file')!.textContent).toBe('r.pdf2 KB');
    setPageUrl('/');
  });

  it('searches every message, trimmed and case-blind, and opens the hit', async () => {
    serve([msg('1', { conversation_id: 'grp:1', text: 'Quarterly REPORT' }), msg('2', { text: 'other' })]);
    await show();
    const field = document.querySelector('.msg-search input') as HTMLInputElement;
    fireEvent.input(field, { target: { value: '  report ' } });
    await settle();
    const hits = [...document.querySelectorAll('.msg-hit')];
    expect(hits.map((h) => h.querySelector('.msg-hit-conv')!.textContent + '|' + h.querySelector('.msg-hit-text')!.textContent)).toEqual([
      'Home|Ann: Quarterly REPORT',
    ]);
    fireEvent.click(hits[0]!);
    await settle();
    expect(document.querySelector('.msg-head h2')!.textContent).toBe('Home');
    fireEvent.input(field, { target: { value: 'zzz' } });
    await settle();
    expect(document.querySelector('.msg-none')!.textContent).toBe('No messages match “zzz”.');
  });

  it('removes a conversation after confirming, hiding it on this browser', async () => {
    const { posted } = serve([msg('1', { conversation_id: 'grp:1' })]);
    await show();
    fireEvent.click(button(conv('grp:1'), 'Remove conversation (this device)'));
    await settle();
    expect(document.querySelector('.modal-message')!.textContent).toBe(
      'Remove your copy of "Home"? This clears the messages on this device only.',
    );
    fireEvent.click(button(document.querySelector('.modal-box')!, 'Remove'));
    await tick(DIALOG_FADE_MS);
    await settle();
    expect(posted('/api/messages/delete-conversation')).toEqual([{ conversation_id: 'grp:1' }]);
    expect(conv('grp:1')).toBeNull();
    expect(toasts()).toEqual(['Conversation removed']);
  });

  it('creates a group from the chosen devices and opens it', async () => {
    const { state, posted } = serve([], (path) =>
      path === '/api/conversations/create' ? { body: { id: 'grp:1' } } : undefined,
    );
    void state;
    await show();
    fireEvent.click(button(document.querySelector('.msg-search')!, 'New group'));
    await settle();
    const dialog = document.querySelector('[role="dialog"][aria-label="New group"]')!;
    const create = button(dialog, 'Create group');
    expect(create.disabled).toBe(true);
    fireEvent.input(dialog.querySelector('input[type="text"]')!, { target: { value: ' Office ' } });
    fireEvent.click(dialog.querySelector('input[type="checkbox"]')!);
    await settle();
    expect(create.disabled).toBe(false);
    fireEvent.click(create);
    await settle();
    expect(posted('/api/conversations/create')).toEqual([{ name: 'Office', members: ['ann'] }]);
    expect(document.querySelector('[role="dialog"][aria-label="New group"]')).toBeNull();
    expect(document.querySelector('.msg-head h2')!.textContent).toBe('Home');
  });

  it('blocks a direct conversation after confirming and shows the banner', async () => {
    const { posted } = serve([], (path, body) =>
      path === '/api/blocks/set' ? { body: { status: 'ok', blocked: body.blocked ? ['ann'] : [] } } : undefined,
    );
    await show();
    fireEvent.click(conv('dm:ann|me'));
    await settle();
    fireEvent.click(button(document.querySelector('.msg-head')!, 'Block this device'));
    await settle();
    expect(document.querySelector('.modal-message')!.textContent).toBe(
      'Block "Ann <b>PC</b>"? You\'ll stop receiving messages from it until you unblock.',
    );
    fireEvent.click(button(document.querySelector('.modal-box')!, 'Block'));
    await tick(DIALOG_FADE_MS);
    await settle();
    expect(posted('/api/blocks/set')).toEqual([{ device_id: 'ann', blocked: true }]);
    expect(document.querySelector('.msg-blocked span')!.textContent).toBe(
      "You've blocked this device — its messages won't reach you.",
    );
    expect(toasts()).toEqual(['Blocked Ann <b>PC</b>']);
  });

  it('filters the thread by search and pins', async () => {
    serve([msg('1', { text: 'alpha' }), msg('2', { text: 'beta', sent_at: NOW - 90 }), msg('3', { text: 'Alphabet', sent_at: NOW - 80 })]);
    await show();
    fireEvent.click(button(document.querySelector('.msg-head')!, 'Search in this conversation'));
    await settle();
    fireEvent.input(document.querySelector('.msg-thread-search input')!, { target: { value: 'ALPHA' } });
    await settle();
    expect(document.querySelector('.msg-count')!.textContent).toBe('2 matches');
    expect(bubble('2')).toBeNull();
    fireEvent.click(button(document.querySelector('.msg-thread-search')!, 'Close search'));
    fireEvent.click(button(bubble('2'), 'Pin'));
    await settle();
    expect(toasts()).toEqual(['Pinned']);
    fireEvent.click(button(document.querySelector('.msg-head')!, 'Show pinned only'));
    await settle();
    expect([...document.querySelectorAll('.msg-row[data-msg-id]')].map((r) => r.getAttribute('data-msg-id'))).toEqual(['2']);
  });

  it('forwards only the text, switching to the chosen conversation', async () => {
    const { posted } = serve([msg('1', { text: 'fwd me', sent_at: 77 })], (path) =>
      path === '/api/messages/send' ? { body: { targets: 0, delivered: 0, failed: 0 } } : undefined,
    );
    await show();
    fireEvent.click(button(bubble('1'), 'Forward'));
    await settle();
    const dialog = document.querySelector('[role="dialog"][aria-label="Forward to…"]')!;
    expect(dialog.querySelector('.msg-fwd-text')!.textContent).toBe('fwd me');
    fireEvent.click(dialog.querySelector('[data-conv-id="grp:1"]')!);
    await settle();
    expect(posted('/api/messages/send')).toEqual([
      { conversation_id: 'grp:1', text: 'fwd me', forwarded_from: { sender_name: 'Ann', sent_at: 77 } },
    ]);
    expect(document.querySelector('.msg-head h2')!.textContent).toBe('Home');
    expect(toasts()).toEqual(['Forwarded (no devices in that conversation yet)']);
  });

  it('scrolls to the first unread message of "All devices" when the screen opens, and of a conversation opened', async () => {
    const centred: (string | null)[] = [];
    vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function (this: HTMLElement) {
      centred.push(this.getAttribute('data-msg-id'));
    });
    const toEnd = vi.spyOn(HTMLElement.prototype, 'scrollTo').mockImplementation(() => undefined);
    localStorage.setItem('tessary_msg_reads', JSON.stringify({ all: 15, 'grp:1': 45 }));
    serve([
      msg('1', { sent_at: 10 }),
      msg('2', { sent_at: 20 }),
      msg('3', { sent_at: 30 }),
      msg('4', { conversation_id: 'grp:1', sent_at: 40 }),
      msg('5', { conversation_id: 'grp:1', sent_at: 50, direction: 'out', sender_id: 'me' }),
      msg('6', { conversation_id: 'grp:1', sent_at: 60 }),
    ]);
    await show();
    expect(centred).toEqual(['2']);
    expect(bubble('2').classList.contains('marked')).toBe(true);
    const ends = toEnd.mock.calls.length; // the empty thread before the first poll
    fireEvent.click(conv('grp:1'));
    await settle();
    expect(centred).toEqual(['2', '6']);
    expect(toEnd).toHaveBeenCalledTimes(ends);
    // Nothing unread left: opening it again goes to the end.
    fireEvent.click(conv('grp:1'));
    await settle();
    expect(centred).toHaveLength(2);
    expect(toEnd).toHaveBeenCalledTimes(ends + 1);
  });

  it('keeps the "Unread" separator where the read mark stood on opening, and jumps to a date', async () => {
    localStorage.setItem('tessary_msg_reads', JSON.stringify({ 'grp:1': 20 }));
    serve([msg('1', { conversation_id: 'grp:1', sent_at: 10 }), msg('2', { conversation_id: 'grp:1', sent_at: 30 })]);
    await show();
    fireEvent.click(conv('grp:1'));
    await settle();
    const rows = [...document.querySelectorAll('.msg-thread .msg-day, .msg-thread .msg-row')];
    const unread = rows.findIndex((r) => r.textContent === 'Unread');
    expect(rows[unread + 1]!.getAttribute('data-msg-id')).toBe('2');
    const date = document.querySelector('.msg-head input[type="date"]')!;
    fireEvent.change(date, { target: { value: '2999-01-01' } });
    await settle();
    expect(errToasts()).toEqual(['No messages on or after that date']);
    fireEvent.change(date, { target: { value: '1970-01-01' } });
    await settle();
    expect(errToasts()).toHaveLength(1);
  });
});
