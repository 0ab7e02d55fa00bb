import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { en, type Table } from './en';
import { zh } from './zh';

export type Lang = 'zh' | 'en';
export const tables: Record<Lang, Table> = { zh, en };
export const LANG_KEY = 'danvelo_desktop_lang';

// The stored choice: "zh" or "en"; null when nothing valid is stored (or storage is unreadable).
export function storedLanguage(storage: Pick<Storage, 'getItem'> | null): Lang | null {
  try {
    const v = storage?.getItem(LANG_KEY);
    return v === 'zh' || v === 'en' ? v : null;
  } catch {
    return null;
  }
}

// The language the page starts in: the stored choice, else the one the core detected from the
// desktop, else English.
export function startLanguage(stored: Lang | null, detected: unknown): Lang {
  if (stored) return stored;
  return detected === 'zh' || detected === 'en' ? detected : 'en';
}

export function documentLang(lang: Lang): string {
  return lang === 'zh' ? 'zh-CN' : 'en';
}

// Fills placeholders: each {name} is replaced at its first occurrence by the value as text.
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [k, v] of Object.entries(values)) out = out.replace(`{${k}}`, () => String(v));
  return out;
}

export interface LanguageContext {
  lang: Lang;
  setLanguage: (lang: Lang) => void;
  t: Table;
}

export const LangContext = createContext<LanguageContext>({ lang: 'en', setLanguage: () => {}, t: en });

export function useLang(): LanguageContext {
  return useContext(LangContext);
}
