// Messages: the frame's unread badge and the readings, texts and rules of the messages screen.
import { withQuery } from './api';
import { plural } from './format';
import type { MsgPrefs } from './storage';

export const MSG_POLL_MS = 2500;
export const TYPING_REPORT_MS = 3000;
export const COMPACT_GAP_S = 300;
export const MAX_FILE_BYTES = 52_428_800;
export const SEARCH_LIMIT = 60;
export const TOAST_TEXT_CHARS = 60;
export const REACTIONS = ['❤️', '👍', '👎', '😂', '‼️', '❓'] as const;

export interface MessageLike {
  conversation_id?: string | null;
  direction?: string;
  sent_at?: number;
}

export const conversationOf = (m: MessageLike): string => m.conversation_id || 'all';

export function unreadCount(
  messages: readonly MessageLike[],
  prefs: Pick<MsgPrefs, 'muted'>,
  reads: Record<string, number>,
): number {
  const muted = new Set(prefs.muted);
  let count = 0;
  for (const m of messages) {
    if (m.direction !== 'in') continue;
    const id = conversationOf(m);
    if (muted.has(id)) continue;
    if (Number(m.sent_at) > (reads[id] ?? 0)) count += 1;
  }
  return count;
}

// Unread messages of one conversation: incoming ones above its read mark.
export const conversationUnread = (messages: readonly MessageLike[], id: string, mark: number): number =>
  messages.filter((m) => conversationOf(m) === id && m.direction === 'in' && Number(m.sent_at) > mark).length;

export const badgeText = (count: number): string => (count > 99 ? '99+' : String(count));

// Both devices compute the same id: the id that sorts first (plain string order) stands first.
export const directConversationId = (a: string, b: string): string => (a < b ? `dm:${a}|${b}` : `dm:${b}|${a}`);

// --- Reply readings -------------------------------------------------------------------------------------------

