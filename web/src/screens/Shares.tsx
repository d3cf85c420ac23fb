// The "Network shares" screen: this PC's network shares, the shares of the account's other online devices, and
// (on request) any host of the local network.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../api';
import {
  CONNECT_PLACEHOLDER,
  MODES,
  canMapDrives,
  connectPath,
  hostsOf,
  isHostPath,
  isHostSharePath,
  localSharesOf,
  onlineOthers,
  remoteKey,
  remoteSharesOf,
  remoteSharesUrl,
  sharesCountText,
  type DeviceGroup,
  type LocalShare,
  type ModeName,
  type NetworkHost,
  type RemoteShare,
} from '../shares';
import { confirmDialog } from '../ui/dialogs';
import { Icon, type IconName } from '../ui/icons';
import { toast, toastError } from '../ui/toast';
import type { ScreenProps } from './index';
import './shares.css';

const post = <T = unknown,>(path: string, body: Record<string, unknown>) => api<T>(path, { method: 'POST', body });
const openPath = (path: string) => post('/api/open-path', { path });

async function copyPath(unc: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(unc);
    toast('✓ Network path copied');
  } catch {
    toastError("Couldn't copy the path");
  }
}

// Every device's shares at once; a device that cannot be asked keeps its failure text. A failed node list
// gives no groups.
async function loadGroups(): Promise<DeviceGroup[]> {
  let nodes;
  try {
    nodes = onlineOthers(await api<unknown>('/api/network/nodes'));
  } catch {
    return [];
  }
  return Promise.all(
    nodes.map(async (node) => {
      try {
        return { node, shares: remoteSharesOf(await api<unknown>(remoteSharesUrl(node.device_id))), error: null };
      } catch (e) {
        return { node, shares: [], error: failureText(e) };
      }
    }),
  );
}

function Badge({ children, kind }: { children: string; kind?: string }) {
  return <span class={kind ? `share-badge ${kind}` : 'share-badge'}>{children}</span>;
}

interface ShareButtonProps {
  icon: IconName;
  title: string;
  label: string;
  disabled?: boolean;
  danger?: boolean;
  onClick: () => void;
}

function ShareButton({ icon, title, label, disabled, danger, onClick }: ShareButtonProps) {
  return (
    <button type="button" class={danger ? 'btn btn-sm btn-danger' : 'btn btn-sm'} title={title} disabled={disabled} onClick={onClick}>
      <Icon name={icon} />
      {label}
    </button>
  );
}

