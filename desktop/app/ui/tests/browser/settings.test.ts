import { describe, expect, it } from 'vitest';
import type { AuthState, Config } from '../../src/lib/types';
import {
  FakeShell,
  shellFor,
  agentReplies,
  at,
  config,
  deferred,
  goal,
  refusal,
  screenshot,
  status,
  textOf,
  until,
  untilText,
  type OpenOptions,
} from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

function auth(extra: Partial<AuthState> = {}): AuthState {
  return {
    methods: ['pin'],
    usable: ['pin'],
    guardian_methods: [],
    locked_until_ms: 0,
    reset_at_ms: null,
    has_recovery_code: false,
    contact_required: false,
    contacts: 0,
    unlocked: false,
    ...extra,
  };
}

const CONFIG: Config = config({
  goals: [
    goal('read', { title: 'Read', target_minutes: 30, methods: ['focus_session', 'honor_declaration'] }),
    goal('run', { title: 'Run', methods: ['pose_reps', 'honor_declaration'] }),
  ],
  essential_apps: ['windows:exe:Example|mail.exe'],
  web_allowlist: ['school.example'],
  weekly_bonus_permits: 1,
  auth: { methods: ['pin'], contact_required: false },
});

function settingsShell(state: AuthState = auth()): FakeShell {
  const shell = shellFor({ core: status(), role: 'owner', config: CONFIG });
  shell.handlers.auth_state = () => ({ type: 'auth', state });
  return shell;
}

async function openSettings(shell: FakeShell, options: Partial<OpenOptions> = {}) {
  const session = await suite.openFromHome(shell, 'settings.title', 'main.settings', { time: at(10), ...options });
  await until(() => shell.agentCalls('auth_state').length === 1, 'auth_state');
  await until(async () => (await session.page.locator('.goals-card').count()) === 1, 'the goals card');
  return session;
}

describe("on the agent's own replies", () => {
  // Written by the core for tests/replies/settings.json: a profile made the way
  // onboarding makes it, with a PIN, so its goals carry no `apps` and no
  // `sites` and its configuration no `weekly_bonus_permits`.
  const replies = agentReplies('settings');
  const PIN = '480273';

  function agentShell(): FakeShell {
    const shell = new FakeShell();
    let unlocked = false;
    shell.handlers.status = () => replies.status;
    shell.handlers.today_goals = () => replies.today_goals;
    shell.handlers.my_role = () => replies.my_role;
    shell.handlers.active_config = () => replies.active_config;
    shell.handlers.auth_state = () => (unlocked ? replies.auth_unlocked : replies.auth_locked);
    shell.handlers.authorize_local = (request) => {
      if (request.secret !== PIN) return replies.wrong_pin;
      unlocked = true;
      return replies.unlock;
    };
    return shell;
  }

  it('are the forms that leave the empty lists out', () => {
    const config = replies.active_config.config as Record<string, unknown>;
    const goals = config.goals as Record<string, unknown>[];
    expect(goals.map((g) => g.id)).toEqual(['read-30', 'eat-healthy']);
    for (const goal of goals) expect(Object.keys(goal)).not.toContain('apps');
    for (const goal of goals) expect(Object.keys(goal)).not.toContain('sites');
    expect(Object.keys(config)).not.toContain('weekly_bonus_permits');
    expect(replies.wrong_pin).toMatchObject({ type: 'error', code: 'denied.wrong_secret' });
  });

  it('shows the fixed goals, unlocks with the PIN and saves the goals as read', async () => {
    const shell = agentShell();
    const { page } = await openSettings(shell);
    expect(await page.locator('.goals-card .goal-row').count()).toBe(2);
    expect(await textOf(page, '[data-goal=eat-healthy]')).toContain('2 times');
    await page.click('[data-goal=read-30] button:has-text("Edit")');
    expect(await page.inputValue('.goal-form textarea >> nth=0')).toBe('');

    await page.fill('.unlock-card input', '111111');
    await page.click('.unlock');
    await untilText(page, '[role=alert].toast', 'That is not right.');
    await page.fill('.unlock-card input', PIN);
    expect(await page.isDisabled('.unlock')).toBe(false);
    await page.click('.unlock');
    await until(async () => (await page.locator('.unlock-card').count()) === 0, 'the unlock card to go');
    expect(await textOf(page, '.erase-ask')).toBe('Delete all my data…');

    shell.handlers.set_config = () => replies.saved;
    // The save was answered 20 s after the page's clock started.
    await page.clock.runFor(20_000);
    await page.click('.save-goals');
    await untilText(page, '.save-line', 'Saved: applies now.');
    await until(() => shell.agentCalls('set_config').length === 1, 'set_config');
    const sent = shell.agentCalls('set_config')[0].config as Config;
    expect(sent.goals.map((g) => [g.id, g.apps, g.sites])).toEqual([
      ['read-30', [], []],
      ['eat-healthy', [], []],
    ]);
  });
});

