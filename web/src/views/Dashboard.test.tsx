import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MSG_PREFS_KEY, MSG_READS_KEY } from '../storage';
import { mockFetch, tick, type Reply } from '../testing';
import { Dashboard } from './Dashboard';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  document.getElementById('tsy-toasts')?.remove();
});

const settle = () => tick(0);
const STATUS = {
  device_name: 'Study PC',
  ip_address: '192.168.1.20',
  platform: 'Windows',
  account_email: 'jane.doe@example.com',
};

function show(route: (method: string, path: string, body: unknown) => Reply) {
  const calls = mockFetch(route);
  const refreshStatus = vi.fn();
  const view = render(<Dashboard status={STATUS} refreshStatus={refreshStatus} />);
  return { ...view, calls, refreshStatus };
}

const toasts = () => [...document.querySelectorAll('#tsy-toasts .tsy-toast')].map((t) => t.textContent);

describe('dashboard frame', () => {
  it('shows the device, the account initials, and reads status and settings when it opens', async () => {
    const { container, refreshStatus } = show(() => ({ body: { accept_incoming: true } }));
    await settle();
    expect(refreshStatus).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('device-name').textContent).toBe('Study PC');
    expect(container.textContent).toContain('Online · 192.168.1.20 · Windows');
    expect(screen.getByTestId('avatar').textContent).toBe('JD');
    expect(screen.getByTestId('avatar').getAttribute('title')).toBe('jane.doe@example.com');
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    expect(container.querySelector('.side-entry.active')!.textContent).toContain('My Files');
  });

  it('flips "Accept files" at once and back when saving fails', async () => {
    const { calls } = show((method) => (method === 'POST' ? { status: 403, body: { error: 'Local access only' } } : { body: {} }));
    await settle();
    const toggle = screen.getByRole('switch');
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    await settle();
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(toasts()).toEqual(['Could not save: Local access only']);
    expect(calls.filter((c) => c.method === 'POST').map((c) => c.body)).toEqual([{ accept_incoming: true }]);
  });

  it('confirms "Accept files" with a toast that fades after 3.2 s', async () => {
    show(() => ({ body: {} }));
    await settle();
    fireEvent.click(screen.getByRole('switch'));
    await settle();
    expect(toasts()).toEqual(['✓ Now accepting incoming files']);
    await tick(3200 + 300);
    expect(toasts()).toEqual([]);
  });

  it('counts unread messages, caps the badge at 99+, skips muted ones and hides it on the messages screen', async () => {
    localStorage.setItem(MSG_PREFS_KEY, JSON.stringify({ muted: ['g1'] }));
    localStorage.setItem(MSG_READS_KEY, JSON.stringify({ all: 100 }));
    const messages = [
      ...Array.from({ length: 150 }, (_, i) => ({ conversation_id: 'd1', direction: 'in', sent_at: i + 1 })),
      { conversation_id: 'g1', direction: 'in', sent_at: 5 },
      { conversation_id: '', direction: 'in', sent_at: 50 },
    ];
    let list = messages;
    show((_m, path) => (path === '/api/messages' ? { body: { messages: list } } : { body: {} }));
    await settle();
    expect(screen.getByTestId('unread-badge').textContent).toBe('99+');
    list = messages.slice(0, 3);
    await tick(4000);
    expect(screen.getByTestId('unread-badge').textContent).toBe('3');
    fireEvent.click(screen.getByText('Messages'));
    await settle();
    expect(screen.queryByTestId('unread-badge')).toBeNull();
  });

  it('renders a device name that looks like markup as text', async () => {
    mockFetch(() => ({ body: {} }));
    const name = '<img src=x onerror="window.__pwned=1">';
    const { container } = render(<Dashboard status={{ ...STATUS, device_name: name }} refreshStatus={() => undefined} />);
    await settle();
    expect(screen.getByTestId('device-name').textContent).toBe(name);
    expect(container.querySelectorAll('img')).toHaveLength(1);
  });

  it('marks the settings button active on the settings screen', async () => {
    const { container } = show(() => ({ body: {} }));
    await settle();
    fireEvent.click(screen.getByTitle('Settings'));
    expect(screen.getByTitle('Settings').classList.contains('active')).toBe(true);
    expect(container.querySelector('.side-entry.active')).toBeNull();
    expect(container.querySelector('[data-screen="settings"].panel')).not.toBeNull();
  });
});