export function Shares(_props: ScreenProps) {
  const [shares, setShares] = useState<LocalShare[]>([]);
  const [loading, setLoading] = useState(true);
  const [groups, setGroups] = useState<DeviceGroup[]>([]);
  const [groupsLoading, setGroupsLoading] = useState(true);
  const [platform, setPlatform] = useState<unknown>('');
  const [mode, setMode] = useState<ModeName>('devices');
  const [hosts, setHosts] = useState<NetworkHost[]>([]);
  const [hostsLoading, setHostsLoading] = useState(false);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadLocal = async () => {
    try {
      const reply = await api<unknown>('/api/smb/shares');
      if (alive.current) setShares(localSharesOf(reply));
    } catch (e) {
      toastError(failureText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  const loadDevices = async () => {
    const found = await loadGroups();
    if (!alive.current) return;
    setGroups(found);
    setGroupsLoading(false);
  };

  const refresh = () => {
    setLoading(true);
    void loadLocal();
    void loadDevices();
  };

  useEffect(() => {
    api<{ platform?: unknown }>('/api/status')
      .then((s) => alive.current && setPlatform(s.platform))
      .catch(() => undefined);
    void loadLocal();
    void loadDevices();
  }, []);

  // The hosts are asked for each time "Any device" is switched on.
  const chooseMode = (next: ModeName) => {
    if (next === mode) return;
    setMode(next);
    if (next !== 'any') return;
    setHostsLoading(true);
    api<unknown>('/api/smb/network-hosts')
      .then((reply) => alive.current && setHosts(hostsOf(reply)))
      .catch(() => alive.current && setHosts([]))
      .finally(() => alive.current && setHostsLoading(false));
  };

  // Runs an action under a busy key; its failure is an error toast with the node's text.
  const underKey = async (key: string, run: () => Promise<void>) => {
    setBusy(key);
    try {
      await run();
    } catch (e) {
      toastError(failureText(e));
    } finally {
      if (alive.current) setBusy((current) => (current === key ? null : current));
    }
  };

  const mapHere = (unc: string) =>
    underKey(remoteKey(unc), async () => {
      const reply = await post<{ letter?: unknown }>('/api/smb/map', { unc });
      toast(`✓ Mapped to drive ${typeof reply.letter === 'string' ? reply.letter : ''}:`);
    });

  const openElsewhere = (path: string) => openPath(path).catch((e) => toastError(failureText(e)));

  // ---- This PC's shares ----

  const openLocal = (share: LocalShare) =>
    openPath(share.unc).catch((e) => toastError(`Couldn't open: ${failureText(e)}`));

  const pin = (share: LocalShare) =>
    underKey(share.name, async () => {
      await post('/api/smb/pin', { unc: share.unc, name: share.name });
      toast(`✓ Pinned "${share.name}" to Quick Access`);
    });

  const map = (share: LocalShare) =>
    underKey(share.name, async () => {
      const reply = await post<{ letter?: unknown }>('/api/smb/map', { unc: share.unc });
      toast(`✓ Mapped to drive ${typeof reply.letter === 'string' ? reply.letter : ''}:`);
      await loadLocal();
    });

  const unmap = (share: LocalShare, letter: string) =>
    underKey(share.name, async () => {
      await post('/api/smb/unmap', { letter });
      toast(`✓ Unmapped drive ${letter}:`);
      await loadLocal();
    });

  const stop = async (share: LocalShare) => {
    const ok = await confirmDialog({
      title: 'Stop this network share?',
      message: `"${share.name}" will no longer be shared on the network.\n\nThe folder and its files are not deleted.`,
      confirmLabel: 'Stop sharing',
      danger: true,
    });
    if (!ok) return;
    await underKey(share.name, async () => {
      await post('/api/smb/stop', { name: share.name });
      toast(`✓ Stopped sharing "${share.name}"`);
      await loadLocal();
    });
  };

  const mapsDrives = canMapDrives(platform);
  const location = connectPath(typed);
  const blank = typed.trim() === '';

  return (
    <section class="panel shares" data-screen="shares">
      <header class="shares-head">
        <div>
          <h2 class="shares-title">Network shares</h2>
          <div class="muted" data-testid="shares-count">
            {loading ? '…' : sharesCountText(shares.length)}
          </div>
        </div>
        <span class="spacer" />
        <button type="button" class="btn btn-sm" onClick={refresh}>
          <Icon name="refresh" />
          Refresh
        </button>
      </header>

      {!loading && shares.length === 0 ? (
        <div class="empty-tile">
          <Icon name="net" />
          <div class="empty-tile-title">No network shares yet</div>
          <div class="muted">
            Open a folder's Manage panel and choose "Share on network (SMB)" to make it reachable from other computers
            on your LAN. Active shares show up here.
          </div>
        </div>
      ) : (
        <ul class="share-cards" aria-label="Shares on this PC">
          {shares.map((share, i) => {
            const letter = share.mapped_letter;
            const taken = busy === share.name;
            return (
              <li key={share.name || `#${i}`} class="share-card" data-share={share.name}>
                <div class="share-card-icon">
                  <Icon name="net" />
                </div>
                <div class="share-card-text">
                  <div class="share-name">
                    <span class="share-name-text">{share.name}</span>
                    {share.is_app ? <Badge kind="share-badge-app">In app</Badge> : null}
                    {share.private ? <Badge>Private</Badge> : null}
                    {share.read_only ? <Badge>Read-only</Badge> : null}
                    {letter ? <Badge kind="share-badge-drive">{`Drive ${letter}:`}</Badge> : null}
                  </div>
                  <div class="share-path muted">{share.path || '—'}</div>
                  <div class="share-unc" title="Network path — enter this in File Explorer on another PC">
                    {share.unc}
                  </div>
                </div>
                <div class="share-actions">
                  <ShareButton
                    icon="folder"
                    title="Open in File Explorer"
                    label="Open"
                    onClick={() => void openLocal(share)}
                  />
                  <ShareButton
                    icon="pin"
                    title="Pin to File Explorer's Quick Access"
                    label="Pin"
                    disabled={taken}
                    onClick={() => void pin(share)}
                  />
                  <ShareButton
                    icon="link"
                    title="Copy the network path"
                    label="Copy path"
                    onClick={() => void copyPath(share.unc)}
                  />
                  {letter ? (
                    <ShareButton
                      icon="x"
                      title={`Remove drive ${letter}: from This PC`}
                      label={`Unmap ${letter}:`}
                      disabled={taken}
                      onClick={() => void unmap(share, letter)}
                    />
                  ) : mapsDrives ? (
                    <ShareButton
                      icon="install"
                      title="Add this share as a drive letter in This PC"
                      label="Map drive"
                      disabled={taken}
                      onClick={() => void map(share)}
                    />
                  ) : null}
                  <ShareButton
                    icon="trash"
                    title="Stop sharing on the network"
                    label="Stop"
                    disabled={taken}
                    danger
                    onClick={() => void stop(share)}
                  />
                </div>
              </li>
            );
          })}
        </ul>
      )}

      <section class="shares-others">
        <div class="shares-others-head">
          <h3>Other devices</h3>
          <div class="shares-segments" role="group" aria-label="Other devices">
            {MODES.map((m) => (
              <button
                type="button"
                key={m.mode}
                class={mode === m.mode ? 'shares-segment on' : 'shares-segment'}
                aria-pressed={mode === m.mode ? 'true' : 'false'}
                onClick={() => chooseMode(m.mode)}
              >
                {m.label}
              </button>
            ))}
          </div>
        </div>
        <div class="muted shares-caption">{MODES.find((m) => m.mode === mode)!.caption}</div>

        {groupsLoading ? (
          <div class="muted shares-note">Looking for shares on your other devices…</div>
        ) : groups.length === 0 ? (
          <div class="muted shares-note">No other devices are online right now.</div>
        ) : (
          groups.map((group, i) => (
            <div class="share-group" key={group.node.device_id || `#${i}`} data-device-id={group.node.device_id}>
              <div class="share-group-head">
                <Icon name="desktop" />
                <span class="share-group-name">{group.node.device_name}</span>
                <span class="muted share-group-address">{group.node.ip_address}</span>
              </div>
              {group.error !== null ? (
                <div class="muted shares-note">Couldn't reach this device directly — it may be on another network.</div>
              ) : group.shares.length === 0 ? (
                <div class="muted shares-note">This device isn't sharing any folders on the network.</div>
              ) : (
                <ul class="share-cards">
                  {group.shares.map((share, j) => (
                    <RemoteShareCard
                      key={`${share.unc}#${j}`}
                      share={share}
                      busy={busy === remoteKey(share.unc)}
                      onOpen={() => void openElsewhere(share.unc)}
                      onMap={() => void mapHere(share.unc)}
                    />
                  ))}
                </ul>
              )}
            </div>
          ))
        )}

        {mode === 'any' ? (
          <>
            <div class="shares-connect">
              <h4>Connect to a network location</h4>
              <div class="shares-connect-row">
                <input
                  class="input"
                  type="text"
                  aria-label="Connect to a network location"
                  placeholder={CONNECT_PLACEHOLDER}
                  value={typed}
                  onInput={(e) => setTyped(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !blank) void openElsewhere(location);
                  }}
                />
                <ShareButton
                  icon="folder"
                  title="Open this location in your file manager"
                  label="Open"
                  disabled={blank}
                  onClick={() => void openElsewhere(location)}
                />
                <ShareButton
                  icon="install"
                  title="Map this location to a drive letter"
                  label="Map here"
                  disabled={blank || busy === remoteKey(location)}
                  onClick={() => void mapHere(location)}
                />
              </div>
              <div class="muted shares-hint">
                Type any computer or NAS on your network. You'll be asked for its username and password if it needs one.
              </div>
            </div>

            <div class="shares-found">
              <h4>
                Found on your network <span class="share-badge">best-effort</span>
              </h4>
              {hostsLoading ? (
                <div class="muted shares-note">Scanning the network…</div>
              ) : hosts.length === 0 ? (
                <div class="muted shares-note">
                  Nothing detected automatically. Use "Connect to a network location" above to reach a device by name.
                </div>
              ) : (
                <ul class="share-cards">
                  {hosts.map((host, i) => (
                    <li key={`${host.unc}#${i}`} class="share-card host-card" data-host={host.name}>
                      <div class="share-card-icon">
                        <Icon name="desktop" />
                      </div>
                      <div class="share-card-text">
                        <div class="share-name">
                          <span class="share-name-text">{host.name}</span>
                        </div>
                        <div class="share-unc">{host.unc}</div>
                      </div>
                      <div class="share-actions">
                        {isHostPath(host.unc) ? (
                          <ShareButton
                            icon="folder"
                            title="Open this computer to see its shares"
                            label="Open"
                            onClick={() => void openElsewhere(host.unc)}
                          />
                        ) : null}
                        <ShareButton
                          icon="link"
                          title="Copy the network path"
                          label="Copy path"
                          onClick={() => void copyPath(host.unc)}
                        />
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </>
        ) : null}
      </section>
    </section>
  );
}

interface RemoteShareCardProps {
  share: RemoteShare;
  busy: boolean;
  onOpen: () => void;
  onMap: () => void;
}

// A share of another device. Its path came from that device: it is opened or mapped here only when it has the
// plain \\host\share form.
function RemoteShareCard({ share, busy, onOpen, onMap }: RemoteShareCardProps) {
  const usable = isHostSharePath(share.unc);
  return (
    <li class="share-card remote-share" data-share={share.name}>
      <div class="share-card-icon">
        <Icon name="folder" />
      </div>
      <div class="share-card-text">
        <div class="share-name">
          <span class="share-name-text">{share.name}</span>
          {share.read_only ? <Badge>Read-only</Badge> : null}
        </div>
        <div class="share-unc" title="Network path on the other device">
          {share.unc}
        </div>
      </div>
      <div class="share-actions">
        {usable ? (
          <>
            <ShareButton
              icon="folder"
              title="Open in your file manager (mounts if needed)"
              label="Open"
              onClick={onOpen}
            />
            <ShareButton
              icon="install"
              title="Map this share to a drive letter on this PC"
              label="Map here"
              disabled={busy}
              onClick={onMap}
            />
          </>
        ) : null}
        <ShareButton
          icon="link"
          title="Copy the network path"
          label="Copy path"
          onClick={() => void copyPath(share.unc)}
        />
      </div>
    </li>
  );
}
