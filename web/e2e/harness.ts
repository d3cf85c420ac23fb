// Real processes for the browser tests: the stand-in account server, server-only nodes with private homes, and
// Debian's chromium driven through playwright-core. Paths come from the environment with defaults that match
// the build the test script makes (relative to web/).
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, openSync, closeSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const NODE_BINARY = resolve(WEB_DIR, process.env.TESSARY_NODE_BINARY || '../build-test/tessary');
export const STUB_BINARY = resolve(
  WEB_DIR,
  process.env.TESSARY_ACCOUNT_STUB || '../build-test/tests/tessary-account-stub',
);
export const WEB_ROOT = resolve(WEB_DIR, process.env.TESSARY_WEBROOT || '../dist');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const ARTEFACTS = join(WEB_DIR, 'e2e', 'artefacts');

// A name the browser resolves to 127.0.0.1. The node sees a Host that is not a loopback name, so the page is
// treated as a browser on another device (it needs a device login and a session token), while every packet
// stays on the loopback interface.
export const REMOTE_HOST = 'tessary-remote.test';

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  `--host-resolver-rules=MAP ${REMOTE_HOST} 127.0.0.1`,
];

// Fails early, with what to do, when something the tests run is missing.
export function checkPrerequisites(): void {
  const missing: string[] = [];
  if (!existsSync(NODE_BINARY)) {
    missing.push(`node binary ${NODE_BINARY} (build it: bash scripts/build.sh build-test -DTESSARY_TESTS=ON, or set TESSARY_NODE_BINARY)`);
  }
  if (!existsSync(STUB_BINARY)) {
    missing.push(`stand-in account server ${STUB_BINARY} (built with -DTESSARY_TESTS=ON, or set TESSARY_ACCOUNT_STUB)`);
  }
  if (!existsSync(join(WEB_ROOT, 'index.html'))) {
    missing.push(`built UI ${join(WEB_ROOT, 'index.html')} (run: npm run build in web/, or set TESSARY_WEBROOT)`);
  }
  if (!existsSync(CHROMIUM)) missing.push(`chromium at ${CHROMIUM} (Debian package "chromium", installed by scripts/setup.sh --tests)`);
  if (missing.length) throw new Error(`browser tests cannot run; missing:\n  - ${missing.join('\n  - ')}`);
}

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Ends a child we started (with `group`, the process group it leads, so a wrapper's children go too).
async function stopProcess(child: ChildProcess, group = false): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise<void>((r) => child.once('exit', () => r()));
  const signal = (sig: NodeJS.Signals) => {
    try {
      if (group && child.pid) process.kill(-child.pid, sig);
      else child.kill(sig);
    } catch {
      // already gone
    }
  };
  signal('SIGTERM');
  const ended = await Promise.race([exited.then(() => true), delay(5000).then(() => false)]);
  if (!ended) {
    signal('SIGKILL');
    await exited;
  }
  // The rest of the group (a window's web processes) may outlive its leader for a moment; wait for it, bounded.
  if (group && child.pid) {
    const groupAlive = () => {
      try {
        process.kill(-child.pid!, 0);
        return true;
      } catch {
        return false;
      }
    };
    for (let i = 0; i < 100 && groupAlive(); i += 1) await delay(50);
    if (groupAlive()) signal('SIGKILL');
    for (let i = 0; i < 40 && groupAlive(); i += 1) await delay(50);
  }
}

export interface Stub {
  url: string;
  stop(): Promise<void>;
}

export { stopProcess };

// `accounts` ("email:password") exist on the stand-in server from the start.
export async function startStub(accounts: string[] = []): Promise<Stub> {
  const args = accounts.flatMap((a) => ['--account', a]);
  const child = spawn(STUB_BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr!.on('data', (d: Buffer) => (err += d.toString()));
  const url = await new Promise<string>((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`account stub printed no address in 60 s: ${out}${err}`)), 60_000);
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]!);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`account stub ended (${code}) before it listened: ${out}${err}`));
    });
  });
  return { url, stop: () => stopProcess(child) };
}

export interface NodeOptions {
  stubUrl: string;
  // Members written into the settings file before the node starts.
  settings?: Record<string, unknown>;
  // An account session written before the node starts, so the node is signed in without the sign-in routes.
  sessionEmail?: string;
  // An X display for the window (none by default: server-only), and a command the node runs under.
  display?: string;
  prefix?: string[];
  // Variables added to the node's environment (e.g. a PATH that starts with command stand-ins, or BROWSER, which
  // the system's opener falls back to).
  env?: Record<string, string>;
}

export interface TessaryNode {
  port: number;
  home: string;
  url: string; // this device's own window: http://127.0.0.1:PORT/
  remoteUrl: string; // a browser on another device
  log(): string;
  fetch(path: string, init?: RequestInit): Promise<Response>;
  stop(): Promise<void>;
}