describe('unlocking', () => {
  it('shows no unlock card for a biometric-only policy', async () => {
    const { page } = await openSettings(settingsShell(auth({ methods: ['biometric'], usable: ['biometric'] })));
    await untilText(page, '.erase-card', 'On this computer you can only unlock with a PIN, password or pattern.');
    expect(await page.locator('.unlock-card').count()).toBe(0);
  });

  it('unlocks with the one typed method, emptying the secret before sending', async () => {
    const shell = settingsShell();
    const { page } = await openSettings(shell);
    await untilText(page, '.erase-card', 'Unlock above to continue.');
    expect(await page.locator('.unlock-card [role=group]').count()).toBe(0);
    expect(await page.isDisabled('.unlock')).toBe(true);
    await page.fill('.unlock-card input', '482913');
    expect(await page.getAttribute('.unlock-card input', 'autocomplete')).toBe('off');
    shell.handlers.authorize_local = () => {
      shell.handlers.auth_state = () => ({ type: 'auth', state: auth({ unlocked: true }) });
      return { type: 'ok' };
    };
    await page.click('.unlock');
    await until(async () => (await page.locator('.unlock-card').count()) === 0, 'the card to go');
    expect(shell.agentCalls('authorize_local')).toEqual([{ cmd: 'authorize_local', factor: 'pin', secret: '482913' }]);
    expect(await textOf(page, '.erase-ask')).toBe('Delete all my data…');
  });

  it('unlocks with Enter in the PIN box, which does nothing while Unlock is disabled', async () => {
    const shell = settingsShell();
    const answer = deferred<Record<string, unknown>>();
    shell.handlers.authorize_local = () => answer.promise;
    const { page } = await openSettings(shell);
    await page.press('.unlock-card input', 'Enter');
    await page.fill('.unlock-card input', '482913');
    await page.press('.unlock-card input', 'Enter');
    await until(() => shell.agentCalls('authorize_local').length === 1, 'authorize_local');
    await until(async () => await page.isDisabled('.unlock'), 'unlocking');
    // While the first unlock runs, Enter on a newly typed PIN sends nothing either.
    await page.fill('.unlock-card input', '111222');
    await page.press('.unlock-card input', 'Enter');
    shell.handlers.auth_state = () => ({ type: 'auth', state: auth({ unlocked: true }) });
    answer.resolve({ type: 'ok' });
    await until(async () => (await page.locator('.unlock-card').count()) === 0, 'the card to go');
    expect(shell.agentCalls('authorize_local')).toEqual([{ cmd: 'authorize_local', factor: 'pin', secret: '482913' }]);
  });

  it('keeps the card with an empty secret after a wrong one', async () => {
    const shell = settingsShell();
    shell.handlers.authorize_local = () => refusal('denied.wrong_secret');
    const { page } = await openSettings(shell);
    shell.holdPolls();
    await page.fill('.unlock-card input', '111222');
    await page.click('.unlock');
    await untilText(page, '[role=alert].toast', 'That is not right.');
    expect(await page.inputValue('.unlock-card input')).toBe('');
    expect(await page.locator('.unlock-card').count()).toBe(1);
  });

  it('chooses among several methods and needs four pattern cells', async () => {
    const shell = settingsShell(
      auth({ methods: ['password', 'pattern'], usable: ['password', 'biometric', 'pattern'] }),
    );
    const { page } = await openSettings(shell);
    const group = '.unlock-card [role=group] button';
    expect(await page.locator(group).allTextContents()).toEqual(['Password', 'Pattern']);
    expect(await page.getAttribute(`${group} >> nth=0`, 'aria-pressed')).toBe('true');
    await page.fill('.unlock-card input', 'secret words');
    await page.click(`${group} >> nth=1`);
    for (const cell of [0, 4, 8]) await page.click(`.pattern-cell[data-cell="${cell}"]`);
    expect(await page.isDisabled('.unlock')).toBe(true);
    await page.click('.pattern-cell[data-cell="2"]');
    expect(await page.isDisabled('.unlock')).toBe(false);
    await page.click('.unlock');
    await until(() => shell.agentCalls('authorize_local').length === 1, 'authorize_local');
    expect(shell.agentCalls('authorize_local')[0]).toEqual({
      cmd: 'authorize_local',
      factor: 'pattern',
      secret: '0-4-8-2',
    });
  });
});

