import { readStoredTheme, writeStoredTheme, type Theme } from './storage';

// The stored choice, else the system's colour-scheme preference (dark unless it asks for light).
export function initialTheme(): Theme {
  const stored = readStoredTheme();
  if (stored) return stored;
  try {
    if (window.matchMedia?.('(prefers-color-scheme: light)').matches) return 'light';
  } catch {
    // no media queries: keep the default
  }
  return 'dark';
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
}

export function currentTheme(): Theme {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

export function toggleTheme(): Theme {
  const next: Theme = currentTheme() === 'light' ? 'dark' : 'light';
  writeStoredTheme(next);
  applyTheme(next);
  return next;
}
