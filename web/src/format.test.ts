import { describe, expect, it } from 'vitest';
import { plural, sizeText } from './format';

describe('size text', () => {
  it.each([
    [0, ''],
    [-5, ''],
    [Number.NaN, ''],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1024 * 1024 - 1, '1024.00 KB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [1024 ** 4, '1.00 TB'],
    [3 * 1024 ** 5, '3072.00 TB'],
  ])('%d -> %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [0, 's'],
    [1, ''],
    [2, 's'],
  ])('plural of %d is %j', (n, s) => {
    expect(plural(n)).toBe(s);
  });
});
