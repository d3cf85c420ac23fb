// Several real nodes of one account for the browser tests, each in a network namespace of its own (its own
// adapters, so its own device id, and a LAN and a VPN address), with the stand-in account server on the LAN
// bridge. The same ground as the C++ end-to-end harness (tests/support/netlab.*, peer_lab.*), made from here
// with `ip`; a browser started with `launchBrowser(host.name)` is that node's own window.
import { execFile, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { NODE_BINARY, STUB_BINARY, launchBrowser, prepareNodeHome, stopProcess, watchPageErrors } from './harness';

export const NODE_PORT = 8080;

const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

function ip(args: string[]): number {
  return spawnSync('ip', args, { stdio: 'ignore' }).status ?? -1;
}

function must(args: string[]): void {
  if (ip(args) !== 0) throw new Error(`peer lab: command failed: ip ${args.join(' ')}`);
}

// Why network namespaces cannot be made here, or null when they can.
export function namespacesUnavailable(): string | null {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  const probe = `tsuprobe${process.pid}`;
  if (ip(['netns', 'add', probe]) !== 0) return '`ip netns add` failed (no iproute2 or no namespace support)';
  ip(['netns', 'del', probe]);
  return null;
}

export interface TestHost {
  name: string; // also the namespace name
  lanIp: string;
  vpnIp: string;
}

export interface HttpReply {
  status: number; // 0: no reply
  text: string;
  json(): any;
}

// One HTTP call made from inside a namespace (to its own loopback: the node's own UI), by a short-lived
// node.js process entered into that namespace.
const CALL_SCRIPT = `
const [method, url, body] = process.argv.slice(1);
const init = { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body || undefined };
fetch(url, init)
  .then(async (r) => process.stdout.write(JSON.stringify({ status: r.status, text: await r.text() })))
  .catch(() => process.stdout.write(JSON.stringify({ status: 0, text: '' })));
`;

export function callFrom(netns: string, method: string, url: string, body?: unknown): Promise<HttpReply> {
  const args = ['netns', 'exec', netns, process.execPath, '-e', CALL_SCRIPT, method, url];
  if (body !== undefined) args.push(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    execFile('ip', args, { timeout: 30_000, maxBuffer: 64 << 20 }, (error, stdout) => {
      if (error) return reject(new Error(`call in ${netns} failed: ${error.message}`));
      const { status, text } = JSON.parse(stdout) as { status: number; text: string };
      resolve({ status, text, json: () => JSON.parse(text) });
    });
  });
}

export interface PeerNodeOptions {
  email: string;
  password: string;
  // Members written into the settings file before the node starts (device_name, download_dir, ...).
  settings?: Record<string, unknown>;
  // Variables added to the node's environment (e.g. a PATH that starts with command stand-ins).
  env?: Record<string, string>;
  // Samba user shares of its own: `ip netns exec` puts /etc/netns/<host>/samba over /etc/samba, and that
  // configuration keeps the node's user shares in a folder under its home.
  ownUsershares?: boolean;
}

// Why a test file's lab cannot be made here (said once, naming `what` is skipped), or null when it can.
export function labUnavailable(what: string): string | null {
  const why = namespacesUnavailable();
  if (why) console.warn(`${what} browser tests skipped: network namespaces unavailable: ${why}`);
  return why;
}

// Skips the running test when the lab cannot be made.
export function skipWithoutLab(ctx: { skip: (note?: string) => never }, unavailable: string | null): void {
  if (unavailable) ctx.skip(`network namespaces unavailable, test not run: ${unavailable}`);
}

// A browser as one node's own window, with one page that records its errors.
export interface NodeWindow {
  browser: Browser;
  page: Page;
  errors: string[];
}

export interface PairWithWindowOptions {
  email: string;
  password: string;
  // What each node gets beyond its name (settings, environment...).
  extra?: [Partial<PeerNodeOptions>, Partial<PeerNodeOptions>];
  // The name B gives itself on the account and A lists it by.
  nameOfB?: string;
  // Runs once both nodes answer, before they list each other (routes the tests need, say).
  started?: (a: PeerNode, b: PeerNode) => Promise<void>;
}

// Two nodes of one account named "Study PC" (A) and "Office PC" (B) that list each other, and A's own window.
export interface PairWithWindow extends NodeWindow {
  a: PeerNode;
  b: PeerNode;
}

export interface PeerNode {
  host: TestHost;
  home: string;
  deviceId: string;
  log(): string;
  // A call as this node's own UI, over its loopback address.
  call(method: string, path: string, body?: unknown): Promise<HttpReply>;
}

export class PeerLab {
  private readonly id: number;
  private readonly lanBridge: string;
  private readonly vpnBridge: string;
  readonly lanGateway: string;
  private hosts = 0;
  private readonly namespaces: string[] = [];
  private readonly etcFolders: string[] = [];
  private readonly children: ChildProcess[] = [];
  private readonly root: string;
  private stubChild: ChildProcess | null = null;
  private readonly browsers: Browser[] = [];
  stubUrl = '';

