// Helpers for the unit tests: a recording fetch and page-URL control.
import { act } from '@testing-library/preact';
import { vi } from 'vitest';

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Reply = { status?: number; body?: unknown; text?: string } | Error;

// Replaces fetch; `route` answers each request (by method and path). Returns the list of recorded requests.
export function mockFetch(route: (method: string, path: string, body: unknown) => Reply | Promise<Reply>) {
  const calls: Recorded[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const method = init.method ?? 'GET';
    const headers: Record<string, string> = {};
    if (init.headers) new Headers(init.headers).forEach((v, k) => (headers[k.toLowerCase()] = v));
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : init.body;
    calls.push({ url, method, headers, body });
    const reply = await route(method, url.split('?')[0]!, body);
    if (reply instanceof Error) throw reply;
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body));
    return new Response(text, { status: reply.status ?? 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return calls;
}

export function setPageUrl(path: string): void {
  window.history.replaceState(null, '', path);
}

// Advances fake timers by `ms` and lets the page settle.
export const tick = (ms = 0): Promise<void> =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
