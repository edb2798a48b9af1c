import { describe, expect, it } from 'vitest';
import type { AgentStatus, Config, Goal } from '../../src/lib/types';
import {
  FakeShell,
  shellFor,
  ShellFailure,
  agentReplies,
  at,
  deferred,
  goal,
  nextFrame,
  progress,
  refusal,
  screenshot,
  settle,
  status,
  textOf,
  until,
  untilText,
} from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

const theme = (page: import('playwright-core').Page) =>
  page.evaluate(() => document.documentElement.getAttribute('data-theme'));

const raise = [
  ['window_set_always_on_top', { on: true }],
  ['window_set_fullscreen', { on: true }],
  ['window_show', {}],
  ['window_set_focus', {}],
];

describe('polling', () => {
  it('shows the service as not answering, then recovers on the next poll', async () => {
    const shell = new FakeShell();
    shell.handlers.status = () => {
      throw new ShellFailure('the service does not answer: pipe busy');
    };
    const { page } = await suite.open(shell, { time: at(10) });
    await untilText(page, '.loading', 'The service is not responding.');
    await untilText(page, '[role=alert]', 'Something went wrong. Please try again.');

    delete shell.handlers.status;
    await page.clock.runFor(1_000);
    await untilText(page, 'h1', 'Welcome to Tarnwick');
    expect(await page.locator('[role=alert]').count()).toBe(0);
  });

  it('keeps the last status while the agent fails, and clears the error when it answers', async () => {
    const shell = shellFor({
      core: status({ goals: [progress('read', { title: 'Read' })] }),
      goals: [goal('read', { title: 'Read' })],
    });
    const { page } = await suite.open(shell, { time: at(10) });
    await untilText(page, '.banner h2', 'Locked · 1 goal left');

    shell.handlers.today_goals = () => refusal('error.storage');
    await page.clock.runFor(1_000);
    await untilText(page, '[role=alert]', 'The data on this device could not be read or saved.');
    expect(await textOf(page, '.banner h2')).toBe('Locked · 1 goal left');

    delete shell.handlers.today_goals;
    await page.clock.runFor(1_000);
    await until(async () => (await page.locator('[role=alert]').count()) === 0, 'the error line to clear');
  });

  it('applies a poll only when it started after the one last applied', async () => {
    const shell = shellFor({ core: status() });
    const { page } = await suite.open(shell, { time: at(6, 40), paused: true });
    await nextFrame(page);
    await untilText(page, '.banner h2', 'Locked');

    // The next poll's status hangs with a stale bedtime reply ...
    const stale = deferred<Record<string, unknown>>();
    shell.handlers.status = () => stale.promise;
    const before = shell.agentCalls('status').length;
    await page.clock.runFor(1_000);
    await until(() => shell.agentCalls('status').length === before + 1, 'the slow poll');
    // ... while a later poll, started after it, is applied first.
    delete shell.handlers.status;
    shell.agent = { core: status({ goals: [progress('read', { title: 'Read' })] }) };
    shell.goals = [goal('read', { title: 'Read' })];
    await page.clock.runFor(1_000);
    await untilText(page, '.banner h2', 'Locked · 1 goal left');

    stale.resolve({ type: 'status', agent: { core: status({ state: { state: 'sleep' } }) } });
    await settle(300);
    expect(shell.nativeCalls()).toEqual([]);
    expect(await theme(page)).toBe('calma');
    expect(await textOf(page, '.banner h2')).toBe('Locked · 1 goal left');
  });
});

