// Texts shared by the screens.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Size of a file listing entry: empty for 0 bytes or less, whole bytes, two decimals in larger units.
export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(2)} ${UNITS[unit]}`;
}

// The {s} of the UI's texts: "s" unless the count is 1.
export const plural = (count: number): string => (count === 1 ? '' : 's');
