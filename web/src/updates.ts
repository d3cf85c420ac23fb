// The update prompt's mode as update statuses arrive.

export type UpdateMode = 'hidden' | 'available' | 'installing';

export interface UpdateStatus {
  available?: boolean;
  version?: string | null;
  notes?: string | null;
  [key: string]: unknown;
}

export function nextUpdateMode(mode: UpdateMode, status: UpdateStatus, dismissed: string | null): UpdateMode {
  if (mode === 'installing') return mode;
  if (status.available === true && status.version && status.version !== dismissed) return 'available';
  if (status.available === true) return mode;
  return 'hidden';
}
