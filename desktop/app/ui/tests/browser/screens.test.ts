// The screens that broke in Spanish or at narrow widths, at 360 px and at
// 1040 px, in both languages and both themes: each is checked by its layout
// (what must share a line, what must stay in sight) and written to
// dist-test/screens/ to be looked at.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Status } from '../../src/lib/types';
import {
  agentReplies,
  at,
  config,
  goal,
  progress,
  screenshot,
  shellFor,
  status,
  until,
  type OpenOptions,
  type Scene,
} from './harness';
import { browserSuite, untilShown } from './setup';

const suite = browserSuite();

const READ = goal('read', { title: 'Read', target_minutes: 45, methods: ['focus_session', 'honor_declaration'] });
const EAT = goal('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2, methods: ['honor_declaration'] });
const DAY_GOALS = [
  progress('read', { title: 'Read', target_minutes: 45 }),
  progress('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2 }),
];

const WIDTHS = [360, 1040];
const CASES = WIDTHS.flatMap((width) =>
  ['en-US', 'es-ES'].flatMap((locale) => (['calma', 'nocturno'] as const).map((theme) => ({ width, locale, theme }))),
);
type Case = (typeof CASES)[number];

/** The page's clock for a theme: the night theme comes an hour before bedtime (23:00). */
function options({ width, locale, theme }: Case): OpenOptions {
  return { time: theme === 'nocturno' ? at(22, 30) : at(10), locale, viewport: { width, height: 720 } };
}

const name = (screen: string, c: Case) => `fit-${screen}-${c.width}-${c.locale.slice(0, 2)}-${c.theme}`;

/** The boxes of every match, in page pixels. */
async function boxes(page: Page, selector: string) {
  return page.locator(selector).evaluateAll((elements) =>
    elements.map((e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, lines: e.getClientRects().length };
    }),
  );
}

/** Nothing reaches past the window's right edge (no sideways scrolling). */
async function fitsTheWidth(page: Page) {
  const [scroll, client] = await page.evaluate(() => [
    document.documentElement.scrollWidth,
    document.documentElement.clientWidth,
  ]);
  expect(scroll).toBeLessThanOrEqual(client);
}

/** Every figure with its unit sits on one line. */
async function unitsUnbroken(page: Page, selector: string) {
  const found = await boxes(page, `${selector} .nobr`);
  expect(found.length).toBeGreaterThan(0);
  for (const box of found) expect(box.lines).toBe(1);
}

async function homeScene(c: Case, core: Status): Promise<Page> {
  const scene: Scene = { core, goals: [READ, EAT], role: 'owner', config: config() };
  const { page } = await suite.openScene(scene, '.banner', options(c));
  return page;
}

describe.each(CASES)('at $width px, $locale, $theme', (c) => {
  it('home keeps each chip beside its title, units with figures and every navigation item within reach', async () => {
    const page = await homeScene(c, status({ goals: DAY_GOALS, sleep_at_ms: at(23) }));
    await unitsUnbroken(page, '.next-goal');
    for (const row of await page.locator('.goal-card .title-row').all()) {
      const [title, chip] = await Promise.all([
        row.locator('strong').boundingBox(),
        row.locator('.chip').boundingBox(),
      ]);
      // Centred on one line: the chip never drops under the title, which keeps its one line.
      expect(Math.abs(title!.y + title!.height / 2 - (chip!.y + chip!.height / 2))).toBeLessThan(4);
      expect(title!.height).toBeLessThan(30);
    }
    await fitsTheWidth(page);
    await screenshot(page, name('home', c));
    // A narrow window scrolls the navigation's one row: each item comes into
    // sight, up to the edge (less than a pixel over where its width has a fraction).
    for (const item of await page.locator('.nav-item').all()) {
      await item.scrollIntoViewIfNeeded();
      const box = await item.boundingBox();
      expect(box!.x + box!.width).toBeLessThan(c.width + 1);
    }

    const pass = await homeScene(c, status({ state: { state: 'pass', until_ms: at(10, 3) }, goals: DAY_GOALS }));
    await unitsUnbroken(pass, '.banner h2');
    await screenshot(pass, name('home-pass', c));
  });

  it('the plan lines up its boxes and says "1 time"', async () => {
    const scene: Scene = {
      core: status({ needs_plan: true }),
      goals: [READ, { ...EAT, target_count: 1 }, goal('write', { title: 'Write a page of the diary every day' })],
    };
    const { page } = await suite.openScene(scene, '.plan', options(c));
    const inputs = await boxes(page, '.plan-goal input');
    expect(inputs).toHaveLength(3);
    for (const box of inputs) expect(box.left).toBe(inputs[0].left);
    const units = await page.locator('.plan-goal .unit').allTextContents();
    expect(units.slice(1)).toEqual(c.locale.startsWith('es') ? ['vez', 'vez'] : ['time', 'time']);
    await fitsTheWidth(page);
    await screenshot(page, name('plan', c));
  });

  it('settings keeps the row buttons together and gives erasing the danger style', async () => {
    const replies = agentReplies('settings');
    const shell = shellFor();
    for (const cmd of ['status', 'today_goals', 'my_role', 'active_config']) shell.handlers[cmd] = () => replies[cmd];
    shell.handlers.auth_state = () => replies.auth_locked;
    const { page } = await suite.open(shell, options(c));
    await page.click('.nav-item >> nth=-1');
    await untilShown(page, '.goals-card .goal-row');
    for (const row of await page.locator('.goal-row-actions').all()) {
      const buttons = await row.locator('button').evaluateAll((list) => list.map((b) => b.getBoundingClientRect().top));
      expect(buttons[1]).toBe(buttons[0]);
    }
    await fitsTheWidth(page);
    await screenshot(page, name('settings', c));

    shell.handlers.auth_state = () => replies.auth_unlocked;
    await page.click('.btn-text >> nth=0');
    await page.click('.nav-item >> nth=-1');
    await page.click('.erase-ask');
    await untilShown(page, '.erase-confirm');
    expect(await page.getAttribute('.erase-confirm', 'class')).toContain('btn-danger');
    await screenshot(page, name('settings-erase', c));
  });

  it('the shield keeps its emergency button to its label', async () => {
    const scene: Scene = {
      core: status({ goals: DAY_GOALS }),
      agent: { blocked_app: 'game.exe', blocked_at_ms: at(9, 59) },
      goals: [READ],
      config: config(),
    };
    const { page } = await suite.openScene(scene, '.emergency-open', options(c));
    const [button] = await boxes(page, '.emergency-open');
    const [panel] = await boxes(page, '.shield .panel');
    expect(button.right - button.left).toBeLessThan((panel.right - panel.left) / 2);
    await fitsTheWidth(page);
    await screenshot(page, name('shield', c));
  });
});

describe('every view', () => {
  it('opens at its top', async () => {
    const scene: Scene = { core: status({ goals: DAY_GOALS }), goals: [READ, EAT], config: config() };
    const { page } = await suite.openScene(scene, '.banner', { time: at(10), viewport: { width: 360, height: 520 } });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.click('.nav-item >> nth=-1');
    await untilShown(page, 'main.settings');
    await until(async () => (await page.evaluate(() => window.scrollY)) === 0, 'the settings view at its top');
  });
});