export interface Message {
  id: string;
  conversation_id: string;
  sender_id: string;
  sender_name: string;
  text: string;
  sent_at: number;
  direction: string;
  delivered_to: string[];
  failed_to: number; // targets still waiting in the outbox
  gave_up: number; // targets the outbox gave up on (`gave_up_at` on their `failed_to` entry)
  read_by: string[];
  reactions: Record<string, string[]>;
  reply_to: { sender_name: string; text: string } | null;
  forwarded_from: { sender_name: string } | null;
  msg_type: string;
  rel_path: string;
  mime_type: string;
  file_name: string;
  file_size: number;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

const givenUp = (d: unknown): boolean => obj(d)?.gave_up_at !== undefined;

function readMessage(raw: Record<string, unknown>): Message {
  const reactions: Record<string, string[]> = {};
  for (const [emoji, ids] of Object.entries(obj(raw.reactions) ?? {})) {
    const list = arr(ids).filter((x): x is string => typeof x === 'string');
    if (list.length) reactions[emoji] = list;
  }
  const reply = obj(raw.reply_to);
  const fwd = obj(raw.forwarded_from);
  return {
    id: str(raw.id),
    conversation_id: str(raw.conversation_id) || 'all',
    sender_id: str(raw.sender_id),
    sender_name: str(raw.sender_name),
    text: str(raw.text),
    sent_at: num(raw.sent_at),
    direction: str(raw.direction),
    delivered_to: arr(raw.delivered_to).map((d) => str(obj(d)?.name)),
    failed_to: arr(raw.failed_to).filter((d) => !givenUp(d)).length,
    gave_up: arr(raw.failed_to).filter(givenUp).length,
    read_by: arr(raw.read_by).filter((x): x is string => typeof x === 'string'),
    reactions,
    reply_to: reply ? { sender_name: str(reply.sender_name), text: str(reply.text) } : null,
    forwarded_from: fwd ? { sender_name: str(fwd.sender_name) } : null,
    msg_type: str(raw.msg_type),
    rel_path: str(raw.rel_path),
    mime_type: str(raw.mime_type),
    file_name: str(raw.file_name),
    file_size: num(raw.file_size),
  };
}

// The messages of GET /api/messages, oldest first; anything that is not an object is left out.
export function messagesOf(reply: unknown): Message[] {
  return arr(obj(reply)?.messages)
    .map(obj)
    .filter((m): m is Record<string, unknown> => m !== null)
    .map(readMessage)
    .sort((a, b) => a.sent_at - b.sent_at);
}

export const typingOf = (reply: unknown): string[] =>
  arr(obj(reply)?.typing).map((t) => str(obj(t)?.conversation_id) || 'all');

export const blockedOf = (reply: unknown): string[] =>
  arr(obj(reply)?.blocked).filter((x): x is string => typeof x === 'string');

export interface Group {
  id: string;
  name: string;
  members: number;
}

export const groupsOf = (reply: unknown): Group[] =>
  arr(obj(reply)?.groups)
    .map(obj)
    .filter((g): g is Record<string, unknown> => g !== null && str(g.id) !== '')
    .map((g) => ({ id: str(g.id), name: str(g.name), members: arr(g.members).length }));

// --- Conversations --------------------------------------------------------------------------------------------

export type ConversationKind = 'all' | 'direct' | 'group';

export interface Conversation {
  id: string;
  name: string;
  kind: ConversationKind;
  online: boolean;
  deviceId: string;
  members: number;
}

export interface NodeLike {
  device_id: string;
  device_name: string;
  status: string;
}

export function conversationsOf(
  selfId: string,
  nodes: readonly NodeLike[],
  groups: readonly Group[],
  hidden: readonly string[],
): Conversation[] {
  const list: Conversation[] = [
    { id: 'all', name: 'All devices', kind: 'all', online: true, deviceId: '', members: 0 },
    // Without this device's id there is no direct conversation to name yet.
    ...(selfId ? nodes : []).map((n) => ({
      id: directConversationId(selfId, n.device_id),
      name: n.device_name,
      kind: 'direct' as const,
      online: n.status.toLowerCase() !== 'offline',
      deviceId: n.device_id,
      members: 0,
    })),
    ...groups.map((g) => ({ id: g.id, name: g.name, kind: 'group' as const, online: true, deviceId: '', members: g.members })),
  ];
  const out = new Set(hidden);
  return list.filter((c) => !out.has(c.id));
}

export function lastLine(c: Conversation, last: Message | undefined): string {
  if (last) return last.direction === 'out' ? `You: ${last.text}` : last.text;
  if (c.kind === 'all') return 'Everyone on your account';
  if (c.kind === 'group') return `${c.members} devices`;
  return 'No messages yet';
}

export function subtitle(c: Conversation | undefined): string {
  if (!c || c.kind === 'all') return 'Broadcasts to every device on your account';
  if (c.kind === 'group') return `${c.members} devices`;
  return c.online ? 'Online' : "Offline — won't receive until it's open";
}

// Incoming messages not seen before, announced unless this is the first poll.
export function newArrivals(messages: readonly Message[], seen: ReadonlySet<string>): Message[] {
  return messages.filter((m) => m.direction === 'in' && !seen.has(m.id));
}

export const arrivalToast = (m: Message): string => `💬 ${m.sender_name}: ${m.text.slice(0, TOAST_TEXT_CHARS)}`;

// --- Thread ---------------------------------------------------------------------------------------------------

export interface DeliveryLine {
  text: string;
  warn: boolean;
}

// Delivered names, then what still waits and what the outbox gave up on (7 days, or no device to send to).
export function deliveryLine(m: Pick<Message, 'delivered_to' | 'failed_to'> & Partial<Pick<Message, 'gave_up'>>): DeliveryLine {
  const gaveUp = m.gave_up ?? 0;
  const names = m.delivered_to.join(', ');
  if (!m.delivered_to.length && !m.failed_to && !gaveUp) return { text: 'No other devices', warn: true };
  const lost = gaveUp ? [`${gaveUp} not delivered`] : [];
  if (!m.delivered_to.length) {
    if (!m.failed_to) return { text: 'Not delivered', warn: true };
    return { text: ['Waiting to deliver when online', ...lost].join(' · '), warn: true };
  }
  const rest = [...(m.failed_to ? [`${m.failed_to} waiting`] : []), ...lost];
  if (!rest.length) return { text: `Delivered to ${names}`, warn: false };
  return { text: [`Delivered to ${names}`, ...rest].join(' · '), warn: true };
}

export const reactionTitle = (n: number): string => `${n} reaction${plural(n)}`;

const startOfDay = (d: Date): number => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// The separator before a message that starts a new local day.
export function dayLabel(sentAt: number, now: Date = new Date()): string {
  const day = startOfDay(new Date(sentAt * 1000));
  const today = startOfDay(now);
  if (day === today) return 'Today';
  const yesterday = startOfDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  if (day === yesterday) return 'Yesterday';
  return new Date(sentAt * 1000).toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' });
}

export const sameDay = (a: number, b: number): boolean =>
  startOfDay(new Date(a * 1000)) === startOfDay(new Date(b * 1000));

export const timeText = (sentAt: number): string =>
  new Date(sentAt * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });

