// The "settings" screen: each control writes through its own call at once; there is no common save.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../api';
import {
  DASH,
  SCAN_PATHS,
  UPDATE_POLL_LIMIT_MS,
  UPDATE_POLL_STEP_MS,
  aboutFacts,
  authServerLine,
  canRename,
  credentialsComplete,
  deviceLoginValue,
  importToast,
  readSettings,
  readUpdate,
  scanOutcome,
  updateButton,
  updateStatusText,
  type AuthServerLine,
  type QrHit,
  type ScanSource,
  type UpdateView,
} from '../settings';
import { confirmDialog, promptDialog } from '../ui/dialogs';
import { Icon } from '../ui/icons';
import { Switch } from '../ui/Switch';
import { toast, toastError } from '../ui/toast';
import type { ScreenProps } from './index';
import './settings.css';

type Json = Record<string, unknown>;

interface Credentials {
  has: boolean;
  username: string | null;
}

const readCredentials = (r: Json): Credentials => ({
  has: r.has_credentials === true,
  username: typeof r.username === 'string' ? r.username : null,
});

const textOr = (value: unknown): string => (typeof value === 'string' && value !== '' ? value : DASH);

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function Row(props: { label: string; line?: string; children: ComponentChildren; testid?: string }) {
  return (
    <div class="settings-row" data-testid={props.testid}>
      <div class="settings-label">
        <div class="settings-name">{props.label}</div>
        {props.line ? <div class="settings-line muted">{props.line}</div> : null}
      </div>
      <div class="settings-value">{props.children}</div>
    </div>
  );
}

function Section(props: { title: string; children: ComponentChildren }) {
  return (
    <section class="settings-section" aria-label={props.title}>
      <h3 class="settings-section-title">{props.title}</h3>
      {props.children}
    </section>
  );
}

// A switch that flips at once, sends the new value, and flips back when the node refuses it.
async function flip(
  next: boolean,
  set: (v: boolean) => void,
  send: () => Promise<unknown>,
  okText: (v: boolean) => string,
): Promise<void> {
  set(next);
  try {
    await send();
    toast(okText(next));
  } catch (e) {
    set(!next);
    toastError(`Could not save: ${failureText(e)}`);
  }
}

