// The overview of the day: one banner for the day's state and what to do next,
// today's goals with their progress, the pass and the emergency panel while
// the day blocks, silent devices, and a summary.

import { useEffect, useState } from 'preact/hooks';
import { EmergencyPanel } from '../components/EmergencyPanel';
import { KeepUnits } from '../components/KeepUnits';
import { Icon } from '../components/Icon';
import { KindChip } from '../components/fields';
import { useActiveConfig } from '../lib/activeConfig';
import { getDevices } from '../lib/api';
import { clockText, durationText, minutesUntil, todayText, tr, trCount } from '../lib/i18n';
import type { AgentStatus, DeviceSeen, Goal, GoalProgress, Status } from '../lib/types';

const DEVICES_EVERY_MS = 60_000;
const SILENT_AFTER_MS = 86_400_000;
const HOUR_MS = 3_600_000;

export function bannerTitle(status: Status, now: number): string {
  const state = status.state;
  switch (state.state) {
    case 'locked':
      return trCount('home.title_locked', openKeyGoals(status).length);
    case 'pass':
      return tr('home.title_pass', { n: minutesUntil(state.until_ms, now) });
    case 'emergency':
      return tr('home.title_emergency', { n: minutesUntil(state.until_ms, now) });
    case 'focus':
      return tr('home.title_focus');
    case 'free':
      return tr(status.free_day ? 'home.title_free_day' : 'home.title_free');
    default:
      return '';
  }
}

export function bannerSentence(status: Status): string {
  switch (status.state.state) {
    case 'locked': {
      const next = nextGoal(status);
      return next ? trCount('home.sentence_locked', openKeyGoals(status).length, { goal: next.title }) : '';
    }
    case 'pass':
      return tr('home.sentence_pass');
    case 'emergency':
      return tr('home.sentence_emergency');
    case 'focus':
      return tr('home.sentence_focus');
    case 'free':
      if (status.free_day) return tr('home.sentence_free_day');
      if (status.sleep_at_ms !== null) return tr('home.sentence_free_until', { time: clockText(status.sleep_at_ms) });
      return tr('home.sentence_free_tomorrow');
    default:
      return '';
  }
}

function keyGoals(status: Status): GoalProgress[] {
  return status.goals.filter((g) => g.kind === 'key');
}

function openKeyGoals(status: Status): GoalProgress[] {
  return keyGoals(status).filter((g) => !g.completed);
}

export function nextGoal(status: Status): GoalProgress | undefined {
  return openKeyGoals(status)[0] ?? status.goals.find((g) => !g.completed);
}

export function progressOf(entry: GoalProgress): { done: number; total: number; text: string } {
  if (entry.target_minutes > 0) {
    const total = entry.target_minutes;
    const done = entry.completed ? total : Math.min(entry.focus_minutes, total);
    return { done, total, text: tr('home.progress_minutes', { done, total }) };
  }
  const done = entry.done_count;
  const total = entry.target_count;
  return { done, total, text: tr('home.progress_count', { done, total }) };
}

function actionText(entry: GoalProgress, goal: Goal | undefined): string {
  if (goal && goal.methods.includes('focus_session')) {
    return tr(entry.focus_minutes > 0 ? 'home.continue' : 'home.start');
  }
  return tr('common.mark_done');
}

function mainText(entry: GoalProgress, goal: Goal | undefined): string {
  const action = actionText(entry, goal);
  if (entry.target_minutes === 0) return tr('home.primary', { action, goal: entry.title });
  const left = durationText(Math.max(0, entry.target_minutes - entry.focus_minutes));
  return tr('home.primary_left', { action, goal: entry.title, left });
}

export function ageText(t: number, now: number): string {
  const hours = Math.floor((now - t) / HOUR_MS);
  if (hours < 1) return tr('time.ago_lt1h');
  if (hours < 48) return tr('time.ago_h', { n: hours });
  return tr('time.ago_days', { n: Math.floor(hours / 24) });
}

