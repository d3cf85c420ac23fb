// The "Backups" screen: this device's scheduled backups to the account's other devices. The node runs them;
// the screen creates, edits, pauses, starts, cancels and deletes jobs and follows their runs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText, withQuery } from '../api';
import {
  BACKUP_POLL_MS,
  EMPTY_FORM,
  INCOMPLETE_FORM,
  SCHEDULE_KINDS,
  WEEKDAYS,
  backupSizeText,
  destinationChoices,
  finishedNotices,
  formOf,
  jobBody,
  jobCountText,
  jobSummary,
  jobUrl,
  jobsOf,
  lastRunText,
  nameFromPath,
  nextRunText,
  previewOf,
  previewSummary,
  progressBar,
  runningIds,
  savedToText,
  timeText,
  type BackupJob,
  type JobForm,
  type Preview,
  type ScheduleKind,
} from '../backups';
import { otherNodes, type DeviceNode } from '../devices';
import { confirmDialog } from '../ui/dialogs';
import { Icon } from '../ui/icons';
import { Switch } from '../ui/Switch';
import { toast, toastError } from '../ui/toast';
import type { ScreenProps } from './index';
import './backups.css';

const PICKER_TITLE = 'Choose a folder to back up';

export function Backups(_props: ScreenProps) {
  const [jobs, setJobs] = useState<BackupJob[] | null>(null);
  const [nodes, setNodes] = useState<DeviceNode[]>([]);
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<JobForm>(EMPTY_FORM);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);
  // The jobs that were running at the last look, for the notices of finished runs.
  const wasRunning = useRef<Set<string>>(new Set());
  // The number of the latest job-list request, and of the one whose reply is shown.
  const jobsAsked = useRef(0);
  const jobsShown = useRef(0);
  // Only the latest preview request may fill the preview.
  const previewSeq = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadJobs = async () => {
    const seq = ++jobsAsked.current;
    let next: BackupJob[];
    try {
      next = jobsOf(await api<unknown>('/api/backups/jobs'));
    } catch {
      return;
    }
    // A reply older than the one shown would bring back a finished run and tell of its end twice.
    if (!alive.current || seq < jobsShown.current) return;
    jobsShown.current = seq;
    for (const notice of finishedNotices(wasRunning.current, next)) {
      if (notice.failure) toastError(notice.text);
      else toast(notice.text);
    }
    wasRunning.current = runningIds(next);
    setJobs(next);
  };

  const loadNodes = async () => {
    try {
      const reply = await api<unknown>('/api/network/nodes');
      if (alive.current) setNodes(otherNodes(reply));
    } catch {
      // the old list stays
    }
  };

  const load = () => Promise.all([loadJobs(), loadNodes()]);

  useEffect(() => {
    void load();
  }, []);

  const anyRunning = jobs?.some((j) => j.running) ?? false;
  useEffect(() => {
    if (!anyRunning) return undefined;
    const id = setInterval(() => void loadJobs(), BACKUP_POLL_MS);
    return () => clearInterval(id);
  }, [anyRunning]);

  const change = (patch: Partial<JobForm>) => setForm((f) => ({ ...f, ...patch }));

  const loadPreview = async (path: string) => {
    const seq = ++previewSeq.current;
    setPreview(null);
    setPreviewing(true);
    try {
      const reply = previewOf(await api<unknown>(withQuery('/api/backups/preview', { path })));
      if (alive.current && seq === previewSeq.current) setPreview(reply);
    } catch {
      // a failed preview shows nothing
    } finally {
      if (alive.current && seq === previewSeq.current) setPreviewing(false);
    }
  };

  const closeForm = () => {
    previewSeq.current += 1;
    setOpen(false);
    setForm(EMPTY_FORM);
    setPreview(null);
    setPreviewing(false);
  };

  const newJob = () => {
    if (open) {
      closeForm();
      return;
    }
    closeForm();
    setOpen(true);
  };

  const edit = (job: BackupJob) => {
    setForm(formOf(job));
    setOpen(true);
    void loadPreview(job.source_path);
  };

  const browse = async () => {
    let path: unknown;
    try {
      path = (await api<{ path?: unknown }>(withQuery('/api/pick-folder', { title: PICKER_TITLE }), { method: 'POST' }))
        .path;
    } catch (e) {
      toastError(`Could not open picker: ${failureText(e)}`);
      return;
    }
    if (typeof path !== 'string' || !path || !alive.current) return;
    setForm((f) => ({ ...f, source: path, name: f.name.trim() ? f.name : nameFromPath(path) }));
    void loadPreview(path);
  };

  const save = async () => {
    const body = jobBody(form);
    if (!body) {
      toastError(INCOMPLETE_FORM);
      return;
    }
    setSaving(true);
    try {
      if (form.editing === null) await api('/api/backups/jobs', { method: 'POST', body });
      else await api(jobUrl(form.editing), { method: 'PUT', body });
      toast(form.editing === null ? '✓ Backup job created' : '✓ Backup job updated');
      closeForm();
      void load();
    } catch (e) {
      toastError(`Couldn't save: ${failureText(e)}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const run = async (job: BackupJob) => {
    try {
      const reply = await api<{ status?: unknown }>(jobUrl(job.id, 'run'), { method: 'POST' });
      toast(reply.status === 'already_running' ? 'This backup is already running.' : 'Backing up… you can keep using the app.');
      void load();
    } catch (e) {
      toastError(`Couldn't start backup: ${failureText(e)}`);
    }
  };

  const cancel = async (job: BackupJob) => {
    try {
      await api(jobUrl(job.id, 'cancel'), { method: 'POST' });
      toast('Cancelling…');
      void load();
    } catch (e) {
      toastError(`Couldn't cancel: ${failureText(e)}`);
    }
  };

  const setEnabled = async (job: BackupJob, enabled: boolean) => {
    try {
      await api(jobUrl(job.id, 'enabled'), { method: 'POST', body: { enabled } });
      void load();
      toast(enabled ? '✓ Backups resumed' : '✓ Backups paused');
    } catch (e) {
      toastError(failureText(e));
    }
  };

  const remove = async (job: BackupJob) => {
    const ok = await confirmDialog({
      title: 'Delete this backup?',
      message: `"${job.name}" will be removed from your backup schedule.\n\nThe files already backed up on the destination devices are kept.`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!ok) return;
    try {
      await api(jobUrl(job.id), { method: 'DELETE' });
      void load();
      toast('✓ Backup job removed');
    } catch (e) {
      toastError(failureText(e));
    }
  };

  return (
    <section class="panel backups" data-screen="backups">
      <header class="backups-head">
        <div>
          <h2 class="backups-title">Backups</h2>
          <div class="muted" data-testid="backups-count">
            {jobs === null ? '…' : jobCountText(jobs.length)}
          </div>
        </div>
        <span class="spacer" />
        <button type="button" class="btn btn-primary btn-sm" onClick={newJob}>
          <Icon name="plus" />
          New backup
        </button>
      </header>

      {open ? (
        <JobFormView
          form={form}
          nodes={nodes}
          preview={preview}
          previewing={previewing}
          saving={saving}
          change={change}
          onBrowse={() => void browse()}
          onCancel={closeForm}
          onSave={() => void save()}
        />
      ) : null}

      {jobs === null ? null : jobs.length === 0 ? (
        <div class="empty-tile">
          <Icon name="shield" />
          <div class="empty-tile-title">No backups yet</div>
          <div class="muted">Schedule a folder to compress and send only what changed to your other devices.</div>
          <button type="button" class="btn btn-primary btn-sm" onClick={newJob}>
            <Icon name="plus" />
            New backup
          </button>
        </div>
      ) : (
        <ul class="backup-jobs" aria-label="Backup jobs">
          {jobs.map((job, i) => (
            <JobCard
              key={job.id || `#${i}`}
              job={job}
              nodes={nodes}
              onRun={() => void run(job)}
              onCancel={() => void cancel(job)}
              onEnabled={(next) => void setEnabled(job, next)}
              onEdit={() => edit(job)}
              onDelete={() => void remove(job)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

interface JobFormProps {
  form: JobForm;
  nodes: DeviceNode[];
  preview: Preview | null;
  previewing: boolean;
  saving: boolean;
  change: (patch: Partial<JobForm>) => void;
  onBrowse: () => void;
  onCancel: () => void;
  onSave: () => void;
}

function JobFormView({ form, nodes, preview, previewing, saving, change, onBrowse, onCancel, onSave }: JobFormProps) {
  const choices = destinationChoices(form, nodes);
  const toggle = (id: string, on: boolean) =>
    change({ destinations: on ? [...form.destinations, id] : form.destinations.filter((d) => d !== id) });
  return (
    <form
      class="backup-form"
      aria-label={form.editing === null ? 'New backup job' : 'Edit backup job'}
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <h3 class="backup-form-title">{form.editing === null ? 'New backup job' : 'Edit backup job'}</h3>

      <div class="backup-field">
        <span class="backup-label">Folder to back up</span>
        <div class="backup-row">
          <input
            class="input backup-source"
            type="text"
            readOnly
            aria-label="Folder to back up"
            placeholder="Choose a folder…"
            value={form.source}
          />
          <button type="button" class="btn btn-sm" onClick={onBrowse}>
            <Icon name="folder" />
            Browse
          </button>
        </div>
        <PreviewView preview={preview} loading={previewing} />
      </div>

      <label class="backup-field">
        <span class="backup-label">Job name</span>
        <input
          class="input"
          type="text"
          placeholder="e.g. Documents"
          value={form.name}
          onInput={(e) => change({ name: e.currentTarget.value })}
        />
      </label>

      <div class="backup-field" role="group" aria-label="Back up to">
        <span class="backup-label">Back up to</span>
        {choices.length === 0 ? (
          <div class="muted backup-note">No other devices online. Open Tessary on another device on your account.</div>
        ) : (
          <div class="backup-dests">
            {choices.map((c) => (
              <label key={c.id} class={c.offline ? 'backup-dest offline' : 'backup-dest'} data-device-id={c.id}>
                <input
                  type="checkbox"
                  checked={form.destinations.includes(c.id)}
                  onChange={(e) => toggle(c.id, e.currentTarget.checked)}
                />
                <span>{c.label}</span>
              </label>
            ))}
          </div>
        )}
      </div>

      <div class="backup-field">
        <span class="backup-label">Schedule</span>
        <div class="backup-row">
          <select
            class="input backup-select"
            aria-label="Schedule"
            value={form.kind}
            onChange={(e) => change({ kind: e.currentTarget.value as ScheduleKind })}
          >
            {SCHEDULE_KINDS.map((k) => (
              <option key={k.kind} value={k.kind}>
                {k.label}
              </option>
            ))}
          </select>
          {form.kind === 'weekly' ? (
            <select
              class="input backup-select"
              aria-label="Weekday"
              value={String(form.weekday)}
              onChange={(e) => change({ weekday: Number(e.currentTarget.value) })}
            >
              {WEEKDAYS.map((day, i) => (
                <option key={day} value={String(i)}>
                  {day}
                </option>
              ))}
            </select>
          ) : null}
          <span class="muted">at</span>
          <input
            class="input backup-time"
            type="time"
            aria-label="Time"
            value={form.time}
            onInput={(e) => change({ time: e.currentTarget.value })}
          />
        </div>
      </div>

      <SwitchRow
        checked={form.compress}
        onChange={(v) => change({ compress: v })}
        title="Compress on destination"
        note={
          form.compress
            ? 'Stored as one .zip per folder — saves space on the target device'
            : 'Stored as an expanded, directly-browsable folder — uses more space'
        }
      />
      <SwitchRow
        checked={form.prune}
        onChange={(v) => change({ prune: v })}
        title="Remove deleted files"
        note="When a file is deleted from the source, delete it from the backup too (off = keep everything)"
      />

      <div class="backup-form-actions">
        <button type="button" class="btn btn-sm" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" class="btn btn-primary btn-sm" disabled={saving}>
          {saving ? 'Saving…' : form.editing === null ? 'Create backup job' : 'Save changes'}
        </button>
      </div>
    </form>
  );
}

interface SwitchRowProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  title: string;
  note: string;
}

function SwitchRow({ checked, onChange, title, note }: SwitchRowProps) {
  return (
    <div class="backup-switch-row">
      <Switch checked={checked} onChange={onChange} label={title} />
      <div>
        <div class="backup-switch-title">{title}</div>
        <div class="muted backup-note">{note}</div>
      </div>
    </div>
  );
}

function PreviewView({ preview, loading }: { preview: Preview | null; loading: boolean }) {
  if (loading) return <div class="muted backup-preview backup-note">Reading folder…</div>;
  if (!preview) return null;
  return (
    <div class="backup-preview" data-testid="backup-preview">
      <div class="backup-preview-summary">{previewSummary(preview)}</div>
      {preview.file_count === 0 ? (
        <div class="muted backup-note">This folder is empty — there's nothing to back up.</div>
      ) : (
        <ul class="backup-preview-files">
          {preview.files.map((f, i) => (
            <li key={`${f.name}#${i}`}>
              <span class="backup-preview-name" title={f.name}>
                {f.name}
              </span>
              <span class="muted">{backupSizeText(f.size)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

interface JobCardProps {
  job: BackupJob;
  nodes: DeviceNode[];
  onRun: () => void;
  onCancel: () => void;
  onEnabled: (next: boolean) => void;
  onEdit: () => void;
  onDelete: () => void;
}

function JobCard({ job, nodes, onRun, onCancel, onEnabled, onEdit, onDelete }: JobCardProps) {
  const saved = savedToText(job, nodes);
  const bar = job.running ? progressBar(job.progress) : null;
  return (
    <li class={job.enabled ? 'backup-job' : 'backup-job paused'} data-job-id={job.id}>
      <div class="backup-job-main">
        <div class="backup-job-name">{job.name}</div>
        <div class="backup-job-source" title={job.source_path}>
          {job.source_path}
        </div>
        <div class="muted backup-job-line" data-testid="job-summary">
          {jobSummary(job, nodes)}
        </div>
        {saved ? (
          <div class="muted backup-job-line" title={saved.title} data-testid="job-saved-to">
            {saved.text}
          </div>
        ) : null}
        <div class="muted backup-job-line" data-testid="job-last-run">
          {lastRunText(job)}
        </div>
        <div class="muted backup-job-line" data-testid="job-next-run">
          {nextRunText(job)}
        </div>
        {job.history.length > 0 ? (
          <details class="backup-history">
            <summary>{`History (${job.history.length})`}</summary>
            <ul>
              {job.history.map((h, i) => (
                <li key={i}>
                  <span class="backup-history-at">{timeText(h.at)}</span>
                  <span>{h.result}</span>
                </li>
              ))}
            </ul>
          </details>
        ) : null}
        {bar ? (
          <div class="backup-progress">
            <div
              class={bar.width === null ? 'progress-track backup-bar indeterminate' : 'progress-track backup-bar'}
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={bar.width ?? undefined}
            >
              <span style={bar.width === null ? undefined : { width: `${bar.width}%` }} />
            </div>
            <div class="muted backup-progress-label">{bar.label}</div>
          </div>
        ) : null}
      </div>
      <div class="backup-job-actions">
        <Switch
          checked={job.enabled}
          onChange={onEnabled}
          label={job.enabled ? 'Pause this backup' : 'Resume this backup'}
          title={job.enabled ? 'Pause this backup' : 'Resume this backup'}
        />
        {job.running ? (
          <button type="button" class="btn btn-sm btn-danger" onClick={onCancel}>
            <span class="spinner" />
            Cancel
          </button>
        ) : (
          <button type="button" class="btn btn-sm" onClick={onRun}>
            <Icon name="up" />
            Back up now
          </button>
        )}
        <button type="button" class="icon-btn" title="Edit job" aria-label="Edit job" onClick={onEdit}>
          <Icon name="gear" />
        </button>
        <button type="button" class="icon-btn" title="Delete job" aria-label="Delete job" onClick={onDelete}>
          <Icon name="trash" />
        </button>
      </div>
    </li>
  );
}
