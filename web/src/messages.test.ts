import { afterEach, describe, expect, it } from 'vitest';
import { badgeText, unreadCount, type MessageLike } from './messages';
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