describe('saving the goals', () => {
  it('sends the configuration with only its goals changed and says it applies now', async () => {
    const shell = settingsShell();
    shell.handlers.set_config = () => ({ type: 'effective', from_ms: at(10) - 1_000 });
    const { page } = await openSettings(shell);
    await page.click('.goals-card [data-goal=run] button:has-text("Remove")');
    await page.click('.save-goals');
    await untilText(page, '.save-line', 'Saved: applies now.');
    const sent = shell.agentCalls('set_config')[0].config as Config;
    expect(JSON.stringify(sent)).toBe(JSON.stringify({ ...CONFIG, goals: [CONFIG.goals[0]] }));
    expect(shell.agentCalls('active_config').length).toBeGreaterThanOrEqual(2);
  });

  it('says when a laxer list applies and shows the goals in force again', async () => {
    const shell = settingsShell();
    shell.handlers.set_config = () => ({ type: 'effective', from_ms: at(30, 30) });
    const { page } = await openSettings(shell);
    await page.click('.goals-card [data-goal=run] button:has-text("Remove")');
    expect(await page.locator('.goals-card .goal-row').count()).toBe(1);
    await page.click('.save-goals');
    await untilText(page, '.save-line', 'Saved: applies from Wednesday 06:30 AM.');
    await until(async () => (await page.locator('.goals-card .goal-row').count()) === 2, 'the goals in force');
  });

  it('keeps the edits and no save line after a refusal', async () => {
    const shell = settingsShell();
    shell.handlers.set_config = () => refusal('denied.auth_required');
    const { page } = await openSettings(shell);
    await page.click('.goals-card [data-goal=run] button:has-text("Remove")');
    shell.holdPolls();
    await page.click('.save-goals');
    await untilText(page, '[role=alert].toast', 'Unlock with your PIN, password or pattern first.');
    expect(await page.locator('.save-line').count()).toBe(0);
    expect(await page.locator('.goals-card .goal-row').count()).toBe(1);
  });

  it('disables every command while one runs', async () => {
    const shell = settingsShell();
    const answer = deferred<Record<string, unknown>>();
    shell.handlers.set_config = () => answer.promise;
    const { page } = await openSettings(shell);
    await page.fill('.unlock-card input', '482913');
    await page.click('.save-goals');
    await until(() => shell.agentCalls('set_config').length === 1, 'set_config');
    for (const button of ['.save-goals', '.unlock', '.report-create']) expect(await page.isDisabled(button)).toBe(true);
    answer.resolve({ type: 'effective', from_ms: 0 });
    await until(async () => !(await page.isDisabled('.report-create')), 'the command to end');
  });
});

