import { afterEach, describe, expect, it } from 'vitest';
import en from '../../src/locales/en.json';
import es from '../../src/locales/es.json';
import { AgentError } from '../../src/lib/api';
import {
  chooseLanguage,
  clockText,
  dateText,
  durationText,
  errorText,
  minutesUntil,
  parseClock,
  secondsUntil,
  tr,
  trCount,
  useLanguage,
  weekdayClockText,
  weekdayNames,
} from '../../src/lib/i18n';

afterEach(() => useLanguage('en'));

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('locale tables', () => {
  it('hold the same 281 keys in the same order with the same placeholders', () => {
    expect(Object.keys(en)).toHaveLength(281);
    expect(Object.keys(es)).toEqual(Object.keys(en));
    for (const key of Object.keys(en)) {
      expect(placeholders((es as Record<string, string>)[key]), key).toEqual(
        placeholders((en as Record<string, string>)[key]),
      );
    }
  });

  it('give every counted text both plural forms', () => {
    for (const key of Object.keys(en)) {
      if (key.endsWith('.one')) expect(Object.keys(en)).toContain(key.replace(/\.one$/, '.other'));
    }
  });
});

describe('chooseLanguage', () => {
  it.each([
    [['es-MX', 'en'], 'es'],
    [['pt-BR', 'fr'], 'en'],
    [['en-GB'], 'en'],
    [['es'], 'es'],
    [[], 'en'],
  ])('%j gives %s', (preferred, code) => {
    expect(chooseLanguage(preferred)).toBe(code);
  });
});

describe('tr', () => {
  it('fills known placeholders and keeps the others with their braces', () => {
    expect(tr('home.primary_left', { action: 'Start', goal: 'Read' })).toBe('Start: Read · {left} left');
  });

  it('shows a key that no table holds', () => {
    expect(tr('nope.missing')).toBe('nope.missing');
  });
});

describe('trCount', () => {
  it.each([
    ['en', 1, 'Locked · 1 goal left'],
    ['en', 0, 'Locked · 0 goals left'],
    ['en', 3, 'Locked · 3 goals left'],
    ['es', 1, 'Bloqueado · falta 1 meta'],
    ['es', 2, 'Bloqueado · faltan 2 metas'],
    ['es', 1_000_000, 'Bloqueado · faltan 1000000 metas'],
  ])('%s %i', (lang, n, text) => {
    useLanguage(lang);
    expect(trCount('home.title_locked', n)).toBe(text);
  });

  it('lets a given n win over the count', () => {
    expect(trCount('home.passes_available', 1, { n: 'one' })).toBe('one pass available');
  });

  it('falls back to .other for a category no table holds', () => {
    expect(trCount('onb.times', 2.5)).toBe('2.5 times');
  });
});

describe('errorText', () => {
  it.each([
    [new AgentError('denied.cooldown', 12, 'cooldown'), 'Wait 12 min before the next pass.'],
    [new AgentError('denied.locked', 7, 'x'), 'Too many attempts. Wait 7 min.'],
    [new AgentError('denied.no_contact', 0, 'x'), 'Something went wrong. Please try again.'],
    [new AgentError('error.protocol', 0, 'the profile already exists'), 'Something went wrong. Please try again.'],
    ['verify.failed: camera busy', 'It could not be checked.'],
    ['verify.sandbox_failed:access denied', 'The isolated verifier could not be opened.'],
    ['the service does not answer: pipe busy', 'Something went wrong. Please try again.'],
    [new Error('unexpected response'), 'Something went wrong. Please try again.'],
    ['error.copy', 'Could not copy'],
  ])('%s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });

  it('never shows the agent message', () => {
    useLanguage('es');
    expect(errorText(new AgentError('denied.cooldown', 3, 'secret detail'))).toBe(
      'Espera 3 min antes del siguiente permiso.',
    );
  });
});

describe('times and durations', () => {
  it.each([
    [0, '0 min'],
    [45, '45 min'],
    [59, '59 min'],
    [60, '1 h'],
    [65, '1 h 05 min'],
    [120, '2 h'],
    [605, '10 h 05 min'],
  ])('durationText(%i) = %s', (minutes, text) => {
    expect(durationText(minutes)).toBe(text);
  });

  it('rounds the time left up and never below 0', () => {
    expect(minutesUntil(30_000, 0)).toBe(1);
    expect(minutesUntil(90_000, 0)).toBe(2);
    expect(minutesUntil(0, 5_000)).toBe(0);
    expect(secondsUntil(1_500, 0)).toBe(2);
    expect(secondsUntil(0, 1)).toBe(0);
  });

  it.each([
    ['06:30', 390],
    ['22:30', 1350],
    ['7', 420],
    [':15', 15],
    ['ab:cd', 0],
    ['', 0],
  ])('parseClock(%j) = %i', (text, minutes) => {
    expect(parseClock(text)).toBe(minutes);
  });

  // Local times: midnight, noon and the hours beside them are where a
  // twelve-hour clock goes wrong; Sunday and the year's ends are where a
  // weekday or month index does.
  it.each([
    ['en', new Date(2026, 2, 10, 9, 5), '09:05 AM', 'Tuesday, March 10', 'Tue, Mar 10', 'Tuesday 09:05 AM'],
    ['en', new Date(2026, 2, 15, 0, 0), '12:00 AM', 'Sunday, March 15', 'Sun, Mar 15', 'Sunday 12:00 AM'],
    ['en', new Date(2026, 0, 1, 12, 30), '12:30 PM', 'Thursday, January 1', 'Thu, Jan 1', 'Thursday 12:30 PM'],
    ['en', new Date(2026, 11, 31, 23, 59), '11:59 PM', 'Thursday, December 31', 'Thu, Dec 31', 'Thursday 11:59 PM'],
    ['es', new Date(2026, 2, 10, 9, 5), '09:05', 'martes, 10 de marzo', 'mar, 10 mar', 'martes, 09:05'],
    ['es', new Date(2026, 2, 15, 0, 0), '00:00', 'domingo, 15 de marzo', 'dom, 15 mar', 'domingo, 00:00'],
    ['es', new Date(2026, 8, 5, 13, 7), '13:07', 'sábado, 5 de septiembre', 'sáb, 5 sept', 'sábado, 13:07'],
    ['es', new Date(2026, 11, 31, 23, 59), '23:59', 'jueves, 31 de diciembre', 'jue, 31 dic', 'jueves, 23:59'],
  ])('%s %s', (lang, date, clock, long, short, weekdayClock) => {
    useLanguage(lang);
    const at = date.getTime();
    expect([clockText(at), dateText(at, 'long'), dateText(at, 'short'), weekdayClockText(at)]).toEqual([
      clock,
      long,
      short,
      weekdayClock,
    ]);
  });

  it('names the weekdays Monday first in the chosen language', () => {
    expect(weekdayNames('long')[0]).toBe('Monday');
    expect(weekdayNames('long')[6]).toBe('Sunday');
    useLanguage('es');
    expect(weekdayNames('long')[0]).toBe('lunes');
  });
});
