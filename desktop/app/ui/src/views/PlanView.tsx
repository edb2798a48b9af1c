// Sets the day's plan: in the morning form the day's fixed goals are confirmed
// and more may be added; later in the day goals can be added or raised. What is
// already in the plan can only grow.

import { useState } from 'preact/hooks';
import { agentRequest } from '../lib/api';
import { CheckKindField, KindChip, NumberField } from '../components/fields';
import { type CheckKind, EVERY_DAY, boxNumber, goalIdFromTitle, isTimedCheck, methodsForCheck } from '../lib/goals';
import { countUnit, todayText, tr } from '../lib/i18n';
import type { Goal, GoalKind } from '../lib/types';

/** A goal of the plan with what the view keeps beside it. */
export interface PlanEntry {
  goal: Goal;
  locked: boolean;
  minMinutes: number;
  minCount: number;
  /** The text of the entry's number box; empty counts as 0. */
  box: string;
}

function hasMinutes(entry: PlanEntry): boolean {
  return entry.goal.target_minutes > 0 || entry.minMinutes > 0;
}

export function entriesFromGoals(goals: readonly Goal[]): PlanEntry[] {
  return goals.map((goal) => {
    const entry: PlanEntry = {
      goal,
      locked: true,
      minMinutes: goal.target_minutes,
      minCount: goal.target_count,
      box: '',
    };
    entry.box = String(hasMinutes(entry) ? goal.target_minutes : goal.target_count);
    return entry;
  });
}

function boxValue(text: string): number {
  // The agent reads whole numbers only; above the box's bound a number is sent as typed.
  const value = text.trim() === '' ? 0 : Number(text);
  return Number.isFinite(value) ? Math.round(value) : 0;
}

/** The plan as sent: targets never below the minimums the view opened with. */
export function planGoals(entries: readonly PlanEntry[]): Goal[] {
  return entries.map((entry) => {
    const typed = boxValue(entry.box);
    const goal = { ...entry.goal };
    if (hasMinutes(entry)) goal.target_minutes = typed;
    else goal.target_count = typed;
    goal.target_minutes = Math.max(entry.minMinutes, goal.target_minutes);
    goal.target_count = Math.max(entry.minCount, goal.target_count);
    return goal;
  });
}

