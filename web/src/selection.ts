// Multi-selection of file listings. Rows are keyed by name; the anchor is the row last toggled.

export interface SelectionState {
  active: boolean;
  selected: ReadonlySet<string>;
  anchor: string | null;
}

export const emptySelection: SelectionState = { active: false, selected: new Set(), anchor: null };

// The "Select" button: on, or off (which clears the selection and the anchor).
export function toggleActive(state: SelectionState): SelectionState {
  return state.active ? { ...emptySelection, selected: new Set() } : { active: true, selected: new Set(), anchor: null };
}

// A click on a row: without Shift (or without an anchor in the list) it toggles the row and makes it the
// anchor; with Shift it adds every row from the anchor to the clicked one, never removing any.
export function clickRow(
  state: SelectionState,
  names: readonly string[],
  name: string,
  shift: boolean,
): SelectionState {
  const from = state.anchor === null ? -1 : names.indexOf(state.anchor);
  const to = names.indexOf(name);
  if (shift && from >= 0 && to >= 0) {
    const selected = new Set(state.selected);
    const [lo, hi] = from <= to ? [from, to] : [to, from];
    for (let i = lo; i <= hi; i += 1) selected.add(names[i]!);
    return { ...state, selected };
  }
  const selected = new Set(state.selected);
  if (selected.has(name)) selected.delete(name);
  else selected.add(name);
  return { ...state, selected, anchor: name };
}

export const allSelected = (state: SelectionState, names: readonly string[]): boolean =>
  names.length > 0 && names.every((n) => state.selected.has(n));

// "Select all" or, when everything is selected, "Deselect all".
export function toggleAll(state: SelectionState, names: readonly string[]): SelectionState {
  return { ...state, selected: allSelected(state, names) ? new Set() : new Set(names) };
}

// After a bulk action: nothing selected, still in selection mode.
export const clearSelected = (state: SelectionState): SelectionState => ({ ...state, selected: new Set() });

// Another folder or subfolder: selection and anchor go, the mode stays.
export const resetForListing = (state: SelectionState): SelectionState => ({
  ...state,
  selected: new Set(),
  anchor: null,
});

// The names of the selection in list order (rows that left the list are dropped).
export const selectedInOrder = (state: SelectionState, names: readonly string[]): string[] =>
  names.filter((n) => state.selected.has(n));
