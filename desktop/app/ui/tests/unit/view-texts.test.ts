import { describe, expect, it } from 'vitest';
import { useLanguage } from '../../src/lib/i18n';
import { config, goal, progress } from '../fixtures';
import { alertText, requestText } from '../../src/views/FamilyView';
import { announcementFor, cameraMethod, focusMinutes } from '../../src/views/FocusView';
import { configWithGoals, savedLine, typedMethods } from '../../src/views/SettingsView';

describe('focus', () => {
  it.each<[number, string | null]>([
    [20, '20 minutes left'],
    [19, null],
    [6, null],
    [5, '5 minutes left'],
    [2, null],
    [1, '1 minute left'],
    [0, "Time's up. You can finish now."],
  ])('announces %i minutes left as %j', (left, line) => {
    useLanguage('en');
    expect(announcementFor(left)).toBe(line);
  });

  it('caps the minutes done at the target', () => {
    expect(focusMinutes(progress('a', { target_minutes: 30, focus_minutes: 45 }))).toEqual({
      target: 30,
      done: 30,
      left: 0,
    });
    expect(focusMinutes(progress('a', { target_minutes: 30, focus_minutes: 12 }))).toEqual({
      target: 30,
      done: 12,
      left: 18,
    });
    expect(focusMinutes(undefined)).toEqual({ target: 0, done: 0, left: 0 });
  });

  it('takes the first camera method in stored order, and none without the shell', () => {
    const both = goal('a', { methods: ['honor_declaration', 'pose_reps', 'reading_presence'] });
    expect(cameraMethod(both, true)).toBe('pose_reps');
    expect(cameraMethod(goal('b', { methods: ['reading_presence', 'pose_reps'] }), true)).toBe('reading_presence');
    expect(cameraMethod(goal('c', { methods: ['focus_session'] }), true)).toBeUndefined();
    expect(cameraMethod(undefined, true)).toBeUndefined();
    expect(cameraMethod(both, false)).toBeUndefined();
  });
});

describe('family texts', () => {
  it('names each request kind, the ones it never sends as a rest day', () => {
    useLanguage('es');
    expect(requestText({ what: 'extra_permit', minutes: 15 })).toBe('15 min más');
    useLanguage('en');
    expect(requestText({ what: 'add_site', domain: 'example.org' })).toBe('Allow example.org during focus');
    expect(requestText({ what: 'later_bedtime', minutes: 30 })).toBe('Sleep 30 min later');
    expect(requestText({ what: 'config_change' })).toBe('Rest day');
  });

  it('counts blocked sites in the singular and the plural', () => {
    useLanguage('en');
    expect(alertText({ alert: 'blocked_sites', count: 1 })).toBe('1 site blocked by category (never which one)');
    expect(alertText({ alert: 'blocked_sites', count: 0 })).toBe('0 sites blocked by category (never which ones)');
    expect(alertText({ alert: 'tamper', what: 'safe_mode' })).toBe('The device started in safe mode');
  });
});

describe('settings', () => {
  it('keeps every other key of the configuration, in its order', () => {
    const read = config({ weekly_bonus_permits: 2, auth: { methods: ['pin'] }, goals: [goal('a'), goal('b')] });
    const sent = configWithGoals(read, [goal('a')]);
    expect(Object.keys(sent)).toEqual(Object.keys(read));
    expect({ ...sent, goals: read.goals }).toEqual(read);
    expect(sent.goals).toEqual([goal('a')]);
  });

  it('offers only the typed methods, in the policy order', () => {
    const state = { usable: ['biometric', 'pattern', 'pin'] } as Parameters<typeof typedMethods>[0];
    expect(typedMethods(state)).toEqual(['pattern', 'pin']);
    expect(typedMethods(null)).toEqual([]);
  });

  it('says a save applies now up to the current time, later with the weekday and the time', () => {
    useLanguage('en');
    const now = Date.UTC(2026, 2, 10, 10);
    expect(savedLine(now, now)).toBe('Saved: applies now.');
    expect(savedLine(now + 1, now)).toMatch(/^Saved: applies from Tuesday \d\d:\d\d/);
  });
});
