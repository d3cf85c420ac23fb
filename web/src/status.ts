// The status view (GET /api/status) and the rule that picks what the root shows.

export interface StatusView {
  account_logged_in?: boolean;
  is_loopback?: boolean;
  has_device_credentials?: boolean;
  device_login_onboarded?: boolean;
  device_lock_enabled?: boolean;
  device_name?: string;
  ip_address?: string | null;
  platform?: string;
  account_email?: string | null;
  [key: string]: unknown;
}

export type Stage = 'account' | 'set-credentials' | 'device' | 'remote-unavailable' | 'dashboard';

// The device lock is a gate of the UI only: this device's own window asks for the device login while it is on.
export function pickStage(status: StatusView, hasToken: boolean): Stage {
  if (!status.account_logged_in) return 'account';
  if (status.is_loopback !== false) {
    if (!status.device_login_onboarded && !status.has_device_credentials) return 'set-credentials';
    if (status.device_lock_enabled && !hasToken) return 'device';
    return 'dashboard';
  }
  if (status.has_device_credentials) return hasToken ? 'dashboard' : 'device';
  return 'remote-unavailable';
}

// The two letters of the account avatar.
export function avatarInitials(email: string | null | undefined): string {
  if (!email) return 'TS';
  const at = email.indexOf('@');
  const local = at >= 0 ? email.slice(0, at) : email;
  const pieces = local.split(/[._-]/).filter((p) => p.length > 0);
  const chars = (s: string) => Array.from(s);
  const first = (pieces[0] !== undefined ? chars(pieces[0])[0] : undefined) ?? chars(local)[0] ?? 'T';
  const second = (pieces[1] !== undefined ? chars(pieces[1])[0] : undefined) ?? chars(local)[1] ?? 'S';
  return (first + second).toUpperCase();
}
