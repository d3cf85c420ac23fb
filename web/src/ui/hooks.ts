import { useEffect, useRef } from 'preact/hooks';

// Runs `tick` at once and then every `ms` while the component lives (and anew when `deps` change). The
// latest `tick` is always the one called.
export function usePoll(tick: () => void, ms: number, deps: readonly unknown[] = []): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    latest.current();
    const id = setInterval(() => latest.current(), ms);
    return () => clearInterval(id);
  }, deps);
}
