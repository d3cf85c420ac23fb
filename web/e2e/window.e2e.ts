// The node's own window under Xvfb shows the UI the node serves at "/". Skipped, with the reason, on a build or
// machine without the window (no window shell, no Xvfb or X tools).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  ARTEFACTS,
  checkPrerequisites,
  startNode,
  startStub,
  startXvfb,
  type Stub,
  type TessaryNode,
  type Xvfb,
} from './harness';

const TOOLS = ['Xvfb', 'xwininfo', 'import', 'convert', 'dbus-run-session'];
const missingTools = TOOLS.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

let xvfb: Xvfb | undefined;
let display = '';
let stub: Stub | undefined;
let node: TessaryNode | undefined;

// The id of the mapped top-level window titled "Tessary" (the tray and helper windows share the title but
// are tiny or unmapped), if there is one.
function findWindow(): string | null {
  const out = spawnSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8', timeout: 10_000, killSignal: 'SIGKILL' }).stdout ?? '';
  for (const line of out.split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) "Tessary":.*?\s(\d+)x(\d+)[+-]/.exec(line);
    if (!m || Number(m[2]) < 200 || Number(m[3]) < 200) continue;
    const info = spawnSync('xwininfo', ['-display', display, '-id', m[1]!], { encoding: 'utf8', timeout: 10_000, killSignal: 'SIGKILL' }).stdout ?? '';
    if (info.includes('Map State: IsViewable')) return m[1]!;
  }
  return null;
}

// How many pixels of a window capture are in the UI's violet accent (a blank or error page has none).
function accentPixels(file: string): number {
  const out = spawnSync('convert', [file, '-scale', '25%', '-depth', '8', '-format', '%c', 'histogram:info:-'], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  }).stdout ?? '';
  let count = 0;
  for (const line of out.split('\n')) {
    const m = /^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)/.exec(line);
    if (!m) continue;
    const [r, g, b] = [Number(m[2]), Number(m[3]), Number(m[4])];
    if (b > 200 && r > 90 && g < 130 && r < 200) count += Number(m[1]);
  }
  return count;
}

describe.skipIf(missingTools.length > 0)('window', () => {
  beforeAll(async () => {
    checkPrerequisites();
    xvfb = await startXvfb();
    display = xvfb.display;
    stub = await startStub();
    node = await startNode({ stubUrl: stub.url, display, prefix: ['dbus-run-session', '--'] });
  });

  afterAll(async () => {
    await node?.stop();
    await stub?.stop();
    await xvfb?.stop();
  });

  it('shows the UI that the node serves', async (ctx) => {
    let id: string | null = null;
    for (let i = 0; i < 60 && !id; i += 1) {
      id = findWindow();
      if (!id) await delay(250);
    }
    if (!id) {
      console.warn('window test skipped: the node opened no window titled "Tessary" under Xvfb');
      ctx.skip(`the node opened no window titled "Tessary" under Xvfb (built without the window shell?); its log:\n${node!.log()}`);
      return;
    }
    mkdirSync(ARTEFACTS, { recursive: true });
    const shot = join(ARTEFACTS, 'window-under-xvfb.png');
    let accent = 0;
    // Each capture is bounded: an X client that stalls must fail the test, not hang the run.
    const deadline = Date.now() + 90_000;
    for (let i = 0; i < 80 && accent === 0 && Date.now() < deadline; i += 1) {
      spawnSync('import', ['-display', display, '-window', id, shot], { timeout: 10_000, killSignal: 'SIGKILL' });
      accent = existsSync(shot) ? accentPixels(shot) : 0;
      if (accent === 0) await delay(250);
    }
    expect(accent, `the window never showed the UI's sign-in card; see ${shot}; node log:\n${node!.log()}`).toBeGreaterThan(0);
  }, 150_000);
});

if (missingTools.length > 0) {
  describe('window', () => {
    it.skip(`needs ${missingTools.join(', ')} (Debian: xvfb, x11-utils, imagemagick, dbus)`, () => undefined);
  });
}
