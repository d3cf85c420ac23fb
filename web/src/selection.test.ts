import { describe, expect, it } from 'vitest';
import { allSelected, clearSelected, clickRow, emptySelection, resetForListing, selectedInOrder, toggleActive, toggleAll, type SelectionState } from './selection';

const NAMES = ['a', 'b', 'c', 'd', 'e'];

function play(clicks: [string, boolean][], start: SelectionState = toggleActive(emptySelection)) {
  return clicks.reduce((s, [name, shift]) => clickRow(s, NAMES, name, shift), start);
}

describe('multi-selection', () => {
  it.each<[string, [string, boolean][], string[], string | null]>([
    ['a click toggles and anchors', [['b', false]], ['b'], 'b'],
    ['a second click unselects but keeps it the anchor', [['b', false], ['b', false]], [], 'b'],
    ['shift selects the range downwards', [['b', false], ['d', true]], ['b', 'c', 'd'], 'b'],
    ['shift selects the range upwards', [['d', false], ['a', true]], ['a', 'b', 'c', 'd'], 'd'],
    ['shift never removes', [['b', false], ['d', false], ['c', true]], ['b', 'c', 'd'], 'd'],
    ['shift never removes, range from a deselected anchor', [['c', false], ['c', false], ['e', true]], ['c', 'd', 'e'], 'c'],
    ['shift without an anchor toggles', [['c', true]], ['c'], 'c'],
    ['shift keeps the anchor across ranges', [['c', false], ['e', true], ['a', true]], ['a', 'b', 'c', 'd', 'e'], 'c'],
  ])('%s', (_name, clicks, selected, anchor) => {
    const s = play(clicks);
    expect(selectedInOrder(s, NAMES)).toEqual(selected);
    expect(s.anchor).toBe(anchor);
  });

  it('select all, deselect all, bulk end, folder change and done', () => {
    let s = play([['b', false]]);
    s = toggleAll(s, NAMES);
    expect(allSelected(s, NAMES)).toBe(true);
    s = toggleAll(s, NAMES);
    expect(s.selected.size).toBe(0);
    s = clearSelected(play([['a', false]], s));
    expect([s.active, s.selected.size, s.anchor]).toEqual([true, 0, 'a']);
    s = resetForListing(play([['a', false]], s));
    expect([s.active, s.selected.size, s.anchor]).toEqual([true, 0, null]);
    s = toggleActive(play([['a', false]], s));
    expect([s.active, s.selected.size, s.anchor]).toEqual([false, 0, null]);
    expect(allSelected(s, [])).toBe(false);
  });
});
