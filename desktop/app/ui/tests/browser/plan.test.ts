import { describe, expect, it } from 'vitest';
import type { Goal } from '../../src/lib/types';
import { FakeShell, shellFor, at, goal, refusal, screenshot, status, textOf, until, untilText } from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

const FIXED: Goal[] = [
  goal('read-30', { title: 'Read', target_minutes: 30, methods: ['focus_session', 'honor_declaration'] }),
  goal('eat-healthy', { title: 'Eat healthy', kind: 'habit', target_count: 2 }),
];

function openPlan(locale = 'en-US', time = at(6, 35)) {
  return suite.openScene({ core: status({ needs_plan: true }), goals: FIXED }, '.plan', { time, locale });
}

const sentPlan = (shell: FakeShell) => (shell.agentCalls('plan_day')[0] as { goals: Goal[] }).goals;

describe('morning plan', () => {
  it('opens with the fixed goals locked and never sends them below their start', async () => {
    const { page, shell } = await openPlan();
    expect(await textOf(page, 'h1')).toBe('Good morning');
    expect(await textOf(page, '[data-goal=read-30]')).toContain('Fixed');
    expect(await page.locator('[data-goal=read-30] button').count()).toBe(0);
    expect(await page.getAttribute('[data-goal=read-30] input', 'min')).toBe('30');
    expect(await page.getAttribute('[data-goal=eat-healthy] input', 'aria-label')).toBe('Times for Eat healthy');

    await page.fill('[data-goal=read-30] input', '');
    await page.fill('[data-goal=eat-healthy] input', '5');
    await page.click('button:has-text("Start the day")');
    await until(() => shell.agentCalls('plan_day').length === 1, 'plan_day');
    expect(sentPlan(shell)).toEqual([FIXED[0], { ...FIXED[1], target_count: 5 }]);

    shell.agent = { core: status() };
    await untilText(page, 'h1', 'Today');
  });

  it('adds goals with their ids, kinds and methods', async () => {
    const { page, shell } = await openPlan();
    await page.fill('input[name=plan-title]', 'Study calculus');
    await page.selectOption('select[name=plan-check]', 'reading');
    await page.fill('input[name=plan-minutes]', '45');
    expect(await page.locator('input[name=plan-count]').count()).toBe(0);
    await page.press('input[name=plan-title]', 'Enter');
    await untilText(page, '[data-goal=study-calculus]', 'Study calculus');
    expect(await page.inputValue('input[name=plan-title]')).toBe('');

    await page.fill('input[name=plan-title]', 'Study calculus');
    await page.selectOption('select[name=plan-check]', 'exercise');
    await page.check('input[name=plan-kind][value=habit]');
    await page.fill('input[name=plan-count]', '3');
    await page.click('button:text-is("Add")');
    await untilText(page, '[data-goal=study-calculus-2]', 'times');

    await page.fill('input[name=plan-title]', 'Stretch');
    await page.selectOption('select[name=plan-check]', 'focus');
    await page.fill('input[name=plan-minutes]', '0');
    expect(await page.locator('input[name=plan-count]').count()).toBe(1);
    await page.click('button:text-is("Add")');
    await untilText(page, '[data-goal=stretch]', 'Stretch');

    await page.click('button:has-text("Start the day")');
    await until(() => shell.agentCalls('plan_day').length === 1, 'plan_day');
    const added = sentPlan(shell).slice(2);
    expect(added).toEqual([
      {
        id: 'study-calculus',
        title: 'Study calculus',
        kind: 'key',
        target_minutes: 45,
        target_count: 1,
        methods: ['reading_presence', 'focus_session', 'honor_declaration'],
        weekdays: 127,
        apps: [],
        sites: [],
      },
      {
        id: 'study-calculus-2',
        title: 'Study calculus',
        kind: 'habit',
        target_minutes: 0,
        target_count: 3,
        methods: ['pose_reps', 'honor_declaration'],
        weekdays: 127,
        apps: [],
        sites: [],
      },
      {
        id: 'stretch',
        title: 'Stretch',
        kind: 'habit',
        target_minutes: 0,
        target_count: 3,
        methods: ['honor_declaration'],
        weekdays: 127,
        apps: [],
        sites: [],
      },
    ]);
  });

  it('needs a goal that unlocks', async () => {
    const shell = shellFor({ core: status({ needs_plan: true }), goals: [FIXED[1]] });
    const { page } = await suite.open(shell, { time: at(6, 35) });
    await untilText(page, 'h1', 'Good morning');
    expect(await page.isDisabled('button:has-text("Start the day")')).toBe(true);
    expect(await textOf(page, '.plan')).toContain('You need at least one goal that unlocks.');

    await page.fill('input[name=plan-title]', 'Walk');
    await page.click('button:text-is("Add")');
    expect(await page.isDisabled('button:has-text("Start the day")')).toBe(false);
    await page.click('[data-goal=walk] button:has-text("Remove")');
    expect(await page.isDisabled('button:has-text("Start the day")')).toBe(true);
  });

  it('stays open with its list when the agent refuses', async () => {
    const { page, shell } = await openPlan();
    shell.handlers.plan_day = () => refusal('denied.plan_laxer');
    await page.fill('input[name=plan-title]', 'Walk');
    await page.click('button:text-is("Add")');
    await page.click('button:has-text("Start the day")');
    await untilText(page, '[role=alert]', "Today's plan can only be made stricter.");
    expect(await page.locator('[data-goal=walk]').count()).toBe(1);
  });
});

describe('screenshots', () => {
  for (const locale of ['en-US', 'es-ES']) {
    it(`plan in ${locale}`, async () => {
      const lang = locale.slice(0, 2);
      for (const night of [false, true]) {
        const shell = shellFor({
          core: status({ needs_plan: true, sleep_at_ms: night ? at(6, 45) : at(23) }),
          goals: FIXED,
        });
        const { page, context } = await suite.open(shell, { time: at(6, 35), locale });
        await until(async () => (await page.locator('.plan').count()) === 1, 'the plan');
        await page.fill('input[name=plan-title]', lang === 'es' ? 'Estudiar cálculo' : 'Study calculus');
        await page.click('.plan .btn-tonal');
        await screenshot(page, `plan-${lang}-${night ? 'nocturno' : 'calma'}`);
        await context.close();
      }
    });
  }
});
