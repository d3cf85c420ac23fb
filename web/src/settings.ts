// The settings screen's texts and readings of the node's replies: everything here is a pure function of what
// the node answered, so the screen only wires calls to state.

export const DASH = '—';
export const SNIP_KEYS = 'Win+Shift+S';
export const UPDATE_POLL_STEP_MS = 1500;
export const UPDATE_POLL_LIMIT_MS = 20_000;

const str = (value: unknown): string | null => (typeof value === 'string' ? value : null);

// GET /api/settings, with the screen's defaults for missing members.
export interface SettingsValues {
  download_dir: string;
  accept_incoming: boolean;
  accept_backups: boolean;
  vpn_ip: string;
  vpn_detected: string | null;
}

export function readSettings(reply: unknown): SettingsValues {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  return {
    download_dir: str(r.download_dir) ?? '',
    accept_incoming: r.accept_incoming === true,
    accept_backups: r.accept_backups !== false,
    vpn_ip: str(r.vpn_ip) ?? '',
    vpn_detected: str(r.vpn_detected) || null,
  };
}

// The auth server's line after "Check": a coloured dot (drawn, so it shows without an emoji font), the status,
// and the response time when there is one. A failed request reads as unreachable.
export type Dot = 'green' | 'red' | 'orange';
export interface AuthServerLine {
  dot: Dot | null;
  text: string;
}

export function authServerLine(reply: { status?: unknown; response_time?: unknown } | null): AuthServerLine {
  if (!reply) return { dot: 'red', text: 'unreachable' };
  const status = typeof reply.status === 'string' ? reply.status : String(reply.status ?? '');
  const dot: Dot = status === 'healthy' ? 'green' : status === 'unreachable' ? 'red' : 'orange';
  const time = reply.response_time;
  const shownTime = typeof time === 'number' || (typeof time === 'string' && time !== '') ? ` · ${time} ms` : '';
  return { dot, text: `${status}${shownTime}` };
}

// "Set" with the username when there is one, else "Not set".
export function deviceLoginValue(has: boolean, username: string | null): string {
  if (!has) return 'Not set';
  return username ? `Set · ${username}` : 'Set';
}

// The rename button is live only for a new, non-blank name.
export const canRename = (field: string, current: string): boolean => {
  const name = field.trim();
  return name !== '' && name !== current;
};

// A device login needs a username with more than blanks and a password that is not empty.
export const credentialsComplete = (username: string, password: string): boolean =>
  username.trim() !== '' && password !== '';

// One QR hit as the scan calls report it; `config` is the whole configuration text, a secret.
export interface QrHit {
  suggested_name: string;
  address: string | null;
  endpoint: string | null;
  allowed_ips: string | null;
  config: string;
}

export function readHits(found: unknown): QrHit[] {
  if (!Array.isArray(found)) return [];
  const hits: QrHit[] = [];
  for (const item of found) {
    if (!item || typeof item !== 'object') continue;
    const h = item as Record<string, unknown>;
    const config = str(h.config);
    if (!config) continue;
    hits.push({
      suggested_name: str(h.suggested_name) ?? '',
      address: str(h.address) || null,
      endpoint: str(h.endpoint) || null,
      allowed_ips: str(h.allowed_ips) || null,
      config,
    });
  }
  return hits;
}

export type ScanSource = 'clipboard' | 'file' | 'screen';

export const SCAN_PATHS: Record<ScanSource, string> = {
  clipboard: '/api/vpn/scan-clipboard',
  file: '/api/vpn/scan-file',
  screen: '/api/vpn/scan-qr',
};

// What a scan reply means: nothing to say (a closed dialog), an error toast, or hits with their toast.
export type ScanOutcome =
  | { kind: 'cancelled' }
  | { kind: 'none'; message: string }
  | { kind: 'found'; hits: QrHit[]; message: string };

export function scanOutcome(source: ScanSource, reply: unknown): ScanOutcome {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  if (source === 'file' && r.cancelled === true) return { kind: 'cancelled' };
  const hits = readHits(r.found);
  if (hits.length === 0) {
    const hint = str(r.hint);
    let message: string;
    if (source === 'screen') {
      message =
        hint ||
        `No WireGuard QR found on screen. It may be too small or covered — try snipping it (${SNIP_KEYS}) and using From clipboard.`;
    } else if (source === 'clipboard') {
      message = `No QR in the clipboard image. Snip the QR (${SNIP_KEYS}) so it fills the crop, then try again.`;
    } else {
      message = 'No QR code found in that image.';
    }
    return { kind: 'none', message };
  }
  const n = hits.length;
  return { kind: 'found', hits, message: `✓ Found ${n} WireGuard QR${n === 1 ? '' : 's'}` };
}

export const importToast = (wireguardInstalled: boolean): string =>
  wireguardInstalled
    ? '✓ Config saved — Import it in WireGuard, then Activate'
    : '✓ Config saved — install WireGuard, then import again';

// The update status as the node reports it.
export interface UpdateView {
  status?: string | null;
  available?: boolean;
  version?: string | null;
  notes?: string | null;
  current_version?: string | null;
}

export function readUpdate(reply: unknown): UpdateView {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  return {
    status: str(r.status),
    available: r.available === true,
    version: str(r.version),
    notes: str(r.notes),
    current_version: str(r.current_version),
  };
}

export function updateStatusText(update: UpdateView | null, checking: boolean): string {
  const status = update?.status ?? null;
  if (checking || status === 'checking') return 'Checking for updates…';
  if (!status) return DASH;
  switch (status) {
    case 'available':
      return `Update available: ${update?.version ?? ''}`;
    case 'downloading':
      return 'Downloading… the app will restart';
    case 'up_to_date':
      return "You're on the latest version";
    case 'error':
      return "Couldn't reach the update server";
    default:
      return 'Ready';
  }
}

// The one button of the update row.
export function updateButton(
  update: UpdateView | null,
  checking: boolean,
): { action: 'install' | 'check'; label: string; disabled: boolean } {
  if (update?.available === true) {
    const downloading = update.status === 'downloading';
    return { action: 'install', label: downloading ? 'Downloading…' : 'Install & restart', disabled: downloading };
  }
  return { action: 'check', label: checking ? 'Checking…' : 'Check for updates', disabled: checking };
}

// The About section from the status, the device info and the update status.
export interface AboutFacts {
  version: string;
  platform: string;
  address: string;
  networkSize: string;
}

export function aboutFacts(
  status: Record<string, unknown> | null,
  info: Record<string, unknown> | null,
  update: UpdateView | null,
): AboutFacts {
  const version = update?.current_version || str(info?.version) || DASH;
  const platform = str(status?.platform) || str(info?.platform_type) || DASH;
  const ip = str(status?.ip_address);
  const port = info?.port;
  const hasPort = typeof port === 'number' || (typeof port === 'string' && port !== '');
  const address = ip ? (hasPort ? `${ip}:${port}` : ip) : DASH;
  const size = info?.network_size;
  const networkSize = typeof size === 'number' || typeof size === 'string' ? String(size) : DASH;
  return { version, platform, address, networkSize };
}