  // Subnets 10.201.<id> (LAN) and 10.202.<id> (VPN); ids above those the C++ labs use (20 to 219), so both kinds
  // of lab can run side by side.
  constructor() {
    this.id = 220 + (process.pid % 30);
    this.lanBridge = `tul${this.id}`;
    this.vpnBridge = `tuv${this.id}`;
    this.lanGateway = `10.201.${this.id}.1`;
    this.root = mkdtempSync(join(tmpdir(), 'tessary-ui-peers-'));
    for (const [bridge, gateway] of [
      [this.lanBridge, this.lanGateway],
      [this.vpnBridge, `10.202.${this.id}.1`],
    ] as const) {
      ip(['link', 'del', bridge]);
      must(['link', 'add', bridge, 'type', 'bridge']);
      must(['addr', 'add', `${gateway}/24`, 'dev', bridge]);
      must(['link', 'set', bridge, 'up']);
    }
  }

  // The stand-in account server on the LAN bridge, with `accounts` ("email:password").
  async startStub(accounts: string[]): Promise<void> {
    const args = ['--host', this.lanGateway, ...accounts.flatMap((a) => ['--account', a])];
    const child = spawn(STUB_BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.stubChild = child;
    let out = '';
    this.stubUrl = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`account stub printed no address in 60 s: ${out}`)), 60_000);
      child.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        const match = /listening on (http:\/\/\S+)/.exec(out);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]!);
        }
      });
      child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`account stub ended (${code}) before it listened: ${out}`));
      });
    });
  }

  // A new host: a namespace with a LAN and a VPN adapter of distinct MAC addresses, its default route pointing
  // where nobody answers (so the LAN address is its outward address and nothing leaves the lab).
  addHost(): TestHost {
    const n = ++this.hosts;
    const host: TestHost = {
      name: `tsu${this.id}h${n}`,
      lanIp: `10.201.${this.id}.${10 + n}`,
      vpnIp: `10.202.${this.id}.${10 + n}`,
    };
    ip(['netns', 'del', host.name]);
    must(['netns', 'add', host.name]);
    this.namespaces.push(host.name);
    must(['-n', host.name, 'link', 'set', 'lo', 'up']);
    const hex = (v: number) => v.toString(16).padStart(2, '0');
    for (const [kind, bridge, address, tag] of [
      ['l', this.lanBridge, host.lanIp, 0x1c],
      ['v', this.vpnBridge, host.vpnIp, 0x2d],
    ] as const) {
      const outside = `tu${kind}${this.id}h${n}`;
      const inside = kind === 'l' ? 'eth0' : 'wg0';
      ip(['link', 'del', outside]);
      must(['link', 'add', outside, 'type', 'veth', 'peer', 'name', inside, 'netns', host.name]);
      must(['-n', host.name, 'link', 'set', inside, 'address', `02:${hex(tag)}:${hex(this.id)}:00:${hex(n)}:${hex(tag)}`]);
      must(['link', 'set', outside, 'master', bridge]);
      must(['link', 'set', outside, 'up']);
      must(['-n', host.name, 'addr', 'add', `${address}/24`, 'dev', inside]);
      must(['-n', host.name, 'link', 'set', inside, 'up']);
    }
    must(['-n', host.name, 'route', 'replace', 'default', 'via', `10.201.${this.id}.254`, 'dev', 'eth0']);
    return host;
  }

  // A node signed in to `email` (logged in at the stand-in server) on a new host, serving the built UI; ready
  // when it answers its status over its own loopback.
  async addNode(options: PeerNodeOptions): Promise<PeerNode> {
    const host = this.addHost();
    const home = join(this.root, host.name);
    const { dataDir, configDir, logPath, env: nodeEnv, log } = prepareNodeHome(home);
    const settings = { vpn_ip: host.vpnIp, ...options.settings };
    writeFileSync(join(dataDir, 'desktop_settings.json'), JSON.stringify(settings, null, 2), { mode: 0o600 });
    if (options.ownUsershares) {
      const shares = join(home, 'usershares');
      mkdirSync(shares, { recursive: true });
      chmodSync(shares, 0o1770);
      const etc = join('/etc/netns', host.name);
      this.etcFolders.push(etc);
      mkdirSync(join(etc, 'samba'), { recursive: true });
      writeFileSync(
        join(etc, 'samba', 'smb.conf'),
        `[global]\n  usershare path = ${shares}\n  usershare max shares = 100\n  usershare allow guests = yes\n`,
      );
    }

    const login = await fetch(`${this.stubUrl}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: options.email, password: options.password }),
    });
    if (!login.ok) throw new Error(`stand-in account server refused the login: ${login.status} ${await login.text()}`);
    writeFileSync(join(configDir, 'Tessary', 'account_session.json'), JSON.stringify(await login.json(), null, 2), {
      mode: 0o600,
    });

    const logFd = openSync(logPath, 'w');
    const env = nodeEnv({ TESSARY_PORT: String(NODE_PORT), AUTH_SERVER_URL: this.stubUrl, ...options.env });
    delete env.TESSARY_BIND;
    const child = spawn('ip', ['netns', 'exec', host.name, NODE_BINARY], {
      cwd: home,
      env,
      stdio: ['ignore', logFd, logFd],
      detached: true,
    });
    closeSync(logFd);
    this.children.push(child);
    const call = (method: string, path: string, body?: unknown) =>
      callFrom(host.name, method, `http://127.0.0.1:${NODE_PORT}${path}`, body);

    // A node under the sanitizers on a small, busy machine can take many seconds to start.
    for (const deadline = Date.now() + 60_000; Date.now() < deadline; ) {
      if (child.exitCode !== null) break;
      if (log().includes('web server listening')) {
        const status = await call('GET', '/api/status');
        const deviceId = status.status === 200 ? status.json().device_id : undefined;
        if (typeof deviceId === 'string' && deviceId) return { host, home, deviceId, log, call };
      }
      await delay(100);
    }
    throw new Error(`node on ${host.name} did not start; its log:\n${log()}`);
  }

  // The stand-in account server with one account and two signed-in nodes of it, named `names` in their settings
  // and past the device-login onboarding; `extra` adds to each node's options.
  async startPair(
    email: string,
    password: string,
    names: [string, string],
    extra: [Partial<PeerNodeOptions>, Partial<PeerNodeOptions>] = [{}, {}],
  ): Promise<[PeerNode, PeerNode]> {
    await this.startStub([`${email}:${password}`]);
    const node = (name: string, more: Partial<PeerNodeOptions>) =>
      this.addNode({
        ...more,
        email,
        password,
        settings: { device_login_onboarded: true, device_name: name, ...more.settings },
      });
    const first = await node(names[0], extra[0]);
    return [first, await node(names[1], extra[1])];
  }

  // A browser as `node`'s own window (closed with the lab), with a page of the tests' usual size.
  async openWindow(node: PeerNode): Promise<NodeWindow> {
    const browser = await launchBrowser(node.host.name);
    this.browsers.push(browser);
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
    return { browser, page, errors: watchPageErrors(page) };
  }

  // The set-up of the two-node browser tests: the pair, listing each other, and A's window.
  async startPairWithWindow(options: PairWithWindowOptions): Promise<PairWithWindow> {
    const [a, b] = await this.startPair(options.email, options.password, ['Study PC', 'Office PC'], options.extra);
    await options.started?.(a, b);
    await listEachOther(a, b, options.nameOfB ?? 'Office PC');
    return { a, b, ...(await this.openWindow(a)) };
  }

  // Closes the windows, stops every node and the stub by their own process ids, then takes the namespaces and
  // links down.
  async close(): Promise<void> {
    for (const browser of this.browsers.splice(0)) await browser.close();
    for (const child of this.children.splice(0)) await stopProcess(child, true);
    if (this.stubChild) await stopProcess(this.stubChild);
    for (const ns of this.namespaces.splice(0)) ip(['netns', 'del', ns]);
    for (const etc of this.etcFolders.splice(0)) rmSync(etc, { recursive: true, force: true });
    try {
      rmdirSync('/etc/netns'); // only when no other lab keeps anything there
    } catch {
      // not empty, or not there
    }
    for (let n = 1; n <= this.hosts; n += 1) {
      ip(['link', 'del', `tul${this.id}h${n}`]);
      ip(['link', 'del', `tuv${this.id}h${n}`]);
    }
    ip(['link', 'del', this.lanBridge]);
    ip(['link', 'del', this.vpnBridge]);
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Polls `test` every 500 ms until it holds or `ms` pass.
export async function eventually(test: () => Promise<boolean>, ms: number): Promise<boolean> {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await test()) return true;
    if (Date.now() >= deadline) return false;
    await delay(500);
  }
}

