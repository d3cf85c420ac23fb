import { describe, expect, it } from 'vitest';
import { runOAuthSignIn, type OAuthDeps } from './oauth';

// A fake clock whose sleeps advance it; `polls` are the answers of the poll call in order (the last repeats).
function harness(polls: Record<string, unknown>[], startReply: Record<string, unknown> = { nonce: 'n1' }) {
  let now = 0;
  const log: string[] = [];
  const deps: OAuthDeps = {
    now: () => now,
    sleep: async (ms) => {
      now += ms;
    },
    request: (async (path: string, options?: { body?: unknown }) => {
      log.push(`${now} ${path}${options?.body ? ' ' + JSON.stringify(options.body) : ''}`);
      if (path === '/api/auth/oauth/start') return startReply;
      return polls.length > 1 ? polls.shift() : polls[0];
    }) as OAuthDeps['request'],
  };
  return { deps, log, clock: () => now };
}

describe('OAuth sign-in', () => {
  it('starts, polls 1.5 s later with the nonce, and ends on "ok"', async () => {
    const h = harness([{ status: 'pending' }, { status: 'ok' }]);
    await runOAuthSignIn('google', h.deps);
    expect(h.log).toEqual([
      '0 /api/auth/oauth/start {"provider":"google"}',
      '1500 /api/auth/oauth/poll?s=n1',
      '3000 /api/auth/oauth/poll?s=n1',
    ]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['error with text', { status: 'error', error: 'Access denied' }, 'Access denied'],
    ['error without text', { status: 'error' }, 'Sign-in failed.'],
    ['unknown nonce', { status: 'unknown' }, 'Sign-in expired. Please try again.'],
  ])('fails at once on %s', async (_name, reply, text) => {
    const h = harness([reply]);
    await expect(runOAuthSignIn('microsoft', h.deps)).rejects.toThrow(text);
    expect(h.log).toHaveLength(2);
  });

  it('times out when polls stay pending past 180 s', async () => {
    const h = harness([{ status: 'pending' }]);
    await expect(runOAuthSignIn('google', h.deps)).rejects.toThrow('Timed out waiting for sign-in.');
    // Polls at 1.5 s .. 181.5 s: the attempt that begins at 180 s is not yet past the deadline; the next one is.
    expect(h.log).toHaveLength(1 + 121);
    expect(h.clock()).toBe(181_500);
  });

  it('passes a failed start call through', async () => {
    const h = harness([]);
    h.deps.request = (async () => {
      throw new Error('Unknown provider');
    }) as OAuthDeps['request'];
    await expect(runOAuthSignIn('google', h.deps)).rejects.toThrow('Unknown provider');
  });
});
