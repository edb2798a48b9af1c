// The screen for working on one goal of today: a running focus session with
// its minutes left (timer mode), or the hand declaration of a goal without a
// session (declaration mode). Goals the PC camera can check also offer a
// camera verification.

import { useEffect, useRef, useState } from 'preact/hooks';
import { EmergencyPanel } from '../components/EmergencyPanel';
import { useActiveConfig } from '../lib/activeConfig';
import { agentRequest, cameraAvailable, stopVerification, verifyOnPc } from '../lib/api';
import { CAMERA_METHODS } from '../lib/goals';
import { errorText, tr, trCount } from '../lib/i18n';
import type { AgentRequestBody, Goal, GoalMethod, GoalProgress, Status } from '../lib/types';

const DECLARE_WAIT_SECONDS = 60;
const MIN_DECLARATION = 10;

export interface FocusProps {
  status: Status;
  goals: Goal[];
  goalId: string;
  declaring: boolean;
  onact: (request: AgentRequestBody) => void;
  onerror: (failure: unknown) => void;
  onoverview: () => void;
  ondeclared: () => void;
  oncancel: () => void;
}

/** Target, minutes done (capped at the target) and minutes left of a goal's progress. */
export function focusMinutes(entry: GoalProgress | undefined): { target: number; done: number; left: number } {
  const target = entry?.target_minutes ?? 0;
  const done = Math.min(entry?.focus_minutes ?? 0, target);
  return { target, done, left: Math.max(0, target - done) };
}

/** The first of the goal's methods, in stored order, that the PC camera can check. */
export function cameraMethod(goal: Goal | undefined, available = cameraAvailable): GoalMethod | undefined {
  if (!available || !goal) return undefined;
  return goal.methods.find((method) => CAMERA_METHODS.includes(method));
}

/** The screen-reader line for `left` minutes, or null where the last one stays. */
export function announcementFor(left: number): string | null {
  if (left === 0) return tr('focus.time_up');
  if (left % 5 === 0 || left <= 1) return trCount('focus.minutes_left', left);
  return null;
}

function useCountdown(running: boolean): number {
  const [countdown, setCountdown] = useState(DECLARE_WAIT_SECONDS);
  useEffect(() => {
    if (!running) return;
    setCountdown(DECLARE_WAIT_SECONDS);
    const timer = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1_000);
    return () => clearInterval(timer);
  }, [running]);
  return countdown;
}

