// How a goal's way of checking becomes its stored methods, and its title its id.

import type { GoalMethod } from './types';

export const CHECK_KINDS = ['focus', 'reading', 'exercise', 'food', 'pages', 'mark'] as const;
export type CheckKind = (typeof CHECK_KINDS)[number];

export const CAMERA_METHODS: readonly GoalMethod[] = ['reading_presence', 'pose_reps'];

/** Weekday mask with every day set (bit 0 = Monday ... bit 6 = Sunday). */
export const EVERY_DAY = 127;

export function defaultMethods(minutes: number): GoalMethod[] {
  return minutes > 0 ? ['focus_session', 'honor_declaration'] : ['honor_declaration'];
}

export function methodsForCheck(kind: CheckKind, minutes: number): GoalMethod[] {
  switch (kind) {
    case 'focus':
      return defaultMethods(minutes);
    case 'reading':
      return ['reading_presence', 'focus_session', 'honor_declaration'];
    case 'exercise':
      return ['pose_reps', 'honor_declaration'];
    case 'food':
      return ['food_photo', 'honor_declaration'];
    case 'pages':
      return ['page_ocr', 'summary', 'honor_declaration'];
    case 'mark':
      return ['honor_declaration'];
  }
}

export function checkForMethods(methods: readonly string[]): CheckKind {
  if (methods.includes('reading_presence')) return 'reading';
  if (methods.includes('page_ocr')) return 'pages';
  if (methods.includes('pose_reps')) return 'exercise';
  if (methods.includes('food_photo')) return 'food';
  if (methods.includes('focus_session')) return 'focus';
  return 'mark';
}

/** The kinds that carry a minute target. */
export function isTimedCheck(kind: CheckKind): boolean {
  return kind === 'focus' || kind === 'reading';
}

/** A goal id of at most 24 characters from a-z, 0-9 and "-", unique among `taken`. */
export function goalIdFromTitle(title: string, taken: readonly string[]): string {
  const base =
    title
      .toLowerCase()
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 24) || 'goal';
  let id = base;
  for (let n = 2; taken.includes(id); n++) id = `${base.slice(0, 20)}-${n}`;
  return id;
}

/** Lines of a text box, trimmed, blank lines dropped, each kept once in first order. */
export function uniqueLines(text: string): string[] {
  const seen: string[] = [];
  for (const line of text.split('\n')) {
    const item = line.trim();
    if (item !== '' && !seen.includes(item)) seen.push(item);
  }
  return seen;
}

/** A number box's text rounded to a whole number and held within bounds; empty counts as 0. */
export function boxNumber(text: string, min: number, max: number): number {
  const value = Number(text.trim() === '' ? 0 : text);
  const whole = Number.isFinite(value) ? Math.round(value) : 0;
  return Math.min(max, Math.max(min, whole));
}