export function Settings({ go, refreshStatus }: ScreenProps) {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const [loading, setLoading] = useState(true);
  const [status, setStatus] = useState<Json | null>(null);
  const [info, setInfo] = useState<Json | null>(null);
  const [accountPath, setAccountPath] = useState<string | null>(null);
  const [creds, setCreds] = useState<Credentials>({ has: false, username: null });
  const [update, setUpdate] = useState<UpdateView | null>(null);

  const [downloadDir, setDownloadDir] = useState('');
  const [acceptIncoming, setAcceptIncoming] = useState(false);
  const [acceptBackups, setAcceptBackups] = useState(true);
  const [vpnField, setVpnField] = useState('');
  const [vpnDetected, setVpnDetected] = useState<string | null>(null);
  const [deviceName, setDeviceName] = useState('');
  const [currentName, setCurrentName] = useState('');
  const [lock, setLock] = useState(false);
  const [discoverable, setDiscoverable] = useState(true);
  const [authLine, setAuthLine] = useState<AuthServerLine>({ dot: null, text: DASH });

  // The hits hold whole tunnel configurations (private keys): kept in this state only, cleared on import,
  // cancel or a new scan, and gone with the screen.
  const [hits, setHits] = useState<QrHit[]>([]);
  const [imported, setImported] = useState<{ message: string; path: string } | null>(null);

  const [picking, setPicking] = useState(false);
  const [savingDir, setSavingDir] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [loginBusy, setLoginBusy] = useState(false);
  const [scanning, setScanning] = useState<ScanSource | null>(null);
  const [importing, setImporting] = useState<number | null>(null);
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    const reads = [
      api<Json>('/api/settings').then((r) => {
        const s = readSettings(r);
        setDownloadDir(s.download_dir);
        setAcceptIncoming(s.accept_incoming);
        setAcceptBackups(s.accept_backups);
        setVpnField(s.vpn_ip);
        setVpnDetected(s.vpn_detected);
      }),
      api<Json>('/api/status').then((r) => {
        setStatus(r);
        const name = typeof r.device_name === 'string' ? r.device_name : '';
        setDeviceName(name);
        setCurrentName(name);
        setLock(r.device_lock_enabled === true);
        setDiscoverable(r.discoverable !== false);
      }),
      api<Json>('/api/auth/device-credentials-status').then((r) => setCreds(readCredentials(r))),
      api<Json>('/api/device/info').then((r) => setInfo(r)),
      api<Json>('/api/folders/account-path').then((r) =>
        setAccountPath(typeof r.account_folder_path === 'string' ? r.account_folder_path : null),
      ),
    ];
    void Promise.allSettled(reads).then(() => {
      if (alive.current) setLoading(false);
    });
    api<Json>('/api/updates/status')
      .then((r) => setUpdate(readUpdate(r)))
      .catch(() => undefined);
  }, []);

  const reloadCredentials = async () => {
    try {
      setCreds(readCredentials(await api<Json>('/api/auth/device-credentials-status')));
    } catch {
      // The change itself went through; the row shows the new state on the next visit.
    }
  };

  const checkAuthServer = async () => {
    setAuthLine({ dot: null, text: 'Checking…' });
    try {
      setAuthLine(authServerLine(await api<Json>('/api/auth/server-status')));
    } catch {
      setAuthLine(authServerLine(null));
    }
  };

  const rename = async () => {
    const name = deviceName.trim();
    setRenaming(true);
    try {
      await api('/api/device/update', { method: 'POST', body: { device_name: name } });
      setCurrentName(name);
      toast('✓ Device renamed');
      refreshStatus();
    } catch (e) {
      toastError(`Could not rename: ${failureText(e)}`);
    } finally {
      setRenaming(false);
    }
  };

  const setLogin = async () => {
    const username = await promptDialog({
      title: 'Device login',
      message: 'Device login username:',
      defaultValue: creds.username || 'admin',
    });
    if (username === null) return;
    const password = await promptDialog({ title: 'Device login', message: 'Device login password:', password: true });
    if (password === null) return;
    if (!credentialsComplete(username, password)) {
      toastError('Username and password are both required');
      return;
    }
    setLoginBusy(true);
    try {
      await api('/api/auth/set-credentials', { method: 'POST', body: { username: username.trim(), password } });
      await reloadCredentials();
      setLock(true);
      toast('✓ Device login saved');
    } catch (e) {
      toastError(`Could not save: ${failureText(e)}`);
    } finally {
      setLoginBusy(false);
    }
  };

  const removeLogin = async () => {
    const sure = await confirmDialog({
      title: 'Remove device login?',
      message:
        "This PC will no longer require a device password, and it can't be reached from a web browser. Your account login still applies.",
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!sure) return;
    setLoginBusy(true);
    try {
      await api('/api/auth/remove-credentials', { method: 'POST' });
      await reloadCredentials();
      setLock(false);
      toast('✓ Device login removed');
    } catch (e) {
      toastError(`Could not remove: ${failureText(e)}`);
    } finally {
      setLoginBusy(false);
    }
  };

  const switchLock = (next: boolean) => {
    if (next && !creds.has) {
      toastError('Set a device login first, then enable the lock.');
      return;
    }
    void flip(
      next,
      setLock,
      () => api('/api/auth/device-lock', { method: 'POST', body: { enabled: next } }),
      (v) => (v ? '✓ App lock on — this PC will ask for the device login' : '✓ App lock off'),
    );
  };

  const switchDiscoverable = (next: boolean) =>
    void flip(
      next,
      setDiscoverable,
      () => api('/api/device/discoverable', { method: 'POST', body: { enabled: next } }),
      (v) => (v ? '✓ Discoverable on your network' : '✓ Hidden — reachable only by its URL'),
    );

  const switchIncoming = (next: boolean) =>
    void flip(
      next,
      setAcceptIncoming,
      () => api('/api/settings', { method: 'POST', body: { accept_incoming: next } }),
      (v) => (v ? '✓ Now accepting incoming files' : '✓ Incoming files turned off'),
    );

  const switchBackups = (next: boolean) =>
    void flip(
      next,
      setAcceptBackups,
      () => api('/api/settings', { method: 'POST', body: { accept_backups: next } }),
      (v) => (v ? '✓ Accepting automatic backups' : '✓ Automatic backups turned off'),
    );

  const browse = async () => {
    setPicking(true);
    try {
      const r = await api<Json>('/api/pick-folder', { method: 'POST' });
      if (typeof r.path === 'string' && r.path !== '') setDownloadDir(r.path);
    } catch (e) {
      toastError(`Could not open folder picker: ${failureText(e)}`);
    } finally {
      setPicking(false);
    }
  };

  const saveDownloadDir = async () => {
    setSavingDir(true);
    try {
      const r = readSettings(await api<Json>('/api/settings', { method: 'POST', body: { download_dir: downloadDir } }));
      setDownloadDir(r.download_dir);
      toast('✓ Download folder saved');
    } catch (e) {
      toastError(`Could not save: ${failureText(e)}`);
    } finally {
      setSavingDir(false);
    }
  };

  const saveVpn = async () => {
    try {
      const r = readSettings(await api<Json>('/api/settings', { method: 'POST', body: { vpn_ip: vpnField } }));
      setVpnField(r.vpn_ip);
      setVpnDetected(r.vpn_detected);
      toast('✓ VPN address saved');
    } catch (e) {
      toastError(`Could not save: ${failureText(e)}`);
    }
  };

  const scan = async (source: ScanSource) => {
    setHits([]);
    setImported(null);
    setScanning(source);
    try {
      const outcome = scanOutcome(source, await api<Json>(SCAN_PATHS[source], { method: 'POST' }));
      if (outcome.kind === 'none') toastError(outcome.message);
      if (outcome.kind === 'found' && alive.current) {
        setHits(outcome.hits);
        toast(outcome.message);
      }
    } catch (e) {
      toastError(`Scan failed: ${failureText(e)}`);
    } finally {
      setScanning(null);
    }
  };

  const importHit = async (hit: QrHit, index: number) => {
    setImporting(index);
    try {
      const r = await api<Json>('/api/vpn/import', {
        method: 'POST',
        body: { config: hit.config, name: hit.suggested_name },
      });
      setHits([]);
      setImported({
        message: typeof r.message === 'string' ? r.message : '',
        path: typeof r.path === 'string' ? r.path : '',
      });
      toast(importToast(r.wireguard_installed === true));
    } catch (e) {
      toastError(`Import failed: ${failureText(e)}`);
    } finally {
      setImporting(null);
    }
  };

  const checkUpdates = async () => {
    setChecking(true);
    try {
      setUpdate(readUpdate(await api<Json>('/api/updates/check', { method: 'POST' })));
      const started = Date.now();
      while (alive.current && Date.now() - started < UPDATE_POLL_LIMIT_MS) {
        await sleep(UPDATE_POLL_STEP_MS);
        if (!alive.current) break;
        let next: UpdateView;
        try {
          next = readUpdate(await api<Json>('/api/updates/status'));
        } catch {
          continue;
        }
        setUpdate(next);
        if (next.status !== 'checking') break;
      }
    } catch (e) {
      toastError(`Update check failed: ${failureText(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    try {
      await api('/api/updates/install', { method: 'POST' });
      setUpdate((u) => ({ ...(u ?? {}), status: 'downloading' }));
      toast("Downloading update… the app will restart when it's ready.");
    } catch (e) {
      toastError(`Couldn't start install: ${failureText(e)}`);
    }
  };

  const header = (
    <header class="settings-head">
      <button type="button" class="icon-btn" title="Back to files" aria-label="Back to files" onClick={() => go('files')}>
        <Icon name="back" />
      </button>
      <h2 class="settings-title">Settings</h2>
    </header>
  );

  if (loading) {
    return (
      <section class="panel settings" data-screen="settings">
        {header}
        <div class="settings-loading muted">Loading…</div>
      </section>
    );
  }

  const busyScan = scanning !== null || importing !== null;
  const updateBtn = updateButton(update, checking);
  const about = aboutFacts(status, info, update);
  const notes = update?.notes ?? '';

  return (
    <section class="panel settings" data-screen="settings">
      {header}

      <Section title="Account">
        <Row label="Email">
          <span>{textOr(status?.account_email)}</span>
        </Row>
        <Row label="Account folder">
          <span class="mono" data-testid="account-folder">
            {textOr(accountPath)}
          </span>
        </Row>
        <Row label="Auth server">
          <span data-testid="auth-server-line">
            {authLine.dot ? <span class={`status-dot ${authLine.dot}`} data-dot={authLine.dot} aria-hidden="true" /> : null}
            {authLine.text}
          </span>
          <button type="button" class="btn btn-sm" onClick={checkAuthServer}>
            Check
          </button>
        </Row>
      </Section>

      <Section title="This device">
        <Row label="Device name">
          <input
            class="input"
            type="text"
            aria-label="Device name"
            value={deviceName}
            onInput={(e) => setDeviceName(e.currentTarget.value)}
          />
          <button
            type="button"
            class="btn btn-sm btn-primary"
            disabled={renaming || !canRename(deviceName, currentName)}
            onClick={rename}
          >
            {renaming ? 'Saving…' : 'Rename'}
          </button>
        </Row>
        <Row
          label="Device login"
          line="Gates browser access to this device; optional lock for this app"
          testid="device-login-row"
        >
          <span data-testid="device-login-value">{deviceLoginValue(creds.has, creds.username)}</span>
          <button type="button" class="btn btn-sm" disabled={loginBusy} onClick={setLogin}>
            {creds.has ? 'Change' : 'Set'}
          </button>
          {creds.has ? (
            <button type="button" class="btn btn-sm btn-danger" disabled={loginBusy} onClick={removeLogin}>
              Remove
            </button>
          ) : null}
        </Row>
        {creds.has ? (
          <Row label="Lock this app on this PC" line="Require the device login each time this app opens here">
            <Switch checked={lock} onChange={switchLock} label="Lock this app on this PC" />
          </Row>
        ) : null}
        <Row label="Discoverable on your network" line="Broadcast this device's address so your other devices can find it">
          <Switch checked={discoverable} onChange={switchDiscoverable} label="Discoverable on your network" />
        </Row>
        <Row label="Device ID">
          <span class="mono">{textOr(status?.device_id)}</span>
        </Row>
      </Section>

      <Section title="Files & receiving">
        <Row label="Download folder">
          <input
            class="input settings-wide"
            type="text"
            aria-label="Download folder"
            placeholder="C:\Users\you\Downloads"
            value={downloadDir}
            onInput={(e) => setDownloadDir(e.currentTarget.value)}
          />
          <button type="button" class="btn btn-sm" disabled={picking} onClick={browse}>
            {picking ? '…' : 'Browse'}
          </button>
          <button type="button" class="btn btn-sm btn-primary" disabled={savingDir} onClick={saveDownloadDir}>
            {savingDir ? '…' : 'Save'}
          </button>
        </Row>
        <Row label="Accept incoming files">
          <Switch checked={acceptIncoming} onChange={switchIncoming} label="Accept incoming files" />
        </Row>
        <Row label="Accept automatic backups" line="Let your other devices back up folders to this one">
          <Switch checked={acceptBackups} onChange={switchBackups} label="Accept automatic backups" />
        </Row>
      </Section>

      <Section title="VPN — cross-network transfer">
        <Row label="Detected VPN address">
          <span class="mono" data-testid="vpn-detected">
            {vpnDetected ?? 'None — not on a mesh VPN'}
          </span>
        </Row>
        <Row label="Manual override">
          <input
            class="input"
            type="text"
            aria-label="Manual override"
            placeholder="Auto-detect (e.g. Tailscale 100.x)"
            value={vpnField}
            onInput={(e) => setVpnField(e.currentTarget.value)}
          />
          <button type="button" class="btn btn-sm btn-primary" onClick={saveVpn}>
            Save
          </button>
        </Row>
        <Row label="Import from QR">
          <button
            type="button"
            class="btn btn-sm"
            title="Snip the QR with Win+Shift+S, then click"
            disabled={busyScan}
            onClick={() => void scan('clipboard')}
          >
            {scanning === 'clipboard' ? 'Reading…' : 'From clipboard'}
          </button>
          <button
            type="button"
            class="btn btn-sm"
            title="Open a saved screenshot of the QR"
            disabled={busyScan}
            onClick={() => void scan('file')}
          >
            {scanning === 'file' ? 'Reading…' : 'From image…'}
          </button>
          <button
            type="button"
            class="btn btn-sm"
            title="Capture all monitors and look for a QR"
            disabled={busyScan}
            onClick={() => void scan('screen')}
          >
            {scanning === 'screen' ? 'Scanning…' : 'Whole screen'}
          </button>
        </Row>
        {hits.length > 0 ? (
          <div class="qr-hits">
            {hits.map((hit, i) => (
              <div class="qr-hit" key={i} data-testid="qr-hit">
                <div class="qr-hit-facts">
                  <div>
                    <span class="muted">Tunnel address</span> <span class="mono">{hit.address ?? DASH}</span>
                  </div>
                  <div>
                    <span class="muted">Peer endpoint</span> <span class="mono">{hit.endpoint ?? DASH}</span>
                  </div>
                  {hit.allowed_ips ? (
                    <div>
                      <span class="muted">Allowed IPs</span> <span class="mono">{hit.allowed_ips}</span>
                    </div>
                  ) : null}
                </div>
                <button
                  type="button"
                  class="btn btn-sm btn-primary"
                  disabled={importing !== null}
                  onClick={() => void importHit(hit, i)}
                >
                  {importing === i ? 'Importing…' : 'Import & open WireGuard'}
                </button>
              </div>
            ))}
            <button type="button" class="link" disabled={importing !== null} onClick={() => setHits([])}>
              Cancel
            </button>
          </div>
        ) : null}
        {imported ? (
          <div class="qr-result" data-testid="import-result">
            {imported.message}
            <br />
            {`Saved to: ${imported.path}`}
          </div>
        ) : null}
        <p class="settings-help muted">
          {"Import a WireGuard tunnel from a QR (e.g. UniFi's Add Client page): the most reliable way is to "}
          <b>snip the QR with Win+Shift+S</b>
          {' and click '}
          <b>From clipboard</b>
          {'. You can also open a saved screenshot with '}
          <b>From image…</b>
          {', or try '}
          <b>Whole screen</b>
          {
            " (small QRs may be missed). Otherwise, put your devices on the same mesh VPN (Tailscale, ZeroTier, WireGuard) and they'll reach each other automatically. Consumer VPNs (NordVPN, etc.) won't work."
          }
        </p>
      </Section>

      <Section title="Software update">
        <Row label="Status">
          <span data-testid="update-status">{updateStatusText(update, checking)}</span>
          <button
            type="button"
            class="btn btn-sm btn-primary"
            disabled={updateBtn.disabled}
            onClick={() => void (updateBtn.action === 'install' ? install() : checkUpdates())}
          >
            {updateBtn.label}
          </button>
        </Row>
        {notes && update?.available === true ? (
          <Row label="What's new">
            <div class="settings-notes">{notes}</div>
          </Row>
        ) : null}
      </Section>

      <Section title="About">
        <Row label="Version">
          <span>{about.version}</span>
        </Row>
        <Row label="Platform">
          <span>{about.platform}</span>
        </Row>
        <Row label="Address">
          <span class="mono">{about.address}</span>
        </Row>
        <Row label="Network devices">
          <span>{about.networkSize}</span>
        </Row>
      </Section>
    </section>
  );
}
