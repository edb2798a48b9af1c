// The theme tokens meet WCAG 2.1 AA in both themes: every pair of colours
// that the style sheet draws together, with the ratio its role needs (text
// 4.5:1; control edges, focus rings and meaningful graphics 3:1).

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const CSS = readFileSync(resolve(__dirname, '../../src/styles.css'), 'utf8');

/** The custom properties of one theme's block, with var() references resolved. */
function themeTokens(theme: string): Record<string, string> {
  const block = new RegExp(`:root\\[data-theme='${theme}'\\]\\s*\\{([^}]*)\\}`).exec(CSS);
  if (!block) throw new Error(`no block for the theme ${theme}`);
  const tokens: Record<string, string> = {};
  for (const [, name, value] of block[1].matchAll(/--([\w-]+):\s*([^;]+);/g)) tokens[name] = value.trim();
  const resolveValue = (value: string): string =>
    value.replace(/var\(--([\w-]+)\)/g, (_, name: string) => resolveValue(tokens[name] ?? ''));
  return Object.fromEntries(Object.entries(tokens).map(([name, value]) => [name, resolveValue(value)]));
}

function luminance(hex: string): number {
  const match = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!match) throw new Error(`not a six-digit colour: ${hex}`);
  const channel = (i: number) => {
    const v = parseInt(match[1].slice(i, i + 2), 16) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const TEXT = 4.5;
const EDGE = 3;

// [foreground token, background token, ratio needed, where the style sheet draws it]
const PAIRS: [string, string, number, string][] = [
  ['text', 'bg', TEXT, 'body text'],
  ['text', 'surface', TEXT, 'text on cards and inputs'],
  ['text', 'chrome', TEXT, 'navigation'],
  ['text', 'accent-soft', TEXT, 'state banner, camera strip'],
  ['muted', 'bg', TEXT, 'secondary text on the page'],
  ['muted', 'surface', TEXT, 'secondary text on cards, labels'],
  ['muted', 'chrome', TEXT, 'neutral chips, side note, disabled buttons'],
  ['accent', 'surface', TEXT, 'text buttons and links on cards'],
  ['accent', 'bg', TEXT, 'text buttons on the page'],
  ['accent', 'accent-soft', TEXT, 'chosen pattern cells'],
  ['tonal-text', 'accent-soft', TEXT, 'tonal buttons, chips, current navigation item'],
  ['secondary-text', 'surface', TEXT, 'secondary buttons'],
  ['on-accent', 'accent', TEXT, 'primary buttons'],
  ['danger', 'surface', TEXT, 'error line, danger buttons on cards'],
  ['danger', 'bg', TEXT, 'danger text on the page'],
  ['on-danger', 'danger', TEXT, 'the destructive action'],
  ['control-border', 'surface', EDGE, 'input and pattern-cell edges on cards'],
  ['control-border', 'bg', EDGE, 'input edges on the page'],
  ['control-border', 'chrome', EDGE, 'input edges on the chrome'],
  ['secondary-border', 'surface', EDGE, 'secondary button edges on cards'],
  ['secondary-border', 'bg', EDGE, 'secondary button edges on the page'],
  ['accent', 'bg', EDGE, 'keyboard focus ring'],
  ['accent', 'track', EDGE, 'progress bar fill'],
  ['accent', 'chrome', EDGE, 'goal icons'],
  ['danger', 'surface', EDGE, 'emergency card edge'],
];

describe.each(['calma', 'nocturno'])('the %s theme', (theme) => {
  const tokens = themeTokens(theme);

  it.each(PAIRS)('%s on %s reaches %d:1 (%s)', (fg, bg, needed) => {
    expect(contrast(tokens[fg], tokens[bg])).toBeGreaterThanOrEqual(needed);
  });
});

describe('the ratio', () => {
  it.each([
    ['#000000', '#ffffff', 21],
    ['#ffffff', '#ffffff', 1],
    ['#767676', '#ffffff', 4.54],
  ])('of %s and %s is %d:1', (a, b, ratio) => {
    expect(contrast(a, b)).toBeCloseTo(ratio, 2);
  });

  it('is read from the style sheet, references resolved', () => {
    expect(themeTokens('nocturno')['secondary-border']).toBe(themeTokens('nocturno')['control-border']);
  });
});
