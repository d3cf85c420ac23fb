import { afterEach, describe, expect, it } from 'vitest';
import {
  attachmentSize,
  attachmentUrl,
  badgeText,
  conversationsOf,
  conversationUnread,
  dayLabel,
  dayStart,
  deliveryLine,
  directConversationId,
  fileOutcome,
  forwardOutcome,
  groupsOf,
  hitTime,
  isCompact,
  matchCount,
  messagesOf,
  searchHits,
  sendOutcome,
  splitLinks,
  timeText,
  unreadCount,
  type Message,
  type MessageLike,
  type SendReply,
} from './messages';
import { MSG_PREFS_KEY, MSG_READS_KEY, raiseMsgRead, readMsgPrefs, readMsgReads, readPinnedDevices } from './storage';

afterEach(() => localStorage.clear());

describe('unread count', () => {
  const inMsg = (conversation_id: string | null, sent_at: number): MessageLike => ({ conversation_id, sent_at, direction: 'in' });
  it.each<[string, MessageLike[], string[], Record<string, number>, number]>([
    ['incoming above the read mark', [inMsg('a', 10), inMsg('a', 11)], [], { a: 10 }, 1],
    ['outgoing never counts', [{ conversation_id: 'a', sent_at: 5, direction: 'out' }], [], {}, 0],
    ['muted conversations do not count', [inMsg('a', 5), inMsg('b', 5)], ['a'], {}, 1],
    ['an empty or missing conversation id is "all"', [inMsg('', 5), inMsg(null, 6)], ['all'], {}, 0],
    ['no read mark means 0', [inMsg('x', 1)], [], {}, 1],
  ])('%s', (_name, messages, muted, reads, count) => {
    expect(unreadCount(messages, { muted }, reads)).toBe(count);
  });

  it.each([
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
  ])('badge for %d reads %s', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });
});

describe('stored preferences', () => {
  it.each<[string, string | null, ReturnType<typeof readMsgPrefs>]>([
    ['missing', null, { muted: [], hidden: [], drafts: {}, pinned: [] }],
    ['not JSON', '{', { muted: [], hidden: [], drafts: {}, pinned: [] }],
    ['an array', '[]', { muted: [], hidden: [], drafts: {}, pinned: [] }],
    ['members of the wrong type', '{"muted":"a","hidden":{},"drafts":[],"pinned":3}', { muted: [], hidden: [], drafts: {}, pinned: [] }],
    ['good members kept, bad ones defaulted', '{"muted":["a"],"drafts":{"a":"hi","b":1},"pinned":"x"}', { muted: ['a'], hidden: [], drafts: { a: 'hi' }, pinned: [] }],
  ])('message preferences, %s', (_name, raw, prefs) => {
    if (raw !== null) localStorage.setItem(MSG_PREFS_KEY, raw);
    expect(readMsgPrefs()).toEqual(prefs);
  });

  it('raises a read mark but never lowers it, and tolerates junk', () => {
    localStorage.setItem(MSG_READS_KEY, 'junk');
    expect(readMsgReads()).toEqual({});
    raiseMsgRead('a', 10);
    raiseMsgRead('a', 5);
    raiseMsgRead('b', 1);
    expect(readMsgReads()).toEqual({ a: 10, b: 1 });
  });

  it('reads pinned devices as a set, ignoring junk', () => {
    localStorage.setItem('tessary_pinned_devices', '["d1", 2, "d2"]');
    expect([...readPinnedDevices()]).toEqual(['d1', 'd2']);
    localStorage.setItem('tessary_pinned_devices', '{}');
    expect(readPinnedDevices().size).toBe(0);
  });
});

describe('direct conversation ids', () => {
  it.each([
    ['a', 'b', 'dm:a|b'],
    ['b', 'a', 'dm:a|b'],
    ['B', 'a', 'dm:B|a'],
    ['dev-10', 'dev-9', 'dm:dev-10|dev-9'],
  ])('%s with %s is %s on both devices', (self, other, id) => {
    expect(directConversationId(self, other)).toBe(id);
    expect(directConversationId(other, self)).toBe(id);
  });
});

describe('links in text', () => {
  const links = (text: string) => splitLinks(text).filter((p) => 'href' in p);
  it.each<[string, string, string[]]>([
    ['a full stop ends a sentence', 'See https://example.com/a.', ['https://example.com/a']],
    ['a run of punctuation is cut', 'Really (https://x.test/p?q=1)!?"', ['https://x.test/p?q=1']],
    ['www gets https in front', 'go to www.example.org, now', ['https://www.example.org']],
    ['any letter case', 'HTTP://EXAMPLE.COM', ['HTTP://EXAMPLE.COM']],
    ['other schemes are text', 'data:text/plain,x file:///etc/passwd ftp://x mailto:a@b.test', []],
    ['a bare scheme is no link', 'https:// and www.', []],
    ['two links', 'http://a.test and https://b.test', ['http://a.test', 'https://b.test']],
  ])('%s', (_name, text, hrefs) => {
    expect(links(text).map((p) => (p as { href: string }).href)).toEqual(hrefs);
    expect(splitLinks(text).map((p) => p.text).join('')).toBe(text);
  });

  it('keeps markup as plain text parts', () => {
    expect(splitLinks('<b>hi</b> https://x.test/<i>')).toEqual([
      { text: '<b>hi</b> ' },
      { text: 'https://x.test/<i>', href: 'https://x.test/<i>' },
    ]);
  });
});

