// What the frame knows of messages: the unread badge on the side bar's "Messages" entry.
import type { MsgPrefs } from './storage';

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

export const badgeText = (count: number): string => (count > 99 ? '99+' : String(count));
