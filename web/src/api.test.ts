import { afterEach, describe, expect, it } from 'vitest';
import { api, apiUpload, errorText, parseBody, sessionToken, withQuery } from './api';
import { mockFetch, setPageUrl } from './testing';

afterEach(() => setPageUrl('/'));

describe('error text', () => {
  it.each([
    [400, { error: 'Local access only' }, 'Local access only'],
    [401, { error: 'Bad', message: 'ignored' }, 'Bad'],
    [502, { message: 'Upstream failed' }, 'Upstream failed'],
    [500, {}, 'HTTP 500'],
    [404, { error: '' }, 'HTTP 404'],
    [418, { error: 42 }, 'HTTP 418'],
    [500, [], 'HTTP 500'],
    [503, 'text', 'HTTP 503'],
  ])('%i %j -> %s', (status, body, text) => {
    expect(errorText(status, body)).toBe(text);
  });

  it.each([
    ['', {}],
    ['not json', {}],
    ['null', {}],
    ['{"a":1}', { a: 1 }],
    ['[1]', [1]],
  ])('body %j parses as %j', (text, value) => {
    expect(parseBody(text)).toEqual(value);
  });
});

describe('session token', () => {
  it.each([
    ['http://h/?token=abc', 'abc'],
    ['http://h/?a=1&token=x%20y', 'x y'],
    ['http://h/', null],
    ['http://h/#token=abc', null],
    ['not a url', null],
  ])('%s -> %s', (href, token) => {
    expect(sessionToken(href)).toBe(token);
  });
});

describe('request helper', () => {
  it('sends JSON headers on every method, the caller headers, and the token of the page URL last', async () => {
    setPageUrl('/?token=t0k');
    const calls = mockFetch(() => ({ body: { ok: true } }));
    await api('/api/x', { headers: { 'X-Session-Token': 'forged', 'X-Extra': '1' } });
    await api('/api/y', { method: 'DELETE' });
    expect(calls.map((c) => [c.method, c.headers['content-type'], c.headers['x-session-token']])).toEqual([
      ['GET', 'application/json', 't0k'],
      ['DELETE', 'application/json', 't0k'],
    ]);
    expect(calls[0]!.headers['x-extra']).toBe('1');
  });

  it('reads the token afresh for each request and sends none without one', async () => {
    const calls = mockFetch(() => ({ body: {} }));
    await api('/api/a');
    setPageUrl('/?token=later');
    await api('/api/b');
    expect(calls.map((c) => c.headers['x-session-token'])).toEqual([undefined, 'later']);
  });

  it('leaves undefined members out of the body', async () => {
    const calls = mockFetch(() => ({ body: {} }));
    await api('/api/auth/signup', { method: 'POST', body: { email: 'a@b', name: undefined, n: null } });
    expect(calls[0]!.body).toEqual({ email: 'a@b', n: null });
    expect(Object.keys(calls[0]!.body as object)).not.toContain('name');
  });

  it.each([
    [{ status: 500, text: '<html>oops</html>' }, 'HTTP 500'],
    [{ status: 403, body: { error: 'Local access only' } }, 'Local access only'],
    [{ status: 199, text: '' }, 'HTTP 199'],
  ])('fails a call answered %j with %s', async (reply, text) => {
    mockFetch(() => reply);
    await expect(api('/api/x')).rejects.toThrow(text);
  });

  it('gives an empty object for a 2xx with an empty or non-JSON body', async () => {
    mockFetch(() => ({ status: 204, text: '' }));
    await expect(api('/api/x')).resolves.toEqual({});
    mockFetch(() => ({ status: 200, text: 'plain' }));
    await expect(api('/api/x')).resolves.toEqual({});
  });
});

describe('multipart helper', () => {
  it('sets only the token header and falls back to the given text', async () => {
    setPageUrl('/?token=t');
    const calls = mockFetch(() => ({ status: 500, text: 'nope' }));
    await expect(apiUpload('/api/upload', new FormData(), 'Upload failed')).rejects.toThrow('Upload failed');
    expect(calls[0]!.headers).toEqual({ 'x-session-token': 't' });
    mockFetch(() => ({ status: 400, body: { error: 'Too big' } }));
    await expect(apiUpload('/api/upload', new FormData(), 'Upload failed')).rejects.toThrow('Too big');
  });
});

describe('URL building', () => {
  it('encodes every query value as a URI component and skips absent ones', () => {
    expect(withQuery('/api/files', { subpath: 'a b/c&d', password: undefined, folder_id: 'x?y', n: 0 })).toBe(
      '/api/files?subpath=a%20b%2Fc%26d&folder_id=x%3Fy&n=0',
    );
    expect(withQuery('/', {})).toBe('/');
  });
});
