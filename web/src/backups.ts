// What the backups screen reads from the node and works out from it: the job views, the folder preview, the
// texts of a job card, the notices of finished runs and the body of a saved job.
import { seg } from './api';
import type { DeviceNode } from './devices';
import { plural, scaledSize } from './format';

// While a job runs, the list is read again this often to follow its progress.
export const BACKUP_POLL_MS = 3000;

export const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

export type ScheduleKind = 'hourly' | 'daily' | 'weekly';

export const SCHEDULE_KINDS: { kind: ScheduleKind; label: string }[] = [
  { kind: 'hourly', label: 'Hourly' },
  { kind: 'daily', label: 'Daily' },
  { kind: 'weekly', label: 'Weekly' },
];

export interface Schedule {
  kind: string;
  time: string;
  weekday: number | null;
}

export interface BackupProgress {
  phase: string;
  pct: number;
  detail: string;
}

export interface RunEntry {
  at: number | null;
  result: string;
}

// One element of `jobs` of GET /api/backups/jobs.
export interface BackupJob {
  id: string;
  name: string;
  source_path: string;
  destinations: string[];
  dest_display: { id: string; name: string }[];
  schedule: Schedule;
  compress: boolean;
  prune_deleted: boolean;
  enabled: boolean;
  running: boolean;
  progress: BackupProgress | null;
  last_run: number | null;
  last_result: string;
  next_run: number | null;
  history: RunEntry[];
  dest_paths: [string, string][];
  last_source_size: number;
  last_sent_size: number;
}

// GET /api/backups/preview.
export interface Preview {
  file_count: number;
  total_size: number;
  files: { name: string; size: number }[];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const timeOrNull = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;
const isRecord = (value: unknown): value is Record<string, unknown> =>
  Boolean(value) && typeof value === 'object' && !Array.isArray(value);
const records = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isRecord) : []);

function scheduleOf(value: unknown): Schedule {
  const s = isRecord(value) ? value : {};
  return { kind: text(s.kind), time: text(s.time), weekday: timeOrNull(s.weekday) };
}

function progressOf(value: unknown): BackupProgress | null {
  if (!isRecord(value)) return null;
  return { phase: text(value.phase), pct: count(value.pct), detail: text(value.detail) };
}

export function jobOf(j: Record<string, unknown>): BackupJob {
  return {
    id: text(j.id),
    name: text(j.name),
    source_path: text(j.source_path),
    destinations: Array.isArray(j.destinations) ? j.destinations.filter((d): d is string => typeof d === 'string') : [],
    dest_display: records(j.dest_display).map((d) => ({ id: text(d.id), name: text(d.name) })),
    schedule: scheduleOf(j.schedule),
    compress: j.compress !== false,
    prune_deleted: j.prune_deleted === true,
    enabled: j.enabled === true,
    running: j.running === true,
    progress: progressOf(j.progress),
    last_run: timeOrNull(j.last_run),
    last_result: text(j.last_result),
    next_run: timeOrNull(j.next_run),
    history: records(j.history).map((h) => ({ at: timeOrNull(h.at), result: text(h.result) })),
    dest_paths: isRecord(j.dest_paths)
      ? Object.entries(j.dest_paths).filter((e): e is [string, string] => typeof e[1] === 'string')
      : [],
    last_source_size: count(j.last_source_size),
    last_sent_size: count(j.last_sent_size),
  };
}

export const jobsOf = (reply: unknown): BackupJob[] => records(isRecord(reply) ? reply.jobs : undefined).map(jobOf);

export function previewOf(reply: unknown): Preview {
  const p = isRecord(reply) ? reply : {};
  return {
    file_count: count(p.file_count),
    total_size: count(p.total_size),
    files: records(p.files).map((f) => ({ name: text(f.name), size: count(f.size) })),
  };
}

export const jobUrl = (id: string, action?: 'run' | 'cancel' | 'enabled'): string =>
  `/api/backups/jobs/${seg(id)}${action ? `/${action}` : ''}`;

// ---- Texts ----

// Sizes on this screen: "0 B" for nothing, whole bytes, one decimal in the larger units.
export function backupSizeText(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  const { value, unit, inBytes } = scaledSize(bytes);
  return `${inBytes ? value.toFixed(0) : value.toFixed(1)} ${unit}`;
}

export const timeText = (unix: number | null): string =>
  unix === null ? 'Never' : new Date(unix * 1000).toLocaleString();

export const jobCountText = (n: number): string => `${n} job${plural(n)}`;

const weekdayName = (weekday: number | null): string => WEEKDAYS[weekday ?? 0] ?? WEEKDAYS[0]!;

export function scheduleText(schedule: Schedule): string {
  if (schedule.kind === 'hourly') {
    const minutes = schedule.time.split(':')[1] ?? '';
    return `Hourly at :${minutes.padStart(2, '0')}`;
  }
  if (schedule.kind === 'weekly') return `Weekly · ${weekdayName(schedule.weekday)} at ${schedule.time}`;
  return `Daily at ${schedule.time}`;
}

// A destination's name: the job's stored display name, else the node's name, else its id.
function destinationName(job: BackupJob, nodes: readonly DeviceNode[], id: string): string {
  const shown = job.dest_display.find((d) => d.id === id)?.name;
  if (shown) return shown;
  return nodes.find((n) => n.device_id === id)?.device_name || id;
}

export function destinationsText(job: BackupJob, nodes: readonly DeviceNode[]): string {
  if (job.dest_display.length > 0) return job.dest_display.map((d) => d.name).join(', ');
  return job.destinations.map((id) => nodes.find((n) => n.device_id === id)?.device_name || id).join(', ');
}

