import { describe, expect, it } from 'vitest';
import { holdPage, pageHeld } from './hold';

describe('page hold', () => {
  it('holds while any reason holds or a modal dialog is open', () => {
    const none = { querySelector: () => null };
    const dialog = { querySelector: (s: string) => (s === '[aria-modal="true"]' ? ({} as Element) : null) };
    expect(pageHeld(none)).toBe(false);
    expect(pageHeld(dialog)).toBe(true);
    holdPage('pairing', true);
    holdPage('download', true);
    holdPage('pairing', false);
    expect(pageHeld(none)).toBe(true);
    holdPage('download', false);
    holdPage('download', false);
    expect(pageHeld(none)).toBe(false);
  });
});
