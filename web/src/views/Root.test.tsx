import { act, cleanup, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockFetch, setPageUrl, tick } from '../testing';
import { Root } from './Root';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setPageUrl('/');
});

const settle = () => tick(0);
const SIGNED_IN = { account_logged_in: true, is_loopback: true, device_login_onboarded: true, device_name: 'Box' };

describe('root view', () => {
  it('shows "Loading…", then "Connecting…" after a failed first read, then the stage at the next poll', async () => {
    let up = false;
    mockFetch(() => (up ? { body: { account_logged_in: false } } : new TypeError('Failed to fetch')));
    render(<Root />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await settle();
    expect(screen.getByText('Connecting to Tessary service…')).toBeTruthy();
    up = true;
    await tick(9_999);
    expect(screen.getByText('Connecting to Tessary service…')).toBeTruthy();
    await tick(1);
    expect(screen.getByText('Sign in to your account')).toBeTruthy();
  });

  it('keeps the last stage when a poll fails', async () => {
    let up = true;
    mockFetch((_m, path) => (path === '/api/status' && !up ? { status: 500, text: '' } : { body: SIGNED_IN }));
    const { container } = render(<Root />);
    await settle();
    expect(container.querySelector('.app')).not.toBeNull();
    up = false;
    await tick(10_000);
    expect(container.querySelector('.app')).not.toBeNull();
  });

  it.each([
    ['/', /^Device login —/],
    ['/?token=whatever', null],
  ])('a remote browser at %s with a node holding credentials', async (url, subtitle) => {
    setPageUrl(url);
    mockFetch(() => ({ body: { account_logged_in: true, is_loopback: false, has_device_credentials: true } }));
    const { container } = render(<Root />);
    await settle();
    if (subtitle) expect(screen.getByText(subtitle)).toBeTruthy();
    else expect(container.querySelector('.app')).not.toBeNull();
  });

  it('moves to the next stage as soon as the card changes the status', async () => {
    let onboarded = false;
    mockFetch((_method, path) => {
      if (path === '/api/auth/skip-device-login') {
        onboarded = true;
        return { body: { status: 'success' } };
      }
      if (path === '/api/status') return { body: { ...SIGNED_IN, device_login_onboarded: onboarded } };
      return { body: {} };
    });
    const { container } = render(<Root />);
    await settle();
    expect(screen.getByText('Add a device login? (optional)')).toBeTruthy();
    await act(async () => {
      screen.getByText('Skip for now').click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(container.querySelector('.app')).not.toBeNull();
  });
});
