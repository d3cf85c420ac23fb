import { describe, expect, it, vi } from 'vitest';
import { buildReport, createRepeatGate, fromErrorEvent, fromRejection, installErrorReporter, scrubSecrets } from './errorReporter';

describe('repeat gate', () => {
  // Each step: [time in ms, kind, message, sent?]
  it.each<[string, [number, string, string, boolean][]]>([
    ['same error twice within 4 s sends one', [[0, 'Error', 'boom', true], [3999, 'Error', 'boom', false]]],
    ['same error at 4 s sends again', [[0, 'Error', 'boom', true], [4000, 'Error', 'boom', true]]],
    ['same message with another kind sends both', [[0, 'Error', 'boom', true], [10, 'TypeError', 'boom', true]]],
    ['a dropped repeat does not extend the window', [[0, 'E', 'm', true], [3000, 'E', 'm', false], [4100, 'E', 'm', true]]],
    ['only the last key is remembered', [[0, 'E', 'a', true], [10, 'E', 'b', true], [20, 'E', 'a', true]]],
    ['keys compare on their first 220 characters', [[0, 'E', 'x'.repeat(300), true], [5, 'E', 'x'.repeat(250) + 'y', false]]],
  ])('%s', (_name, steps) => {
    let now = 0;
    const pass = createRepeatGate(() => now);
    for (const [at, kind, message, sent] of steps) {
      now = at;
      expect(pass(kind, message)).toBe(sent);
    }
  });
});

describe('report content', () => {
  it.each([
    ['GET /api/x?token=abc123&y=1 failed', 'GET /api/x?token=[redacted]&y=1 failed'],
    ['PASSWORD=hunter2 and password=x', 'PASSWORD=[redacted] and password=[redacted]'],
    ['access_token=zzz#frag', 'access_token=[redacted]#frag'],
    ['nothing secret here', 'nothing secret here'],
  ])('scrubs %j', (text, scrubbed) => {
    expect(scrubSecrets(text)).toBe(scrubbed);
  });

  it('cuts message, stack and route, and prefers the hash as route', () => {
    const report = buildReport(
      { kind: '', message: 'm'.repeat(5000), stack: 's'.repeat(9000) },
      { hash: '#' + 'h'.repeat(400), pathname: '/ignored' },
    );
    expect(report.kind).toBe('Error');
    expect(report.message).toHaveLength(2000);
    expect(report.stack).toHaveLength(8000);
    expect(report.route).toHaveLength(300);
    expect(buildReport({ kind: 'E', message: 'm', stack: '' }, { hash: '', pathname: '/' }).route).toBe('/');
  });

  it.each<[string, { message?: unknown; error?: unknown }, { kind: string; message: string; stack: string }]>([
    ['an Error', { message: 'Uncaught boom', error: Object.assign(new TypeError('boom'), { stack: 'at x' }) }, { kind: 'TypeError', message: 'Uncaught boom', stack: 'at x' }],
    ['no event message', { error: new RangeError('bad') }, { kind: 'RangeError', message: 'RangeError: bad', stack: expect.any(String) as unknown as string }],
    ['nothing at all', {}, { kind: 'Error', message: 'error', stack: '' }],
    ['a thrown string', { error: 'str' }, { kind: 'Error', message: 'str', stack: '' }],
  ])('reads an error event: %s', (_name, event, expected) => {
    expect(fromErrorEvent(event)).toEqual(expected);
  });

  it.each<[string, unknown, { kind: string; message: string }]>([
    ['an Error', new SyntaxError('bad json'), { kind: 'SyntaxError', message: 'bad json' }],
    ['a string', 'nope', { kind: 'UnhandledRejection', message: 'nope' }],
    ['undefined', undefined, { kind: 'UnhandledRejection', message: 'undefined' }],
    ['an object that throws on access', new Proxy({}, { get() { throw new Error('trap'); } }), { kind: 'UnhandledRejection', message: expect.any(String) as unknown as string }],
  ])('reads a rejection: %s', (_name, reason, expected) => {
    expect(fromRejection(reason)).toMatchObject(expected);
  });
});

describe('installed reporter', () => {
  function fakeWindow(href: string) {
    const target = new EventTarget();
    const url = new URL(href);
    const fetch = vi.fn(() => Promise.resolve(new Response('{}')));
    const win = Object.assign(target, {
      fetch,
      location: { href, hash: url.hash, pathname: url.pathname },
    });
    return { win: win as unknown as Window, fetch, target };
  }

  it('posts one report per distinct error with the page token, and installs once', () => {
    const { win, fetch, target } = fakeWindow('http://n/?token=tok#files?password=pw');
    let now = 1000;
    installErrorReporter(win, () => now);
    installErrorReporter(win, () => now);
    const fire = (message: string) => {
      const event = new Event('error') as Event & { message: string; error: unknown };
      event.message = message;
      event.error = new Error(message);
      target.dispatchEvent(event);
    };
    fire('boom');
    fire('boom');
    now += 5000;
    fire('boom');
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = 'lost';
    target.dispatchEvent(rejection);

    expect(fetch).toHaveBeenCalledTimes(3);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/telemetry/error');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'X-Session-Token': 'tok' });
    expect(JSON.parse(init.body as string)).toMatchObject({ kind: 'Error', message: 'boom', route: '#files?password=[redacted]' });
    const last = JSON.parse((fetch.mock.calls[2] as unknown as [string, RequestInit])[1].body as string);
    expect(last).toMatchObject({ kind: 'UnhandledRejection', message: 'lost', stack: '' });
  });

  it('never throws when sending fails', () => {
    const { win, fetch, target } = fakeWindow('http://n/');
    fetch.mockImplementation(() => {
      throw new Error('offline');
    });
    installErrorReporter(win);
    expect(() => target.dispatchEvent(new Event('error'))).not.toThrow();
  });
});
