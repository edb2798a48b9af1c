// Small form pieces that several views share.

import type { ComponentChildren } from 'preact';
import { Icon } from './Icon';
import { CHECK_KINDS, type CheckKind } from '../lib/goals';
import { tr } from '../lib/i18n';
import type { GoalKind } from '../lib/types';

/** A labelled number box whose text the caller keeps (an empty box stays empty). */
export function NumberField(props: {
  label: string;
  name?: string;
  min: number;
  max: number;
  step?: number;
  value: string;
  onvalue: (text: string) => void;
}) {
  return (
    <label>
      <span>{props.label}</span>
      <input
        type="number"
        name={props.name}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onInput={(e) => props.onvalue(e.currentTarget.value)}
      />
    </label>
  );
}

/** The choice of how a goal is checked, listing every check kind by its text. */
export function CheckKindField({
  name,
  value,
  onvalue,
}: {
  name?: string;
  value: CheckKind;
  onvalue: (kind: CheckKind) => void;
}) {
  return (
    <label class="grow">
      <span>{tr('plan.how_checked')}</span>
      <select name={name} value={value} onChange={(e) => onvalue(e.currentTarget.value as CheckKind)}>
        {CHECK_KINDS.map((kind) => (
          <option key={kind} value={kind}>
            {tr(`check.${kind}`)}
          </option>
        ))}
      </select>
    </label>
  );
}

/** "Unlocks" for a key goal, a neutral "Habit" otherwise. */
export function KindChip({ kind }: { kind: GoalKind }) {
  return kind === 'key' ? (
    <span class="chip">{tr('common.unlocks')}</span>
  ) : (
    <span class="chip neutral">{tr('common.habit')}</span>
  );
}

/** One button of a group of which one is chosen: the chosen one is pressed,
 *  filled and ticked, so it never reads as merely focused. */
export function ChoiceButton(props: { pressed: boolean; onchoose: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="btn-tonal choice" aria-pressed={props.pressed} onClick={props.onchoose}>
      {props.pressed && <Icon name="check" size={16} />}
      {props.children}
    </button>
  );
}
