// The root view: reads the status, polls it, and shows the stage it gives.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, hasTokenParam } from '../api';
import { pickStage, type StatusView } from '../status';
import { IconSprite } from '../ui/icons';
import { Dashboard } from './Dashboard';
import { SignInCard } from './SignInCard';
import { UpdatePrompt } from './UpdatePrompt';

export const STATUS_POLL_MS = 10_000;

type View = { kind: 'loading' } | { kind: 'unreachable' } | { kind: 'known'; status: StatusView };

export function Root() {
  const [view, setView] = useState<View>({ kind: 'loading' });
  const alive = useRef(true);

  // A poll that fails leaves what is shown; a first read or an asked-for read that fails shows "Connecting…".
  const read = useCallback(async (isPoll: boolean) => {
    try {
      const status = await api<StatusView>('/api/status');
      if (alive.current) setView({ kind: 'known', status });
    } catch {
      if (alive.current && !isPoll) setView({ kind: 'unreachable' });
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void read(false);
    const id = setInterval(() => void read(true), STATUS_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(id);
    };
  }, []);

  const readNow = useCallback(() => void read(false), []);
  const pollNow = useCallback(() => void read(true), []);

  let content;
  if (view.kind === 'loading') {
    content = <div class="splash">Loading…</div>;
  } else if (view.kind === 'unreachable') {
    content = <div class="splash">Connecting to Tessary service…</div>;
  } else {
    const stage = pickStage(view.status, hasTokenParam());
    content =
      stage === 'dashboard' ? (
        <>
          <Dashboard status={view.status} refreshStatus={pollNow} />
          <UpdatePrompt />
        </>
      ) : (
        <SignInCard stage={stage} status={view.status} onStatusChanged={readNow} />
      );
  }

  return (
    <>
      <IconSprite />
      <div class="orb orb-1" aria-hidden="true" />
      <div class="orb orb-2" aria-hidden="true" />
      {content}
    </>
  );
}
