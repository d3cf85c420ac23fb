import { describe, expect, it } from 'vitest';
import {
  EMPTY_FORM,
  backupSizeText,
  destinationChoices,
  destinationsText,
  finishedNotices,
  formOf,
  jobBody,
  jobCountText,
  jobOf,
  jobSummary,
  jobUrl,
  jobsOf,
  lastRunText,
  nameFromPath,
  nextRunText,
  previewOf,
  previewSummary,
  progressBar,
  savedToText,
  scheduleText,
  timeText,
  type BackupJob,
} from './backups';
import type { DeviceNode } from './devices';

const node = (id: string, name: string, platform = 'Linux'): DeviceNode => ({
  device_id: id,
  device_name: name,
  hostname: '',
  ip_address: '',
  platform_type: platform,
  status: 'online',
  is_self: false,
  transport: 'lan',
  vpn_ip: '',
});

const job = (over: Record<string, unknown> = {}): BackupJob =>
  jobOf({
    id: 'j1',
    name: 'Docs',
    source_path: '/home/ann/Docs',
    destinations: ['b'],
    dest_display: [{ id: 'b', name: 'Office PC' }],
    schedule: { kind: 'daily', time: '03:00', weekday: 0 },
    enabled: true,
    ...over,
  });

describe('size text', () => {
  it.each([
    [0, '0 B'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [10.25 * 1024 * 1024, '10.3 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [1024 ** 4, '1.0 TB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('%d -> %j', (bytes, text) => {
    expect(backupSizeText(bytes)).toBe(text);
  });
});

describe('schedule text', () => {
  it.each<[Record<string, unknown>, string]>([
    [{ kind: 'hourly', time: '14:05' }, 'Hourly at :05'],
    [{ kind: 'hourly', time: '14:5' }, 'Hourly at :05'],
    [{ kind: 'hourly', time: '14' }, 'Hourly at :00'],
    [{ kind: 'hourly' }, 'Hourly at :00'],
    [{ kind: 'daily', time: '03:00' }, 'Daily at 03:00'],
    [{ kind: 'weekly', time: '22:30', weekday: 6 }, 'Weekly · Sun at 22:30'],
    [{ kind: 'weekly', time: '08:15', weekday: 2 }, 'Weekly · Wed at 08:15'],
    [{ kind: 'weekly', time: '08:15' }, 'Weekly · Mon at 08:15'],
    [{ kind: 'weekly', time: '08:15', weekday: 9 }, 'Weekly · Mon at 08:15'],
    [{ kind: 'monthly', time: '01:00' }, 'Daily at 01:00'],
  ])('%j -> %j', (schedule, text) => {
    expect(scheduleText(job({ schedule }).schedule)).toBe(text);
  });
});

describe('job card texts', () => {
  it('counts jobs and shows "Never" for no time', () => {
    expect([0, 1, 2].map(jobCountText)).toEqual(['0 jobs', '1 job', '2 jobs']);
    expect(timeText(null)).toBe('Never');
    expect(timeText(1_700_000_000)).toBe(new Date(1_700_000_000_000).toLocaleString());
  });

  it.each<[Record<string, unknown>, string]>([
    [{}, 'Office PC · Daily at 03:00 · Compressed'],
    [{ compress: false }, 'Office PC · Daily at 03:00 · Uncompressed'],
    // Only an explicit false is uncompressed.
    [{ compress: null }, 'Office PC · Daily at 03:00 · Compressed'],
    [{ prune_deleted: true, last_source_size: 2048 }, 'Office PC · Daily at 03:00 · Compressed · Mirrors deletions · 2.0 KB'],
    [
      { last_source_size: 3 * 1024 * 1024, last_sent_size: 512 },
      'Office PC · Daily at 03:00 · Compressed · 3.0 MB (sent 512 B)',
    ],
    // A sent size without a source size shows no sizes at all.
    [{ last_sent_size: 512 }, 'Office PC · Daily at 03:00 · Compressed'],
  ])('summary of %j', (over, text) => {
    expect(jobSummary(job(over), [])).toBe(text);
  });

  it('names destinations by their display names, else by the node list, else by id', () => {
    const nodes = [node('b', 'Laptop'), node('c', '')];
    expect(destinationsText(job({ dest_display: [{ id: 'b', name: 'Office PC' }, { id: 'x', name: 'Den' }] }), nodes)).toBe(
      'Office PC, Den',
    );
    expect(destinationsText(job({ destinations: ['b', 'c', 'z'], dest_display: [] }), nodes)).toBe('Laptop, c, z');
  });

  it('tells where the backup is kept, with one line per destination as tooltip', () => {
    expect(savedToText(job(), [])).toBeNull();
    const two = job({
      destinations: ['b', 'c'],
      dest_display: [{ id: 'b', name: 'Office PC' }],
      dest_paths: { b: '/srv/Backups/Docs.zip', c: 'D:\\Backups\\Docs' },
    });
    expect(savedToText(two, [node('c', 'Den')])).toEqual({
      text: 'Saved to /srv/Backups/Docs.zip (+1 more)',
      title: 'Office PC: /srv/Backups/Docs.zip\nDen: D:\\Backups\\Docs',
    });
    expect(savedToText(job({ dest_paths: { b: '/x' } }), [])?.text).toBe('Saved to /x');
  });

  it('gives the last and next run, or the paused note', () => {
    expect(lastRunText(job())).toBe('Last run: Never');
    const ran = job({ last_run: 1_700_000_000, last_result: 'b: up to date', next_run: 1_700_086_400 });
    expect(lastRunText(ran)).toBe(`Last run: ${timeText(1_700_000_000)} — b: up to date`);
    expect(nextRunText(ran)).toBe(`Next run: ${timeText(1_700_086_400)}`);
    expect(nextRunText(job({ next_run: null }))).toBe('Next run: Never');
    expect(nextRunText(job({ enabled: false, next_run: 1_700_086_400 }))).toBe('Paused — not scheduled');
  });

  it.each<[unknown, number | null, string]>([
    [null, null, 'Starting…'],
    [{ phase: 'Indexing', pct: 0, detail: 'Scanning files…' }, null, 'Indexing… Scanning files…'],
    [{ phase: 'Compressing', pct: 40, detail: '4 / 10 files' }, 40, 'Compressing… 4 / 10 files'],
    [{ phase: 'Sending', pct: 0.5, detail: '' }, 2, 'Sending…'],
    [{ phase: 'Sending', pct: 250, detail: '1.0 GB / 1.0 GB' }, 100, 'Sending… 1.0 GB / 1.0 GB'],
    [{ phase: 'Sending', pct: 'x' }, 2, 'Sending…'],
  ])('progress %j: width %j, label %j', (progress, width, label) => {
    expect(progressBar(job({ running: true, progress }).progress)).toEqual({ width, label });
  });
});

describe('finished runs', () => {
  const was = new Set(['a', 'b', 'c', 'd', 'e']);
  it('notices every job that stopped running, failures by their words in any letter case', () => {
    const jobs = [
      job({ id: 'a', last_result: ' b: up to date ' }),
      job({ id: 'b', last_result: 'b: destination offline' }),
      job({ id: 'c', last_result: 'Source folder NOT FOUND: /x' }),
      job({ id: 'd', last_result: 'b: zip Failed (disk)' }),
      job({ id: 'e', last_result: 'b: ERROR 5' }),
      job({ id: 'f', last_result: 'b: sent 3 file(s)' }),
    ];
    expect(finishedNotices(was, jobs)).toEqual([
      { text: '✓ b: up to date', failure: false },
      { text: 'b: destination offline', failure: true },
      { text: 'Source folder NOT FOUND: /x', failure: true },
      { text: 'b: zip Failed (disk)', failure: true },
      { text: 'b: ERROR 5', failure: true },
    ]);
  });

  it('says nothing for a job still running, an empty result or a job that was not running', () => {
    const jobs = [
      job({ id: 'a', running: true, last_result: 'old' }),
      job({ id: 'b', last_result: '   ' }),
      job({ id: 'z', last_result: 'b: sent 1 file(s)' }),
    ];
    expect(finishedNotices(was, jobs)).toEqual([]);
  });
});

describe('replies', () => {
  it('reads job views with their defaults and leaves out what is not a job', () => {
    const [read, ...rest] = jobsOf({ jobs: [{ id: 'j', schedule: 'x', history: [{ at: 5, result: 'ok' }, 3] }, 7] });
    expect(rest).toEqual([]);
    expect(read).toMatchObject({
      id: 'j',
      compress: true,
      prune_deleted: false,
      enabled: false,
      running: false,
      progress: null,
      last_run: null,
      next_run: null,
      schedule: { kind: '', time: '', weekday: null },
      history: [{ at: 5, result: 'ok' }],
      dest_paths: [],
    });
    expect(jobsOf(null)).toEqual([]);
    expect(jobsOf({ jobs: {} })).toEqual([]);
  });

  it('reads a preview and sums it up', () => {
    const big = previewOf({ file_count: 1200, total_size: 5 * 1024 * 1024, files: [{ name: 'a', size: 1 }, { name: 'b', size: 2 }] });
    expect(previewSummary(big)).toBe('1200 files · 5.0 MB · showing first 2');
    expect(previewSummary(previewOf({ file_count: 1, total_size: 10, files: [{ name: 'a', size: 10 }] }))).toBe('1 file · 10 B');
    expect(previewSummary(previewOf({}))).toBe('0 files · 0 B');
  });

  it('percent-encodes job ids in the job URLs', () => {
    expect(jobUrl('a/b c')).toBe('/api/backups/jobs/a%2Fb%20c');
    expect(jobUrl('j1', 'run')).toBe('/api/backups/jobs/j1/run');
    expect(jobUrl('j1', 'enabled')).toBe('/api/backups/jobs/j1/enabled');
  });
});

describe('the form', () => {
  it.each([
    ['/home/ann/Documents', 'Documents'],
    ['/home/ann/Documents/', 'Documents'],
    ['C:\\Users\\Ann\\Pictures\\\\', 'Pictures'],
    ['/', 'Backup'],
    ['C:\\', 'C:'],
    ['', 'Backup'],
  ])('a picked %j names the job %j', (path, name) => {
    expect(nameFromPath(path)).toBe(name);
  });

  it('builds the body only when a name, a folder and a destination are there; the weekday only when weekly', () => {
    const filled = { ...EMPTY_FORM, name: '  Docs ', source: '/d', destinations: ['b'] };
    expect(jobBody(filled)).toEqual({
      name: 'Docs',
      source_path: '/d',
      destinations: ['b'],
      schedule: { kind: 'daily', time: '03:00' },
      compress: true,
      prune_deleted: false,
    });
    expect(jobBody({ ...filled, kind: 'weekly', weekday: 4, compress: false, prune: true })).toMatchObject({
      schedule: { kind: 'weekly', time: '03:00', weekday: 4 },
      compress: false,
      prune_deleted: true,
    });
    expect(jobBody({ ...filled, name: '   ' })).toBeNull();
    expect(jobBody({ ...filled, source: '' })).toBeNull();
    expect(jobBody({ ...filled, destinations: [] })).toBeNull();
  });

  it('fills from a job with the defaults for what it lacks', () => {
    const read = job({ schedule: { kind: 'weekly', time: '09:00' }, compress: undefined, prune_deleted: undefined });
    expect(formOf(read)).toEqual({
      editing: 'j1',
      name: 'Docs',
      source: '/home/ann/Docs',
      destinations: ['b'],
      kind: 'weekly',
      time: '09:00',
      weekday: 0,
      compress: true,
      prune: false,
      destNames: { b: 'Office PC' },
    });
  });

  it('offers every other device, then the chosen ones that are gone as "(offline)"', () => {
    const form = { ...EMPTY_FORM, destinations: ['b', 'gone', 'gone2', 'gone'], destNames: { gone: 'Old Laptop' } };
    expect(destinationChoices(form, [node('b', 'Office PC', 'Windows'), node('c', 'Den', 'Linux')])).toEqual([
      { id: 'b', label: 'Office PC (Windows)', offline: false },
      { id: 'c', label: 'Den (Linux)', offline: false },
      { id: 'gone', label: 'Old Laptop (offline)', offline: true },
      { id: 'gone2', label: 'gone2 (offline)', offline: true },
    ]);
    expect(destinationChoices(EMPTY_FORM, [])).toEqual([]);
  });
});
