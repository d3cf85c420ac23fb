// Sends the window's uncaught errors and unhandled rejections to the node, which passes them on. Repeats are
// held back, texts are cut, and secrets that ride in URLs or messages are scrubbed before anything leaves.
import { sessionToken } from './api';

export const REPEAT_WINDOW_MS = 4000;

export interface ErrorReport {
  kind: string;
  message: string;
  stack: string;
  route: string;
}

// Remembers the last report's key; the same key within the window is dropped.
export function createRepeatGate(now: () => number = Date.now) {
  let lastKey: string | null = null;
  let lastAt = 0;
  return (kind: string, message: string): boolean => {
    const key = `${kind}|${message}`.slice(0, 220);
    const at = now();
    if (key === lastKey && at - lastAt < REPEAT_WINDOW_MS) return false;
    lastKey = key;
    lastAt = at;
    return true;
  };
}

// Values of token= and password= (in any letter case, in a query, a hash or a message) are replaced.
export function scrubSecrets(text: string): string {
  return text.replace(/(token|password)=[^&#\s'"]*/gi, '$1=[redacted]');
}

const textOf = (value: unknown): string => {
  try {
    return String(value);
  } catch {
    return '';
  }
};

const member = (value: unknown, key: string): unknown => {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return undefined;
  try {
    return (value as Record<string, unknown>)[key];
  } catch {
    return undefined;
  }
};

const nonEmpty = (value: unknown): string | undefined =>
  typeof value === 'string' && value ? value : undefined;

export function fromErrorEvent(event: { message?: unknown; error?: unknown }): { kind: string; message: string; stack: string } {
  const error = event.error;
  const kind = nonEmpty(member(error, 'name')) ?? 'Error';
  const message = nonEmpty(event.message) ?? (error !== undefined && error !== null ? textOf(error) : '');
  return { kind, message: message || 'error', stack: nonEmpty(member(error, 'stack')) ?? '' };
}

export function fromRejection(reason: unknown): { kind: string; message: string; stack: string } {
  return {
    kind: nonEmpty(member(reason, 'name')) ?? 'UnhandledRejection',
    message: nonEmpty(member(reason, 'message')) ?? textOf(reason),
    stack: nonEmpty(member(reason, 'stack')) ?? '',
  };
}

export function buildReport(
  raw: { kind: string; message: string; stack: string },
  location: { hash: string; pathname: string },
): ErrorReport {
  return {
    kind: raw.kind || 'Error',
    message: scrubSecrets(raw.message).slice(0, 2000),
    stack: scrubSecrets(raw.stack).slice(0, 8000),
    route: scrubSecrets(location.hash || location.pathname || '').slice(0, 300),
  };
}

type ReporterWindow = Window & { __tsyErr?: boolean };

// Installed once per window. The reporter never throws; answers and failures are ignored.
export function installErrorReporter(win: ReporterWindow = window, now: () => number = Date.now): void {
  if (win.__tsyErr) return;
  win.__tsyErr = true;
  const pass = createRepeatGate(now);

  const send = (raw: { kind: string; message: string; stack: string }) => {
    try {
      if (!pass(raw.kind, raw.message)) return;
      const report = buildReport(raw, win.location);
      const headers: Record<string, string> = { 'Content-Type': 'application/json' };
      const token = sessionToken(win.location.href);
      if (token) headers['X-Session-Token'] = token;
      win
        .fetch('/api/telemetry/error', { method: 'POST', headers, body: JSON.stringify(report) })
        .catch(() => undefined);
    } catch {
      // a reporter that fails must not raise another error
    }
  };

  win.addEventListener('error', (event: ErrorEvent) => {
    try {
      send(fromErrorEvent(event));
    } catch {
      // ignored
    }
  });
  win.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    try {
      send(fromRejection(event.reason));
    } catch {
      // ignored
    }
  });
}