// The line below a job's name: destinations, schedule, storage, deletions and the sizes of the last run.
export function jobSummary(job: BackupJob, nodes: readonly DeviceNode[]): string {
  const parts = [destinationsText(job, nodes), scheduleText(job.schedule), job.compress ? 'Compressed' : 'Uncompressed'];
  if (job.prune_deleted) parts.push('Mirrors deletions');
  if (job.last_source_size > 0) {
    const sent = job.last_sent_size > 0 ? ` (sent ${backupSizeText(job.last_sent_size)})` : '';
    parts.push(`${backupSizeText(job.last_source_size)}${sent}`);
  }
  return parts.join(' · ');
}

// Where the destinations keep the backup: the first path with a count of the rest, and every one as a tooltip.
export function savedToText(job: BackupJob, nodes: readonly DeviceNode[]): { text: string; title: string } | null {
  const [first, ...rest] = job.dest_paths;
  if (!first) return null;
  return {
    text: `Saved to ${first[1]}${rest.length ? ` (+${rest.length} more)` : ''}`,
    title: job.dest_paths.map(([id, path]) => `${destinationName(job, nodes, id)}: ${path}`).join('\n'),
  };
}

export const lastRunText = (job: BackupJob): string =>
  `Last run: ${timeText(job.last_run)}${job.last_result ? ` — ${job.last_result}` : ''}`;

export const nextRunText = (job: BackupJob): string =>
  job.enabled ? `Next run: ${timeText(job.next_run)}` : 'Paused — not scheduled';

const DETERMINATE_PHASES = new Set(['Compressing', 'Sending']);

// The bar of a running job: a width in percent, or null for a bar that only shows that something happens.
export function progressBar(progress: BackupProgress | null): { width: number | null; label: string } {
  if (!progress) return { width: null, label: 'Starting…' };
  const label = `${progress.phase}…${progress.detail ? ` ${progress.detail}` : ''}`;
  if (!DETERMINATE_PHASES.has(progress.phase)) return { width: null, label };
  return { width: Math.min(100, Math.max(2, progress.pct)), label };
}

export function previewSummary(preview: Preview): string {
  const shown = preview.files.length;
  const more = shown < preview.file_count ? ` · showing first ${shown}` : '';
  return `${preview.file_count} file${plural(preview.file_count)} · ${backupSizeText(preview.total_size)}${more}`;
}

// ---- Finished runs ----

const FAILURE = /offline|failed|not found|error/i;

export interface Notice {
  text: string;
  failure: boolean;
}

// The notices for the jobs that were running at the previous look and are not now.
export function finishedNotices(wasRunning: ReadonlySet<string>, jobs: readonly BackupJob[]): Notice[] {
  const notices: Notice[] = [];
  for (const job of jobs) {
    if (!wasRunning.has(job.id) || job.running) continue;
    const result = job.last_result.trim();
    if (!result) continue;
    notices.push(FAILURE.test(result) ? { text: result, failure: true } : { text: `✓ ${result}`, failure: false });
  }
  return notices;
}

export const runningIds = (jobs: readonly BackupJob[]): Set<string> =>
  new Set(jobs.filter((j) => j.running).map((j) => j.id));

// ---- The form ----

export interface JobForm {
  editing: string | null;
  name: string;
  source: string;
  destinations: string[];
  kind: ScheduleKind;
  time: string;
  weekday: number;
  compress: boolean;
  prune: boolean;
  // Names of the edited job's destinations, for those no longer in the node list.
  destNames: Record<string, string>;
}

export const EMPTY_FORM: JobForm = {
  editing: null,
  name: '',
  source: '',
  destinations: [],
  kind: 'daily',
  time: '03:00',
  weekday: 0,
  compress: true,
  prune: false,
  destNames: {},
};

const asKind = (kind: string): ScheduleKind =>
  kind === 'hourly' || kind === 'weekly' ? kind : 'daily';

export function formOf(job: BackupJob): JobForm {
  return {
    editing: job.id,
    name: job.name,
    source: job.source_path,
    destinations: [...job.destinations],
    kind: asKind(job.schedule.kind),
    time: job.schedule.time,
    weekday: job.schedule.weekday ?? 0,
    compress: job.compress,
    prune: job.prune_deleted,
    destNames: Object.fromEntries(job.dest_display.map((d) => [d.id, d.name])),
  };
}

// A job's default name: the picked folder's last segment.
export function nameFromPath(path: string): string {
  const segments = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  return segments[segments.length - 1] || 'Backup';
}

export const INCOMPLETE_FORM = 'Pick a folder, a name, and at least one destination';

// The body of create and update, or null while the form lacks a name, a folder or a destination.
export function jobBody(form: JobForm): Record<string, unknown> | null {
  const name = form.name.trim();
  if (!name || !form.source || form.destinations.length === 0) return null;
  const schedule =
    form.kind === 'weekly'
      ? { kind: form.kind, time: form.time, weekday: form.weekday }
      : { kind: form.kind, time: form.time };
  return {
    name,
    source_path: form.source,
    destinations: form.destinations,
    schedule,
    compress: form.compress,
    prune_deleted: form.prune,
  };
}

// The destinations offered in the form: every other device, then the chosen ones that are not among them.
export function destinationChoices(
  form: JobForm,
  nodes: readonly DeviceNode[],
): { id: string; label: string; offline: boolean }[] {
  const online = nodes.map((n) => ({
    id: n.device_id,
    label: `${n.device_name || n.device_id} (${n.platform_type})`,
    offline: false,
  }));
  const known = new Set(nodes.map((n) => n.device_id));
  const missing = form.destinations
    .filter((id, i) => !known.has(id) && form.destinations.indexOf(id) === i)
    .map((id) => ({ id, label: `${form.destNames[id] || id} (offline)`, offline: true }));
  return [...online, ...missing];
}
