// What the root derives from the agent's last status.

import type { AgentStatus, DayStateName, Status } from './types';

export type ShieldReason = 'sleep' | 'grace' | 'blocked';
export type Theme = 'calma' | 'nocturno';

const HOUR_MS = 3_600_000;

export function dayState(core: Status | null | undefined): DayStateName | null {
  return core ? core.state.state : null;
}

/** From one hour before tonight's bedtime on. */
export function isNight(core: Status | null | undefined, now: number): boolean {
  return !!core && core.sleep_at_ms !== null && core.sleep_at_ms !== undefined && now >= core.sleep_at_ms - HOUR_MS;
}

export function themeFor(core: Status | null | undefined, now: number): Theme {
  return dayState(core) === 'sleep' || isNight(core, now) ? 'nocturno' : 'calma';
}

export function shieldReason(agent: AgentStatus | null, dismissedBlock: number | null): ShieldReason | null {
  const core = agent?.core;
  if (!agent || !core) return null;
  const state = core.state.state;
  if (state === 'sleep') return 'sleep';
  if (agent.grace_until_ms !== null && agent.grace_until_ms !== undefined) return 'grace';
  if (
    agent.blocked_app !== null &&
    agent.blocked_app !== undefined &&
    (state === 'locked' || state === 'focus') &&
    (agent.blocked_at_ms ?? null) !== dismissedBlock
  ) {
    return 'blocked';
  }
  return null;
}

export function planDue(core: Status | null | undefined): boolean {
  return !!core && core.needs_plan && core.state.state === 'locked';
}
