// The multi-selection bar and row check box of file listings; the state lives in ../selection.ts.
import { Icon } from './icons';

export interface SelectionBarProps {
  selectedCount: number;
  total: number;
  allSelected: boolean;
  busy: boolean;
  // Shown while a bulk action runs.
  progress?: string;
  onToggleAll: () => void;
  onDownload: () => void;
  onDelete: () => void;
  onDone: () => void;
}

export function SelectionBar(p: SelectionBarProps) {
  const none = p.selectedCount === 0;
  return (
    <div class="selection-bar" role="toolbar" aria-label="Selection">
      {none ? (
        <span class="selection-count">
          Select items <span class="muted">· tip: Shift-click to select a range</span>
        </span>
      ) : (
        <span class="selection-count">{`${p.selectedCount} selected`}</span>
      )}
      {p.progress ? <span class="selection-progress">{p.progress}</span> : null}
      <span class="spacer" />
      <button type="button" class="btn btn-sm" disabled={p.busy || p.total === 0} onClick={p.onToggleAll}>
        {p.allSelected ? 'Deselect all' : `Select all (${p.total})`}
      </button>
      <button type="button" class="btn btn-sm" disabled={p.busy || none} onClick={p.onDownload}>
        <Icon name="download" />
        {`Download (${p.selectedCount})`}
      </button>
      <button type="button" class="btn btn-sm btn-danger" disabled={p.busy || none} onClick={p.onDelete}>
        <Icon name="trash" />
        {`Delete (${p.selectedCount})`}
      </button>
      <button type="button" class="btn btn-sm" onClick={p.onDone}>
        Done
      </button>
    </div>
  );
}

export function SelectBox({ checked, onClick }: { checked: boolean; onClick: (e: MouseEvent) => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked ? 'true' : 'false'}
      class={checked ? 'select-box on' : 'select-box'}
      title="Click to select · Shift-click to select a range"
      onClick={onClick}
    >
      {checked ? <Icon name="check" /> : null}
    </button>
  );
}
