// Toasts: short notes in the bottom-right corner. Texts go in as text nodes only.

export type ToastKind = 'ok' | 'err';

export const TOAST_MS = 3200;
const FADE_MS = 300;

function container(): HTMLElement {
  let box = document.getElementById('tsy-toasts');
  if (!box) {
    box = document.createElement('div');
    box.id = 'tsy-toasts';
    document.body.appendChild(box);
  }
  return box;
}

export function toast(text: string, kind: ToastKind = 'ok'): void {
  const el = document.createElement('div');
  el.className = `tsy-toast tsy-toast-${kind}`;
  el.setAttribute('role', kind === 'err' ? 'alert' : 'status');
  el.textContent = text;
  container().appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  setTimeout(() => {
    el.classList.remove('show');
    setTimeout(() => el.remove(), FADE_MS);
  }, TOAST_MS);
}

export const toastError = (text: string): void => toast(text, 'err');
