// Modal dialogs that answer a promise: the confirm dialog, and the in-page prompt that takes the place of the
// browser's prompt box (its password form never shows what is typed).
import { render, type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

export const DIALOG_FADE_MS = 180;

interface ShellProps {
  title?: string;
  onCancel: () => void;
  children: ComponentChildren;
}

function DialogShell({ title, onCancel, children }: ShellProps) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <div
      class={shown ? 'modal-overlay show' : 'modal-overlay'}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div class="modal-box" role="dialog" aria-modal="true" aria-label={title}>
        {title ? <h3 class="modal-title">{title}</h3> : null}
        {children}
      </div>
    </div>
  );
}

// Mounts a dialog in a host of its own; `answer` settles the promise once, fades the dialog and removes it.
function openDialog<T>(build: (answer: (value: T) => void) => ComponentChildren): Promise<T> {
  return new Promise<T>((resolve) => {
    const host = document.createElement('div');
    host.className = 'tsy-dialog-host';
    document.body.appendChild(host);
    let settled = false;
    const answer = (value: T) => {
      if (settled) return;
      settled = true;
      host.querySelector('.modal-overlay')?.classList.add('closing');
      resolve(value);
      setTimeout(() => {
        render(null, host);
        host.remove();
      }, DIALOG_FADE_MS);
    };
    render(<>{build(answer)}</>, host);
  });
}

export interface ConfirmOptions {
  title?: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

function ConfirmBody({ options, answer }: { options: ConfirmOptions; answer: (v: boolean) => void }) {
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        answer(false);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        // Enter presses the focused button: with Cancel focused it cancels, never confirms.
        answer(document.activeElement !== cancelRef.current);
      }
    };
    const doc = document;
    doc.addEventListener('keydown', onKey);
    return () => doc.removeEventListener('keydown', onKey);
  }, []);
  return (
    <DialogShell title={options.title} onCancel={() => answer(false)}>
      <p class="modal-message">{options.message}</p>
      <div class="modal-actions">
        <button type="button" ref={cancelRef} class="btn" onClick={() => answer(false)}>
          {options.cancelLabel ?? 'Cancel'}
        </button>
        <button
          type="button"
          ref={confirmRef}
          class={options.danger ? 'btn btn-danger' : 'btn btn-primary'}
          onClick={() => answer(true)}
        >
          {options.confirmLabel ?? 'Confirm'}
        </button>
      </div>
    </DialogShell>
  );
}

// True for confirm (button or Enter), false for cancel, Escape or a click beside the box.
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  return openDialog<boolean>((answer) => <ConfirmBody options={options} answer={answer} />);
}

export interface PromptOptions {
  title?: string;
  // The question, shown as the field's label (line breaks kept).
  message: string;
  defaultValue?: string;
  // A password field: what is typed is never shown.
  password?: boolean;
  placeholder?: string;
  confirmLabel?: string;
  cancelLabel?: string;
}

function PromptBody({ options, answer }: { options: PromptOptions; answer: (v: string | null) => void }) {
  const [value, setValue] = useState(options.defaultValue ?? '');
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    inputRef.current?.focus();
    inputRef.current?.select();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        answer(null);
      }
    };
    // The document is captured: the dialog may be unmounted by its fade timer after the page has gone.
    const doc = document;
    doc.addEventListener('keydown', onKey);
    return () => doc.removeEventListener('keydown', onKey);
  }, []);
  return (
    <DialogShell title={options.title} onCancel={() => answer(null)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          answer(inputRef.current?.value ?? value);
        }}
      >
        <label class="modal-field">
          <span class="modal-message">{options.message}</span>
          {options.password ? (
            <input
              ref={inputRef}
              class="input"
              type="password"
              autocomplete="new-password"
              placeholder={options.placeholder}
              value={value}
              onInput={(e) => setValue(e.currentTarget.value)}
            />
          ) : (
            <input
              ref={inputRef}
              class="input"
              type="text"
              autocomplete="off"
              placeholder={options.placeholder}
              value={value}
              onInput={(e) => setValue(e.currentTarget.value)}
            />
          )}
        </label>
        <div class="modal-actions">
          <button type="button" class="btn" onClick={() => answer(null)}>
            {options.cancelLabel ?? 'Cancel'}
          </button>
          <button type="submit" class="btn btn-primary">
            {options.confirmLabel ?? 'OK'}
          </button>
        </div>
      </form>
    </DialogShell>
  );
}

// The typed text (possibly empty), or null when cancelled, like the browser's prompt box.
export function promptDialog(options: PromptOptions): Promise<string | null> {
  return openDialog<string | null>((answer) => <PromptBody options={options} answer={answer} />);
}