// Whether `node` lists the device `deviceId` among the account's devices (under `name` when one is given).
export async function listsDevice(node: PeerNode, deviceId: string, name?: string): Promise<boolean> {
  const reply = await node.call('GET', '/api/network/nodes');
  if (reply.status !== 200) return false;
  const nodes = reply.json() as { device_id?: string; device_name?: string }[];
  return nodes.some((n) => n.device_id === deviceId && (name === undefined || n.device_name === name));
}

// Nodes report themselves at start and list the account's devices every 15 s: two rounds and some slack.
export const SYNC_WAIT_MS = 60_000;

// Waits until `a` lists `b` and `b` lists `a`, with `b` under `name`: `b` first gives that name to the account
// server, whose device list names each device as it last told it.
export async function listEachOther(a: PeerNode, b: PeerNode, name: string): Promise<void> {
  if (!(await eventually(() => listsDevice(a, b.deviceId), SYNC_WAIT_MS))) {
    throw new Error(`node A never listed node B (${b.deviceId}); A's log:\n${a.log()}`);
  }
  const renamed = await b.call('POST', '/api/device/update', { device_name: name });
  if (renamed.status !== 200) throw new Error(`rename of B failed: ${renamed.status} ${renamed.text}`);
  const both = async () => (await listsDevice(a, b.deviceId, name)) && (await listsDevice(b, a.deviceId));
  if (!(await eventually(both, SYNC_WAIT_MS))) throw new Error('the nodes never listed each other by name');
}
