// The full-screen panel over the desktop while the day closes apps: at
// bedtime, during the grace before blocked apps close, and after an app was
// closed. It offers only the ways out that its reason allows.

import { useState } from 'preact/hooks';
import { EmergencyPanel } from '../components/EmergencyPanel';
import { Icon } from '../components/Icon';
import { useActiveConfig } from '../lib/activeConfig';
import type { ShieldReason } from '../lib/day';
import { clockText, secondsUntil, tr, trCount } from '../lib/i18n';
import type { AgentRequestBody, AgentStatus, Goal, Status } from '../lib/types';

const CHEERS = 5;

export interface ShieldProps {
  reason: ShieldReason;
  agent: AgentStatus;
  goals: Goal[];
  now: number;
  minor: boolean;
  onstart: (goal: Goal) => void;
  ondismiss: () => void;
  onfamily: () => void;
  onact: (request: AgentRequestBody) => void;
  onerror: (failure: unknown) => void;
}

const ICONS: Record<ShieldReason, string> = { sleep: 'moon', grace: 'clock', blocked: 'lock' };

function graceLine(day: Status, keysLeft: number): string {
  if (day.state.state === 'focus') return tr('shield.focus_only');
  if (keysLeft > 0) return trCount('shield.goals_left', keysLeft);
  return tr('shield.set_goals');
}

export function ShieldView(props: ShieldProps) {
  const { reason, agent, goals, now, minor } = props;
  const { config } = useActiveConfig();
  const [cheer] = useState(() => 1 + Math.floor(Math.random() * CHEERS));
  // The root shows the shield only with a day status.
  const day = agent.core as Status;
  const inFocus = day.state.state === 'focus';
  const keysLeft = day.goals.filter((g) => g.kind === 'key' && !g.completed);
  const firstKey = keysLeft[0];
  const firstGoal = firstKey && goals.find((g) => g.id === firstKey.goal_id);

  let content;
  if (reason === 'sleep') {
    content = (
      <>
        <h1 id="shield-title">{tr('shield.sleep_title')}</h1>
        <p class="lead">{tr('shield.sleep_lead', { time: clockText(day.next_wake_ms) })}</p>
      </>
    );
  } else if (reason === 'grace') {
    const seconds = agent.grace_until_ms == null ? 0 : secondsUntil(agent.grace_until_ms, now);
    content = (
      <>
        <h1 id="shield-title">{tr('shield.grace_title')}</h1>
        <p class="lead num grace-count" role="alert">
          <strong>{tr('shield.grace_lead', { seconds })}</strong>
        </p>
        <p class="muted">{graceLine(day, keysLeft.length)}</p>
      </>
    );
  } else {
    let lead = tr('shield.set_goals_unlock');
    if (inFocus) lead = tr('shield.focus_only');
    else if (firstKey) lead = tr('shield.not_done', { goal: firstKey.title });
    content = (
      <>
        <h1 id="shield-title">{tr('shield.closed_title', { app: agent.blocked_app ?? '' })}</h1>
        <p class="lead">{lead}</p>
        <div class="row">
          {!inFocus && firstGoal && (
            <button
              type="button"
              class="btn-primary shield-continue"
              onClick={() => {
                props.ondismiss();
                props.onstart(firstGoal);
              }}
            >
              {tr('shield.continue', { goal: firstGoal.title })}
            </button>
          )}
          {day.permits_left > 0 && (
            <button type="button" class="btn-secondary shield-pass" onClick={() => props.onact({ cmd: 'start_pass' })}>
              {tr('shield.use_pass', { n: day.permits_left })}
            </button>
          )}
          {minor && (
            <button type="button" class="btn-secondary shield-guardian" onClick={props.onfamily}>
              {tr('shield.ask_guardian')}
            </button>
          )}
          <button type="button" class="btn-text shield-ok" onClick={props.ondismiss}>
            {tr('shield.ok')}
          </button>
        </div>
      </>
    );
  }

  return (
    <main class="shield" data-reason={reason} aria-labelledby="shield-title">
      <div class="card panel stack">
        <span class="badge">
          <Icon name={ICONS[reason]} size={28} />
        </span>
        {content}
        {reason !== 'sleep' && <p class="cheer">{tr(`shield.cheer_${cheer}`)}</p>}
        <EmergencyPanel
          minutes={config?.emergency_minutes}
          penalty={config?.emergency_penalty}
          onerror={props.onerror}
        />
      </div>
    </main>
  );
}
