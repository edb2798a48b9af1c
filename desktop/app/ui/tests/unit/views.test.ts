import { describe, expect, it } from 'vitest';
import { useLanguage } from '../../src/lib/i18n';
import { progress, status } from '../fixtures';
import { ageText, bannerSentence, bannerTitle, nextGoal, progressOf } from '../../src/views/HomeView';
import { configFromForm, defaultGoals, secretAcceptable } from '../../src/views/OnboardingView';
import { entriesFromGoals, planGoals } from '../../src/views/PlanView';

describe('onboarding config', () => {
  const form = { wake: '06:30', bedtime: '22:30', freeDays: 96, passes: '3', passMinutes: '5', goals: defaultGoals() };

  it('holds the defaults exactly, without weekly bonus or auth', () => {
    const config = configFromForm(form);
    expect(Object.keys(config)).toEqual([
      'schedule',
      'permits_per_day',
      'permit_minutes',
      'permit_cooldown_minutes',
      'emergency_minutes',
      'emergency_penalty',
      'habit_penalty',
      'goals',
      'free_days',
      'essential_apps',
      'focus_apps',
      'web_allowlist',
    ]);
    expect(config).toMatchObject({
      schedule: { wake: { minutes: 390 }, bedtime: { minutes: 1350 } },
      permits_per_day: 3,
      permit_minutes: 5,
      free_days: 96,
    });
  });

  it.each([
    ['12', '0', 10, 1],
    ['-1', '61', 0, 60],
    ['', '', 0, 1],
  ])('passes %j and minutes %j are held within bounds', (passes, passMinutes, p, m) => {
    const config = configFromForm({ ...form, passes, passMinutes });
    expect([config.permits_per_day, config.permit_minutes]).toEqual([p, m]);
  });

  it('asks 4 cells of a pattern and any text of a PIN', () => {
    expect(secretAcceptable(null, '')).toBe(true);
    expect(secretAcceptable('pattern', '0-1-2')).toBe(false);
    expect(secretAcceptable('pattern', '0-1-2-5')).toBe(true);
    expect(secretAcceptable('pin', '')).toBe(false);
    expect(secretAcceptable('password', 'x')).toBe(true);
  });
});

describe('plan minimums', () => {
  const goals = defaultGoals();

  it('never sends a target below the one the view opened with', () => {
    const entries = entriesFromGoals(goals);
    entries[0].box = '';
    entries[1].box = '1';
    const sent = planGoals(entries);
    expect(sent[0].target_minutes).toBe(30);
    expect(sent[1].target_count).toBe(2);
  });

  it('sends a raised target, above the box bound as typed', () => {
    const entries = entriesFromGoals(goals);
    entries[0].box = '700';
    entries[1].box = '4';
    const sent = planGoals(entries);
    expect([sent[0].target_minutes, sent[1].target_count]).toEqual([700, 4]);
    expect(Object.keys(sent[0])).toEqual(Object.keys(goals[0]));
  });
});

describe('home texts', () => {
  it('counts open key goals and names the first', () => {
    const s = status({
      goals: [
        progress('read', { title: 'Read' }),
        progress('eat', { kind: 'habit' }),
        progress('run', { title: 'Run' }),
      ],
    });
    expect(bannerTitle(s, 0)).toBe('Locked · 2 goals left');
    expect(bannerSentence(s)).toBe('Complete 2 goals to unlock. Continue with “Read”.');
    expect(nextGoal(s)?.goal_id).toBe('read');
  });

  it('counts a pass down in whole minutes, rounded up', () => {
    const pass = status({ state: { state: 'pass', until_ms: 90_000 } });
    expect(bannerTitle(pass, 0)).toBe('Pass active · 2 min left');
    expect(bannerTitle(pass, 31_000)).toBe('Pass active · 1 min left');
    expect(bannerTitle(pass, 91_000)).toBe('Pass active · 0 min left');
  });

  it('caps focus minutes at the target, and a completed goal is full', () => {
    expect(progressOf(progress('a', { target_minutes: 45, focus_minutes: 50 })).text).toBe('45 of 45 min');
    expect(progressOf(progress('a', { target_minutes: 45, focus_minutes: 10, completed: true })).done).toBe(45);
    expect(progressOf(progress('a', { target_count: 2, done_count: 1 })).text).toBe('1 of 2');
  });

  it.each([
    [30, '30 h ago'],
    [72, '3 days ago'],
    [0.5, 'less than 1 h ago'],
  ])('age of %i hours', (hours, text) => {
    expect(ageText(0, hours * 3_600_000)).toBe(text);
  });

  it('speaks Spanish with Spanish plurals', () => {
    useLanguage('es');
    const s = status({ goals: [progress('leer', { title: 'Leer' })] });
    expect(bannerTitle(s, 0)).toBe('Bloqueado · falta 1 meta');
    expect(bannerSentence(s)).toBe('Completa la meta que falta para desbloquear. Sigue con “Leer”.');
    useLanguage('en');
  });
});
