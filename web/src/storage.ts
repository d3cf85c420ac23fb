// The browser-profile keys of the UI. Every read tolerates a missing or unreadable value; every write ignores
// failures. The session token is deliberately not among them.

export const THEME_KEY = 'tsy-theme';
export const MSG_READS_KEY = 'tessary_msg_reads';
export const MSG_PREFS_KEY = 'tessary_msg_prefs';
export const PINNED_DEVICES_KEY = 'tessary_pinned_devices';

export function readRaw(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage full or disabled: the value lives for this page only
  }
}

function readJson(key: string): unknown {
  const text = readRaw(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export type Theme = 'light' | 'dark';

export function readStoredTheme(): Theme | null {
  const value = readRaw(THEME_KEY);
  return value === 'light' || value === 'dark' ? value : null;
}

export function writeStoredTheme(theme: Theme): void {
  writeRaw(THEME_KEY, theme);
}

// Conversation id -> highest `sent_at` read in this browser.
export function readMsgReads(): Record<string, number> {
  const value = readJson(MSG_READS_KEY);
  if (!isPlainObject(value)) return {};
  const out: Record<string, number> = {};
  for (const [id, mark] of Object.entries(value)) if (typeof mark === 'number' && Number.isFinite(mark)) out[id] = mark;
  return out;
}

// Raises the read mark of one conversation; a mark is never lowered.
export function raiseMsgRead(conversationId: string, sentAt: number): void {
  const reads = readMsgReads();
  if ((reads[conversationId] ?? 0) >= sentAt) return;
  reads[conversationId] = sentAt;
  writeRaw(MSG_READS_KEY, JSON.stringify(reads));
}

export interface MsgPrefs {
  muted: string[];
  hidden: string[];
  drafts: Record<string, string>;
  pinned: string[];
}

export function readMsgPrefs(): MsgPrefs {
  const value = readJson(MSG_PREFS_KEY);
  const obj = isPlainObject(value) ? value : {};
  const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  const drafts: Record<string, string> = {};
  if (isPlainObject(obj.drafts)) {
    for (const [id, text] of Object.entries(obj.drafts)) if (typeof text === 'string') drafts[id] = text;
  }
  return { muted: list(obj.muted), hidden: list(obj.hidden), drafts, pinned: list(obj.pinned) };
}

export function writeMsgPrefs(prefs: MsgPrefs): void {
  writeRaw(MSG_PREFS_KEY, JSON.stringify(prefs));
}

export function readPinnedDevices(): Set<string> {
  const value = readJson(PINNED_DEVICES_KEY);
  return new Set(Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : []);
}

export function writePinnedDevices(ids: Iterable<string>): void {
  writeRaw(PINNED_DEVICES_KEY, JSON.stringify([...ids]));
}
