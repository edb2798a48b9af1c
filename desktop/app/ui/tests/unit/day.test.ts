import { describe, expect, it } from 'vitest';
import { planDue, shieldReason, themeFor } from '../../src/lib/day';
import type { AgentStatus, DayState, Status } from '../../src/lib/types';
import { status } from '../fixtures';

function core(state: DayState, extra: Partial<Status> = {}): Status {
  return status({ state, sleep_at_ms: null, ...extra });
}

const HOUR = 3_600_000;

describe('shieldReason', () => {
  it.each<[string, AgentStatus | null, number | null, string | null]>([
    ['no status', null, null, null],
    ['no profile', { core: null, blocked_app: 'x.exe', blocked_at_ms: 5 }, null, null],
    ['sleep', { core: core({ state: 'sleep' }) }, null, 'sleep'],
    [
      'grace before blocked',
      { core: core({ state: 'locked' }), grace_until_ms: 9, blocked_app: 'x.exe', blocked_at_ms: 5 },
      null,
      'grace',
    ],
    [
      'blocked while locked',
      { core: core({ state: 'locked' }), blocked_app: 'x.exe', blocked_at_ms: 5 },
      null,
      'blocked',
    ],
    [
      'blocked in focus',
      { core: core({ state: 'focus', goal_id: 'g', apps: [], sites: [] }), blocked_app: 'x', blocked_at_ms: 5 },
      null,
      'blocked',
    ],
    ['blocked but free', { core: core({ state: 'free' }), blocked_app: 'x.exe', blocked_at_ms: 5 }, null, null],
    ['dismissed block', { core: core({ state: 'locked' }), blocked_app: 'x.exe', blocked_at_ms: 5 }, 5, null],
    [
      'a new block after a dismissal',
      { core: core({ state: 'locked' }), blocked_app: 'x.exe', blocked_at_ms: 6 },
      5,
      'blocked',
    ],
  ])('%s', (_, agent, dismissed, reason) => {
    expect(shieldReason(agent, dismissed)).toBe(reason);
  });
});

describe('themeFor', () => {
  const sleepAt = 23 * HOUR;
  it.each([
    ['before the first status', null, 0, 'calma'],
    ['just before the hour', core({ state: 'locked' }, { sleep_at_ms: sleepAt }), 22 * HOUR - 1, 'calma'],
    ['an hour before bedtime', core({ state: 'locked' }, { sleep_at_ms: sleepAt }), 22 * HOUR, 'nocturno'],
    ['no bedtime tonight', core({ state: 'free' }), 23.5 * HOUR, 'calma'],
    ['sleep without bedtime', core({ state: 'sleep' }), 0, 'nocturno'],
  ])('%s', (_, status, now, theme) => {
    expect(themeFor(status, now)).toBe(theme);
  });
});

describe('planDue', () => {
  it('needs the plan flag and the locked state', () => {
    expect(planDue(core({ state: 'locked' }, { needs_plan: true }))).toBe(true);
    expect(planDue(core({ state: 'free' }, { needs_plan: true }))).toBe(false);
    expect(planDue(core({ state: 'locked' }))).toBe(false);
  });
});