describe('thread texts', () => {
  it.each<[string[], number, string, boolean]>([
    [[], 0, 'No other devices', true],
    [[], 2, 'Waiting to deliver when online', true],
    [['Laptop', 'Desk'], 0, 'Delivered to Laptop, Desk', false],
    [['Laptop'], 2, 'Delivered to Laptop · 2 waiting', true],
  ])('delivery line for %j delivered, %d waiting', (delivered_to, failed_to, text, warn) => {
    expect(deliveryLine({ delivered_to, failed_to })).toEqual({ text, warn });
  });

  // A target the outbox gave up on no longer shows as waiting.
  it.each<[string[], number, number, string]>([
    [[], 0, 1, 'Not delivered'],
    [[], 1, 2, 'Waiting to deliver when online · 2 not delivered'],
    [['Laptop'], 0, 1, 'Delivered to Laptop · 1 not delivered'],
    [['Laptop'], 1, 1, 'Delivered to Laptop · 1 waiting · 1 not delivered'],
  ])('delivery line for %j delivered, %d waiting, %d given up', (delivered_to, failed_to, gave_up, text) => {
    expect(deliveryLine({ delivered_to, failed_to, gave_up })).toEqual({ text, warn: true });
  });

  it('reads the entries the outbox gave up on apart from those still waiting', () => {
    const [m] = messagesOf({
      messages: [{ id: 'a', failed_to: [{ device_id: 'x', name: 'X' }, { device_id: 'y', gave_up_at: 1 }] }],
    });
    expect(m).toMatchObject({ failed_to: 1, gave_up: 1 });
  });

  it('labels days relative to now, in local time', () => {
    const now = new Date(2026, 11, 17, 0, 30);
    const at = (d: number, h: number) => new Date(2026, 11, d, h, 0).getTime() / 1000;
    expect(dayLabel(at(17, 0), now)).toBe('Today');
    expect(dayLabel(at(16, 23), now)).toBe('Yesterday');
    expect(dayLabel(at(15, 12), now)).toBe(
      new Date(2026, 11, 15).toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' }),
    );
    expect(dayLabel(new Date(2026, 0, 1).getTime() / 1000, new Date(2026, 0, 2, 9))).toBe('Yesterday');
    expect(dayStart('2026-12-16')).toBe(at(16, 0) - 0);
    expect(dayStart('16/12/2026')).toBeNull();
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [52_428_800, '50.0 MB'],
  ])('attachment size %d reads %s', (bytes, text) => {
    expect(attachmentSize(bytes)).toBe(text);
  });

  it('draws a message compact only after one of the same sender, direction and day within 300 s', () => {
    const base = messagesOf({ messages: [{ id: '1', sender_id: 's', direction: 'in', sent_at: 1000 }] })[0]!;
    const m = (over: Partial<Message>): Message => ({ ...base, id: '2', ...over });
    expect(isCompact(undefined, base)).toBe(false);
    expect(isCompact(base, m({ sent_at: 1299 }))).toBe(true);
    expect(isCompact(base, m({ sent_at: 1300 }))).toBe(false);
    expect(isCompact(base, m({ sent_at: 1100, sender_id: 't' }))).toBe(false);
    expect(isCompact(base, m({ sent_at: 1100, direction: 'out' }))).toBe(false);
    const lateEvening = new Date(2026, 5, 1, 23, 59, 0).getTime() / 1000;
    expect(isCompact(m({ sent_at: lateEvening }), m({ id: '3', sent_at: lateEvening + 120 }))).toBe(false);
  });

  it('puts the token in the attachment URL only when the page has one', () => {
    expect(attachmentUrl('a b/c&d.png', null)).toBe('/api/messages/file?rel=a%20b%2Fc%26d.png');
    expect(attachmentUrl('x', 't&1')).toBe('/api/messages/file?rel=x&token=t%261');
  });
});

