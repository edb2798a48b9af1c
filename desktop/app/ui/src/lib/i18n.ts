// Locale tables, text lookup and the texts of times and durations.

import en from '../locales/en.json';
import es from '../locales/es.json';

type Table = Readonly<Record<string, string>>;

export const TABLES: Readonly<Record<string, Table>> = { en, es };

export type Params = Readonly<Record<string, string | number>>;

let language = 'en';

/** The chosen language's code ("en" or "es"). */
export function currentLanguage(): string {
  return language;
}

/** The first preferred language (or its base language) that has a table; "en" when none has. */
export function chooseLanguage(preferred: readonly string[]): string {
  for (const entry of preferred) {
    if (Object.prototype.hasOwnProperty.call(TABLES, entry)) return entry;
    const base = entry.split('-')[0];
    if (Object.prototype.hasOwnProperty.call(TABLES, base)) return base;
  }
  return 'en';
}

function browserLanguages(): string[] {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (nav.languages && nav.languages.length > 0) return [...nav.languages];
  return nav.language ? [nav.language] : [];
}

/** Chooses the page's language once, at load, and writes it to the document. */
export function pickLanguage(preferred: readonly string[] = browserLanguages()): string {
  language = chooseLanguage(preferred);
  if (globalThis.document) document.documentElement.lang = language;
  return language;
}

/** Sets the language directly; tests use it to speak both languages in one run. */
export function useLanguage(code: string): void {
  language = Object.prototype.hasOwnProperty.call(TABLES, code) ? code : 'en';
}

function lookup(key: string): string | undefined {
  const own = TABLES[language];
  if (Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  if (Object.prototype.hasOwnProperty.call(en, key)) return (en as Table)[key];
  return undefined;
}

function hasKey(key: string): boolean {
  return Object.values(TABLES).some((table) => Object.prototype.hasOwnProperty.call(table, key));
}

/** The text of `key` with every placeholder that has a parameter filled in. */
export function tr(key: string, params: Params = {}): string {
  const text = lookup(key) ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralCategory(count: number): string {
  let rules = pluralRules.get(language);
  if (!rules) {
    rules = new Intl.PluralRules(language);
    pluralRules.set(language, rules);
  }
  return rules.select(count);
}

/** The text for a count: the key gets the language's plural category as suffix. */
export function trCount(key: string, count: number, params: Params = {}): string {
  let full = `${key}.${pluralCategory(count)}`;
  if (!hasKey(full)) full = `${key}.other`;
  return tr(full, { n: count, ...params });
}

/**
 * The unit of a count that stands beside a number box, in the plural form
 * the count takes ("1 time", "2 veces" without the figure, which the box shows).
 */
export function countUnit(key: string, count: number): string {
  return trCount(key, count, { n: '' }).trim();
}

/** The text shown for any failure: a text, an AgentError, or another error value. */
export function errorText(failure: unknown): string {
  let code = '';
  let minutes = 0;
  if (typeof failure === 'string') {
    code = failure;
  } else if (failure !== null && typeof failure === 'object') {
    const record = failure as { code?: unknown; cooldown_minutes?: unknown };
    if (typeof record.code === 'string') code = record.code;
    if (typeof record.cooldown_minutes === 'number') minutes = record.cooldown_minutes;
  }
  const colon = code.indexOf(':');
  if (colon >= 0) code = code.slice(0, colon);
  if (code !== '' && hasKey(code)) return tr(code, { minutes });
  return tr('error.generic');
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

/**
 * The date format of `options` in the page's language, made once: each new
 * one loads the language's patterns again, and the page renders its dates
 * every second.
 */
export function dateFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${language} ${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    dateFormats.set(key, format);
  }
  return format;
}

/** The seven weekday names, Monday first, in the page's language. */
export function weekdayNames(style: 'narrow' | 'long'): string[] {
  const format = dateFormat({ weekday: style });
  return Array.from({ length: 7 }, (_, i) => format.format(new Date(2026, 2, 9 + i)));
}

/** The local time of day of a time stamp, two-digit hours and minutes. */
export function clockText(timeMs: number): string {
  return dateFormat({ hour: '2-digit', minute: '2-digit' }).format(timeMs);
}

/** Today's date with the weekday and the month written out in full. */
export function todayText(): string {
  return dateFormat({ weekday: 'long', day: 'numeric', month: 'long' }).format(Date.now());
}

export function minutesUntil(t: number, now: number): number {
  return Math.max(0, Math.ceil((t - now) / 60_000));
}

export function secondsUntil(t: number, now: number): number {
  return Math.max(0, Math.ceil((t - now) / 1_000));
}

export function durationText(minutes: number): string {
  if (minutes < 60) return tr('duration.min', { n: minutes });
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (m === 0) return tr('duration.h', { h });
  return tr('duration.h_min', { h, m: String(m).padStart(2, '0') });
}

/** The value of a time box ("HH:MM") as minutes after midnight; a bad part counts as 0. */
export function parseClock(text: string): number {
  const [hours, minutes] = text.split(':');
  const part = (value: string | undefined) => {
    const n = Number.parseInt(value ?? '', 10);
    return Number.isNaN(n) ? 0 : n;
  };
  return part(hours) * 60 + part(minutes);
}
