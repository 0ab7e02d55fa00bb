import { describe, expect, it } from 'vitest';
import { en } from './en';
import { zh } from './zh';
import { documentLang, fill, startLanguage, storedLanguage } from './index';

const keys = (t: Record<string, Record<string, string>>) =>
  Object.entries(t).flatMap(([g, group]) => Object.keys(group).map((k) => `${g}.${k}`)).sort();

// The keys the views show, by group.
const VIEW_KEYS: Record<string, number> = {
  common: 9, header: 6, workspace: 8, pairing: 4, settings: 40, feedback: 22, dock: 3, matrix: 88,
  closeConfirm: 4, transfer: 35, pairingErrors: 9, errorCodes: 29,
};

describe('language tables', () => {
  it('hold the same groups and keys, every value a non-empty text', () => {
    expect(keys(zh)).toEqual(keys(en));
    for (const t of [en, zh]) for (const g of Object.values(t)) for (const v of Object.values(g)) expect(typeof v === 'string' && v.length > 0).toBe(true);
  });

  it('cover every key the views show, plus the build notices and the pairing-code texts', () => {
    const total = Object.values(VIEW_KEYS).reduce((a, b) => a + b, 0);
    expect(total).toBe(257);
    for (const [g, n] of Object.entries(VIEW_KEYS)) {
      // build notices; the pairing texts of both sides; the unplug confirmation and unplaced peers; the upload and
      // log-folder failures; the plain core texts the page maps; the ports another program holds; the Wayland session
      // notice; the pairing request's name; the other computer ending control; a file the sharing computer no longer
      // has and the plain file badge; the pairing port held and a pairing a side could not save; a card's offline,
      // disconnected and not-reachable states; a card of a computer that cannot be controlled; the saved badge; a download's
      // failure with its reason
      const extra = ({ common: 1, workspace: 2, settings: 3, feedback: 1, pairing: 7, matrix: 11, transfer: 8, errorCodes: 4, pairingErrors: 2 } as Record<string, number>)[g] ?? 0;
      expect(Object.keys(en[g as keyof typeof en]).length, g).toBe(n + extra);
    }
  });

  it('keep the placeholders of each text in both languages', () => {
    const names = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();
    for (const [g, group] of Object.entries(en)) {
      for (const [k, v] of Object.entries(group)) {
        expect(names((zh as unknown as Record<string, Record<string, string>>)[g][k]), `${g}.${k}`).toEqual(names(v));
      }
    }
  });

  it('differ where the two flash-connect failures must', () => {
    expect(zh.matrix.flashConnectDisallowed).not.toBe(zh.pairingErrors.flash_connect_disallowed);
    expect(en.matrix.flashConnectDisallowed).toBe(en.pairingErrors.flash_connect_disallowed);
  });
});

describe('language helpers', () => {
  it('starts in the stored choice, else the language the core detected, else English', () => {
    const storage = (v: string | null) => ({ getItem: () => v });
    const cases: [Pick<Storage, 'getItem'> | null, unknown, string][] = [
      [storage('zh'), 'en', 'zh'],
      [storage('en'), 'zh', 'en'],
      [storage('fr'), 'zh', 'zh'],
      [storage(null), 'zh', 'zh'],
      [null, 'en', 'en'],
      [storage(null), 'fr', 'en'],
      [storage(null), undefined, 'en'],
      [{ getItem: () => { throw new Error('denied'); } }, 'zh', 'zh'],
    ];
    for (const [store, detected, want] of cases) expect(startLanguage(storedLanguage(store), detected)).toBe(want);
    expect(documentLang('zh')).toBe('zh-CN');
    expect(documentLang('en')).toBe('en');
  });

  it('fills the first occurrence of each placeholder with the value as text', () => {
    expect(fill('{name} wants {name}', { name: '$&<b>' })).toBe('$&<b> wants {name}');
    expect(fill('max {max}', { max: 4 })).toBe('max 4');
  });
});
