// Edits the fixed goals of a configuration: a list with a short description
// of each goal, and one form that adds a goal or changes the one being edited.

import { useState } from 'preact/hooks';
import { CheckKindField, KindChip, NumberField } from './fields';
import {
  type CheckKind,
  EVERY_DAY,
  boxNumber,
  checkForMethods,
  goalIdFromTitle,
  isTimedCheck,
  methodsForCheck,
  uniqueLines,
} from '../lib/goals';
import { durationText, tr, trCount } from '../lib/i18n';
import type { Goal } from '../lib/types';

interface Form {
  editing: number | null;
  title: string;
  minutes: string;
  check: CheckKind;
  apps: string;
  sites: string;
}

// An app entry as this platform's enforcement names a program: the Debian
// package that owns its file, then the file name. The example is a known
// program whose package and file differ (/usr/bin/vlc is in vlc-bin), so the
// two halves of the entry read as what they are.
const APP_EXAMPLE = 'linux:exe:vlc-bin|vlc';

const EMPTY_FORM: Form = { editing: null, title: '', minutes: '30', check: 'focus', apps: '', sites: '' };

/** The fields of a goal that the form decides. */
function fieldsFromForm(form: Form): Pick<Goal, 'target_minutes' | 'methods' | 'apps' | 'sites'> {
  const minutes = isTimedCheck(form.check) ? boxNumber(form.minutes, 0, 600) : 0;
  return {
    target_minutes: minutes,
    methods: methodsForCheck(form.check, minutes),
    apps: uniqueLines(form.apps),
    sites: uniqueLines(form.sites.toLowerCase()),
  };
}

function describe(goal: Goal): string {
  const target = goal.target_minutes > 0 ? durationText(goal.target_minutes) : trCount('onb.times', goal.target_count);
  return `${target} · ${tr(`check.${checkForMethods(goal.methods)}`)}`;
}

export function GoalsEditor({ goals, onchange }: { goals: Goal[]; onchange: (goals: Goal[]) => void }) {
  const [form, setForm] = useState<Form>(EMPTY_FORM);

  const update = (change: Partial<Form>) => {
    const next = { ...form, ...change };
    setForm(next);
    const index = next.editing;
    if (index === null || index >= goals.length) return;
    const old = goals[index];
    const title = next.title.trim();
    const rebuilt: Goal = { ...old, ...fieldsFromForm(next), title: title === '' ? old.title : title };
    onchange(goals.map((goal, i) => (i === index ? rebuilt : goal)));
  };

  const edit = (index: number) => {
    const goal = goals[index];
    setForm({
      editing: index,
      title: goal.title,
      minutes: String(goal.target_minutes),
      check: checkForMethods(goal.methods),
      apps: goal.apps.join('\n'),
      sites: goal.sites.join('\n'),
    });
  };

  const add = () => {
    const title = form.title.trim();
    if (title === '') return;
    const goal: Goal = {
      id: goalIdFromTitle(
        title,
        goals.map((g) => g.id),
      ),
      title,
      kind: 'key',
      target_count: 1,
      weekdays: EVERY_DAY,
      ...fieldsFromForm(form),
    };
    onchange([...goals, goal]);
    setForm(EMPTY_FORM);
  };

  const remove = (index: number) => {
    onchange(goals.filter((_, i) => i !== index));
    setForm(EMPTY_FORM);
  };

  const editing = form.editing !== null;
  return (
    <div class="goals-editor stack">
      <p class="muted">{tr('onb.fixed_goals_hint')}</p>
      <ul class="goal-list">
        {goals.map((goal, index) => (
          <li key={goal.id} class="goal-row" data-goal={goal.id}>
            <div class="goal-row-main">
              <div class="goal-row-text">
                <span class="goal-row-title">
                  <strong>{goal.title}</strong>
                  <KindChip kind={goal.kind} />
                </span>
                <span class="muted goal-desc">{describe(goal)}</span>
              </div>
              <div class="goal-row-actions">
                <button
                  type="button"
                  class="btn-text"
                  aria-pressed={form.editing === index}
                  onClick={() => edit(index)}
                >
                  {tr('goals.edit')}
                </button>
                <button type="button" class="btn-text" onClick={() => remove(index)}>
                  {tr('common.remove')}
                </button>
              </div>
            </div>
            {goal.apps.length + goal.sites.length > 0 && (
              <small class="muted">{[...goal.apps, ...goal.sites].join(', ')}</small>
            )}
          </li>
        ))}
      </ul>
      <div class="goal-form stack">
        <label>
          <span>{tr(editing ? 'goals.name' : 'onb.new_goal')}</span>
          <input
            type="text"
            maxLength={80}
            value={form.title}
            onInput={(e) => update({ title: e.currentTarget.value })}
          />
        </label>
        <div class="row">
          <CheckKindField value={form.check} onvalue={(check) => update({ check })} />
          {isTimedCheck(form.check) && (
            <NumberField
              label={tr('common.minutes')}
              min={0}
              max={600}
              step={5}
              value={form.minutes}
              onvalue={(minutes) => update({ minutes })}
            />
          )}
        </div>
        <label>
          <span>{tr('onb.goal_apps')}</span>
          <textarea
            rows={2}
            placeholder={APP_EXAMPLE}
            value={form.apps}
            onInput={(e) => update({ apps: e.currentTarget.value })}
          />
        </label>
        <label>
          <span>{tr('onb.goal_sites')}</span>
          <textarea
            rows={2}
            placeholder="example.org"
            value={form.sites}
            onInput={(e) => update({ sites: e.currentTarget.value })}
          />
        </label>
        {editing ? (
          <button type="button" class="btn-tonal start" onClick={() => setForm(EMPTY_FORM)}>
            {tr('goals.done')}
          </button>
        ) : (
          <button type="button" class="btn-tonal start" disabled={form.title.trim() === ''} onClick={add}>
            {tr('onb.add_goal')}
          </button>
        )}
      </div>
    </div>
  );
}
