// The one control that takes a local unlocking secret: a PIN or password box,
// or a 3 x 3 pattern whose text is the chosen cells joined by "-".
// The value lives only in the caller's component state. Enter in the box
// calls `onsubmit`, which the caller gives only while its own button for the
// secret is enabled, so the key does what that button does.

import { tr } from '../lib/i18n';
import type { TypedFactor } from '../lib/types';

export function patternCells(value: string): number[] {
  return value === '' ? [] : value.split('-').map(Number);
}

export function SecretInput({
  factor,
  value,
  onvalue,
  onsubmit,
}: {
  factor: TypedFactor;
  value: string;
  onvalue: (value: string) => void;
  onsubmit?: () => void;
}) {
  if (factor === 'pattern') {
    const cells = patternCells(value);
    const choose = (cell: number) => {
      if (!cells.includes(cell)) onvalue([...cells, cell].join('-'));
    };
    return (
      <div class="secret-pattern stack">
        <div class="pattern-grid" role="group" aria-label={tr('settings.factor_pattern')}>
          {Array.from({ length: 9 }, (_, cell) => {
            const place = cells.indexOf(cell);
            return (
              <button
                type="button"
                key={cell}
                class="pattern-cell"
                aria-pressed={place >= 0}
                data-cell={cell}
                onClick={() => choose(cell)}
              >
                {place >= 0 ? place + 1 : ''}
              </button>
            );
          })}
        </div>
        <button type="button" class="btn-text start" onClick={() => onvalue('')}>
          {tr('settings.pattern_clear')}
        </button>
      </div>
    );
  }
  return (
    <label>
      <span>{tr(factor === 'pin' ? 'settings.factor_pin' : 'settings.factor_password')}</span>
      <input
        type="password"
        autocomplete="off"
        inputMode={factor === 'pin' ? 'numeric' : 'text'}
        value={value}
        onInput={(e) => onvalue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.isComposing) return;
          e.preventDefault();
          onsubmit?.();
        }}
      />
    </label>
  );
}
