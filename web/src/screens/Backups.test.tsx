import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { timeText } from '../backups';
import type { StatusView } from '../status';
import {
  errToasts,
  mockFetch,
  settle,
  textAt,
  tick,
  toasts,
  urlQuery,
  useScreenTestSetup,
  type Recorded,
  type Reply,
} from '../testing';
import { Backups } from './Backups';

useScreenTestSetup();

type Job = Record<string, unknown>;
const DOCS: Job = {
  id: 'j1',
  name: 'Docs',
  source_path: '/home/ann/Docs',
  destinations: ['b'],
  dest_display: [{ id: 'b', name: 'Office PC' }],
  schedule: { kind: 'hourly', time: '14:05', weekday: 0 },
  compress: true,
  prune_deleted: false,
  enabled: true,
  running: false,
  progress: null,
  last_run: null,
  last_result: null,
  next_run: 1_700_003_600,
  history: [],
  dest_paths: {},
  last_source_size: 0,
  last_sent_size: 0,
};
const SELF = { device_id: 'me', device_name: 'This PC', is_self: true, status: 'online', platform_type: 'Linux' };
const OFFICE = { device_id: 'b', device_name: 'Office PC', is_self: false, status: 'online', platform_type: 'Windows' };
const DEN = { device_id: 'c', device_name: 'Den', is_self: false, status: 'offline', platform_type: 'Linux' };

interface Node {
  jobs?: Job[];
  nodes?: unknown[];
  preview?: Reply;
  pick?: Reply;
  answer?: (method: string, path: string, body: any) => Reply | undefined;
}

// A node answering the screen's calls; `state.jobs` is what the next job list shows.
function serve(n: Node = {}) {
  const state = { jobs: n.jobs ?? [] };
  const calls = mockFetch((method, path, body: any) => {
    const a = n.answer?.(method, path, body);
    if (a) return a;
    if (path === '/api/backups/jobs' && method === 'GET') return { body: { jobs: state.jobs, accept_backups: true } };
    if (path === '/api/network/nodes') return { body: n.nodes ?? [SELF, OFFICE, DEN] };
    if (path === '/api/pick-folder') return n.pick ?? { body: { path: null } };
    if (path === '/api/backups/preview') return n.preview ?? { body: { file_count: 0, total_size: 0, files: [] } };
    if (path.endsWith('/run')) return { body: { status: 'started' } };
    return { body: { status: 'ok' } };
  });
  return { calls, state };
}

const show = async (n: Node = {}) => {
  const served = serve(n);
  render(<Backups status={{} as StatusView} go={vi.fn()} refreshStatus={vi.fn()} />);
  await settle();
  return served;
};