describe('replies of the node', () => {
  it('reads messages leniently, oldest first, with "all" for a missing conversation', () => {
    const list = messagesOf({
      messages: [
        { id: 'b', sent_at: 20, text: 'later', conversation_id: 'grp:1', reactions: { '👍': ['x', 2], '❤️': [] } },
        { id: 'a', sent_at: 10, text: 5, delivered_to: [{ name: 'Desk' }], failed_to: [{}, {}], reply_to: { sender_name: 'B' } },
        'junk',
      ],
    });
    expect(list.map((m) => [m.id, m.conversation_id, m.text])).toEqual([
      ['a', 'all', ''],
      ['b', 'grp:1', 'later'],
    ]);
    expect(list[0]).toMatchObject({ delivered_to: ['Desk'], failed_to: 2, reply_to: { sender_name: 'B', text: '' } });
    expect(list[1]!.reactions).toEqual({ '👍': ['x'] });
    expect(messagesOf('nope')).toEqual([]);
    expect(groupsOf({ groups: [{ id: 'grp:1', name: 'Home', members: ['a', 'b'] }, { name: 'no id' }] })).toEqual([
      { id: 'grp:1', name: 'Home', members: 2 },
    ]);
  });

  it('lists all, direct and group conversations, leaving hidden ones out', () => {
    const list = conversationsOf(
      'self',
      [
        { device_id: 'a1', device_name: 'Laptop', status: 'Online' },
        { device_id: 'zz', device_name: 'Desk', status: 'OFFLINE' },
      ],
      [{ id: 'grp:1', name: 'Home', members: 3 }],
      ['dm:self|zz'],
    );
    expect(list.map((c) => [c.id, c.name, c.kind, c.online])).toEqual([
      ['all', 'All devices', 'all', true],
      ['dm:a1|self', 'Laptop', 'direct', true],
      ['grp:1', 'Home', 'group', true],
    ]);
  });

  it('counts the unread messages of one conversation', () => {
    const list = messagesOf({
      messages: [
        { id: '1', direction: 'in', sent_at: 5 },
        { id: '2', direction: 'in', sent_at: 9 },
        { id: '3', direction: 'out', sent_at: 12 },
        { id: '4', direction: 'in', sent_at: 12, conversation_id: 'grp:1' },
      ],
    });
    expect(conversationUnread(list, 'all', 5)).toBe(1);
    expect(conversationUnread(list, 'all', 9)).toBe(0);
    expect(conversationUnread(list, 'grp:1', 0)).toBe(1);
  });
});

describe('search', () => {
  const many = messagesOf({
    messages: Array.from({ length: 70 }, (_, i) => ({ id: `m${i}`, text: `Report ${i}`, sent_at: i })),
  });
  it('matches trimmed, in any letter case, newest first, at most 60, outside hidden conversations', () => {
    const hits = searchHits(many, '  rePORT ', []);
    expect(hits).toHaveLength(60);
    expect(hits[0]!.id).toBe('m69');
    expect(hits[59]!.id).toBe('m10');
    expect(searchHits(many, 'report', ['all'])).toEqual([]);
    expect(searchHits(many, '   ', [])).toEqual([]);
    expect([matchCount(1), matchCount(0), matchCount(2)]).toEqual(['1 match', '0 matches', '2 matches']);
  });

  // A hit from another day shows which day; the year only when it is not this one.
  const now = new Date(2026, 11, 17, 10, 0);
  const secs = (d: Date) => d.getTime() / 1000;
  it.each<[string, Date, string[], string[]]>([
    ['earlier today', new Date(2026, 11, 17, 0, 5), ['Today, '], ['2026']],
    ['late yesterday', new Date(2026, 11, 16, 23, 59), ['Yesterday, '], ['2026']],
    ['this year', new Date(2026, 2, 3, 8, 0), [new Date(2026, 2, 3).toLocaleDateString(undefined, { month: 'short' }), '3'], ['2026', 'Today', 'Yesterday']],
    ['a year ago today', new Date(2025, 11, 17, 9, 0), ['2025'], ['Today']],
  ])('a hit from %s reads its date and time', (_case, at, has, hasNot) => {
    const text = hitTime(secs(at), now);
    expect(text.endsWith(`, ${timeText(secs(at))}`)).toBe(true);
    for (const part of has) expect(text).toContain(part);
    for (const part of hasNot) expect(text).not.toContain(part);
  });
});

describe('send outcomes', () => {
  it.each<[SendReply, unknown, unknown, unknown]>([
    [{ targets: 0, delivered: 0, failed: 0 }, ['No devices in this conversation to reach yet', true], ['Sent — no devices in this conversation yet', false], ['Forwarded (no devices in that conversation yet)', false]],
    [{ targets: 2, delivered: 0, failed: 2 }, ['No devices were reachable — none are online right now', true], ['No devices were online to receive the file', true], ['Forwarded — no devices were reachable', true]],
    [{ targets: 3, delivered: 1, failed: 2 }, ['Sent to 1 of 3 devices', false], ['Sent to 1 of 3 (rest offline)', false], ['Forwarded', false]],
    [{ targets: 2, delivered: 2, failed: 0 }, null, ['File sent', false], ['Forwarded', false]],
  ])('%j', (reply, send, file, forward) => {
    expect(sendOutcome(reply)).toEqual(send);
    expect(fileOutcome(reply)).toEqual(file);
    expect(forwardOutcome(reply)).toEqual(forward);
  });
});
