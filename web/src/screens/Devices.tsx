// The account's other devices: the side bar's short list and the "devices" screen with search and pins. Both
// open the remote browser for a device.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import {
  NODE_POLL_MS,
  PINS_EVENT,
  SIDEBAR_LIMIT,
  filterDevices,
  isMobile,
  isOnline,
  isVpn,
  otherNodes,
  seeAllText,
  shownAddress,
  sortDevices,
  togglePinned,
  type DeviceNode,
} from '../devices';
import { PINNED_DEVICES_KEY, readPinnedDevices } from '../storage';
import { usePoll } from '../ui/hooks';
import { Icon } from '../ui/icons';
import type { ScreenProps } from './index';
import { RemoteBrowser, type RemoteDevice } from './RemoteBrowser';
import './devices.css';

// The other devices, asked for at once and every 10 s; a failed request leaves the last list.
function useNodes(): DeviceNode[] {
  const [nodes, setNodes] = useState<DeviceNode[]>([]);
  usePoll(() => {
    api<unknown>('/api/network/nodes')
      .then((reply) => {
        if (Array.isArray(reply)) setNodes(otherNodes(reply));
      })
      .catch(() => undefined);
  }, NODE_POLL_MS);
  return nodes;
}

// The pinned device ids, kept in step with every change made on this page (or in another tab).
function usePins(): ReadonlySet<string> {
  const [pins, setPins] = useState<ReadonlySet<string>>(readPinnedDevices);
  useEffect(() => {
    const reread = () => setPins(readPinnedDevices());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === PINNED_DEVICES_KEY) reread();
    };
    window.addEventListener(PINS_EVENT, reread);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(PINS_EVENT, reread);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return pins;
}

const remoteOf = (node: DeviceNode): RemoteDevice => ({
  device_id: node.device_id,
  device_name: node.device_name,
  mobile: isMobile(node),
});

function DeviceIcon({ node }: { node: DeviceNode }) {
  return <Icon name={isMobile(node) ? 'phone' : 'desktop'} />;
}

const VpnTag = ({ node }: { node: DeviceNode }) => (isVpn(node) ? <span class="vpn-tag">VPN</span> : null);

const liveDot = (node: DeviceNode) => (isOnline(node) ? 'live-dot' : 'live-dot off');

// Below the side bar's first group: at most five devices, pinned first, and the way to all of them.
export function SidebarDevices({ onSeeAll }: { onSeeAll: () => void }) {
  const nodes = useNodes();
  const pins = usePins();
  const [browsing, setBrowsing] = useState<RemoteDevice | null>(null);
  const shown = sortDevices(nodes, pins).slice(0, SIDEBAR_LIMIT);

  return (
    <div class="side-devices">
      <div class="side-group-title side-devices-title">
        <span>Devices</span>
        <span class="count-badge" data-testid="device-count">
          {nodes.length}
        </span>
      </div>
      {shown.length === 0 ? <div class="side-devices-none muted">No other devices online</div> : null}
      {shown.map((node, i) => {
        const open = () => setBrowsing(remoteOf(node));
        return (
          <div
            key={node.device_id || `#${i}`}
            class={isOnline(node) ? 'side-device' : 'side-device offline'}
            data-device-id={node.device_id}
          >
            <button type="button" class="side-device-main" onClick={open}>
              <span class="side-device-icon">
                <DeviceIcon node={node} />
              </span>
              <span class="side-text">
                <span class="side-device-name">
                  <span class="side-device-label" title={node.device_name}>
                    {node.device_name}
                  </span>
                  {pins.has(node.device_id) ? <Icon name="star" class="pin-star" /> : null}
                  <VpnTag node={node} />
                </span>
                <span class="side-sub">{shownAddress(node)}</span>
              </span>
            </button>
            <button
              type="button"
              class="icon-btn side-device-send"
              title={`Browse & send to ${node.device_name}`}
              aria-label={`Browse & send to ${node.device_name}`}
              onClick={open}
            >
              <Icon name="send" />
            </button>
            <span class={liveDot(node)} />
          </div>
        );
      })}
      {nodes.length > 0 ? (
        <button type="button" class="link side-see-all" onClick={onSeeAll}>
          {seeAllText(nodes.length)}
        </button>
      ) : null}
      {browsing ? <RemoteBrowser key={browsing.device_id} device={browsing} onClose={() => setBrowsing(null)} /> : null}
    </div>
  );
}

// The "devices" screen.
export function Devices(_props: ScreenProps) {
  const nodes = useNodes();
  const pins = usePins();
  const [query, setQuery] = useState('');
  const [browsing, setBrowsing] = useState<RemoteDevice | null>(null);
  const shown = sortDevices(filterDevices(nodes, query), pins);
  const searching = query.trim() !== '';

  return (
    <section class="panel devices" data-screen="devices">
      <header class="devices-head">
        <div>
          <h2 class="devices-title">Devices</h2>
          <div class="muted" data-testid="devices-count">{`${nodes.length} on your network`}</div>
        </div>
        <span class="spacer" />
        <label class="devices-search">
          <Icon name="search" />
          <input
            class="input"
            type="search"
            placeholder="Search devices…"
            aria-label="Search devices"
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
          />
        </label>
      </header>

      {shown.length === 0 ? (
        <div class="devices-empty">
          <Icon name="net" />
          <div class="devices-empty-title">{searching ? 'No matching devices' : 'No other devices yet'}</div>
          <div class="muted">
            {searching
              ? 'Try a different name or IP.'
              : "Open Tessary on another device on your account and network — it'll appear here."}
          </div>
        </div>
      ) : (
        <ul class="device-cards">
          {shown.map((node, i) => {
            const pinned = pins.has(node.device_id);
            const online = isOnline(node);
            const line = [online ? 'Online' : 'Offline', shownAddress(node)];
            if (node.platform_type) line.push(node.platform_type);
            return (
              <li
                key={node.device_id || `#${i}`}
                class={online ? 'device-card' : 'device-card offline'}
                data-device-id={node.device_id}
              >
                <button
                  type="button"
                  class={pinned ? 'icon-btn pin-btn on' : 'icon-btn pin-btn'}
                  title={pinned ? 'Unpin from sidebar' : 'Pin to sidebar'}
                  aria-label={pinned ? 'Unpin from sidebar' : 'Pin to sidebar'}
                  aria-pressed={pinned ? 'true' : 'false'}
                  onClick={() => togglePinned(node.device_id)}
                >
                  <Icon name="star" />
                </button>
                <span class="device-card-icon">
                  <DeviceIcon node={node} />
                </span>
                <div class="device-card-name">
                  <span>{node.device_name}</span>
                  <VpnTag node={node} />
                </div>
                <div class="device-card-line muted">
                  <span class={liveDot(node)} />
                  <span>{line.join(' · ')}</span>
                </div>
                <button
                  type="button"
                  class="btn btn-sm btn-primary"
                  disabled={!online}
                  onClick={() => setBrowsing(remoteOf(node))}
                >
                  <Icon name="send" />
                  Browse & send
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {browsing ? <RemoteBrowser key={browsing.device_id} device={browsing} onClose={() => setBrowsing(null)} /> : null}
    </section>
  );
}
