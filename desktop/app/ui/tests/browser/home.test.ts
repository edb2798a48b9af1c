import { describe, expect, it } from 'vitest';
import type { Status } from '../../src/lib/types';
import {
  shellFor,
  at,
  config,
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

const GOALS = [
  goal('read', { title: 'Read', target_minutes: 30, methods: ['focus_session', 'honor_declaration'] }),
  goal('run', { title: 'Run', methods: ['pose_reps', 'honor_declaration'] }),
  goal('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2 }),
];

const PROGRESS = [
  progress('read', { title: 'Read', target_minutes: 30, focus_minutes: 10 }),
  progress('run', { title: 'Run' }),
  progress('eat', { title: 'Eat healthy', kind: 'habit', target_count: 2, done_count: 1 }),
];

async function openHome(
  core: Status,
  { time = at(10), locale = 'en-US', role = 'owner' as string | null, overview = false, paused = false } = {},
) {
  const shell = shellFor({
    core,
    agent: { synced_at_ms: time - 4 * 60_000 },
    goals: GOALS,
    role,
    config: config({ permit_minutes: 10, emergency_minutes: 30, emergency_penalty: 2 }),
  });
  shell.devices = [
    { device_id: 'a', label: 'Desk PC', last_seen_ms: time, longest_gap_ms: 0, is_me: true },
    { device_id: 'b', label: 'Phone', last_seen_ms: time - 30 * 3_600_000, longest_gap_ms: 0, is_me: false },
    { device_id: 'c', label: 'Tablet', last_seen_ms: 0, longest_gap_ms: 0, is_me: false },
  ];
  const session = await suite.open(shell, { time, locale, paused });
  if (paused) await nextFrame(session.page);
  if (overview) {
    // In a focus session the focus view comes first; its way out shows the whole day.
    await until(async () => (await session.page.locator('.focus-top button').count()) === 1, 'focus');
    await session.page.click('.focus-top button');
  }
  await until(async () => (await session.page.locator('.banner').count()) === 1, 'home');
  // Home asks for the devices once it is drawn.
  if (paused) await nextFrame(session.page);
  await untilText(session.page, '.devices', 'Phone');
  return session;
}

describe('state banner', () => {
  it.each<[string, Status, string, string]>([
    [
      'locked',
      status({ goals: PROGRESS }),
      'Locked · 2 goals left',
      'Complete 2 goals to unlock. Continue with “Read”.',
    ],
    [
      'pass',
      status({ state: { state: 'pass', until_ms: at(10) + 90_000 }, goals: PROGRESS }),
      'Pass active · 2 min left',
      'When it ends, blocking returns.',
    ],
    [
      'emergency',
      status({ state: { state: 'emergency', until_ms: at(10, 15) }, goals: PROGRESS }),
      'Emergency · 15 min left',
      'Everything is available. It is recorded.',
    ],
    [
      'free day',
      status({ state: { state: 'free' }, free_day: true, sleep_at_ms: null }),
      'Free day',
      'No goals and no blocking on any device today.',
    ],
    ['free until bedtime', status({ state: { state: 'free' }, goals: PROGRESS }), 'Free', 'Free until 11:00 PM.'],
    ['free until tomorrow', status({ state: { state: 'free' }, sleep_at_ms: null }), 'Free', 'Free until tomorrow.'],
  ])('%s', async (_, core, title, sentence) => {
    const { page } = await openHome(core);
    expect(await textOf(page, '.banner h2')).toBe(title);
    expect(await textOf(page, '.banner-text p')).toBe(sentence);
  });

  it('offers the next key goal with its minutes left and starts the focus', async () => {
    const { page, shell } = await openHome(status({ goals: PROGRESS }));
    expect(await textOf(page, '.next-goal')).toBe('Continue: Read · 20 min left');
    expect(await textOf(page, '[data-goal=run] button')).toBe('Mark as done');
    expect(await textOf(page, '[data-goal=eat] .progress-text')).toBe('1 of 2');
    expect(await textOf(page, '[data-goal=read] .progress-text')).toBe('10 of 30 min');
    await page.click('.next-goal');
    await until(() => shell.agentCalls('start_focus').length === 1, 'start_focus');
  });

  it('counts a pass down as the polls come', async () => {
    const { page } = await openHome(status({ state: { state: 'pass', until_ms: at(10) + 90_000 } }));
    await page.clock.runFor(31_000);
    await untilText(page, '.banner h2', 'Pass active · 1 min left');
    await page.clock.runFor(60_000);
    await untilText(page, '.banner h2', 'Pass active · 0 min left');
  });
});

describe('plural texts', () => {
  it.each([
    ['en-US', 1, 'Locked · 1 goal left', '1 pass available', '1 pass today'],
    ['en-US', 2, 'Locked · 2 goals left', '2 passes available', '2 passes today'],
    ['es-ES', 1, 'Bloqueado · falta 1 meta', '1 permiso disponible', '1 permiso hoy'],
    ['es-ES', 2, 'Bloqueado · faltan 2 metas', '2 permisos disponibles', '2 permisos hoy'],
  ])('%s with %i', async (locale, n, title, chip, today) => {
    const goals = [progress('read', { title: 'Read' }), progress('run', { title: 'Run' })].slice(0, n);
    const { page } = await openHome(status({ goals, permits_left: n }), { locale });
    expect(await textOf(page, '.banner h2')).toBe(title);
    expect(await textOf(page, '.passes-chip')).toBe(chip);
    expect(await textOf(page, '.summary')).toContain(today);
  });
});

describe('passes and the emergency panel', () => {
  it('uses the configured pass length and sends start_pass', async () => {
    const { page, shell } = await openHome(status({ goals: PROGRESS }));
    await untilText(page, '.use-pass', 'Use a 10-min pass');
    await page.click('.use-pass');
    await until(() => shell.agentCalls('start_pass').length === 1, 'start_pass');
  });

  it('disables the pass with none left', async () => {
    const { page } = await openHome(status({ permits_left: 0, goals: PROGRESS }));
    expect(await page.isDisabled('.use-pass')).toBe(true);
    expect(await textOf(page, '.passes-chip')).toBe('0 passes available');
  });

  it('waits 60 s and a 10-character reason before an emergency', async () => {
    // Paused: the wait counts the clock's seconds, which must not run on while the machine is slow.
    const { page, shell } = await openHome(status({ goals: PROGRESS }), { paused: true });
    await untilText(page, '.use-pass', 'Use a 10-min pass');
    await page.click('.emergency-open');
    await nextFrame(page);
    await untilText(page, '.emergency', 'Gives you 30 free minutes. It costs 2 passes tomorrow and is recorded.');
    const use = '.emergency .btn-secondary';
    await page.fill('.emergency textarea', '  123456789  ');
    expect(await textOf(page, use)).toBe('Wait 60 s');
    await page.clock.runFor(30_000);
    await untilText(page, use, 'Wait 30 s');
    expect(await page.isDisabled(use)).toBe(true);
    await page.clock.runFor(30_000);
    await untilText(page, use, 'Use emergency (30 min)');
    expect(await page.isDisabled(use)).toBe(true);
    await page.fill('.emergency textarea', '1234567890');
    expect(await page.isDisabled(use)).toBe(false);

    await page.click('.emergency button:has-text("Cancel")');
    await page.click('.emergency-open');
    await nextFrame(page);
    expect(await page.inputValue('.emergency textarea')).toBe('1234567890');
    expect(await textOf(page, use)).toBe('Wait 60 s');
    await page.clock.runFor(60_000);
    await untilText(page, use, 'Use emergency (30 min)');
    await page.click(use);
    await until(() => shell.agentCalls('emergency').length === 1, 'emergency');
    expect(shell.agentCalls('emergency')).toEqual([{ cmd: 'emergency' }]);
    await until(async () => (await page.locator('.emergency').count()) === 0, 'the panel closed');
  });

  it('keeps the panel open and shows a refusal', async () => {
    const { page, shell } = await openHome(status({ goals: PROGRESS }));
    shell.handlers.emergency = () => refusal('denied.wrong_state');
    await page.click('.emergency-open');
    await page.fill('.emergency textarea', 'a real reason');
    await page.clock.runFor(60_000);
    await untilText(page, '.emergency .btn-secondary', 'Use emergency');
    await page.click('.emergency .btn-secondary');
    await untilText(page, '[role=alert]', 'Not available right now.');
    expect(await page.inputValue('.emergency textarea')).toBe('a real reason');
  });

  it('says "It is recorded." for an emergency that costs nothing', async () => {
    const shell = shellFor({ core: status(), config: config({ emergency_penalty: 0 }) });
    const { page } = await suite.open(shell, { time: at(10) });
    await untilText(page, '.use-pass', 'Use a 5-min pass');
    await page.click('.emergency-open');
    await untilText(page, '.emergency p.muted', 'Gives you 15 free minutes. It is recorded.');
  });
});

describe('devices, navigation and summary', () => {
  it('warns about a silent device and lists the others', async () => {
    const { page } = await openHome(status({ goals: PROGRESS }));
    expect(await page.locator('.status-card').count()).toBe(1);
    expect(await textOf(page, '.status-card')).toContain('“Phone” last reported 30 h ago.');
    const lines = await page.locator('.devices li').allTextContents();
    expect(lines).toEqual(['Desk PC (this one) · less than 1 h ago', 'Phone · 30 h ago', 'Tablet · no data']);
    expect(await textOf(page, '.sync')).toBe('Synced 4 min ago');
    expect(await textOf(page, '.summary')).toContain('0 of 2 unlocking goals');
  });

  it('hides the devices card with only this device', async () => {
    const shell = shellFor({
      core: status(),
      devices: [{ device_id: 'a', label: 'PC', last_seen_ms: at(10), longest_gap_ms: 0, is_me: true }],
    });
    const { page } = await suite.open(shell, { time: at(10) });
    await until(() => shell.agentCalls('devices_seen').length === 1, 'devices');
    await settle();
    expect(await page.locator('.devices').count()).toBe(0);
    expect(await textOf(page, '.sync')).toBe('Not synced yet');
  });

  it('hides passes and adding goals on a free day', async () => {
    const { page } = await openHome(status({ state: { state: 'free' }, free_day: true }));
    expect(await page.locator('.passes-chip').count()).toBe(0);
    expect(await page.locator('.pass-row').count()).toBe(0);
    expect(await page.locator('nav button:has-text("Add a goal to today")').count()).toBe(0);
    expect(await textOf(page, '.summary')).toContain('Today is a free day.');
  });

  it('offers the guardian instead of pairing on a minor device', async () => {
    const { page } = await openHome(status(), { role: 'minor' });
    await untilText(page, 'nav', 'Your guardian');
    expect(await page.locator('nav button:has-text("Pair a device")').count()).toBe(0);
  });

  it('opens the adding form of the plan from the navigation and cancels back', async () => {
    const { page } = await openHome(status({ goals: PROGRESS }));
    await page.click('nav button:has-text("Add a goal to today")');
    await untilText(page, 'h1', 'Add goals to today');
    await page.click('button:has-text("Cancel")');
    await untilText(page, 'h1', 'Today');
  });
});

describe('screenshots', () => {
  const states: [string, Status][] = [
    ['locked', status({ goals: PROGRESS })],
    ['pass', status({ state: { state: 'pass', until_ms: at(10, 8) }, goals: PROGRESS })],
    ['focus', status({ state: { state: 'focus', goal_id: 'read', apps: [], sites: [] }, goals: PROGRESS })],
    ['emergency', status({ state: { state: 'emergency', until_ms: at(10, 12) }, goals: PROGRESS })],
    ['free-day', status({ state: { state: 'free' }, free_day: true, sleep_at_ms: null })],
    ['free', status({ state: { state: 'free' }, goals: PROGRESS.map((g) => ({ ...g, completed: true })) })],
  ];
  // One test per state: twelve pages in one test outlast its limit on a busy machine.
  for (const locale of ['en-US', 'es-ES']) {
    for (const [name, core] of states) {
      it(`home ${name}, both themes, ${locale}`, async () => {
        for (const night of [false, true]) {
          const time = night ? at(22, 30) : at(10);
          const shift = (t: number) => t + (time - at(10));
          const shifted: Status = {
            ...core,
            state: 'until_ms' in core.state ? { ...core.state, until_ms: shift(core.state.until_ms) } : core.state,
          };
          const { page, context } = await openHome(shifted, { time, locale, overview: name === 'focus' });
          await untilText(page, '.use-pass, .summary', /\w/);
          const expected = night && core.sleep_at_ms !== null ? 'nocturno' : 'calma';
          expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(expected);
          // Without a bedtime the night theme never comes; the picture shows it all the same.
          if (night) await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'nocturno'));
          await screenshot(page, `home-${name}-${locale.slice(0, 2)}-${night ? 'nocturno' : 'calma'}`);
          await context.close();
        }
      });
    }
  }

  it('home below 1000 px', async () => {
    const shell = shellFor({ core: status({ goals: PROGRESS }), goals: GOALS });
    const { page } = await suite.open(shell, { time: at(10), viewport: { width: 480, height: 800 } });
    await untilText(page, '.banner h2', 'Locked');
    await screenshot(page, 'home-narrow-en-calma');
  });
});
