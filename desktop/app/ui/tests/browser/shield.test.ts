import { describe, expect, it } from 'vitest';
import type { AgentStatus, GoalProgress, Status } from '../../src/lib/types';
import {
  shellFor,
  ShellFailure,
  nextFrame,
  at,
  config,
  goal,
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
const KEYS = [
  progress('read', { title: 'Read', target_minutes: 30 }),
  progress('write', { title: 'Write' }),
  progress('eat', { title: 'Eat healthy', kind: 'habit' }),
];
const CHEERS = [
  "You're doing great. That app can wait; your goal can't.",
  'Every minute on your goal counts. Keep it up.',
  "You've got this. Finish your goal and everything opens up.",
  "Tomorrow's you will thank you. Stay with your goal.",
  "One more step. You're closer than you think.",
];

const blockedAt = at(9, 59);
const blocked = (core: Status): AgentStatus => ({ core, blocked_app: 'game.exe', blocked_at_ms: blockedAt });
const grace = (core: Status, until = at(10) + 45_000): AgentStatus => ({
  core,
  blocked_app: 'game.exe',
  blocked_at_ms: blockedAt,
  grace_until_ms: until,
});
const focusOn = (goals: GoalProgress[] = KEYS): Status =>
  status({ state: { state: 'focus', goal_id: 'read', apps: [], sites: [] }, goals });

async function openShield(
  agent: AgentStatus,
  { role = 'owner', ...options }: Partial<OpenOptions> & { role?: string } = {},
) {
  const shell = shellFor({
    core: agent.core,
    agent,
    goals: [READ],
    role,
    config: config({ emergency_minutes: 20, emergency_penalty: 1 }),
  });
  const session = await suite.open(shell, { time: at(10), ...options });
  if (options.paused) await nextFrame(session.page);
  await until(async () => (await session.page.locator('main.shield').count()) === 1, 'the shield');
  await untilText(session.page, '.shield h1', /./);
  return session;
}

const buttons = (page: import('playwright-core').Page) => page.locator('.shield .row button').allTextContents();

describe('bedtime', () => {
  it('tells the wake-up time and offers only the emergency panel', async () => {
    const { page } = await openShield({ core: status({ state: { state: 'sleep' } }) }, { time: at(23, 30) });
    expect(await textOf(page, '.shield h1')).toBe('Bedtime');
    expect(await textOf(page, '.shield .lead')).toBe('Calls keep working. You wake up at 06:30 AM.');
    expect(await page.locator('.cheer').count()).toBe(0);
    expect((await page.locator('.shield button').allTextContents()).map((t) => t.trim())).toEqual(['Emergency']);
    await page.click('.emergency-open');
    await untilText(page, '.emergency', 'Gives you 20 free minutes. It costs 1 pass tomorrow and is recorded.');
  });
});

describe('grace', () => {
  it('counts down from each poll and stands still while polls fail', async () => {
    // Paused: a poll's count is the end less the clock at its reply, and the
    // clock must not run on while the machine is slow to deliver the reply.
    const { page, shell } = await openShield(grace(status({ goals: KEYS })), { paused: true });
    const lead = '.grace-count';
    expect(await textOf(page, lead)).toBe('In 45 s the apps that are not allowed right now will close.');
    await page.clock.runFor(1_000);
    await untilText(page, lead, 'In 44 s');
    shell.handlers.status = () => {
      throw new ShellFailure('the service does not answer: pipe busy');
    };
    await page.clock.runFor(3_000);
    await untilText(page, '[role=alert].toast', 'Something went wrong');
    expect(await textOf(page, lead)).toContain('In 44 s');
    delete shell.handlers.status;
    await page.clock.runFor(1_000);
    await untilText(page, lead, 'In 40 s');
    await page.clock.runFor(60_000);
    await untilText(page, lead, 'In 0 s');
  });

  it.each<[string, AgentStatus, string]>([
    ['two keys left', grace(status({ goals: KEYS })), '2 goals left to unlock.'],
    ['one key left', grace(status({ goals: [KEYS[0], KEYS[2]] })), '1 goal left to unlock.'],
    ['no plan yet', grace(status({ goals: [] })), 'Set your goals for today to get started.'],
    ['in focus', grace(focusOn()), "During focus only your task's apps are available."],
    ['an end already past', grace(status({ goals: KEYS }), at(9)), '2 goals left to unlock.'],
  ])('%s', async (name, agent, line) => {
    const { page } = await openShield(agent);
    expect(await textOf(page, '.shield h1')).toBe('Save your work');
    expect(await textOf(page, '.shield .lead + .muted')).toBe(line);
    if (name === 'an end already past') expect(await textOf(page, '.grace-count')).toContain('In 0 s');
    expect(CHEERS).toContain(await textOf(page, '.cheer'));
    expect(await page.locator('.shield-ok').count()).toBe(0);
  });
});

describe('blocked app', () => {
  it.each<[string, Status, string, string, string[]]>([
    [
      'an owner with passes',
      status({ goals: KEYS }),
      'owner',
      "You haven't met today's goals yet. Continue with “Read”.",
      ['Continue: Read', 'Use a pass (3)', 'Got it'],
    ],
    [
      'a minor without passes',
      status({ goals: KEYS, permits_left: 0 }),
      'minor',
      "You haven't met today's goals yet. Continue with “Read”.",
      ['Continue: Read', 'Ask your guardian', 'Got it'],
    ],
    ['in focus', focusOn(), 'owner', "During focus only your task's apps are available.", ['Use a pass (3)', 'Got it']],
    [
      "a first key goal not among today's goals",
      status({ goals: [KEYS[1]] }),
      'owner',
      "You haven't met today's goals yet. Continue with “Write”.",
      ['Use a pass (3)', 'Got it'],
    ],
    [
      'no key goal left',
      status({ goals: [KEYS[2]] }),
      'guardian',
      'Set your goals for today to unlock.',
      ['Use a pass (3)', 'Got it'],
    ],
  ])('%s', async (_, core, role, lead, offered) => {
    const { page } = await openShield(blocked(core), { role });
    expect(await textOf(page, '.shield h1')).toBe('game.exe was closed');
    expect(await textOf(page, '.shield .lead')).toBe(lead);
    expect(await buttons(page)).toEqual(offered);
  });

  it('continues the first key goal: the notice goes and the focus starts', async () => {
    const { page, shell } = await openShield(blocked(status({ goals: KEYS })));
    await page.click('.shield-continue');
    await until(() => shell.agentCalls('start_focus').length === 1, 'start_focus');
    expect(shell.agentCalls('start_focus')).toEqual([{ cmd: 'start_focus', goal_id: 'read' }]);
    await until(async () => (await page.locator('main.shield').count()) === 0, 'the notice to go');
  });

  it('sends start_pass and shows a refusal on the error line', async () => {
    const { page, shell } = await openShield(blocked(status({ goals: KEYS })));
    shell.handlers.start_pass = () => ({ type: 'error', code: 'denied.cooldown', message: '', cooldown_minutes: 7 });
    shell.holdPolls();
    await page.click('.shield-pass');
    await untilText(page, '[role=alert].toast', 'Wait 7 min before the next pass.');
  });

  it("asks the guardian from a minor's device: the family view opens", async () => {
    const { page } = await openShield(blocked(status({ goals: KEYS })), { role: 'minor' });
    await page.click('.shield-guardian');
    await until(async () => (await page.locator('main.family').count()) === 1, 'the family view');
  });

  it('keeps its cheer while it is shown', async () => {
    const { page } = await openShield(blocked(status({ goals: KEYS })));
    const cheer = await textOf(page, '.cheer');
    expect(CHEERS).toContain(cheer);
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(1_000);
      await settle(50);
      expect(await textOf(page, '.cheer')).toBe(cheer);
    }
  });
});

describe('screenshots', () => {
  it.each([
    ['en', 'en-US'],
    ['es', 'es-ES'],
  ])('each reason in both themes (%s)', async (lang, locale) => {
    const night = { core: status({ state: { state: 'sleep' } }) };
    const shots: [string, AgentStatus, number][] = [
      ['sleep-nocturno', night, at(23, 30)],
      ['grace-calma', grace(status({ goals: KEYS })), at(10)],
      ['grace-nocturno', grace(status({ goals: KEYS }), at(22, 30) + 30_000), at(22, 30)],
      ['blocked-calma', blocked(status({ goals: KEYS })), at(10)],
      ['blocked-nocturno', blocked(status({ goals: KEYS })), at(22, 30)],
    ];
    for (const [name, agent, time] of shots) {
      const session = await openShield(agent, { time, locale, role: 'minor' });
      await session.page.click('.emergency-open');
      await screenshot(session.page, `shield-${name}-${lang}`);
      await session.context.close();
    }
  });
});