describe('shield', () => {
  it('rises and locks the workstation once at bedtime', async () => {
    const shell = shellFor({ core: status({ state: { state: 'sleep' }, sleep_at_ms: at(22) }) });
    const { page } = await suite.open(shell, { time: at(22, 30) });
    await until(() => shell.nativeCalls().length === 5, 'shield and lock');
    expect(shell.nativeCalls().map((c) => [c.cmd, c.args])).toEqual([...raise, ['lock_screen', {}]]);
    expect(await theme(page)).toBe('nocturno');
    expect(await page.locator('.shield[data-reason=sleep]').count()).toBe(1);

    await page.clock.runFor(3_000);
    await until(() => shell.agentCalls('status').length >= 4, 'three more polls');
    await settle();
    expect(shell.nativeCalls()).toHaveLength(5);
  });

  it('shows the grace before a blocked app and locks nothing', async () => {
    const shell = new FakeShell();
    shell.agent = {
      core: status(),
      blocked_app: 'game.exe',
      blocked_at_ms: at(10),
      grace_until_ms: at(10, 1),
    };
    const { page } = await suite.open(shell, { time: at(10) });
    await until(() => shell.nativeCalls().length === 4, 'the shield');
    expect(shell.nativeCalls().map((c) => [c.cmd, c.args])).toEqual(raise);
    expect(await page.locator('.shield[data-reason=grace]').count()).toBe(1);

    // The grace ends: the agent reports the closed app; the shield stays up, nothing is locked.
    shell.agent = { core: status(), blocked_app: 'game.exe', blocked_at_ms: at(10, 1) };
    await page.clock.runFor(1_000);
    await until(async () => (await page.locator('.shield[data-reason=blocked]').count()) === 1, 'blocked');
    expect(shell.nativeCalls()).toHaveLength(4);

    // Dismissed, it stays down until another app is closed.
    await page.click('.shield-ok');
    await until(() => shell.nativeCalls().length === 6, 'the shield lowered');
    expect(
      shell
        .nativeCalls()
        .slice(4)
        .map((c) => [c.cmd, c.args]),
    ).toEqual([
      ['window_set_always_on_top', { on: false }],
      ['window_set_fullscreen', { on: false }],
    ]);
    await page.clock.runFor(1_000);
    await settle();
    expect(await page.locator('.banner').count()).toBe(1);
    shell.agent = { core: status(), blocked_app: 'game.exe', blocked_at_ms: at(10, 5) };
    await page.clock.runFor(1_000);
    await until(async () => (await page.locator('.shield[data-reason=blocked]').count()) === 1, 'a new block');
  });

  it('shows no shield for a blocked app on a free day', async () => {
    const shell = shellFor({
      core: status({ state: { state: 'free' } }),
      agent: { blocked_app: 'game.exe', blocked_at_ms: at(9) },
    });
    const { page } = await suite.open(shell, { time: at(10) });
    await untilText(page, '.banner h2', 'Free');
    await settle();
    expect(shell.nativeCalls()).toEqual([]);
  });

  it('goes on with the shield and the lock after a failed window operation, reports it once', async () => {
    const shell = shellFor({ core: status({ state: { state: 'sleep' } }) });
    const original = shell.answer.bind(shell);
    shell.answer = async (text) =>
      JSON.parse(text).cmd === 'window_set_fullscreen'
        ? (shell.calls.push(JSON.parse(text)), '{"err":"denied"}')
        : original(text);
    // Paused: the line reports a window operation only until the next good
    // poll, which a running clock would bring while the machine is slow.
    const { page } = await suite.open(shell, { time: at(23), paused: true });
    await nextFrame(page);
    await until(async () => (await page.locator('.shield[data-reason=sleep]').count()) === 1, 'the shield');
    await nextFrame(page);
    await untilText(page, '[role=alert]', 'Something went wrong');
    await page.clock.runFor(2_000);
    await settle();
    expect(shell.nativeCalls().map((c) => c.cmd)).toEqual([
      'window_set_always_on_top',
      'window_set_fullscreen',
      'window_show',
      'window_set_focus',
      'lock_screen',
    ]);
    expect(await page.locator('.shield[data-reason=sleep]').count()).toBe(1);
  });
});

describe('theme', () => {
  it('turns nocturno at the first poll an hour before bedtime', async () => {
    const shell = shellFor({ core: status({ sleep_at_ms: at(23) }) });
    const { page } = await suite.open(shell, { time: at(21, 59) + 30_000 });
    await untilText(page, '.banner h2', 'Locked');
    expect(await theme(page)).toBe('calma');
    await page.clock.runFor(30_000);
    await until(async () => (await theme(page)) === 'nocturno', 'the night theme');
  });

  it('stays calma late at night without a bedtime', async () => {
    const shell = shellFor({ core: status({ state: { state: 'free' }, sleep_at_ms: null }) });
    const { page } = await suite.open(shell, { time: at(23, 50) });
    await untilText(page, '.banner h2', 'Free');
    expect(await theme(page)).toBe('calma');
  });
});

describe('plan window', () => {
  it('brings the window forward once per day when the plan is due', async () => {
    const shell = shellFor({ core: status({ needs_plan: true }) });
    const { page } = await suite.open(shell, { time: at(6, 31) });
    await untilText(page, 'h1', 'Good morning');
    await until(() => shell.nativeCalls().length === 2, 'the window shown');
    await page.clock.runFor(3_000);
    await settle();
    expect(shell.nativeCalls().map((c) => c.cmd)).toEqual(['window_show', 'window_set_focus']);

    shell.agent = { core: status({ needs_plan: true, day_start_ms: at(30, 30) }) };
    await page.clock.runFor(1_000);
    await until(() => shell.nativeCalls().length === 4, 'the next day');
  });
});

