import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Goal, GoalProgress, Status } from '../../src/lib/types';
import {
  shellFor,
  ShellFailure,
  at,
  config,
  deferred,
  goal,
  nextFrame,
  progress,
  screenshot,
  settle,
  status,
  textOf,
  until,
  untilText,
  type OpenOptions,
} from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

const READ = goal('read', { title: 'Read', target_minutes: 30, methods: ['focus_session', 'honor_declaration'] });
const WRITE = goal('write', { title: 'Write', target_minutes: 20, methods: ['honor_declaration'] });
const RUN = goal('run', { title: 'Run', methods: ['pose_reps', 'honor_declaration'] });
const EAT = goal('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2 });

function day(extra: Partial<Status> = {}, read: Partial<GoalProgress> = {}): Status {
  return status({
    goals: [
      progress('read', { title: 'Read', target_minutes: 30, focus_minutes: 10, ...read }),
      progress('write', { title: 'Write', target_minutes: 20 }),
      progress('run', { title: 'Run' }),
      progress('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2 }),
    ],
    ...extra,
  });
}

const inFocus = (goalId: string) => ({ state: { state: 'focus' as const, goal_id: goalId, apps: [], sites: [] } });

function openFocus(core: Status, options: Partial<OpenOptions> = {}, goals: Goal[] = [READ, WRITE, RUN, EAT]) {
  const scene = { core, goals, config: config({ emergency_minutes: 30, emergency_penalty: 2 }) };
  return suite.openScene(scene, 'main.focus', { time: at(10), ...options });
}

/** Opens home and starts a goal without a focus session: the focus view in its declaring form. */
async function declare(goalId: string, options: Partial<OpenOptions> = {}) {
  const session = await openFocusFromHome(goalId, options);
  await until(async () => (await session.page.locator('main.focus[data-mode=declaring]').count()) === 1, 'declaring');
  return session;
}

async function openFocusFromHome(goalId: string, options: Partial<OpenOptions>) {
  const shell = shellFor({ core: day(), goals: [READ, WRITE, RUN, EAT] });
  const session = await suite.open(shell, { time: at(10), ...options });
  if (options.paused) await nextFrame(session.page);
  await until(async () => (await session.page.locator(`[data-goal=${goalId}] button`).count()) === 1, 'home');
  await session.page.click(`[data-goal=${goalId}] button`);
  if (options.paused) await nextFrame(session.page);
  return session;
}

const announcement = (page: Page) => textOf(page, '.announcement');

describe('timer mode', () => {
  it('shows the minutes left, the progress and the step among the key goals', async () => {
    const { page } = await openFocus(day(inFocus('read')));
    expect(await textOf(page, '#focus-title')).toBe('Read');
    expect(await textOf(page, '.step')).toBe('Step 1 of 3');
    expect(await textOf(page, '.timer')).toBe('20min');
    expect(await page.getAttribute('.timer', 'aria-label')).toBe('20 minutes left');
    expect(await page.getAttribute('.focus-card .bar', 'aria-valuenow')).toBe('10');
    expect(await page.getAttribute('.focus-card .bar', 'aria-valuemax')).toBe('30');
    expect(await textOf(page, '.minutes-done')).toBe('10 of 30 min');
    expect(await textOf(page, '.end-focus')).toBe('End the session for now');
    expect(await textOf(page, '.focus-after .next')).toBe('Next: Write');
    expect(await textOf(page, '.focus-after .habit')).toBe('No rush: Eat healthy (habit)');
    await nextFrame(page);
    expect(await announcement(page)).toBe('20 minutes left');
  });

  it('announces at multiples of five and the last minute, and time up once the target is passed', async () => {
    const { page, shell } = await openFocus(day(inFocus('read')));
    const steps: [number, string][] = [
      [27, '20 minutes left'], // 3 left: the last line stays
      [29, '1 minute left'],
      [35, "Time's up. You can finish now."], // done is capped at the target
    ];
    for (const [minutes, line] of steps) {
      shell.agent = { core: day(inFocus('read'), { focus_minutes: minutes }) };
      await page.clock.runFor(1_000);
      await untilText(page, '.minutes-done', `${Math.min(minutes, 30)} of 30 min`);
      // The announcement follows the render in an effect, which runs on the page's clock.
      await nextFrame(page);
      expect(await announcement(page)).toBe(line);
    }
    expect(await textOf(page, '.timer')).toBe('0min');
    expect(await textOf(page, '.end-focus')).toBe('Finish: goal completed');
    await page.click('.end-focus');
    await until(() => shell.agentCalls('end_focus').length === 1, 'end_focus');
  });

  it('shows a goal the day does not hold as "Your goal" with nothing to wait for', async () => {
    const { page } = await openFocus(day(inFocus('ghost')));
    expect(await textOf(page, '#focus-title')).toBe('Your goal');
    expect(await textOf(page, '.timer')).toBe('0min');
    expect(await page.getAttribute('.focus-card .bar div', 'style')).toContain('width: 0%');
    expect(await textOf(page, '.end-focus')).toBe('Finish: goal completed');
    await nextFrame(page);
    expect(await announcement(page)).toBe("Time's up. You can finish now.");
  });

  it('counts a habit as step 1 and disables the pass with none left', async () => {
    const { page, shell } = await openFocus(day({ ...inFocus('eat'), permits_left: 0 }));
    expect(await textOf(page, '.step')).toBe('Step 1 of 3');
    expect(await textOf(page, '.focus-pass')).toBe('Pass (0)');
    expect(await page.isDisabled('.focus-pass')).toBe(true);
    await page.click('.emergency-open');
    await untilText(page, '.emergency', 'Gives you 30 free minutes. It costs 2 passes tomorrow');
    expect(shell.agentCalls('active_config')).toHaveLength(1);
  });

  it('sends start_pass from the pass button', async () => {
    const { page, shell } = await openFocus(day(inFocus('read')));
    await page.click('.focus-pass');
    await until(() => shell.agentCalls('start_pass').length === 1, 'start_pass');
  });
});

describe('declaration', () => {
  it('waits 60 s and ten characters, then completes the goal by declaration', async () => {
    // Paused: the wait counts the clock's seconds, which must not run on while the machine is slow.
    const { page, shell } = await declare('write', { paused: true });
    const mark = '.mark-done';
    expect(await textOf(page, mark)).toBe('Wait 60 s');
    await page.fill('main.focus textarea', '  123456789  ');
    await page.clock.runFor(30_000);
    await untilText(page, mark, 'Wait 30 s');
    expect(await page.isDisabled(mark)).toBe(true);
    await page.clock.runFor(45_000);
    await untilText(page, mark, 'Mark as done');
    expect(await page.isDisabled(mark)).toBe(true);
    await page.fill('main.focus textarea', '1234567890');
    expect(await page.isDisabled(mark)).toBe(false);

    await page.click(mark);
    await until(() => shell.agentCalls('complete_goal').length === 1, 'complete_goal');
    expect(shell.agentCalls('complete_goal')).toEqual([
      { cmd: 'complete_goal', goal_id: 'write', method: 'honor_declaration', score: 100, minutes: 20 },
    ]);
    await until(async () => (await page.locator('.banner').count()) === 1, 'home after the declaration');
  });

  it('shows a refused declaration on the error line and stays', async () => {
    const { page, shell } = await declare('write');
    shell.handlers.complete_goal = () => ({
      type: 'error',
      code: 'denied.already_completed',
      message: '',
      cooldown_minutes: 0,
    });
    await page.fill('main.focus textarea', 'I wrote two pages');
    await page.clock.runFor(60_000);
    await untilText(page, '.mark-done', 'Mark as done');
    shell.holdPolls();
    await page.click('.mark-done');
    await untilText(page, '[role=alert]', 'That goal is already done.');
    expect(await page.locator('main.focus').count()).toBe(1);
  });

  it('goes back to the day without completing, and starts again from 60', async () => {
    const { page, shell } = await declare('write', { paused: true });
    await page.clock.runFor(60_000);
    await untilText(page, '.mark-done', 'Mark as done');
    await page.click('.focus-top button');
    await until(async () => (await page.locator('.banner').count()) === 1, 'home');
    await page.click('[data-goal=write] button');
    await nextFrame(page);
    await untilText(page, '.mark-done', 'Wait 60 s');
    expect(await page.inputValue('main.focus textarea')).toBe('');
    expect(shell.agentCalls('complete_goal')).toEqual([]);
  });
});

describe('camera check', () => {
  it('runs one verification, can be stopped, and completes the goal when approved', async () => {
    const verdict = deferred<boolean>();
    const { page, shell } = await declare('run');
    shell.native.verify_on_pc = () => verdict.promise;
    expect(await textOf(page, '.camera-start')).toBe('Count reps with the camera');
    await page.click('.camera-start');
    await untilText(page, '.camera-on', 'Camera on · nothing is recorded · the verifier has no Internet access');
    expect(await page.locator('.camera-start').count()).toBe(0);
    await page.click('.camera-on button');
    await until(() => shell.calls.some((c) => c.cmd === 'stop_verification'), 'stop_verification');
    expect(shell.calls.find((c) => c.cmd === 'verify_on_pc')?.args).toEqual({
      goalId: 'run',
      method: 'pose_reps',
      targetMinutes: 0,
    });

    verdict.resolve(true);
    await until(async () => (await page.locator('.banner').count()) === 1, 'home after approval');
  });

  it.each<[string, () => unknown, string]>([
    ['not approved', () => false, 'It could not be confirmed this time. You can try again or use another option.'],
    [
      'a verifier failure with detail',
      () => {
        throw new ShellFailure('verify.failed: no camera');
      },
      'It could not be checked.',
    ],
    [
      'a refused report',
      () => {
        throw new ShellFailure('denied.already_completed');
      },
      'That goal is already done.',
    ],
    [
      'an unknown failure',
      () => {
        throw new ShellFailure('pipe closed');
      },
      'Something went wrong. Please try again.',
    ],
  ])('%s stays in the view as its message', async (_, answer, message) => {
    const { page, shell } = await declare('run');
    shell.native.verify_on_pc = answer;
    shell.holdPolls();
    await page.click('.camera-start');
    await untilText(page, '.camera-message', message);
    expect(await page.locator('.camera-start').count()).toBe(1);
    expect(await page.locator('main.focus').count()).toBe(1);
    expect(await page.locator('[role=alert]').count()).toBe(0);
  });

  it('uses whichever camera method comes first in the goal', async () => {
    const both = goal('read', {
      title: 'Read',
      target_minutes: 30,
      methods: ['reading_presence', 'focus_session', 'pose_reps', 'honor_declaration'],
    });
    const { page, shell } = await openFocus(day(inFocus('read')), {}, [both]);
    shell.native.verify_on_pc = () => false;
    expect(await textOf(page, '.camera-start')).toBe('Check reading with the camera');
    await page.click('.camera-start');
    await untilText(page, '.camera-message', 'It could not be confirmed');
    expect(shell.calls.find((c) => c.cmd === 'verify_on_pc')?.args).toEqual({
      goalId: 'read',
      method: 'reading_presence',
      targetMinutes: 30,
    });
  });

  it('is never offered in the other WebKit host', async () => {
    const { page } = await openFocus(day(inFocus('run')), { host: 'webkit' });
    await untilText(page, '#focus-title', 'Run');
    await settle();
    expect(await page.locator('.camera').count()).toBe(0);
  });
});

describe('screenshots', () => {
  it.each([
    ['en', 'en-US'],
    ['es', 'es-ES'],
  ])('timer and declaration in both themes (%s)', async (lang, locale) => {
    for (const [theme, time] of [
      ['calma', at(10)],
      ['nocturno', at(22, 30)],
    ] as const) {
      const timer = await openFocus(day(inFocus('read')), { time, locale });
      await until(async () => (await timer.page.locator('.focus-pass').count()) === 1, 'timer');
      await screenshot(timer.page, `focus-timer-${theme}-${lang}`);
      await timer.context.close();

      const declaring = await declare('run', { time, locale });
      await declaring.page.fill(
        'main.focus textarea',
        lang === 'en' ? 'I ran twenty squats' : 'He hecho veinte sentadillas',
      );
      await screenshot(declaring.page, `focus-declare-${theme}-${lang}`);
      await declaring.context.close();
    }
  });
});