export function PlanView({
  goals,
  adding,
  ondone,
  onerror,
  oncancel,
}: {
  goals: Goal[];
  adding: boolean;
  ondone: () => void;
  onerror: (failure: unknown) => void;
  oncancel: () => void;
}) {
  const [entries, setEntries] = useState<PlanEntry[]>(() => entriesFromGoals(goals));
  const [title, setTitle] = useState('');
  const [kind, setKind] = useState<GoalKind>('key');
  const [minutes, setMinutes] = useState('30');
  const [count, setCount] = useState('1');
  const [check, setCheck] = useState<CheckKind>('focus');
  const [busy, setBusy] = useState(false);

  const add = () => {
    const name = title.trim();
    if (name === '') return;
    const targetMinutes = isTimedCheck(check) ? boxNumber(minutes, 0, 600) : 0;
    const goal: Goal = {
      id: goalIdFromTitle(
        name,
        entries.map((e) => e.goal.id),
      ),
      title: name,
      kind,
      target_minutes: targetMinutes,
      target_count: boxNumber(count, 1, 10),
      methods: methodsForCheck(check, targetMinutes),
      weekdays: EVERY_DAY,
      apps: [],
      sites: [],
    };
    const entry: PlanEntry = { goal, locked: false, minMinutes: 0, minCount: 1, box: '' };
    entry.box = String(hasMinutes(entry) ? goal.target_minutes : goal.target_count);
    setEntries([...entries, entry]);
    setTitle('');
  };

  const setBox = (index: number, box: string) =>
    setEntries(entries.map((entry, i) => (i === index ? { ...entry, box } : entry)));

  const save = async () => {
    setBusy(true);
    try {
      await agentRequest({ cmd: 'plan_day', goals: planGoals(entries) });
      ondone();
    } catch (failure) {
      onerror(failure);
    } finally {
      setBusy(false);
    }
  };

  const hasKey = entries.some((entry) => entry.goal.kind === 'key');
  const timed = isTimedCheck(check);
  const showCount = !timed || boxNumber(minutes, 0, 600) === 0;

  return (
    <main class="plan stack">
      <header class="stack-tight">
        <p class="date muted">{todayText()}</p>
        <h1>{tr(adding ? 'plan.title_adding' : 'plan.title_morning')}</h1>
        <p class="lead">{tr(adding ? 'plan.lead_adding' : 'plan.lead_morning')}</p>
      </header>

      <section class="stack" aria-labelledby="plan-list">
        <h2 id="plan-list">{tr('common.today_goals')}</h2>
        {entries.length === 0 ? (
          <p class="muted">{tr('plan.empty')}</p>
        ) : (
          <div class="plan-goals">
            {entries.map((entry, index) => {
              const goal = entry.goal;
              const minutesBox = hasMinutes(entry);
              return (
                <div class="card plan-goal" key={goal.id} data-goal={goal.id}>
                  <span class="plan-goal-title">
                    <strong>{goal.title}</strong>
                    <KindChip kind={goal.kind} />
                    {entry.locked && <span class="chip neutral">{tr(adding ? 'plan.in_plan' : 'plan.fixed')}</span>}
                  </span>
                  <input
                    type="number"
                    class="small-number"
                    aria-label={tr(minutesBox ? 'plan.minutes_of' : 'plan.times_of', { goal: goal.title })}
                    min={minutesBox ? entry.minMinutes : entry.minCount}
                    max={minutesBox ? 600 : 10}
                    step={minutesBox ? 5 : 1}
                    value={entry.box}
                    onInput={(e) => setBox(index, e.currentTarget.value)}
                  />
                  <span class="muted unit">
                    {minutesBox ? tr('plan.unit_min') : countUnit('onb.times', boxValue(entry.box))}
                  </span>
                  {entry.locked ? (
                    <span />
                  ) : (
                    <button
                      type="button"
                      class="btn-text"
                      onClick={() => setEntries(entries.filter((_, i) => i !== index))}
                    >
                      {tr('common.remove')}
                    </button>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </section>

      <section class="card stack" aria-labelledby="plan-add">
        <h2 id="plan-add">{tr('plan.add_title')}</h2>
        <label>
          <span>{tr('plan.name')}</span>
          <input
            type="text"
            name="plan-title"
            maxLength={80}
            placeholder={tr('plan.name_placeholder')}
            value={title}
            onInput={(e) => setTitle(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') add();
            }}
          />
        </label>
        <div class="row" role="radiogroup" aria-label={tr('plan.kind')}>
          {(['key', 'habit'] as const).map((value) => (
            <label class="radio" key={value}>
              <input
                type="radio"
                name="plan-kind"
                value={value}
                checked={kind === value}
                onChange={() => setKind(value)}
              />
              <span>{tr(value === 'key' ? 'common.unlocks' : 'common.habit')}</span>
            </label>
          ))}
        </div>
        <div class="row">
          <CheckKindField name="plan-check" value={check} onvalue={setCheck} />
          {timed && (
            <NumberField
              label={tr('common.minutes')}
              name="plan-minutes"
              min={0}
              max={600}
              step={5}
              value={minutes}
              onvalue={setMinutes}
            />
          )}
          {showCount && (
            <NumberField
              label={tr('common.times')}
              name="plan-count"
              min={1}
              max={10}
              value={count}
              onvalue={setCount}
            />
          )}
        </div>
        <button type="button" class="btn-tonal start" disabled={title.trim() === ''} onClick={add}>
          {tr('common.add')}
        </button>
        <p class="muted small">{tr('plan.note')}</p>
      </section>

      <div class="row">
        <button type="button" class="btn-primary" disabled={busy || !hasKey} onClick={save}>
          {tr(adding ? 'plan.save' : 'plan.start_day')}
        </button>
        {adding && (
          <button type="button" class="btn-text" onClick={oncancel}>
            {tr('common.cancel')}
          </button>
        )}
        {!hasKey && <p class="muted">{tr('plan.need_key')}</p>}
      </div>
    </main>
  );
}