// A node's home with its private data and configuration folders made, and what the node runs with there: its
// environment (`vars` over the variables every test node gets) and its log file, read whole by `log`.
export function prepareNodeHome(home: string) {
  const dataDir = join(home, '.tessary');
  const configDir = join(home, '.config');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  mkdirSync(join(configDir, 'Tessary'), { recursive: true, mode: 0o700 });
  const logPath = join(home, 'node.log');
  const env = (vars: Record<string, string>): NodeJS.ProcessEnv => ({
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: configDir,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    TESSARY_WEBROOT: WEB_ROOT,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    ...vars,
  });
  const log = () => {
    try {
      return readFileSync(logPath, 'utf8');
    } catch {
      return '';
    }
  };
  return { dataDir, configDir, logPath, env, log };
}

export async function startNode(options: NodeOptions): Promise<TessaryNode> {
  const home = mkdtempSync(join(tmpdir(), 'tessary-ui-e2e-'));
  const { dataDir, configDir, logPath, env: nodeEnv, log } = prepareNodeHome(home);
  if (options.settings) {
    writeFileSync(join(dataDir, 'desktop_settings.json'), JSON.stringify(options.settings, null, 2), { mode: 0o600 });
  }
  if (options.sessionEmail) {
    const session = {
      access_token: 'e2e-access-token',
      token_type: 'bearer',
      expires_in: 3600,
      user_id: 'e2e-user',
      email: options.sessionEmail,
    };
    writeFileSync(join(configDir, 'Tessary', 'account_session.json'), JSON.stringify(session, null, 2), { mode: 0o600 });
  }
  const port = await freePort();
  const logFd = openSync(logPath, 'w');
  const env = nodeEnv({
    DISPLAY: options.display ?? '',
    TESSARY_BIND: '127.0.0.1',
    TESSARY_PORT: String(port),
    AUTH_SERVER_URL: options.stubUrl,
    ...options.env,
  });
  const [command, ...args] = [...(options.prefix ?? []), NODE_BINARY];
  const group = Boolean(options.prefix?.length);
  const child = spawn(command!, args, { cwd: home, env, stdio: ['ignore', logFd, logFd], detached: group });
  closeSync(logFd);
  const base = `http://127.0.0.1:${port}`;
  const node: TessaryNode = {
    port,
    home,
    url: `${base}/`,
    remoteUrl: `http://${REMOTE_HOST}:${port}/`,
    log,
    fetch: (path, init) => fetch(base + path, init),
    stop: async () => {
      await stopProcess(child, group);
      rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    },
  };
  // Ready when the status route answers: a node under the sanitizers on a small, busy machine can take many
  // seconds to start.
  for (const deadline = Date.now() + 60_000; Date.now() < deadline; ) {
    if (child.exitCode !== null) break;
    try {
      const response = await node.fetch('/api/status');
      if (response.ok) return node;
    } catch {
      // not listening yet
    }
    await delay(50);
  }
  const text = log();
  await node.stop();
  throw new Error(`node did not answer /api/status within 60 s; its log:\n${text}`);
}

// Fails with a clear message when a route the test needs is still the server's placeholder (501).
export async function requireRoute(node: TessaryNode, method: string, path: string, body?: unknown): Promise<void> {
  const response = await node.fetch(path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (response.status === 501) {
    const text = await response.text();
    throw new Error(
      `this test needs the accounts routes, which this node does not have yet: ${method} ${path} answered 501 ${text}`,
    );
  }
}

// Stand-ins for the desktop's programs (xdg-open, gio, avahi-browse, ...) in `dir`/bin, to be put first on a
// node's PATH: each call appends its arguments to `dir`/<program>.calls (one call a line, arguments separated by
// tabs), prints the program's `out` and exits with its `code`.
export interface StandInAnswer {
  out?: string;
  code?: number;
}

export interface CommandStandIns {
  bin: string;
  // The node's PATH: the stand-ins first, then the rest of this process's PATH.
  path: string;
  calls(program: string): string[][];
}

export function commandStandIns(dir: string, programs: Record<string, StandInAnswer>): CommandStandIns {
  const bin = join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const quote = (text: string) => `'${text.replaceAll("'", `'"'"'`)}'`;
  for (const [program, answer] of Object.entries(programs)) {
    const log = join(dir, `${program}.calls`);
    const script = [
      '#!/bin/sh',
      `for a in "$@"; do printf '%s\\t' "$a"; done >> ${quote(log)}`,
      `printf '\\n' >> ${quote(log)}`,
      answer.out ? `printf '%s' ${quote(answer.out)}` : ':',
      `exit ${answer.code ?? 0}`,
      '',
    ].join('\n');
    writeFileSync(join(bin, program), script, { mode: 0o755 });
  }
  return {
    bin,
    path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    calls(program) {
      let text = '';
      try {
        text = readFileSync(join(dir, `${program}.calls`), 'utf8');
      } catch {
        return [];
      }
      return text
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => line.split('\t').slice(0, -1));
    },
  };
}

