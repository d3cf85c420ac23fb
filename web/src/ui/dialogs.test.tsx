import { waitFor } from '@testing-library/preact';
import { render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { confirmDialog, DIALOG_FADE_MS, promptDialog } from './dialogs';

// Answered dialogs unmount after their fade; let that happen inside the test, and unmount the unanswered ones,
// so no effect clean-up runs after the page is gone.
afterEach(async () => {
  await new Promise((resolve) => setTimeout(resolve, DIALOG_FADE_MS + 20));
  document.querySelectorAll('.tsy-dialog-host').forEach((host) => {
    render(null, host);
    host.remove();
  });
});

const key = (k: string) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('confirm dialog', () => {
  it.each<[string, () => void, boolean]>([
    ['Enter', () => key('Enter'), true],
    ['Enter with Cancel focused', () => {
      (document.querySelector('.modal-actions .btn') as HTMLElement).focus();
      key('Enter');
    }, false],
    ['Escape', () => key('Escape'), false],
    ['the confirm button', () => (document.querySelector('.btn-danger') as HTMLElement).click(), true],
    ['a click beside the box', () => document.querySelector('.modal-overlay')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
  ])('answers through %s and goes away', async (_name, act, answer) => {
    const result = confirmDialog({ title: 'Remove device login?', message: 'Line one\nLine two', confirmLabel: 'Remove', danger: true });
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Remove'));
    expect(document.querySelector('.modal-message')!.textContent).toBe('Line one\nLine two');
    expect(document.querySelector('.modal-actions .btn')!.textContent).toBe('Cancel');
    act();
    await expect(result).resolves.toBe(answer);
    await waitFor(() => expect(document.querySelector('.modal-overlay')).toBeNull());
  });
});

describe('prompt dialog', () => {
  it('asks for a password in a password field and answers what was typed', async () => {
    const result = promptDialog({ message: '"Photos" is password-protected. Enter password:', password: true });
    await waitFor(() => expect(document.activeElement?.tagName).toBe('INPUT'));
    const input = document.querySelector('input')!;
    expect(input.type).toBe('password');
    input.value = 's3cret';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    (document.querySelector('button[type="submit"]') as HTMLButtonElement).click();
    await expect(result).resolves.toBe('s3cret');
  });

  it('answers null on Escape and keeps a default value', async () => {
    const result = promptDialog({ message: 'Folder name:', defaultValue: 'Photos' });
    await waitFor(() => expect(document.activeElement?.tagName).toBe('INPUT'));
    expect(document.querySelector('input')!.value).toBe('Photos');
    expect(document.querySelector('input')!.type).toBe('text');
    key('Escape');
    await expect(result).resolves.toBeNull();
  });
});
