// The dashboard frame: top bar, side bar and the current screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, apiIfChanged, failureText } from '../api';
import { badgeText, unreadCount, type MessageLike } from '../messages';
import { SCREENS, SidebarDevices, type Screen } from '../screens';
import { avatarInitials, type StatusView } from '../status';
import { readMsgPrefs, readMsgReads } from '../storage';
import { currentTheme, toggleTheme } from '../theme';
import { usePoll } from '../ui/hooks';
import { Icon, type IconName } from '../ui/icons';
import { Switch } from '../ui/Switch';
import { toast, toastError } from '../ui/toast';
import logoMarkUrl from '../assets/logo-mark.png';

export const UNREAD_POLL_MS = 4000;

interface Entry {
  screen: Screen;
  icon: IconName;
  title: string;
  subtitle: string;
}

const ON_THIS_DEVICE: Entry[] = [
  { screen: 'files', icon: 'folder', title: 'My Files', subtitle: 'Browse & upload' },
  { screen: 'backups', icon: 'shield', title: 'Backups', subtitle: 'Scheduled folder backups' },
  { screen: 'shares', icon: 'net', title: 'Network shares', subtitle: 'SMB shares on this PC' },
  { screen: 'messages', icon: 'chat', title: 'Messages', subtitle: 'Message your devices' },
];

export interface DashboardProps {
  status: StatusView;
  refreshStatus: () => void;
}

export function Dashboard({ status, refreshStatus }: DashboardProps) {
  const [screen, setScreen] = useState<Screen>('files');
  const [accepting, setAccepting] = useState(false);
  const [unread, setUnread] = useState(0);
  const held = useRef<{ tag: string | null; messages: unknown[] | null }>({ tag: null, messages: null });
  const [theme, setTheme] = useState(currentTheme());

  useEffect(() => {
    refreshStatus();
    api<{ accept_incoming?: unknown }>('/api/settings')
      .then((s) => setAccepting(s.accept_incoming === true))
      .catch(() => undefined);
  }, []);

  usePoll(
    () => {
      // An unchanged store is answered 304: the count is worked out again from the copy held (marks may move).
      apiIfChanged<{ messages?: unknown }>('/api/messages', held.current.tag)
        .then((r) => {
          if (r) held.current = { tag: r.tag, messages: Array.isArray(r.body.messages) ? r.body.messages : null };
          const { messages } = held.current;
          if (messages) setUnread(unreadCount(messages as MessageLike[], readMsgPrefs(), readMsgReads()));
        })
        .catch(() => undefined);
    },
    UNREAD_POLL_MS,
    [screen],
  );

  const setAccept = async (next: boolean) => {
    setAccepting(next);
    try {
      await api('/api/settings', { method: 'POST', body: { accept_incoming: next } });
      toast(next ? '✓ Now accepting incoming files' : '✓ Incoming files turned off');
    } catch (e) {
      setAccepting(!next);
      toastError(`Could not save: ${failureText(e)}`);
    }
  };

  const signOut = () => {
    api('/api/auth/logout', { method: 'POST' })
      .catch(() => undefined)
      .finally(() => window.location.assign('/'));
  };

  const deviceName = status.device_name ?? '';
  const platform = status.platform ?? '';
  const email = status.account_email || '';
  const Current = SCREENS[screen];

  return (
    <div class="app" data-screen={screen}>
      <header class="topbar">
        <div class="brand">
          <img class="brand-mark" src={logoMarkUrl} alt="Tessary" width="36" height="36" />
          <div class="brand-text">
            <h1 class="brand-name">Tessary</h1>
            <div class="brand-sub">Local network sharing</div>
          </div>
        </div>
        <div class="device-chip" title={[deviceName, platform].join(' · ')}>
          <Icon name="desktop" />
          <div class="device-chip-text">
            <div class="device-name" data-testid="device-name">
              {deviceName}
            </div>
            <div class="device-line">
              <span class="live-dot" />
              {`Online · ${status.ip_address ?? ''} · ${platform}`}
            </div>
          </div>
        </div>
        <span class="spacer" />
        <div class="pill" title="Accept files sent from your other devices">
          <span>Accept files</span>
          <Switch checked={accepting} onChange={setAccept} label="Accept files" />
        </div>
        <button
          type="button"
          class="icon-btn"
          title="Toggle theme"
          aria-label="Toggle theme"
          onClick={() => setTheme(toggleTheme())}
        >
          <Icon name={theme === 'light' ? 'moon' : 'sun'} />
        </button>
        <button
          type="button"
          class={screen === 'settings' ? 'icon-btn active' : 'icon-btn'}
          title="Settings"
          aria-label="Settings"
          onClick={() => setScreen('settings')}
        >
          <Icon name="gear" />
        </button>
        <button type="button" class="icon-btn" title="Sign out" aria-label="Sign out" onClick={signOut}>
          <Icon name="signout" />
        </button>
        <div class="avatar" title={email || 'Signed in'} data-testid="avatar">
          {avatarInitials(email)}
        </div>
      </header>
      <div class="body">
        <nav class="sidebar">
          <div class="side-group-title">On this device</div>
          {ON_THIS_DEVICE.map((e) => (
            <button
              type="button"
              key={e.screen}
              class={screen === e.screen ? 'side-entry active' : 'side-entry'}
              aria-current={screen === e.screen ? 'page' : undefined}
              data-screen={e.screen}
              onClick={() => setScreen(e.screen)}
            >
              <span class="side-icon">
                <Icon name={e.icon} />
              </span>
              <span class="side-text">
                <span class="side-title">{e.title}</span>
                <span class="side-sub">{e.subtitle}</span>
              </span>
              {e.screen === 'messages' && unread > 0 && screen !== 'messages' ? (
                <span class="badge" data-testid="unread-badge">
                  {badgeText(unread)}
                </span>
              ) : null}
            </button>
          ))}
          <SidebarDevices onSeeAll={() => setScreen('devices')} />
        </nav>
        <main class="content">
          <Current status={status} go={setScreen} refreshStatus={refreshStatus} />
        </main>
      </div>
    </div>
  );
}