function syncText(agent: AgentStatus, now: number): string {
  const synced = agent.synced_at_ms;
  if (synced === null || synced === undefined) return tr('home.not_synced');
  return tr('home.synced', { n: Math.max(0, Math.round((now - synced) / 60_000)) });
}

export interface HomeProps {
  agent: AgentStatus;
  status: Status;
  goals: Goal[];
  now: number;
  focusActive: boolean;
  onstart: (goal: Goal) => void;
  onact: (request: { cmd: string; [arg: string]: unknown }) => void;
  onerror: (failure: unknown) => void;
  onpair: () => void;
  onfamily?: () => void;
  onplan: () => void;
  onsettings: () => void;
  onback: () => void;
}

export function HomeView(props: HomeProps) {
  const { agent, status, goals, now, focusActive, onstart, onact, onerror } = props;
  const { config } = useActiveConfig();
  const [devices, setDevices] = useState<DeviceSeen[]>([]);

  useEffect(() => {
    let alive = true;
    const refresh = () =>
      getDevices().then(
        (list) => alive && setDevices(list),
        () => undefined,
      );
    refresh();
    const timer = setInterval(refresh, DEVICES_EVERY_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const state = status.state.state;
  const freeDay = status.free_day;
  const canStart = state === 'locked' || state === 'free';
  const goalOf = (entry: GoalProgress) => goals.find((g) => g.id === entry.goal_id);
  const next = nextGoal(status);
  const nextGoalRecord = next && goalOf(next);
  const keys = keyGoals(status);
  const silent = devices.filter((d) => !d.is_me && d.last_seen_ms > 0 && d.last_seen_ms < now - SILENT_AFTER_MS);
  const badge = state === 'locked' ? 'lock' : state === 'free' ? (freeDay ? 'sun' : 'unlock') : 'clock';
  const sentence = bannerSentence(status);

  return (
    <div class="layout">
      <nav class="side" aria-label={tr('home.nav_label')}>
        <div class="brand row">
          <img src="/logo.png" width={28} height={28} alt="" />
          <strong>Tarnwick</strong>
        </div>
        <ul>
          <li>
            <button type="button" class="nav-item" aria-current="page">
              <Icon name="home" /> {tr('home.today')}
            </button>
          </li>
          {!freeDay && !status.needs_plan && (
            <li>
              <button type="button" class="nav-item" onClick={props.onplan}>
                <Icon name="plus" /> {tr('home.add_goal')}
              </button>
            </li>
          )}
          <li>
            {props.onfamily ? (
              <button type="button" class="nav-item" onClick={props.onfamily}>
                <Icon name="target" /> {tr('home.your_guardian')}
              </button>
            ) : (
              <button type="button" class="nav-item" onClick={props.onpair}>
                <Icon name="link" /> {tr('home.pair')}
              </button>
            )}
          </li>
          <li>
            <button type="button" class="nav-item" onClick={props.onsettings}>
              <Icon name="lock" /> {tr('settings.title')}
            </button>
          </li>
        </ul>
        <p class="side-note muted">{tr('home.close_note')}</p>
      </nav>

      <main class="main stack">
        <header class="stack-tight">
          <p class="date muted">{todayText()}</p>
          <h1>{tr('home.today')}</h1>
        </header>

        {silent.map((device) => (
          <div class="card status-card" role="status" key={device.device_id}>
            <p>
              <strong>
                {tr('home.silent_title', { device: device.label, ago: ageText(device.last_seen_ms, now) })}
              </strong>{' '}
              {tr('home.silent_body')}
            </p>
          </div>
        ))}

        <section class="banner" data-state={state}>
          <span class="badge">
            <Icon name={badge} size={22} />
          </span>
          <div class="banner-text stack-tight">
            <h2>
              <KeepUnits text={bannerTitle(status, now)} />
            </h2>
            {sentence && (
              <p>
                <KeepUnits text={sentence} />
              </p>
            )}
            <div class="row">
              {status.sleep_at_ms !== null && (
                <span class="chip">
                  <Icon name="moon" size={14} /> {tr('home.sleep_at', { time: clockText(status.sleep_at_ms) })}
                </span>
              )}
              {!freeDay && (
                <span class="chip neutral passes-chip">{trCount('home.passes_available', status.permits_left)}</span>
              )}
            </div>
          </div>
          <div class="banner-action">
            {focusActive ? (
              <button type="button" class="btn-primary" onClick={props.onback}>
                {tr('home.back_to_task')}
              </button>
            ) : (
              canStart &&
              next &&
              nextGoalRecord && (
                <button type="button" class="btn-primary next-goal" onClick={() => onstart(nextGoalRecord)}>
                  <KeepUnits text={mainText(next, nextGoalRecord)} />
                </button>
              )
            )}
          </div>
        </section>

        {status.goals.length > 0 && (
          <section class="stack" aria-labelledby="home-goals">
            <h2 id="home-goals">{tr('common.today_goals')}</h2>
            {status.goals.map((entry) => {
              const progress = progressOf(entry);
              const goal = goalOf(entry);
              const percent = progress.total > 0 ? (100 * progress.done) / progress.total : 0;
              return (
                <div class="card goal-card" key={entry.goal_id} data-goal={entry.goal_id}>
                  <span class="goal-icon">
                    <Icon name={entry.completed ? 'check' : entry.kind === 'key' ? 'target' : 'leaf'} />
                  </span>
                  <div class="stack-tight grow">
                    <div class="title-row">
                      <strong>{entry.title}</strong>
                      <KindChip kind={entry.kind} />
                    </div>
                    <div
                      class="bar"
                      role="progressbar"
                      aria-label={entry.title}
                      aria-valuemin={0}
                      aria-valuemax={progress.total}
                      aria-valuenow={progress.done}
                    >
                      <div style={{ width: `${percent}%` }} />
                    </div>
                    <span class="muted progress-text">{entry.completed ? tr('home.done') : progress.text}</span>
                  </div>
                  {!entry.completed && canStart && goal && (
                    <button type="button" class="btn-text" onClick={() => onstart(goal)}>
                      {actionText(entry, goal)}
                    </button>
                  )}
                </div>
              );
            })}
          </section>
        )}

        {(state === 'locked' || state === 'focus') && (
          <div class="row pass-row">
            <button
              type="button"
              class="btn-secondary use-pass"
              disabled={status.permits_left === 0}
              onClick={() => onact({ cmd: 'start_pass' })}
            >
              {config ? tr('home.use_pass_minutes', { n: config.permit_minutes }) : tr('home.use_pass')}
            </button>
            <EmergencyPanel minutes={config?.emergency_minutes} penalty={config?.emergency_penalty} onerror={onerror} />
          </div>
        )}

        <footer class="row muted sync">
          <Icon name="sync" size={16} /> <span>{syncText(agent, now)}</span>
        </footer>
      </main>

      <aside class="aside stack" aria-label={tr('home.summary')}>
        <section class="card stack-tight summary">
          <h3>{tr('home.summary')}</h3>
          {freeDay ? (
            <p>{tr('home.free_day_today')}</p>
          ) : (
            <>
              <p>{tr('home.keys_done', { done: keys.filter((g) => g.completed).length, total: keys.length })}</p>
              <p>{trCount('home.passes_today', status.permits_left)}</p>
            </>
          )}
          <p>
            {status.sleep_at_ms !== null
              ? tr('home.sleep_at', { time: clockText(status.sleep_at_ms) })
              : tr('home.no_bedtime')}
          </p>
          <p>{tr('home.wake_at', { time: clockText(status.next_wake_ms) })}</p>
        </section>
        {devices.length > 1 && (
          <section class="card stack-tight devices">
            <h3>{tr('home.devices')}</h3>
            <ul>
              {devices.map((device) => (
                <li key={device.device_id}>
                  {device.is_me ? tr('home.device_me', { name: device.label }) : device.label} ·{' '}
                  {device.last_seen_ms === 0 ? tr('home.no_data') : ageText(device.last_seen_ms, now)}
                </li>
              ))}
            </ul>
          </section>
        )}
      </aside>
    </div>
  );
}
