import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockFetch, tick } from '../testing';
import { UpdatePrompt } from './UpdatePrompt';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const settle = () => tick(0);

describe('update prompt', () => {
  it('stays hidden after "Later" for the same version and comes back for a newer one', async () => {
    let version = '1.2.3';
    const calls = mockFetch(() => ({ body: { available: true, version, notes: 'Faster sync\nFewer bugs' } }));
    render(<UpdatePrompt />);
    await settle();
    expect(screen.getByText('Tessary 1.2.3 is ready to install.')).toBeTruthy();
    expect(screen.getByText("What's new")).toBeTruthy();
    fireEvent.click(screen.getAllByText('Later').at(-1)!);
    await settle();
    expect(screen.queryByText('Update available')).toBeNull();
    expect(calls).toHaveLength(2); // dismissing asks again at once
    await tick(60_000);
    expect(screen.queryByText('Update available')).toBeNull();
    version = '1.2.4';
    await tick(60_000);
    expect(screen.getByText('Tessary 1.2.4 is ready to install.')).toBeTruthy();
  });

  it('shows only the progress line while installing and returns to "available" when the call fails', async () => {
    let release!: () => void;
    mockFetch((method) =>
      method === 'POST'
        ? new Promise((resolve) => (release = () => resolve({ status: 403, body: { error: 'no' } })))
        : { body: { available: true, version: '2.0.0', notes: '' } },
    );
    render(<UpdatePrompt />);
    await settle();
    expect(screen.queryByText("What's new")).toBeNull();
    fireEvent.click(screen.getByText('Install & restart'));
    await settle();
    expect(screen.getByText('Downloading and installing… Tessary will restart automatically.')).toBeTruthy();
    expect(screen.queryByText('Later')).toBeNull();
    release();
    await settle();
    expect(screen.getByText('Install & restart')).toBeTruthy();
  });

  it('draws nothing while no update is available', async () => {
    mockFetch(() => ({ body: { available: false } }));
    const { container } = render(<UpdatePrompt />);
    await settle();
    expect(container.textContent).toBe('');
  });
});
