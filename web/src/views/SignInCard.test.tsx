import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { StatusView } from '../status';
import { mockFetch } from '../testing';
import { navigation, SignInCard, type CardStage } from './SignInCard';

afterEach(cleanup);

const STATUS: StatusView = { device_name: 'Study PC', account_email: 'jane.doe@example.com' };

function show(stage: CardStage, status: StatusView = STATUS) {
  const onStatusChanged = vi.fn();
  const view = render(<SignInCard stage={stage} status={status} onStatusChanged={onStatusChanged} />);
  return { ...view, onStatusChanged };
}

const type = (placeholder: string, value: string) =>
  fireEvent.input(screen.getByPlaceholderText(placeholder), { target: { value } });

describe('account stage', () => {
  it('signs in, shows "Please wait…" while busy, then asks for the status again', async () => {
    let release!: () => void;
    const calls = mockFetch(() => new Promise((resolve) => (release = () => resolve({ body: { success: true } }))));
    const { onStatusChanged } = show('account');
    expect(screen.getByText('Sign in to your account')).toBeTruthy();
    type('Email', 'jane.doe@example.com');
    type('Password', 'pw-123456');
    fireEvent.click(screen.getByText('Sign In'));
    await waitFor(() => expect(screen.getByText('Please wait…')).toBeTruthy());
    expect((screen.getByText('Please wait…') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('Continue with Google') as HTMLButtonElement).disabled).toBe(true);
    release();
    await waitFor(() => expect(onStatusChanged).toHaveBeenCalledTimes(1));
    expect(calls.map((c) => [c.method, c.url, c.body])).toEqual([
      ['POST', '/api/auth/login', { email: 'jane.doe@example.com', password: 'pw-123456' }],
    ]);
    expect(screen.getByText('Sign In')).toBeTruthy();
  });

  it('shows the server text on failure, keeps the values, and clears the error when the mode flips', async () => {
    mockFetch(() => ({ status: 401, body: { error: 'Invalid credentials' } }));
    const { onStatusChanged } = show('account');
    type('Email', 'a@b.c');
    type('Password', 'secret');
    fireEvent.click(screen.getByText('Sign In'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Invalid credentials'));
    expect(onStatusChanged).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Create one'));
    expect(screen.getByText('Create your account')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByPlaceholderText('Email') as HTMLInputElement).value).toBe('a@b.c');
    expect((screen.getByPlaceholderText('Password') as HTMLInputElement).value).toBe('secret');
    expect(screen.getByText('Already have an account?', { exact: false })).toBeTruthy();
  });

  it.each([
    ['', undefined],
    ['Jane', 'Jane'],
  ])('creates an account with name %j, then signs in with the same e-mail and password', async (name, sent) => {
    const calls = mockFetch(() => ({ body: {} }));
    const { onStatusChanged } = show('account');
    fireEvent.click(screen.getByText('Create one'));
    type('Name', name);
    type('Email', 'new@x.org');
    type('Password', 'long-enough');
    fireEvent.click(screen.getByText('Create Account'));
    await waitFor(() => expect(onStatusChanged).toHaveBeenCalled());
    expect(calls.map((c) => [c.url, c.body])).toEqual([
      ['/api/auth/signup', sent === undefined ? { email: 'new@x.org', password: 'long-enough' } : { email: 'new@x.org', password: 'long-enough', name: sent }],
      ['/api/auth/login', { email: 'new@x.org', password: 'long-enough' }],
    ]);
  });

  it('shows the login failure after a sign-up that succeeded', async () => {
    mockFetch((_m, path) => (path === '/api/auth/signup' ? { body: {} } : { status: 401, body: { error: 'Login failed' } }));
    show('account');
    fireEvent.click(screen.getByText('Create one'));
    type('Email', 'new@x.org');
    type('Password', 'long-enough');
    fireEvent.click(screen.getByText('Create Account'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Login failed'));
  });
});

describe('device login stages', () => {
  it('device login navigates to the page with the token and does not re-read the status', async () => {
    const assign = vi.spyOn(navigation, 'assign').mockImplementation(() => undefined);
    const calls = mockFetch(() => ({ body: { session_token: 'abc123', status: 'success' } }));
    const { onStatusChanged } = show('device');
    expect(screen.getByText('Device login — jane.doe@example.com')).toBeTruthy();
    expect((screen.getByPlaceholderText('Device password') as HTMLInputElement).type).toBe('password');
    type('Device username', 'admin');
    type('Device password', 'pw');
    fireEvent.click(screen.getByText('Access Device'));
    await waitFor(() => expect(assign).toHaveBeenCalledWith('/?token=abc123'));
    expect(calls[0]!.body).toEqual({ username: 'admin', password: 'pw' });
    expect(onStatusChanged).not.toHaveBeenCalled();
  });

  it.each([[{ status: 'success' }], [{ session_token: '' }], [{ session_token: 42 }]])(
    'a reply without a usable token (%j) shows the error instead of navigating',
    async (body) => {
      const assign = vi.spyOn(navigation, 'assign').mockImplementation(() => undefined);
      mockFetch(() => ({ body }));
      show('device');
      type('Device username', 'admin');
      type('Device password', 'pw');
      fireEvent.click(screen.getByText('Access Device'));
      await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('The device did not return a session token'));
      expect(assign).not.toHaveBeenCalled();
    },
  );

  it('offers the optional device login with the device name as text, and skips it', async () => {
    const calls = mockFetch(() => ({ body: { status: 'success' } }));
    const name = '<img src=x onerror=alert(1)>';
    const { container, onStatusChanged } = show('set-credentials', { device_name: name });
    expect(screen.getByText('Add a device login? (optional)')).toBeTruthy();
    expect(container.querySelector('b')!.textContent).toBe(name);
    expect(container.querySelectorAll('img')).toHaveLength(1);
    expect(container.querySelector('.card-text')!.textContent).toContain("to reach it from another device's web browser");
    fireEvent.click(screen.getByText('Skip for now'));
    await waitFor(() => expect(onStatusChanged).toHaveBeenCalled());
    expect(calls.map((c) => [c.method, c.url])).toEqual([['POST', '/api/auth/skip-device-login']]);
  });

  it('saves a device login as typed', async () => {
    const calls = mockFetch(() => ({ body: {} }));
    const { onStatusChanged } = show('set-credentials');
    type('Choose a username for this device (e.g. admin)', ' admin ');
    type('Choose a password for this device', 'p w');
    fireEvent.click(screen.getByText('Save & Continue'));
    await waitFor(() => expect(onStatusChanged).toHaveBeenCalled());
    expect(calls[0]!.body).toEqual({ username: ' admin ', password: 'p w' });
  });

  it('tells a remote browser that browser access is off, without actions', () => {
    const { container } = show('remote-unavailable');
    expect(screen.getByText('Browser access is off')).toBeTruthy();
    expect(container.textContent).toContain("Study PC hasn't set up a device login");
    expect(container.querySelectorAll('button, input')).toHaveLength(0);
  });
});