const screenEl = () => document.querySelector('.backups')!;
const button = (label: string, scope: Element = screenEl()) =>
  [...scope.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;
const card = (id: string) => document.querySelector(`.backup-job[data-job-id="${id}"]`)!;
const form = () => document.querySelector('.backup-form');
const field = (placeholder: string) => document.querySelector(`input[placeholder="${placeholder}"]`) as HTMLInputElement;
const destLabels = () => [...document.querySelectorAll('.backup-dest')].map((d) => d.textContent);
const dest = (id: string) => document.querySelector(`.backup-dest[data-device-id="${id}"] input`) as HTMLInputElement;
const writes = (calls: Recorded[]) =>
  calls.filter((c) => c.method !== 'GET').map((c) => [c.method, c.url.split('?')[0], c.body ?? null]);
const jobLoads = (calls: Recorded[]) => calls.filter((c) => c.method === 'GET' && c.url === '/api/backups/jobs').length;
const confirmWith = async (label: string) => {
  await settle();
  fireEvent.click([...document.querySelectorAll('.tsy-dialog-host button')].find((b) => b.textContent === label)!);
  await settle();
};

describe('the list', () => {
  it('invites to a first backup when there is none, and "New backup" opens and closes the form', async () => {
    await show();
    expect(textAt('[data-testid="backups-count"]')).toBe('0 jobs');
    expect(textAt('.empty-tile-title')).toBe('No backups yet');
    expect(textAt('.empty-tile .muted')).toBe(
      'Schedule a folder to compress and send only what changed to your other devices.',
    );
    fireEvent.click(button('New backup', document.querySelector('.empty-tile')!));
    await settle();
    expect(textAt('.backup-form-title')).toBe('New backup job');
    fireEvent.click(button('New backup', document.querySelector('.backups-head')!));
    await settle();
    expect(form()).toBeNull();
  });

  it('shows a job card with its summary, where it is saved, runs and history', async () => {
    const ran = {
      ...DOCS,
      schedule: { kind: 'weekly', time: '22:30' },
      compress: false,
      prune_deleted: true,
      last_run: 1_700_000_000,
      last_result: 'b: sent 3 file(s)',
      history: [
        { at: 1_700_000_000, result: 'b: sent 3 file(s)' },
        { at: 1_699_990_000, result: 'b: destination offline' },
      ],
      dest_paths: { b: '/srv/Backups/Docs', c: '/mnt/b/Docs' },
      destinations: ['b', 'c'],
      dest_display: [
        { id: 'b', name: 'Office PC' },
        { id: 'c', name: 'Den' },
      ],
      last_source_size: 10 * 1024 * 1024,
      last_sent_size: 1536,
    };
    await show({ jobs: [ran, { ...DOCS, id: 'j2', name: 'Music', enabled: false }] });
    expect(textAt('[data-testid="backups-count"]')).toBe('2 jobs');
    const docs = card('j1');
    expect(docs.querySelector('.backup-job-name')!.textContent).toBe('Docs');
    expect(docs.querySelector('.backup-job-source')!.getAttribute('title')).toBe('/home/ann/Docs');
    expect(docs.querySelector('[data-testid="job-summary"]')!.textContent).toBe(
      'Office PC, Den · Weekly · Mon at 22:30 · Uncompressed · Mirrors deletions · 10.0 MB (sent 1.5 KB)',
    );
    const saved = docs.querySelector('[data-testid="job-saved-to"]')!;
    expect(saved.textContent).toBe('Saved to /srv/Backups/Docs (+1 more)');
    expect(saved.getAttribute('title')).toBe('Office PC: /srv/Backups/Docs\nDen: /mnt/b/Docs');
    expect(docs.querySelector('[data-testid="job-last-run"]')!.textContent).toBe(
      `Last run: ${timeText(1_700_000_000)} — b: sent 3 file(s)`,
    );
    expect(docs.querySelector('[data-testid="job-next-run"]')!.textContent).toBe(`Next run: ${timeText(1_700_003_600)}`);
    expect(docs.querySelector('.backup-history summary')!.textContent).toBe('History (2)');
    expect((docs.querySelector('.backup-history') as HTMLDetailsElement).open).toBe(false);
    expect([...docs.querySelectorAll('.backup-history li')].map((l) => l.textContent)).toEqual([
      `${timeText(1_700_000_000)}b: sent 3 file(s)`,
      `${timeText(1_699_990_000)}b: destination offline`,
    ]);
    expect(docs.querySelector('[role="switch"]')!.getAttribute('title')).toBe('Pause this backup');
    expect(docs.querySelector('.backup-progress')).toBeNull();
    expect(button('Back up now', docs)).toBeDefined();

    const music = card('j2');
    expect(music.querySelector('[data-testid="job-summary"]')!.textContent).toBe(
      'Office PC · Hourly at :05 · Compressed',
    );
    expect(music.querySelector('[data-testid="job-saved-to"]')).toBeNull();
    expect(music.querySelector('.backup-history')).toBeNull();
    expect(music.querySelector('[data-testid="job-last-run"]')!.textContent).toBe('Last run: Never');
    expect(music.querySelector('[data-testid="job-next-run"]')!.textContent).toBe('Paused — not scheduled');
    expect(music.querySelector('[role="switch"]')!.getAttribute('title')).toBe('Resume this backup');
    expect([...music.querySelectorAll('button[title]')].map((b) => b.getAttribute('title'))).toEqual([
      'Resume this backup',
      'Edit job',
      'Delete job',
    ]);
  });

  it('shows the progress of a running job: a clamped bar for sending, a moving one otherwise', async () => {
    await show({
      jobs: [
        { ...DOCS, id: 'send', running: true, progress: { phase: 'Sending', pct: 0.5, detail: '1.0 MB / 200.0 MB' } },
        { ...DOCS, id: 'zip', running: true, progress: { phase: 'Compressing', pct: 40, detail: '4 / 10 files' } },
        { ...DOCS, id: 'scan', running: true, progress: { phase: 'Indexing', pct: 0, detail: 'Scanning files…' } },
        { ...DOCS, id: 'new', running: true, progress: null },
      ],
    });
    const bar = (id: string) => card(id).querySelector('.backup-bar')!;
    const width = (id: string) => (bar(id).querySelector('span') as HTMLElement).style.width;
    const label = (id: string) => card(id).querySelector('.backup-progress-label')!.textContent;
    expect([width('send'), width('zip')]).toEqual(['2%', '40%']);
    expect([bar('send'), bar('zip')].map((b) => b.classList.contains('indeterminate'))).toEqual([false, false]);
    expect([bar('scan'), bar('new')].map((b) => b.classList.contains('indeterminate'))).toEqual([true, true]);
    expect(['send', 'zip', 'scan', 'new'].map(label)).toEqual([
      'Sending… 1.0 MB / 200.0 MB',
      'Compressing… 4 / 10 files',
      'Indexing… Scanning files…',
      'Starting…',
    ]);
    const cancel = button('Cancel', card('send'));
    expect(cancel.classList.contains('btn-danger')).toBe(true);
    expect(cancel.querySelector('.spinner')).not.toBeNull();
    expect(button('Back up now', card('send'))).toBeUndefined();
  });

  it('reads the jobs every 3 s while one runs, tells how finished runs went, and stops reading after', async () => {
    const { calls, state } = await show({
      jobs: [
        { ...DOCS, id: 'a', running: true },
        { ...DOCS, id: 'b', running: true },
        { ...DOCS, id: 'c', running: true },
      ],
    });
    const before = jobLoads(calls);
    await tick(2999);
    expect(jobLoads(calls)).toBe(before);
    await tick(1);
    expect(jobLoads(calls)).toBe(before + 1);
    expect(toasts()).toEqual([]);

    state.jobs = [
      { ...DOCS, id: 'a', last_result: 'Office PC: up to date' },
      { ...DOCS, id: 'b', last_result: 'b: destination offline' },
      { ...DOCS, id: 'c', running: true },
    ];
    await tick(3000);
    expect(toasts()).toEqual(['✓ Office PC: up to date', 'b: destination offline']);
    expect(errToasts()).toEqual(['b: destination offline']);

    state.jobs = [
      { ...DOCS, id: 'a', last_result: 'Office PC: up to date' },
      { ...DOCS, id: 'b', last_result: 'b: destination offline' },
      { ...DOCS, id: 'c', last_result: 'Source folder not found: /x' },
    ];
    await tick(3000);
    expect(errToasts()).toEqual(['b: destination offline', 'Source folder not found: /x']);
    const stopped = jobLoads(calls);
    await tick(9000);
    expect(jobLoads(calls)).toBe(stopped);
    expect(toasts()).toHaveLength(0);
  });

  it('passes over a list that arrives after a newer one, so a finished run is told once', async () => {
    let hold: ((r: Reply) => void) | null = null;
    let held = false;
    const { state } = await show({
      jobs: [{ ...DOCS, running: true }],
      answer: (method, path) => {
        if (!held || method !== 'GET' || path !== '/api/backups/jobs') return undefined;
        held = false;
        return new Promise<Reply>((r) => (hold = r)) as unknown as Reply;
      },
    });
    held = true;
    await tick(3000);
    expect(hold).not.toBeNull();
    state.jobs = [{ ...DOCS, last_result: 'b: sent 2 file(s)' }];
    fireEvent.click(button('Cancel', card('j1')));
    await settle();
    expect(toasts()).toEqual(['Cancelling…', '✓ b: sent 2 file(s)']);
    hold!({ body: { jobs: [{ ...DOCS, running: true }] } });
    await settle();
    expect(card('j1').querySelector('.backup-progress')).toBeNull();
    await tick(6000);
    expect(toasts()).toEqual([]);
    expect(errToasts()).toEqual([]);
  });

  it('stops reading when the screen goes away', async () => {
    const served = serve({ jobs: [{ ...DOCS, running: true }] });
    const { unmount } = render(<Backups status={{} as StatusView} go={vi.fn()} refreshStatus={vi.fn()} />);
    await settle();
    unmount();
    const loads = jobLoads(served.calls);
    await tick(10_000);
    expect(jobLoads(served.calls)).toBe(loads);
  });

  it('keeps the old list when a load fails, silently', async () => {
    let fail = false;
    await show({
      jobs: [DOCS],
      answer: (method) => (fail && method === 'GET' ? { status: 500, body: { error: 'boom' } } : undefined),
    });
    fail = true;
    fireEvent.click(button('Back up now', card('j1')));
    await settle();
    expect(card('j1')).not.toBeNull();
    expect(errToasts()).toEqual([]);
  });
});

describe('job actions', () => {
  it('starts a run, or says it already runs; a refusal names the failure', async () => {
    let status = 'started';
    const { calls } = await show({
      jobs: [{ ...DOCS, id: 'a/b' }],
      answer: (_method, path) => {
        if (path.endsWith('/run')) return status === 'refused' ? { status: 404, body: { error: 'Job not found' } } : { body: { status } };
        return undefined;
      },
    });
    fireEvent.click(button('Back up now', card('a/b')));
    await settle();
    expect(writes(calls)).toEqual([['POST', '/api/backups/jobs/a%2Fb/run', null]]);
    expect(toasts()).toEqual(['Backing up… you can keep using the app.']);
    status = 'already_running';
    fireEvent.click(button('Back up now', card('a/b')));
    await settle();
    expect(toasts()[1]).toBe('This backup is already running.');
    status = 'refused';
    fireEvent.click(button('Back up now', card('a/b')));
    await settle();
    expect(errToasts()).toEqual(["Couldn't start backup: Job not found"]);
  });

  it('cancels a running job', async () => {
    let refuse = false;
    const { calls } = await show({
      jobs: [{ ...DOCS, running: true }],
      answer: (_m, path) => (refuse && path.endsWith('/cancel') ? { status: 403, body: { error: 'No' } } : undefined),
    });
    const loads = jobLoads(calls);
    fireEvent.click(button('Cancel', card('j1')));
    await settle();
    expect(writes(calls)).toEqual([['POST', '/api/backups/jobs/j1/cancel', null]]);
    expect(toasts()).toEqual(['Cancelling…']);
    expect(jobLoads(calls)).toBe(loads + 1);
    refuse = true;
    fireEvent.click(button('Cancel', card('j1')));
    await settle();
    expect(errToasts()).toEqual(["Couldn't cancel: No"]);
  });

  it('pauses and resumes with the switch; a refusal shows its bare text', async () => {
    const { calls, state } = await show({
      jobs: [DOCS],
      answer: (_m, path, body) =>
        path.endsWith('/enabled') && body.enabled === true ? { status: 404, body: { error: 'Job not found' } } : undefined,
    });
    state.jobs = [{ ...DOCS, enabled: false }];
    fireEvent.click(card('j1').querySelector('[role="switch"]')!);
    await settle();
    expect(writes(calls)).toEqual([['POST', '/api/backups/jobs/j1/enabled', { enabled: false }]]);
    expect(toasts()).toEqual(['✓ Backups paused']);
    expect(textAt('[data-testid="job-next-run"]')).toBe('Paused — not scheduled');
    fireEvent.click(card('j1').querySelector('[role="switch"]')!);
    await settle();
    expect(errToasts()).toEqual(['Job not found']);
  });

  it('deletes a job after the confirmation, and not without it', async () => {
    const { calls, state } = await show({ jobs: [DOCS] });
    fireEvent.click(card('j1').querySelector('button[title="Delete job"]')!);
    await settle();
    expect(textAt('.tsy-dialog-host .modal-title')).toBe('Delete this backup?');
    expect(textAt('.tsy-dialog-host .modal-message')).toBe(
      '"Docs" will be removed from your backup schedule.\n\nThe files already backed up on the destination devices are kept.',
    );
    expect(document.querySelector('.tsy-dialog-host .btn-danger')!.textContent).toBe('Delete');
    await confirmWith('Cancel');
    await tick(200);
    expect(writes(calls)).toEqual([]);

    state.jobs = [];
    fireEvent.click(card('j1').querySelector('button[title="Delete job"]')!);
    await confirmWith('Delete');
    expect(writes(calls)).toEqual([['DELETE', '/api/backups/jobs/j1', null]]);
    expect(toasts()).toEqual(['✓ Backup job removed']);
    expect(textAt('.empty-tile-title')).toBe('No backups yet');
  });
});

describe('the form', () => {
  it('picks a folder, names the job after it, previews it and creates the job', async () => {
    const files = Array.from({ length: 500 }, (_, i) => ({ name: `f${i}.txt`, size: 2048 }));
    const { calls, state } = await show({
      pick: { body: { path: '/home/ann/Holiday Photos/' } },
      preview: { body: { file_count: 1200, total_size: 3 * 1024 * 1024, files } },
    });
    fireEvent.click(button('New backup'));
    await settle();
    expect(field('Choose a folder…').readOnly).toBe(true);
    expect(destLabels()).toEqual(['Office PC (Windows)', 'Den (Linux)']);
    expect(textAt('.backup-switch-row .backup-note')).toBe(
      'Stored as one .zip per folder — saves space on the target device',
    );
    fireEvent.click(button('Browse'));
    await settle();
    const pick = calls.find((c) => c.url.startsWith('/api/pick-folder'))!;
    expect([pick.method, urlQuery(pick.url)]).toEqual(['POST', { title: 'Choose a folder to back up' }]);
    expect(field('Choose a folder…').value).toBe('/home/ann/Holiday Photos/');
    expect(field('e.g. Documents').value).toBe('Holiday Photos');
    const preview = calls.find((c) => c.url.startsWith('/api/backups/preview'))!;
    expect(urlQuery(preview.url)).toEqual({ path: '/home/ann/Holiday Photos/' });
    expect(textAt('.backup-preview-summary')).toBe('1200 files · 3.0 MB · showing first 500');
    const first = document.querySelector('.backup-preview-files li')!;
    expect(first.textContent).toBe('f0.txt2.0 KB');
    expect(first.querySelector('[title="f0.txt"]')).not.toBeNull();

    // Nothing is sent without a destination.
    fireEvent.click(button('Create backup job'));
    await settle();
    expect(errToasts()).toEqual(['Pick a folder, a name, and at least one destination']);
    expect(writes(calls).map(([, u]) => u)).toEqual(['/api/pick-folder']);

    fireEvent.click(dest('b'));
    fireEvent.change(document.querySelector('select[aria-label="Schedule"]')!, { target: { value: 'weekly' } });
    await settle();
    fireEvent.change(document.querySelector('select[aria-label="Weekday"]')!, { target: { value: '4' } });
    fireEvent.input(document.querySelector('input[aria-label="Time"]')!, { target: { value: '21:15' } });
    fireEvent.click(document.querySelectorAll('.backup-switch-row [role="switch"]')[0]!);
    fireEvent.click(document.querySelectorAll('.backup-switch-row [role="switch"]')[1]!);
    fireEvent.input(field('e.g. Documents'), { target: { value: '  Trips  ' } });
    await settle();
    expect(textAt('.backup-switch-row .backup-note')).toBe(
      'Stored as an expanded, directly-browsable folder — uses more space',
    );
    state.jobs = [{ ...DOCS, name: 'Trips' }];
    fireEvent.click(button('Create backup job'));
    await settle();
    expect(writes(calls).slice(1)).toEqual([
      [
        'POST',
        '/api/backups/jobs',
        {
          name: 'Trips',
          source_path: '/home/ann/Holiday Photos/',
          destinations: ['b'],
          schedule: { kind: 'weekly', time: '21:15', weekday: 4 },
          compress: false,
          prune_deleted: true,
        },
      ],
    ]);
    expect(toasts()).toContain('✓ Backup job created');
    expect(form()).toBeNull();
    expect(card('j1').querySelector('.backup-job-name')!.textContent).toBe('Trips');
  });

  it('keeps a typed name, says so when the picker fails, and shows nothing for a failed preview', async () => {
    let pick: Reply = { status: 500, body: { error: 'no display' } };
    await show({ answer: (_m, path) => (path === '/api/pick-folder' ? pick : undefined), preview: { status: 400, body: { error: 'Folder not found' } } });
    fireEvent.click(button('New backup'));
    await settle();
    fireEvent.input(field('e.g. Documents'), { target: { value: 'Mine' } });
    fireEvent.click(button('Browse'));
    await settle();
    expect(errToasts()).toEqual(['Could not open picker: no display']);
    pick = { body: { path: 'C:\\Users\\Ann\\Music' } };
    fireEvent.click(button('Browse'));
    await settle();
    expect(field('e.g. Documents').value).toBe('Mine');
    expect(field('Choose a folder…').value).toBe('C:\\Users\\Ann\\Music');
    expect(document.querySelector('.backup-preview')).toBeNull();
    // A cancelled picker changes nothing.
    pick = { body: { path: null } };
    fireEvent.click(button('Browse'));
    await settle();
    expect(field('Choose a folder…').value).toBe('C:\\Users\\Ann\\Music');
  });

  it('says "Reading folder…" while the preview loads, then tells an empty folder apart', async () => {
    let release: (r: Reply) => void = () => undefined;
    await show({
      pick: { body: { path: '/empty' } },
      answer: (_m, path) =>
        path === '/api/backups/preview' ? (new Promise((r) => (release = r)) as unknown as Reply) : undefined,
    });
    fireEvent.click(button('New backup'));
    await settle();
    fireEvent.click(button('Browse'));
    await settle();
    expect(textAt('.backup-preview')).toBe('Reading folder…');
    release({ body: { file_count: 0, total_size: 0, files: [] } });
    await settle();
    expect(textAt('.backup-preview-summary')).toBe('0 files · 0 B');
    expect(textAt('.backup-preview .backup-note')).toBe("This folder is empty — there's nothing to back up.");
  });

  it('says when there is no other device to back up to', async () => {
    await show({ nodes: [SELF] });
    fireEvent.click(button('New backup'));
    await settle();
    expect(textAt('.backup-form .backup-note')).toBe(
      'No other devices online. Open Tessary on another device on your account.',
    );
  });

  it('edits a job: a destination no longer listed stays ticked as "(offline)" until unticked', async () => {
    const gone = {
      ...DOCS,
      destinations: ['b', 'old'],
      dest_display: [
        { id: 'b', name: 'Office PC' },
        { id: 'old', name: 'Old Laptop' },
      ],
      schedule: { kind: 'weekly', time: '06:30' },
      compress: false,
      prune_deleted: true,
    };
    const { calls } = await show({
      jobs: [gone],
      preview: { body: { file_count: 2, total_size: 10, files: [{ name: 'a', size: 4 }, { name: 'b', size: 6 }] } },
    });
    fireEvent.click(card('j1').querySelector('button[title="Edit job"]')!);
    await settle();
    expect(textAt('.backup-form-title')).toBe('Edit backup job');
    expect(field('e.g. Documents').value).toBe('Docs');
    expect(urlQuery(calls.find((c) => c.url.startsWith('/api/backups/preview'))!.url)).toEqual({ path: '/home/ann/Docs' });
    expect(textAt('.backup-preview-summary')).toBe('2 files · 10 B');
    expect((document.querySelector('select[aria-label="Weekday"]') as HTMLSelectElement).value).toBe('0');
    expect(destLabels()).toEqual(['Office PC (Windows)', 'Den (Linux)', 'Old Laptop (offline)']);
    expect([dest('b').checked, dest('c').checked, dest('old').checked]).toEqual([true, false, true]);
    fireEvent.click(dest('old'));
    await settle();
    expect(destLabels()).toEqual(['Office PC (Windows)', 'Den (Linux)']);

    fireEvent.change(document.querySelector('select[aria-label="Schedule"]')!, { target: { value: 'hourly' } });
    await settle();
    expect(document.querySelector('select[aria-label="Weekday"]')).toBeNull();
    fireEvent.click(button('Save changes'));
    await settle();
    expect(writes(calls)).toEqual([
      [
        'PUT',
        '/api/backups/jobs/j1',
        {
          name: 'Docs',
          source_path: '/home/ann/Docs',
          destinations: ['b'],
          schedule: { kind: 'hourly', time: '06:30' },
          compress: false,
          prune_deleted: true,
        },
      ],
    ]);
    expect(toasts()).toEqual(['✓ Backup job updated']);
    expect(form()).toBeNull();
  });

  it('keeps the form on a refused save and shows "Saving…" meanwhile', async () => {
    let release: (r: Reply) => void = () => undefined;
    await show({
      jobs: [DOCS],
      answer: (method) =>
        method === 'PUT' ? (new Promise((r) => (release = r)) as unknown as Reply) : undefined,
    });
    fireEvent.click(card('j1').querySelector('button[title="Edit job"]')!);
    await settle();
    fireEvent.click(button('Save changes'));
    await settle();
    const saving = button('Saving…');
    expect(saving.disabled).toBe(true);
    release({ status: 400, body: { error: 'Source folder not found' } });
    await settle();
    expect(errToasts()).toEqual(["Couldn't save: Source folder not found"]);
    expect(textAt('.backup-form-title')).toBe('Edit backup job');
    expect(button('Save changes').disabled).toBe(false);
    fireEvent.click(button('Cancel', form()!));
    await settle();
    expect(form()).toBeNull();
  });
});
