// Titles of 200 characters, as words and as one unbroken run, in every view
// that shows one (the goals editor takes 80), at 360 px and at 1040 px: they wrap inside their cards and
// nothing reaches past the window's edge. Each screen is written to
// dist-test/screens/ to be looked at.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FamilyAlertView, PendingRequest, Status } from '../../src/lib/types';
import { at, config, goal, progress, screenshot, shellFor, status, type OpenOptions, type Scene } from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

const WORDS = 'Write the report about the river and its bridges for the class '.repeat(4).slice(0, 200);
const RUN = 'Unbrokenwordwithoutanyspace'.repeat(8).slice(0, 200);

const LONG_GOALS = [
  goal('report', { title: WORDS, target_minutes: 45, methods: ['focus_session', 'honor_declaration'] }),
  goal('run', { title: RUN }),
  goal('habit', { title: RUN, kind: 'habit', target_count: 2 }),
];
const LONG_DAY = [
  progress('report', { title: WORDS, target_minutes: 45, focus_minutes: 5 }),
  progress('run', { title: RUN }),
  progress('habit', { title: RUN, kind: 'habit', target_count: 2 }),
];

const inFocus = { state: 'focus' as const, goal_id: 'report', apps: [], sites: [] };

/** What every view is given: the long goals, and the guardian's lists with a long site and device name. */
function longScene(core: Status, extra: Partial<Scene> = {}): Scene {
  return { core, goals: LONG_GOALS, config: config(), ...extra };
}

function options(width: number): OpenOptions {
  return { time: at(10), viewport: { width, height: 720 } };
}

/**
 * Every element that reaches past the window's edges, or whose content spills
 * out of its own box, as "tag.class: what". An element inside a box that
 * scrolls or clips sideways is judged by that box instead.
 */
async function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const clipped = (e: Element) => {
      for (let up = e.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowX !== 'visible') return true;
      }
      return false;
    };
    const found: string[] = [];
    for (const e of Array.from(document.body.querySelectorAll('*'))) {
      if (e.closest('.sr-only') || clipped(e)) continue;
      const box = e.getBoundingClientRect();
      const name = `${e.tagName.toLowerCase()}.${e.getAttribute('class') ?? ''}`;
      if (box.left < -0.5 || box.right > width + 0.5) found.push(`${name}: from ${box.left} to ${box.right}`);
      const own = e as HTMLElement;
      if (own.clientWidth > 0 && getComputedStyle(e).overflowX === 'visible' && own.scrollWidth > own.clientWidth + 1)
        found.push(`${name}: content ${own.scrollWidth} wide in ${own.clientWidth}`);
    }
    if (document.documentElement.scrollWidth > width) found.push(`page: ${document.documentElement.scrollWidth} wide`);
    return found;
  });
}

async function fits(page: Page, name: string) {
  await screenshot(page, name);
  expect(await overflowing(page)).toEqual([]);
}