// Samba keeps every user share of the machine in one folder. A node started under `ownUsershares(dir)` sees a
// folder of its own there instead (a private mount namespace with `dir` bound over it), so its shares are its
// own and nothing is left behind on the machine. Needs root and samba's net; `usersharesUnavailable` says why
// not when it cannot be had.
export const USERSHARE_FOLDER = '/var/lib/samba/usershares';

export function usersharesUnavailable(): string | null {
  if (process.getuid?.() !== 0) return 'a usershare folder of its own needs root (a private mount namespace)';
  if (!existsSync('/usr/bin/net')) return "samba's net is not installed (scripts/setup.sh --tests installs it)";
  if (!existsSync(USERSHARE_FOLDER)) return `${USERSHARE_FOLDER} does not exist (samba is not set up)`;
  return null;
}

export function ownUsershares(dir: string): string[] {
  mkdirSync(dir, { recursive: true });
  chmodSync(dir, 0o1770);
  const script = `mount --bind '${dir.replaceAll("'", '')}' ${USERSHARE_FOLDER} && exec "$0"`;
  return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script];
}

// With `netns`, the browser runs inside that test host's network namespace (a NetLab host of the C++
// end-to-end harness), where 127.0.0.1 is that host's own node.
export async function launchBrowser(netns?: string): Promise<Browser> {
  if (!netns) return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS });
  return chromium.launch({
    executablePath: resolve(WEB_DIR, '../tests/support/chromium-in-netns.sh'),
    args: CHROMIUM_FLAGS,
    env: { ...process.env, TESSARY_NETNS: netns, CHROMIUM_PATH: CHROMIUM },
  });
}

export interface Xvfb {
  display: string;
  stop(): Promise<void>;
}

// An X server of our own on a free display number.
export async function startXvfb(): Promise<Xvfb> {
  for (let n = 90 + (process.pid % 50); n < 200; n += 1) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-noreset', '-nolisten', 'tcp'], {
      stdio: 'ignore',
    });
    for (const deadline = Date.now() + 30_000; Date.now() < deadline && child.exitCode === null; ) {
      if (existsSync(`/tmp/.X11-unix/X${n}`)) return { display: `:${n}`, stop: () => stopProcess(child) };
      await delay(50);
    }
    await stopProcess(child);
  }
  throw new Error('could not start Xvfb on a free display');
}

export interface UpdateFeed {
  url: string;
  // How many times the feed was fetched.
  requests(): number;
  stop(): Promise<void>;
}

// A release manifest served over plain HTTP on 127.0.0.1 (the only plain-HTTP feed the node accepts).
export async function startUpdateFeed(manifest: unknown): Promise<UpdateFeed> {
  let count = 0;
  const server = createHttpServer((_req, res) => {
    count += 1;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(manifest));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}/manifest.json`,
    requests: () => count,
    stop: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

export async function keepScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTEFACTS, { recursive: true });
  // Transitions under way (a dialog fading in) end first, so the picture shows where they land; endless ones
  // (spinners) are not waited for, and none for longer than a few seconds.
  await page.evaluate(() => {
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    const finished = Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
    return Promise.race([finished, new Promise((r) => setTimeout(r, 5000))]);
  });
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), fullPage: true });
}

// Collects what the page reports as errors (script errors, refused resources, CSP violations).
export function watchPageErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  return errors;
}

// Errors other than failed requests (the frame polls routes that other parts of the node still lack).
export const scriptErrors = (errors: string[]) => errors.filter((e) => !e.includes('Failed to load resource'));

// One stand-in account server (knowing `accounts`, "email:password") and one browser for a test file. The
// nodes, browser profiles and temporary folders a test opens through it are closed or removed after the test.
export function useBrowserSuite(accounts: string[]) {
  let stub: Stub | undefined;
  let browser: Browser | undefined;
  const open: { nodes: TessaryNode[]; contexts: BrowserContext[]; dirs: string[] } = { nodes: [], contexts: [], dirs: [] };

  beforeAll(async () => {
    checkPrerequisites();
    stub = await startStub(accounts);
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await stub?.stop();
  });

  afterEach(async () => {
    for (const c of open.contexts.splice(0)) await c.close();
    for (const n of open.nodes.splice(0)) await n.stop();
    for (const d of open.dirs.splice(0)) rmSync(d, { recursive: true, force: true });
  });

  return {
    async node(options: Omit<NodeOptions, 'stubUrl'> = {}): Promise<TessaryNode> {
      const n = await startNode({ stubUrl: stub!.url, ...options });
      open.nodes.push(n);
      return n;
    },

    // A fresh browser profile (its own localStorage) with a page that records its errors.
    async newPage(): Promise<{ page: Page; errors: string[] }> {
      const context = await browser!.newContext({ viewport: { width: 1200, height: 820 } });
      open.contexts.push(context);
      const page = await context.newPage();
      return { page, errors: watchPageErrors(page) };
    },

    tempDir(prefix: string): string {
      const dir = mkdtempSync(join(tmpdir(), prefix));
      open.dirs.push(dir);
      return dir;
    },
  };
}
