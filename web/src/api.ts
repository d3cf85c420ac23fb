// The one way the UI talks to its node: same-origin requests under /api/, with the session token of the page
// URL (when there is one) on every request.

// The "token" query parameter of the page URL, read afresh each time; no other copy of it exists.
export function sessionToken(href: string = window.location.href): string | null {
  try {
    return new URL(href).searchParams.get('token');
  } catch {
    return null;
  }
}

// Whether the page URL has a "token" parameter at all (its value is not examined).
export function hasTokenParam(href: string = window.location.href): boolean {
  try {
    return new URL(href).searchParams.has('token');
  } catch {
    return false;
  }
}

function tokenHeader(): Record<string, string> {
  const token = sessionToken();
  return token ? { 'X-Session-Token': token } : {};
}

// The text a failed call shows: the reply's `error`, else its `message`, else "HTTP {status}".
export function errorText(status: number, body: unknown): string {
  if (body && typeof body === 'object') {
    const { error, message } = body as { error?: unknown; message?: unknown };
    if (typeof error === 'string' && error) return error;
    if (typeof message === 'string' && message) return message;
  }
  return `HTTP ${status}`;
}

// A reply body as JSON; an empty body or one that is not JSON reads as an empty object.
export function parseBody(text: string): unknown {
  if (!text) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value ?? {};
  } catch {
    return {};
  }
}

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, body: unknown, text: string) {
    super(text);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

export interface ApiOptions {
  method?: string;
  // A plain object (sent as JSON text; members whose value is undefined are left out) or a ready JSON text.
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

// The JSON request helper: every JSON call of every screen goes through it.
export async function api<T = any>(path: string, options: ApiOptions = {}): Promise<T> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    ...options.headers,
    ...tokenHeader(),
  };
  const init: RequestInit = { method: options.method ?? 'GET', headers, signal: options.signal };
  if (options.body !== undefined) {
    init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
  }
  const response = await fetch(path, init);
  const body = parseBody(await response.text());
  if (response.status < 200 || response.status > 299) {
    throw new ApiError(response.status, body, errorText(response.status, body));
  }
  return body as T;
}

// A reading that the node tags: the body with its tag, or null when the copy held under `tag` is still current
// (304, no body sent). The browser's cache is left out, so an unchanged answer is never read twice.
export interface Tagged<T> {
  body: T;
  tag: string | null;
}
export async function apiIfChanged<T = any>(path: string, tag: string | null): Promise<Tagged<T> | null> {
  const headers: Record<string, string> = { ...(tag ? { 'If-None-Match': tag } : {}), ...tokenHeader() };
  const response = await fetch(path, { method: 'GET', headers, cache: 'no-store' });
  if (response.status === 304 && tag) return null;
  const body = parseBody(await response.text());
  if (response.status < 200 || response.status > 299) {
    throw new ApiError(response.status, body, errorText(response.status, body));
  }
  return { body: body as T, tag: response.headers.get('etag') };
}

// Fraction of an upload's body sent so far (0 to 1).
export type UploadProgress = (fraction: number) => void;

// Multipart uploads: only the token header is set by hand, so the browser supplies the multipart type.
// A failure without an `error` text in the reply fails with `fallback` (a text, or one made from the status).
// With `onProgress` the body goes through XMLHttpRequest, the only request API that reports upload progress.
export async function apiUpload<T = any>(
  path: string,
  form: FormData,
  fallback: string | ((status: number) => string),
  onProgress?: UploadProgress,
): Promise<T> {
  const { status, text } = onProgress
    ? await sendWithProgress(path, form, onProgress)
    : await fetch(path, { method: 'POST', headers: tokenHeader(), body: form }).then(async (r) => ({
        status: r.status,
        text: await r.text(),
      }));
  const body = parseBody(text);
  if (status < 200 || status > 299) {
    const error = (body as { error?: unknown }).error;
    const fallbackText = typeof fallback === 'function' ? fallback(status) : fallback;
    throw new ApiError(status, body, typeof error === 'string' && error ? error : fallbackText);
  }
  return body as T;
}

function sendWithProgress(
  path: string,
  form: FormData,
  onProgress: UploadProgress,
): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    for (const [name, value] of Object.entries(tokenHeader())) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (e: ProgressEvent) => {
      if (e.lengthComputable && e.total > 0) onProgress(Math.min(1, e.loaded / e.total));
    };
    xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText ?? '' });
    xhr.onerror = () => reject(new TypeError('Failed to fetch'));
    xhr.onabort = () => reject(new TypeError('Failed to fetch'));
    xhr.send(form);
  });
}

// Every download: the node fetches `url` (a same-origin API path) from itself and writes the file into the
// download folder; the answer is the saved file's full path.
export async function saveToDownloads(url: string, filename: string): Promise<string> {
  const reply = await api<{ path?: unknown }>('/api/save', { method: 'POST', body: { url, filename } });
  return typeof reply.path === 'string' ? reply.path : '';
}

// One path segment for a URL, percent-encoded as a URI component.
export const seg = (value: string): string => encodeURIComponent(value);

// `path` with a query whose values are percent-encoded as URI components; undefined and null members are left
// out.
export function withQuery(
  path: string,
  query: Record<string, string | number | boolean | null | undefined>,
): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  }
  return parts.length ? `${path}?${parts.join('&')}` : path;
}

// The failure text of anything thrown.
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