describe('report', () => {
  it('creates the report once and copies it', async () => {
    const shell = settingsShell();
    shell.handlers.diagnostic_report = () => ({ type: 'text', value: 'core=0.1.0 protocol=1\nstate=locked' });
    const { page } = await openSettings(shell);
    await page.click('.report-create');
    await untilText(page, '.report', 'core=0.1.0 protocol=1');
    expect(await page.locator('.report-create').count()).toBe(0);
    const platform = await page.evaluate(() => navigator.platform);
    expect(shell.agentCalls('diagnostic_report')).toEqual([
      { cmd: 'diagnostic_report', platform: [`ui=desktop platform=${platform}`] },
    ]);
    await page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', {
        value: async (text: string) => {
          document.body.dataset.copied = text;
        },
      });
    });
    await page.click('.report-copy');
    await untilText(page, '.report-copy', 'Code copied');
    expect(await page.getAttribute('body', 'data-copied')).toBe('core=0.1.0 protocol=1\nstate=locked');
  });
});

describe('erasing', () => {
  it('never offers the erase while a trusted contact is required', async () => {
    const { page } = await openSettings(settingsShell(auth({ unlocked: true, contact_required: true })));
    await untilText(page, '.erase-card', 'With a trusted contact, first turn off');
    expect(await page.locator('.erase-ask').count()).toBe(0);
  });

  it('asks first, keeps the question after a refusal, and closes after the erase', async () => {
    const shell = settingsShell(auth({ unlocked: true }));
    shell.handlers.erase_all = () => refusal('denied.auth_required');
    const { page } = await openSettings(shell);
    shell.holdPolls();
    await page.click('.erase-ask');
    await untilText(page, '.erase-card [role=alert]', 'This cannot be undone');
    await page.click('.erase-confirm');
    await untilText(page, '.toast', 'Unlock with your PIN, password or pattern first.');
    expect(await page.locator('.erase-confirm').count()).toBe(1);

    delete shell.handlers.erase_all;
    await page.click('.erase-confirm');
    await until(async () => (await page.locator('main.settings').count()) === 0, 'the view to close');
    expect(shell.agentCalls('erase_all')).toHaveLength(2);
  });

  it('cancels the question', async () => {
    const { page } = await openSettings(settingsShell(auth({ unlocked: true })));
    await page.click('.erase-ask');
    await page.click('.erase-card .btn-secondary');
    expect(await textOf(page, '.erase-ask')).toBe('Delete all my data…');
  });
});

describe('closing', () => {
  it('ends the local authorization when closed with Back', async () => {
    const shell = settingsShell(auth({ unlocked: true }));
    const { page } = await openSettings(shell);
    expect(shell.agentCalls('lock_settings')).toEqual([]);
    await page.click('main.settings > .btn-text');
    await until(() => shell.agentCalls('lock_settings').length === 1, 'lock_settings');
  });

  it('ends it too when the shield takes over', async () => {
    const shell = settingsShell(auth({ unlocked: true }));
    const { page } = await openSettings(shell);
    shell.agent = { core: status({ state: { state: 'sleep' } }) };
    await page.clock.runFor(1_000);
    await until(async () => (await page.locator('main.shield').count()) === 1, 'the shield');
    await until(() => shell.agentCalls('lock_settings').length === 1, 'lock_settings');
  });
});

describe('screenshots', () => {
  it.each([
    ['en', 'en-US'],
    ['es', 'es-ES'],
  ])('locked and unlocked in both themes (%s)', async (lang, locale) => {
    for (const [theme, time] of [
      ['calma', at(10)],
      ['nocturno', at(22, 30)],
    ] as const) {
      const locked = await openSettings(settingsShell(auth({ usable: ['pin', 'pattern'] })), { time, locale });
      await locked.page.click('.unlock-card [role=group] button >> nth=1');
      for (const cell of [0, 1, 2, 4]) await locked.page.click(`.pattern-cell[data-cell="${cell}"]`);
      await screenshot(locked.page, `settings-locked-${theme}-${lang}`);
      await locked.context.close();

      const shell = settingsShell(auth({ unlocked: true }));
      shell.handlers.diagnostic_report = () => ({
        type: 'text',
        value: 'core=0.1.0 protocol=1 ui=desktop platform=Linux x86_64',
      });
      const open = await openSettings(shell, { time, locale });
      await open.page.click('.report-create');
      await until(async () => (await open.page.locator('.report').count()) === 1, 'the report');
      await open.page.click('.erase-ask');
      await screenshot(open.page, `settings-unlocked-${theme}-${lang}`);
      await open.context.close();
    }
  });
});
