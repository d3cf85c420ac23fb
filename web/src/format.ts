// Texts shared by the screens.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// A byte count divided by 1024 while it is at least 1024 and a larger unit exists.
export function scaledSize(bytes: number): { value: number; unit: string; inBytes: boolean } {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit: UNITS[unit]!, inBytes: unit === 0 };
}

// Size of a file listing entry: empty for 0 bytes or less, whole bytes, two decimals in larger units.
export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '';
  const { value, unit, inBytes } = scaledSize(bytes);
  return `${inBytes ? value.toFixed(0) : value.toFixed(2)} ${unit}`;
}

// The {s} of the UI's texts: "s" unless the count is 1.
export const plural = (count: number): string => (count === 1 ? '' : 's');
