import { describe, expect, it } from 'vitest';
import { nextUpdateMode, type UpdateMode, type UpdateStatus } from './updates';

describe('update prompt mode', () => {
  it.each<[UpdateMode, UpdateStatus, string | null, UpdateMode]>([
    ['hidden', { available: true, version: '1.2.3' }, null, 'available'],
    ['hidden', { available: true, version: '1.2.3' }, '1.2.3', 'hidden'],
    ['hidden', { available: true, version: '1.2.4' }, '1.2.3', 'available'],
    ['available', { available: true, version: '' }, null, 'available'],
    ['hidden', { available: true }, null, 'hidden'],
    ['available', { available: false, version: '1.2.3' }, null, 'hidden'],
    ['available', {}, null, 'hidden'],
    ['installing', { available: false }, null, 'installing'],
    ['installing', { available: true, version: '9' }, '9', 'installing'],
  ])('%s + %j (dismissed %s) -> %s', (mode, status, dismissed, next) => {
    expect(nextUpdateMode(mode, status, dismissed)).toBe(next);
  });
});
