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

function pluralCategory(count: number): string {
  return calendar().plural(count);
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

/**
 * How a language writes its dates, times and counts. Written out here rather
 * than asked of Intl: its formatters and plural rules keep ICU's patterns and
 * locale data in the web process's heap for the life of the window, for the
 * few forms below.
 */
interface Calendar {
  /** The time of day from the hour (0-23) and the two-digit minute. */
  clock(hours: number, minutes: string): string;
  date(style: 'short' | 'long', weekday: string, day: number, month: string): string;
  weekdayClock(weekday: string, clock: string): string;
  /** The plural category of a count, as Intl.PluralRules names it. */
  plural(count: number): string;
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

const CALENDARS: Readonly<Record<string, Calendar>> = {
  en: {
    clock: (hours, minutes) => `${twoDigits(hours % 12 || 12)}:${minutes} ${hours < 12 ? 'AM' : 'PM'}`,
    date: (_style, weekday, day, month) => `${weekday}, ${month} ${day}`,
    weekdayClock: (weekday, clock) => `${weekday} ${clock}`,
    plural: (count) => (count === 1 ? 'one' : 'other'),
  },
  es: {
    clock: (hours, minutes) => `${twoDigits(hours)}:${minutes}`,
    date: (style, weekday, day, month) =>
      style === 'long' ? `${weekday}, ${day} de ${month}` : `${weekday}, ${day} ${month}`,
    weekdayClock: (weekday, clock) => `${weekday}, ${clock}`,
    plural: (count) =>
      count === 1 ? 'one' : count !== 0 && Number.isInteger(count) && count % 1_000_000 === 0 ? 'many' : 'other',
  },
};

interface Names {
  weekdays: Readonly<Record<'narrow' | 'short' | 'long', readonly string[]>>;
  months: Readonly<Record<'short' | 'long', readonly string[]>>;
}

const words = (list: string): readonly string[] => list.split(' ');

/** Each language's weekday names (Monday first) and month names. */
const NAMES: Readonly<Record<string, Names>> = {
  en: {
    weekdays: {
      narrow: words('M T W T F S S'),
      short: words('Mon Tue Wed Thu Fri Sat Sun'),
      long: words('Monday Tuesday Wednesday Thursday Friday Saturday Sunday'),
    },
    months: {
      short: words('Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec'),
      long: words('January February March April May June July August September October November December'),
    },
  },
  es: {
    weekdays: {
      narrow: words('L M X J V S D'),
      short: words('lun mar mié jue vie sáb dom'),
      long: words('lunes martes miércoles jueves viernes sábado domingo'),
    },
    months: {
      short: words('ene feb mar abr may jun jul ago sept oct nov dic'),
      long: words('enero febrero marzo abril mayo junio julio agosto septiembre octubre noviembre diciembre'),
    },
  },
};

function names(): Names {
  return NAMES[language] ?? NAMES.en;
}

function calendar(): Calendar {
  return CALENDARS[language] ?? CALENDARS.en;
}

/** The weekday of a local date, Monday as 0. */
function weekdayIndex(date: Date): number {
  return (date.getDay() + 6) % 7;
}

/** The seven weekday names, Monday first, in the page's language. */
export function weekdayNames(style: 'narrow' | 'long'): string[] {
  return [...names().weekdays[style]];
}

/** The local time of day of a time stamp, two-digit hours and minutes. */
export function clockText(timeMs: number): string {
  const date = new Date(timeMs);
  return calendar().clock(date.getHours(), twoDigits(date.getMinutes()));
}

/** The local date of a time stamp with its weekday and month, short or written out in full. */
export function dateText(timeMs: number, style: 'short' | 'long'): string {
  const date = new Date(timeMs);
  const { weekdays, months } = names();
  return calendar().date(style, weekdays[style][weekdayIndex(date)], date.getDate(), months[style][date.getMonth()]);
}

/** Today's date with the weekday and the month written out in full. */
export function todayText(): string {
  return dateText(Date.now(), 'long');
}

/** The weekday written out in full and the time of day of a time stamp. */
export function weekdayClockText(timeMs: number): string {
  const weekday = names().weekdays.long[weekdayIndex(new Date(timeMs))];
  return calendar().weekdayClock(weekday, clockText(timeMs));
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
