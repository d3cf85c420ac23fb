// Helpers for the unit tests: a recording fetch, page-URL control and the common setup of screen tests.
import { act, cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, vi } from 'vitest';

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Reply = { status?: number; body?: unknown; text?: string; headers?: Record<string, string> } | Error;

// Replaces fetch; `route` answers each request (by method and path; the whole URL comes last). Returns the list
// of recorded requests.
export function mockFetch(
  route: (method: string, path: string, body: unknown, url: string) => Reply | Promise<Reply>,
) {
  const calls: Recorded[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const method = init.method ?? 'GET';
    const headers: Record<string, string> = {};
    if (init.headers) new Headers(init.headers).forEach((v, k) => (headers[k.toLowerCase()] = v));
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : init.body;
    calls.push({ url, method, headers, body });
    const reply = await route(method, url.split('?')[0]!, body, url);
    if (reply instanceof Error) throw reply;
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body));
    const status = reply.status ?? 200;
    // Statuses that never carry a body get none (the Response constructor refuses one).
    const bodiless = status === 204 || status === 304;
    return new Response(bodiless ? null : text, { status, headers: reply.headers });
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

// XMLHttpRequest (used for upload progress) answered through the recording fetch, so one list holds every call.
export class FetchBackedXhr {
  status = 0;
  responseText = '';
  upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = {
    onprogress: null,
  };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  private method = 'GET';
  private url = '';
  private headers: Record<string, string> = {};
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  send(body: unknown) {
    this.upload.onprogress?.({ lengthComputable: true, loaded: 1, total: 2 });
    fetch(this.url, { method: this.method, headers: this.headers, body: body as BodyInit })
      .then(async (r) => {
        this.status = r.status;
        this.responseText = await r.text();
        this.onload?.();
      })
      .catch(() => this.onerror?.());
  }
}

// Fake timers in each test of the file, and a clean page after it: toasts and dialogs live outside the rendered
// tree. `xhr` answers XMLHttpRequest (upload progress) through the recording fetch.
export function useScreenTestSetup(options: { xhr?: boolean } = {}): void {
  beforeEach(() => {
    vi.useFakeTimers();
    if (options.xhr) vi.stubGlobal('XMLHttpRequest', FetchBackedXhr);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    document.getElementById('tsy-toasts')?.remove();
    document.querySelectorAll('.tsy-dialog-host').forEach((h) => h.remove());
  });
}

// Lets chained requests and renders finish (each round runs the microtasks and timers that are due).
export const settle = async (rounds = 5): Promise<void> => {
  for (let i = 0; i < rounds; i += 1) await tick(0);
};

export const toasts = () => [...document.querySelectorAll('#tsy-toasts .tsy-toast')].map((t) => t.textContent);
export const errToasts = () => [...document.querySelectorAll('#tsy-toasts .tsy-toast-err')].map((t) => t.textContent);
export const textAt = (selector: string): string => document.querySelector(selector)?.textContent ?? '';

// File listings: the rows' names (below `scope`, a selector), a click on a name and a row's button by title.
export const rowNames = (scope = '') =>
  [...document.querySelectorAll(`${scope} .file-row`.trim())].map((r) => r.getAttribute('data-name'));
export const clickName = (name: string, init: MouseEventInit = {}) =>
  fireEvent.click(document.querySelector(`.file-row[data-name="${name}"] .file-name`)!, init);
export const rowButton = (name: string, title: string) =>
  document.querySelector(`.file-row[data-name="${name}"] button[title="${title}"]`) as HTMLButtonElement;

export type Entry = { name: string; type: string; size: number };
export const file = (name: string, size = 10): Entry => ({ name, type: 'file', size });
export const dir = (name: string): Entry => ({ name, type: 'folder', size: 0 });

export const urlQuery = (url: string) => Object.fromEntries(new URL(url, 'http://x').searchParams);
export const urlPath = (url: string) => decodeURIComponent(new URL(url, 'http://x').pathname);

// A multi-part request's parts as [name, value or file name].
export const formParts = (c: Recorded) =>
  [...(c.body as FormData).entries()].map(([k, v]) => [k, typeof v === 'string' ? v : (v as File).name]);
