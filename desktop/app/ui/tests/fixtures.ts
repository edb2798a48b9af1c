// Records as the agent sends them, for the unit and the browser tests.

import type { Config, Goal, GoalProgress, Status } from '../src/lib/types';

export const DAY = new Date('2026-03-10T00:00:00Z').getTime();
export const at = (hh: number, mm = 0) => DAY + (hh * 60 + mm) * 60_000;

export function progress(goal_id: string, extra: Partial<GoalProgress> = {}): GoalProgress {
  return {
    goal_id,
    title: goal_id,
    kind: 'key',
    done_count: 0,
    target_count: 1,
    focus_minutes: 0,
    target_minutes: 0,
    completed: false,
    ...extra,
  };
}

export function goal(id: string, extra: Partial<Goal> = {}): Goal {
  return {
    id,
    title: id,
    kind: 'key',
    target_minutes: 0,
    target_count: 1,
    methods: ['honor_declaration'],
    weekdays: 127,
    apps: [],
    sites: [],
    ...extra,
  };
}

export function status(extra: Partial<Status> = {}): Status {
  return {
    state: { state: 'locked' },
    permits_left: 3,
    day_start_ms: at(6, 30),
    next_wake_ms: at(30, 30),
    sleep_at_ms: at(23),
    free_day: false,
    needs_plan: false,
    goals: [],
    ...extra,
  };
}

export function config(extra: Partial<Config> = {}): Config {
  return {
    schedule: { wake: { minutes: 390 }, bedtime: { minutes: 1380 } },
    permits_per_day: 3,
    permit_minutes: 5,
    permit_cooldown_minutes: 60,
    emergency_minutes: 15,
    emergency_penalty: 1,
    habit_penalty: true,
    goals: [],
    free_days: 96,
    essential_apps: [],
    focus_apps: [],
    web_allowlist: [],
    ...extra,
  };
}