// A search hit may be from any day: its date goes before the time ("Today", "Yesterday", else the short date,
// with the year when it is not the current one).
export function hitTime(sentAt: number, now: Date = new Date()): string {
  const day = dayLabel(sentAt, now);
  const date = new Date(sentAt * 1000);
  const relative = day === 'Today' || day === 'Yesterday';
  const dated = relative
    ? day
    : date.toLocaleDateString(undefined, {
        month: 'short',
        day: 'numeric',
        year: date.getFullYear() === now.getFullYear() ? undefined : 'numeric',
      });
  return `${dated}, ${timeText(sentAt)}`;
}

// A message repeats no sender when it follows one of the same day, direction and sender within 300 s.
export const isCompact = (prev: Message | undefined, m: Message): boolean =>
  !!prev &&
  sameDay(prev.sent_at, m.sent_at) &&
  prev.direction === m.direction &&
  prev.sender_id === m.sender_id &&
  m.sent_at - prev.sent_at < COMPACT_GAP_S;

export function attachmentSize(bytes: number): string {
  const b = num(bytes);
  if (b < 1024) return `${b} B`;
  if (b < 1_048_576) return `${Math.round(b / 1024)} KB`;
  return `${(b / 1_048_576).toFixed(1)} MB`;
}

export type TextPart = { text: string } | { text: string; href: string };

const LINK = /(?:https?:\/\/|www\.)\S+/gi;
const TRAILING = /[.,;:!?)\]}'"]+$/;

// Message text cut into plain parts and links; only the tokenizer decides what is a link, and every link it
// yields is http(s).
export function splitLinks(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let at = 0;
  for (const match of text.matchAll(LINK)) {
    const start = match.index;
    const link = match[0].replace(TRAILING, '');
    if (!link || /^(https?:\/\/|www\.)$/i.test(link)) continue;
    if (start > at) parts.push({ text: text.slice(at, start) });
    parts.push({ text: link, href: /^www\./i.test(link) ? `https://${link}` : link });
    at = start + link.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

export const attachmentUrl = (rel: string, token: string | null): string =>
  withQuery('/api/messages/file', { rel, token: token || undefined });

// Local midnight of a date field's value ("YYYY-MM-DD"), in Unix seconds; null for anything else.
export function dayStart(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000;
}

// --- Search ---------------------------------------------------------------------------------------------------

export const matches = (m: Message, query: string): boolean =>
  m.text.toLowerCase().includes(query.trim().toLowerCase());

export function searchHits(messages: readonly Message[], query: string, hidden: readonly string[]): Message[] {
  if (!query.trim()) return [];
  const out = new Set(hidden);
  return messages
    .filter((m) => !out.has(m.conversation_id) && matches(m, query))
    .sort((a, b) => b.sent_at - a.sent_at)
    .slice(0, SEARCH_LIMIT);
}

export const matchCount = (n: number): string => `${n} ${n === 1 ? 'match' : 'matches'}`;

// --- Send outcomes: [toast text, is error] or null for none ----------------------------------------------------

export interface SendReply {
  targets: number;
  delivered: number;
  failed: number;
}

export const sendReplyOf = (reply: unknown): SendReply => {
  const r = obj(reply) ?? {};
  return { targets: num(r.targets), delivered: num(r.delivered), failed: num(r.failed) };
};

export function sendOutcome(r: SendReply): [string, boolean] | null {
  if (r.targets === 0) return ['No devices in this conversation to reach yet', true];
  if (r.delivered === 0) return ['No devices were reachable — none are online right now', true];
  if (r.failed > 0) return [`Sent to ${r.delivered} of ${r.targets} devices`, false];
  return null;
}

export function fileOutcome(r: SendReply): [string, boolean] {
  if (r.targets === 0) return ['Sent — no devices in this conversation yet', false];
  if (r.delivered === 0) return ['No devices were online to receive the file', true];
  if (r.failed > 0) return [`Sent to ${r.delivered} of ${r.targets} (rest offline)`, false];
  return ['File sent', false];
}

export function forwardOutcome(r: SendReply): [string, boolean] {
  if (r.targets === 0) return ['Forwarded (no devices in that conversation yet)', false];
  if (r.delivered === 0) return ['Forwarded — no devices were reachable', true];
  return ['Forwarded', false];
}