describe('a profile made in the evening', () => {
  it('runs the grace first, then opens the plan with every pass of the first day', async () => {
    // The agent's own replies to a profile made with the defaults at 21:09, before its bedtime.
    const replies = agentReplies('first-evening');
    const made = (replies.status as { agent: AgentStatus }).agent;
    const shell = new FakeShell();
    shell.handlers.create_profile = () => {
      // The enforcement loop has stood down without a profile, so its grace begins now.
      shell.agent = { ...made, grace_until_ms: at(21, 10) };
      shell.goals = (replies.today_goals as { goals: Goal[] }).goals;
      shell.role = 'owner';
      shell.config = (replies.active_config as { config: Config }).config;
      return replies.created;
    };
    const { page } = await suite.open(shell, { time: at(21, 9) });
    await untilText(page, 'h1', 'Welcome to Tarnwick');
    await page.click('button:has-text("Create profile")');

    await untilText(page, '.shield[data-reason=grace] h1', 'Save your work');
    expect(await textOf(page, '.shield')).toContain('1 goal left to unlock.');
    await screenshot(page, 'first-evening-grace');

    shell.agent = made;
    await page.clock.runFor(1_000);
    await untilText(page, 'h1', 'Good morning');
    expect(await page.locator('.shield').count()).toBe(0);
    expect(await textOf(page, 'main')).toContain('Read');
    expect(await page.isDisabled('button:has-text("Start the day")')).toBe(false);
    expect(made.core).toMatchObject({ state: { state: 'locked' }, needs_plan: true, permits_left: 3 });
    await screenshot(page, 'first-evening-plan');
  });
});

describe('actions', () => {
  // Paused: the refusal's 8 s are counted on the page's clock alone, which
  // real time spent by a slow machine between two steps must not move.
  async function refusedPass() {
    const shell = shellFor({ core: status() });
    shell.handlers.start_pass = () => refusal('denied.cooldown', 12);
    const session = await suite.open(shell, { time: at(10), paused: true });
    await nextFrame(session.page);
    await untilText(session.page, '.use-pass', 'Use a');
    await session.page.click('.use-pass');
    await nextFrame(session.page);
    await untilText(session.page, '[role=alert]', 'Wait 12 min before the next pass.');
    return session;
  }
  const alertCount = (page: import('playwright-core').Page) => page.locator('[role=alert]').count();

  it('keeps a refused action through the polls that follow it, for 8 s', async () => {
    const { page, shell } = await refusedPass();
    const polls = shell.agentCalls('status').length;
    await page.clock.runFor(7_500);
    await until(() => shell.agentCalls('status').length >= polls + 7, 'the polls');
    await settle();
    expect(await textOf(page, '[role=alert]')).toBe('Wait 12 min before the next pass.');
    await page.clock.runFor(600);
    await until(async () => (await alertCount(page)) === 0, 'the error to end');
  });

  it("ends a refused action's text at the user's next key or click", async () => {
    const { page } = await refusedPass();
    await page.keyboard.press('Shift');
    await until(async () => (await alertCount(page)) === 0, 'the error to end at a key');

    await page.click('.use-pass');
    await untilText(page, '[role=alert]', 'Wait 12 min');
    await page.mouse.click(5, 5);
    await until(async () => (await alertCount(page)) === 0, 'the error to end at a click');
  });

  it('gives a new refusal its own 8 s', async () => {
    const { page } = await refusedPass();
    await page.clock.runFor(5_000);
    await page.click('.use-pass');
    await settle();
    await page.clock.runFor(5_000);
    await settle();
    expect(await textOf(page, '[role=alert]')).toBe('Wait 12 min before the next pass.');
    await page.clock.runFor(3_100);
    await until(async () => (await alertCount(page)) === 0, 'the error to end');
  });

  it('declares a goal without a focus session until it leaves the day', async () => {
    const shell = shellFor({
      core: status({ goals: [progress('eat', { title: 'Eat' })] }),
      goals: [goal('eat', { title: 'Eat' })],
    });
    const { page } = await suite.open(shell, { time: at(10) });
    await page.click('.next-goal');
    await until(async () => (await page.locator('main.focus').count()) === 1, 'the focus view');
    expect(shell.agentCalls('start_focus')).toEqual([]);

    shell.goals = [];
    await page.clock.runFor(1_000);
    await until(async () => (await page.locator('.banner').count()) === 1, 'home');
  });

  it('starts a focus session for a goal that has one', async () => {
    const shell = shellFor({ core: status({ goals: [progress('read', { title: 'Read', target_minutes: 30 })] }) });
    shell.goals = [
      goal('read', { title: 'Read', target_minutes: 30, methods: ['focus_session', 'honor_declaration'] }),
    ];
    const { page } = await suite.open(shell, { time: at(10) });
    await untilText(page, '.next-goal', 'Start: Read · 30 min left');
    await page.click('.next-goal');
    await until(() => shell.agentCalls('start_focus').length === 1, 'start_focus');
    expect(shell.agentCalls('start_focus')).toEqual([{ cmd: 'start_focus', goal_id: 'read' }]);
  });
});
