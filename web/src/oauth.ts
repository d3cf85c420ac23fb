// OAuth sign-in: the node opens the system browser; the page only polls until the sign-in ends.
import { api, withQuery } from './api';

export const OAUTH_POLL_MS = 1500;
export const OAUTH_LIMIT_MS = 180_000;

export type OAuthProvider = 'google' | 'microsoft';

export interface OAuthDeps {
  request: typeof api;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

const defaultDeps: OAuthDeps = {
  request: api,
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// Resolves when the sign-in succeeded; rejects with the text to show otherwise.
export async function runOAuthSignIn(provider: OAuthProvider, deps: OAuthDeps = defaultDeps): Promise<void> {
  const start = await deps.request<{ nonce?: unknown }>('/api/auth/oauth/start', {
    method: 'POST',
    body: { provider },
  });
  const nonce = typeof start.nonce === 'string' ? start.nonce : String(start.nonce ?? '');
  const deadline = deps.now() + OAUTH_LIMIT_MS;
  for (;;) {
    if (deps.now() > deadline) throw new Error('Timed out waiting for sign-in.');
    await deps.sleep(OAUTH_POLL_MS);
    const poll = await deps.request<{ status?: unknown; error?: unknown }>(
      withQuery('/api/auth/oauth/poll', { s: nonce }),
    );
    if (poll.status === 'ok') return;
    if (poll.status === 'error') {
      throw new Error(typeof poll.error === 'string' && poll.error ? poll.error : 'Sign-in failed.');
    }
    if (poll.status === 'unknown') throw new Error('Sign-in expired. Please try again.');
  }
}
