import { describe, expect, it } from 'vitest';
import {
  CHECK_KINDS,
  boxNumber,
  checkForMethods,
  goalIdFromTitle,
  isTimedCheck,
  methodsForCheck,
  uniqueLines,
} from '../../src/lib/goals';

describe('goalIdFromTitle', () => {
  it.each([
    ['Leer 30 minutos', [], 'leer-30-minutos'],
    ['Árbol', [], 'arbol'],
    ['¡¡¿?!!', [], 'goal'],
    ['', [], 'goal'],
    ['...', ['goal'], 'goal-2'],
    ['!', ['goal', 'goal-2'], 'goal-3'],
    ['Read 30', ['read-30'], 'read-30-2'],
    ['  Ñandú   Café  ', [], 'nandu-cafe'],
  ])('%j against %j gives %s', (title, taken, id) => {
    expect(goalIdFromTitle(title, taken)).toBe(id);
  });

  it('cuts long titles to 24 characters and numbers a second one on 20', () => {
    const title = 'abcdefghijklmnopqrstuvwxyzabcd';
    const first = goalIdFromTitle(title, []);
    expect(first).toBe('abcdefghijklmnopqrstuvwx');
    expect(goalIdFromTitle(title, [first])).toBe('abcdefghijklmnopqrst-2');
  });

  it('cuts after trimming, so an id may end in "-"', () => {
    expect(goalIdFromTitle('abcdefghijklmnopqrstuvw xyz', [])).toBe('abcdefghijklmnopqrstuvw-');
  });
});

describe('check kinds and methods', () => {
  it.each([
    ['focus', 30, ['focus_session', 'honor_declaration']],
    ['focus', 0, ['honor_declaration']],
    ['reading', 45, ['reading_presence', 'focus_session', 'honor_declaration']],
    ['exercise', 0, ['pose_reps', 'honor_declaration']],
    ['food', 0, ['food_photo', 'honor_declaration']],
    ['pages', 0, ['page_ocr', 'summary', 'honor_declaration']],
    ['mark', 0, ['honor_declaration']],
  ] as const)('%s with %i minutes', (kind, minutes, methods) => {
    expect(methodsForCheck(kind, minutes)).toEqual(methods);
  });

  it('reads every kind back from its methods, and honor alone as mark', () => {
    for (const kind of CHECK_KINDS) {
      if (kind === 'focus') continue;
      expect(checkForMethods(methodsForCheck(kind, 30))).toBe(kind);
    }
    expect(checkForMethods(methodsForCheck('focus', 30))).toBe('focus');
    expect(checkForMethods(['honor_declaration'])).toBe('mark');
    expect(checkForMethods(['pose_reps', 'reading_presence'])).toBe('reading');
  });

  it('times only focus and reading', () => {
    expect(CHECK_KINDS.filter(isTimedCheck)).toEqual(['focus', 'reading']);
  });
});

describe('form helpers', () => {
  it('keeps lines once, trimmed, in first order', () => {
    expect(uniqueLines('example.org\n\n  example.org  \nfoo.net\n')).toEqual(['example.org', 'foo.net']);
  });

  it.each([
    ['12', 0, 10, 10],
    ['-3', 0, 10, 0],
    ['', 1, 60, 1],
    ['0', 1, 60, 1],
    ['4.6', 0, 10, 5],
    ['x', 0, 10, 0],
  ])('boxNumber(%j, %i, %i) = %i', (text, min, max, value) => {
    expect(boxNumber(text, min, max)).toBe(value);
  });
});