export function FocusView(props: FocusProps) {
  const { status, goals, goalId, declaring, onact, onerror } = props;
  const { config } = useActiveConfig();
  const [declaration, setDeclaration] = useState('');
  const [announcement, setAnnouncement] = useState('');
  const [cameraRunning, setCameraRunning] = useState(false);
  const [cameraMessage, setCameraMessage] = useState('');
  const countdown = useCountdown(declaring);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const entry = status.goals.find((g) => g.goal_id === goalId);
  const goal = goals.find((g) => g.id === goalId);
  const keyGoals = status.goals.filter((g) => g.kind === 'key');
  const step = Math.max(
    0,
    keyGoals.findIndex((g) => g.goal_id === goalId),
  );
  const next = keyGoals.find((g) => !g.completed && g.goal_id !== goalId);
  const habit = status.goals.find((g) => g.kind === 'habit' && !g.completed && g.goal_id !== goalId);
  const { target, done, left } = focusMinutes(entry);
  const camera = cameraMethod(goal);

  useEffect(() => {
    if (declaring) return;
    const line = announcementFor(left);
    if (line !== null) setAnnouncement(line);
  }, [left, declaring]);

  const markDone = async () => {
    try {
      await agentRequest({
        cmd: 'complete_goal',
        goal_id: goalId,
        method: 'honor_declaration',
        score: 100,
        minutes: goal?.target_minutes ?? 0,
      });
      props.ondeclared();
    } catch (failure) {
      onerror(failure);
    }
  };

  const verify = async (method: GoalMethod) => {
    setCameraRunning(true);
    setCameraMessage('');
    try {
      const approved = await verifyOnPc(goalId, method, goal?.target_minutes ?? 0);
      if (!alive.current) return;
      if (approved) props.ondeclared();
      else setCameraMessage(tr('verify.not_confirmed'));
    } catch (failure) {
      if (alive.current) setCameraMessage(errorText(failure));
    } finally {
      if (alive.current) setCameraRunning(false);
    }
  };

  const canMark = countdown === 0 && declaration.trim().length >= MIN_DECLARATION;

  return (
    <main class="focus" data-mode={declaring ? 'declaring' : 'timer'}>
      <div class="focus-top">
        {declaring ? (
          <button type="button" class="btn-text" onClick={props.oncancel}>
            {tr('focus.back_to_day')}
          </button>
        ) : (
          <button type="button" class="btn-text" onClick={props.onoverview}>
            {tr('focus.see_day')}
          </button>
        )}
        {keyGoals.length > 0 && (
          <span class="muted step">{tr('focus.step', { n: step + 1, total: keyGoals.length })}</span>
        )}
      </div>

      <section class="card focus-card" aria-labelledby="focus-title">
        <span class="chip start">{tr('focus.now')}</span>
        <h1 id="focus-title">{entry ? entry.title : tr('focus.your_goal')}</h1>

        {declaring ? (
          <>
            <p class="instruction">{tr('focus.declare_instruction')}</p>
            <label>
              <span class="sr-only">{tr('focus.what_you_did')}</span>
              <textarea
                rows={3}
                maxLength={300}
                placeholder={tr('focus.declare_placeholder')}
                value={declaration}
                onInput={(e) => setDeclaration(e.currentTarget.value)}
              />
            </label>
            <p class="muted">{tr('focus.declare_note')}</p>
            <button type="button" class="btn-primary big mark-done" disabled={!canMark} onClick={markDone}>
              {countdown > 0 ? tr('common.wait_seconds', { n: countdown }) : tr('common.mark_done')}
            </button>
          </>
        ) : (
          <>
            <p class="instruction">{tr('focus.instruction')}</p>
            <div class="timer" role="timer" aria-label={trCount('focus.minutes_left', left)}>
              <span class="num">{left}</span>
              <span class="unit">{tr('plan.unit_min')}</span>
            </div>
            <div
              class="bar"
              role="progressbar"
              aria-label={tr('focus.progress')}
              aria-valuemin={0}
              aria-valuemax={target}
              aria-valuenow={done}
            >
              <div style={{ width: `${target > 0 ? (100 * done) / target : 0}%` }} />
            </div>
            <p class="muted minutes-done">{tr('home.progress_minutes', { done, total: target })}</p>
            <button type="button" class="btn-primary big end-focus" onClick={() => onact({ cmd: 'end_focus' })}>
              {tr(left === 0 ? 'focus.finish_done' : 'focus.finish_for_now')}
            </button>
            <p class="sr-only announcement" aria-live="polite">
              {announcement}
            </p>
          </>
        )}

        {camera && (
          <div class="stack-tight camera">
            {cameraRunning ? (
              <div class="camera-on">
                <span>
                  <strong>{tr('focus.camera_on')}</strong> · {tr('focus.camera_note')}
                </span>
                <button type="button" class="btn-secondary" onClick={() => stopVerification().catch(() => undefined)}>
                  {tr('focus.stop')}
                </button>
              </div>
            ) : (
              <button type="button" class="btn-secondary start camera-start" onClick={() => verify(camera)}>
                {tr(camera === 'pose_reps' ? 'focus.count_reps' : 'focus.check_reading')}
              </button>
            )}
            {cameraMessage !== '' && (
              <p class="muted camera-message" role="status">
                {cameraMessage}
              </p>
            )}
          </div>
        )}
      </section>

      {(next || habit) && (
        <div class="focus-after">
          {next && (
            <p class="next">
              <strong>{tr('focus.after')}</strong> {next.title}
            </p>
          )}
          {habit && (
            <p class="muted habit">
              <strong>{tr('focus.no_rush')}</strong> {tr('focus.habit_suffix', { goal: habit.title })}
            </p>
          )}
        </div>
      )}

      {!declaring && (
        <div class="row">
          <button
            type="button"
            class="btn-tonal focus-pass"
            disabled={status.permits_left === 0}
            onClick={() => onact({ cmd: 'start_pass' })}
          >
            {tr('focus.pass_count', { n: status.permits_left })}
          </button>
          <EmergencyPanel minutes={config?.emergency_minutes} penalty={config?.emergency_penalty} onerror={onerror} />
        </div>
      )}
    </main>
  );
}