describe.each([360, 1040])('with 200-character titles at %d px', (width) => {
  it('focus keeps the title, the step and the next goals inside the window', async () => {
    const { page } = await suite.openScene(
      longScene(status({ state: inFocus, goals: LONG_DAY })),
      'main.focus',
      options(width),
    );
    await fits(page, `long-focus-${width}`);
    // The step line keeps its place at the end of the top row, whole.
    expect(await page.locator('.focus-top .step').evaluate((e) => e.getClientRects().length)).toBe(1);
  });

  it('focus keeps a declared goal inside the window', async () => {
    const { page } = await suite.openScene(
      longScene(status({ goals: LONG_DAY })),
      '[data-goal=run] button',
      options(width),
    );
    await page.click('[data-goal=run] button');
    await page.locator('main.focus[data-mode=declaring]').waitFor();
    await fits(page, `long-focus-declaring-${width}`);
  });

  it('home keeps the banner, the goal cards and the summary inside the window', async () => {
    const devices = [
      { device_id: 'a', label: RUN, is_me: true, last_seen_ms: at(9, 59), longest_gap_ms: 0 },
      { device_id: 'b', label: WORDS, is_me: false, last_seen_ms: at(-20), longest_gap_ms: 0 },
    ];
    const { page } = await suite.openScene(
      longScene(status({ goals: LONG_DAY }), { devices }),
      '.devices',
      options(width),
    );
    await fits(page, `long-home-${width}`);
  });

  it('the plan keeps its goals inside the window', async () => {
    const { page } = await suite.openScene(longScene(status({ needs_plan: true })), '.plan-goal', options(width));
    await fits(page, `long-plan-${width}`);
  });

  it('the goals editor keeps the longest title it takes inside the window', async () => {
    const { page } = await suite.openScene({ core: null }, 'main.onb .goal-form input', options(width));
    for (const title of [WORDS, RUN]) {
      await page.fill('.goal-form input', title);
      await page.click('.goal-form button:not([disabled]) >> nth=-1');
    }
    await page.locator('.goal-row >> nth=3').waitFor();
    await fits(page, `long-onboarding-${width}`);
  });

  it('the shield keeps the goal to do and its button inside the window', async () => {
    const scene = longScene(status({ goals: LONG_DAY }), { agent: { blocked_app: RUN, blocked_at_ms: at(9, 59) } });
    const { page } = await suite.openScene(scene, '.shield-continue', options(width));
    await fits(page, `long-shield-${width}`);
  });

  it('the family view keeps a long site and device name inside the window', async () => {
    const site = `${'a'.repeat(60)}.${'b'.repeat(60)}.${'c'.repeat(60)}.example.org`;
    const requests: PendingRequest[] = [{ request_id: 'r1', what: { what: 'add_site', domain: site }, at_ms: at(9) }];
    const alerts: FamilyAlertView[] = [{ at_ms: at(9), alert: { alert: 'emergency' }, device_label: RUN }];
    const shell = shellFor(longScene(status({ goals: LONG_DAY }), { role: 'minor' }));
    shell.handlers.pending_requests = () => ({ type: 'requests', requests });
    shell.handlers.family_alerts = () => ({ type: 'alerts', alerts });
    const { page } = await suite.openFromHome(shell, 'home.your_guardian', '.family .alerts', options(width));
    await page.locator('.family .requests').waitFor();
    await fits(page, `long-family-${width}`);
  });
});

describe('home below 1000 px', () => {
  it('puts its navigation on one row that scrolls sideways, with a bottom border', async () => {
    const { page } = await suite.openScene(longScene(status({ goals: LONG_DAY })), '.banner', options(360));
    const side = await page.locator('nav.side').evaluate((nav) => {
      const style = getComputedStyle(nav);
      const items = Array.from(nav.querySelectorAll('.nav-item')).map((b) => b.getBoundingClientRect());
      return {
        height: nav.getBoundingClientRect().height,
        tops: items.map((b) => b.top),
        itemHeight: items[0].height,
        overflowX: style.overflowX,
        border: style.borderBottomWidth,
        scrolls: nav.scrollWidth > nav.clientWidth,
      };
    });
    expect(side.tops.every((top) => top === side.tops[0])).toBe(true);
    expect(side.overflowX).toBe('auto');
    expect(side.border).toBe('1px');
    expect(side.scrolls).toBe(true);
    // One row of items: its own height, the row's 8 px above and below and the border.
    expect(side.height).toBe(side.itemHeight + 8 + 8 + 1);
    // The last item scrolls into sight.
    await page.locator('.nav-item >> nth=-1').scrollIntoViewIfNeeded();
    const last = await page.locator('.nav-item >> nth=-1').boundingBox();
    expect(last!.x + last!.width).toBeLessThan(360 + 1);
    await screenshot(page, 'nav-row-360');
    await page.evaluate(() => document.querySelector('nav.side')!.scrollTo({ left: 10_000 }));
    await screenshot(page, 'nav-row-360-scrolled');
  });
});
