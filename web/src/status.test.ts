import { describe, expect, it } from 'vitest';
import { avatarInitials, pickStage, type StatusView } from './status';

describe('stage rule', () => {
  const base: StatusView = {
    account_logged_in: true,
    is_loopback: true,
    has_device_credentials: false,
    device_login_onboarded: true,
    device_lock_enabled: false,
  };
  it.each<[string, StatusView, boolean, string]>([
    ['signed out', { ...base, account_logged_in: false }, false, 'account'],
    ['signed out, even remote with a token', { ...base, account_logged_in: false, is_loopback: false }, true, 'account'],
    ['own window, never onboarded, no credentials', { ...base, device_login_onboarded: false }, false, 'set-credentials'],
    ['own window, onboarded', base, false, 'dashboard'],
    ['own window, credentials without onboarding', { ...base, device_login_onboarded: false, has_device_credentials: true }, false, 'dashboard'],
    ['own window, device lock on, no token', { ...base, device_lock_enabled: true }, false, 'device'],
    ['own window, device lock on, with a token', { ...base, device_lock_enabled: true }, true, 'dashboard'],
    ['is_loopback missing counts as this device', { ...base, is_loopback: undefined, device_lock_enabled: true }, false, 'device'],
    ['remote with credentials, no token', { ...base, is_loopback: false, has_device_credentials: true }, false, 'device'],
    ['remote with credentials and any token', { ...base, is_loopback: false, has_device_credentials: true }, true, 'dashboard'],
    ['remote without credentials', { ...base, is_loopback: false }, true, 'remote-unavailable'],
    ['remote without credentials, lock ignored', { ...base, is_loopback: false, device_lock_enabled: true }, false, 'remote-unavailable'],
  ])('%s', (_name, status, hasToken, stage) => {
    expect(pickStage(status, hasToken)).toBe(stage);
  });
});

describe('avatar initials', () => {
  it.each([
    ['jane.doe@example.com', 'JD'],
    ['x@example.com', 'XS'],
    [null, 'TS'],
    ['', 'TS'],
    ['mary-ann_smith@x.org', 'MA'],
    ['.bob@x', 'BB'],
    ['a..b@x', 'AB'],
    ['@x.org', 'TS'],
    ['noatsign', 'NO'],
    ['élise.ürs@x', 'ÉÜ'],
    ['--@x', '--'],
  ])('%s -> %s', (email, initials) => {
    expect(avatarInitials(email)).toBe(initials);
  });
});
