import { describe, expect, it } from 'vitest';
import { FakeShell, at, deferred, nextFrame, refusal, screenshot, settle, status, until, untilText } from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();

const DEFAULT_CONFIG = {
  schedule: { wake: { minutes: 390 }, bedtime: { minutes: 1350 } },
  permits_per_day: 3,
  permit_minutes: 5,
  permit_cooldown_minutes: 60,
  emergency_minutes: 15,
  emergency_penalty: 1,
  habit_penalty: true,
  goals: [
    {
      id: 'read-30',
      title: 'Read',
      kind: 'key',
      target_minutes: 30,
      target_count: 1,
      methods: ['focus_session', 'honor_declaration'],
      weekdays: 127,
      apps: [],
      sites: [],
    },
    {
      id: 'eat-healthy',
      title: 'Eat healthy',
      kind: 'habit',
      target_minutes: 0,
      target_count: 2,
      methods: ['honor_declaration'],
      weekdays: 127,
      apps: [],
      sites: [],
    },
  ],
  free_days: 96,
  essential_apps: [],
  focus_apps: [],
  web_allowlist: [],
};

const createButton = 'button:has-text("Create profile")';

async function openOnboarding(locale = 'en-US', paused = false) {
  const shell = new FakeShell();
  const session = await suite.open(shell, { time: at(9), locale, paused });
  if (paused) await nextFrame(session.page);
  await untilText(session.page, 'h1', locale.startsWith('es') ? 'Te damos la bienvenida' : 'Welcome to Tarnwick');
  return session;
}

describe('create a profile', () => {
  it('sends the defaults as the exact config, then moves on', async () => {
    const { page, shell } = await openOnboarding();
    await page.click(createButton);
    await until(() => shell.agentCalls('create_profile').length === 1, 'create_profile');
    const [request] = shell.agentCalls('create_profile');
    expect(JSON.stringify(request)).toBe(
      JSON.stringify({ cmd: 'create_profile', label: 'PC', config: DEFAULT_CONFIG }),
    );
    expect(shell.agentCalls('check_secret')).toEqual([]);
    expect(shell.agentCalls('set_secret')).toEqual([]);

    shell.agent = { core: status() };
    await untilText(page, 'h1', 'Today');
  });

  it('holds the numbers within bounds, flips free-day bits and names a blank device PC', async () => {
    const { page, shell } = await openOnboarding();
    await page.fill('input[name=device-name]', '   ');
    await page.fill('input[name=passes]', '12');
    await page.fill('input[name=pass-minutes]', '0');
    await page.fill('input[name=wake]', '07:15');
    await page.uncheck('input[data-day="5"]');
    await page.check('input[data-day="2"]');
    await page.click(createButton);
    await until(() => shell.agentCalls('create_profile').length === 1, 'create_profile');
    const [request] = shell.agentCalls('create_profile') as { label: string; config: typeof DEFAULT_CONFIG }[];
    expect(request.label).toBe('PC');
    expect(request.config).toMatchObject({
      permits_per_day: 10,
      permit_minutes: 1,
      free_days: 68,
      schedule: { wake: { minutes: 435 }, bedtime: { minutes: 1350 } },
    });

    await page.fill('input[name=passes]', '-1');
    await page.fill('input[name=pass-minutes]', '');
    await page.click(createButton);
    await until(() => shell.agentCalls('create_profile').length === 2, 'second create_profile');
    const second = shell.agentCalls('create_profile')[1] as { config: typeof DEFAULT_CONFIG };
    expect([second.config.permits_per_day, second.config.permit_minutes]).toEqual([0, 1]);
  });

  it('stops at a weak PIN before anything is created', async () => {
    const { page, shell } = await openOnboarding();
    shell.handlers.check_secret = () => refusal('denied.weak_pin');
    await page.click('button:has-text("PIN")');
    expect(await page.getAttribute('input[type=password]', 'autocomplete')).toBe('off');
    expect(await page.isDisabled(createButton)).toBe(true);
    await page.fill('input[type=password]', '12345');
    await page.click(createButton);
    await untilText(page, '[role=alert]', 'The PIN needs at least 6 digits.');
    expect(shell.agentCalls('check_secret')).toEqual([{ cmd: 'check_secret', factor: 'pin', secret: '12345' }]);
    expect(shell.agentCalls('create_profile')).toEqual([]);
    expect(await page.inputValue('input[type=password]')).toBe('12345');
  });

  it('checks, creates, then stores an accepted PIN and empties it', async () => {
    const { page, shell } = await openOnboarding();
    await page.click('button:has-text("PIN")');
    await page.fill('input[type=password]', '482913');
    await page.click(createButton);
    await until(() => shell.agentCalls('set_secret').length === 1, 'set_secret');
    expect(
      shell
        .agentCalls()
        .map((r) => r.cmd)
        .filter((c) => c !== 'status'),
    ).toEqual(['check_secret', 'create_profile', 'set_secret']);
    expect(shell.agentCalls('set_secret')).toEqual([{ cmd: 'set_secret', factor: 'pin', secret: '482913' }]);
    await until(async () => (await page.inputValue('input[type=password]')) === '', 'the secret emptied');
  });

  it('creates with Enter in the PIN box, which does nothing while the button is disabled', async () => {
    const { page, shell } = await openOnboarding();
    await page.click('button:has-text("PIN")');
    await page.press('input[type=password]', 'Enter');
    await page.fill('input[type=password]', '482913');
    await page.press('input[type=password]', 'Enter');
    await until(() => shell.agentCalls('set_secret').length === 1, 'set_secret');
    // Had the first Enter done anything, its check of the empty PIN would have come first.
    expect(shell.agentCalls('check_secret')).toEqual([{ cmd: 'check_secret', factor: 'pin', secret: '482913' }]);
    expect(shell.agentCalls('create_profile')).toHaveLength(1);
  });

  it('takes no second Enter in the password box while creating', async () => {
    const { page, shell } = await openOnboarding();
    const answer = deferred<Record<string, unknown>>();
    shell.handlers.check_secret = () => answer.promise;
    await page.click('button:has-text("Password")');
    await page.fill('input[type=password]', 'long enough words');
    await page.press('input[type=password]', 'Enter');
    await until(() => shell.agentCalls('check_secret').length === 1, 'check_secret');
    await until(async () => await page.isDisabled(createButton), 'creating');
    await page.press('input[type=password]', 'Enter');
    answer.resolve({ type: 'ok' });
    await until(() => shell.agentCalls('set_secret').length === 1, 'set_secret');
    expect(shell.agentCalls('check_secret')).toHaveLength(1);
    expect(shell.agentCalls('create_profile')).toHaveLength(1);
  });

  it('tells the chosen method from the one the keyboard is on', async () => {
    const { page } = await openOnboarding();
    const method = (name: string) => page.locator(`[role=group][aria-label="Method"] button:has-text("${name}")`);
    const look = (name: string) =>
      method(name).evaluate((button) => {
        const style = getComputedStyle(button);
        return {
          pressed: button.getAttribute('aria-pressed'),
          ticked: button.querySelector('svg') !== null,
          background: style.backgroundColor,
          outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineOffset}`,
        };
      });
    await method('None for now').focus();
    await page.keyboard.press('Tab');
    const [chosen, focused] = [await look('None for now'), await look('PIN')];
    expect(chosen).toMatchObject({ pressed: 'true', ticked: true, outline: 'solid 2px 0px' });
    expect(focused).toMatchObject({ pressed: 'false', ticked: false, outline: 'solid 3px 2px' });
    expect(chosen.background).not.toBe(focused.background);
    await screenshot(page, 'onboarding-method-focus');

    // Chosen and focused at once: the focus ring stays, the tick and the fill too.
    await page.keyboard.press('Space');
    expect(await look('PIN')).toMatchObject({ pressed: 'true', ticked: true, outline: 'solid 3px 2px' });
    expect(await look('PIN')).toMatchObject({ background: chosen.background });
    expect(await look('None for now')).toMatchObject({
      pressed: 'false',
      ticked: false,
      background: focused.background,
    });
  });

  it('needs four pattern cells, keeps each cell once, and clears', async () => {
    const { page } = await openOnboarding();
    await page.click('button:has-text("Pattern")');
    const cell = (n: number) => page.click(`[data-cell="${n}"]`);
    await cell(4);
    await cell(0);
    await cell(4);
    expect(await page.textContent('[data-cell="4"]')).toBe('1');
    expect(await page.textContent('[data-cell="0"]')).toBe('2');
    await cell(8);
    expect(await page.isDisabled(createButton)).toBe(true);
    await cell(2);
    expect(await page.isDisabled(createButton)).toBe(false);
    await page.click('button:has-text("Start the pattern again")');
    expect(await page.locator('[aria-pressed=true].pattern-cell').count()).toBe(0);
    expect(await page.isDisabled(createButton)).toBe(true);
    await page.click('button:has-text("Password")');
    expect(await page.locator('input[type=password]').count()).toBe(1);
  });

  it('is disabled once the one key goal is removed', async () => {
    const { page } = await openOnboarding();
    await page.click('[data-goal="read-30"] button:has-text("Remove")');
    expect(await page.locator('[data-goal="eat-healthy"]').count()).toBe(1);
    expect(await page.isDisabled(createButton)).toBe(true);
  });
});

describe('tabs', () => {
  it('keep every field of both roads when switching', async () => {
    const { page } = await openOnboarding();
    await page.fill('input[name=device-name]', 'Study PC');
    await page.fill('input[name=passes]', '4');
    await page.fill('.goal-form input[type=text]', 'Half typed');
    await page.click('[role=tab]:has-text("Join a profile")');
    expect(await page.getAttribute('[role=tab]:has-text("Join a profile")', 'aria-selected')).toBe('true');
    expect(await page.isVisible('input[name=passes]')).toBe(false);
    await page.fill('textarea[name=pairing-code]', 'code');
    await page.click('[role=tab]:has-text("Create my profile")');
    expect(await page.inputValue('input[name=passes]')).toBe('4');
    expect(await page.inputValue('.goal-form input[type=text]')).toBe('Half typed');
    expect(await page.inputValue('input[name=device-name]')).toBe('Study PC');
    await page.click('[role=tab]:has-text("Join a profile")');
    expect(await page.inputValue('textarea[name=pairing-code]')).toBe('code');
  });
});

describe('goals editor', () => {
  it('shows an app entry as this computer names programs, and keeps the entries as typed', async () => {
    const { page, shell } = await openOnboarding();
    const apps = '.goal-form textarea >> nth=0';
    expect(await page.getAttribute(apps, 'placeholder')).toBe('linux:exe:vlc-bin|vlc');
    await page.fill('.goal-form input[type=text]', 'Lecture');
    await page.fill(apps, 'linux:exe:vlc-bin|vlc\n  linux:flatpak:org.gnome.Totem \n');
    await page.click('button:has-text("Add goal")');
    await page.click(createButton);
    await until(() => shell.agentCalls('create_profile').length === 1, 'create_profile');
    const goals = (shell.agentCalls('create_profile')[0] as { config: { goals: { apps: string[] }[] } }).config.goals;
    expect(goals[2].apps).toEqual(['linux:exe:vlc-bin|vlc', 'linux:flatpak:org.gnome.Totem']);
  });

  it('adds, edits in place and describes goals', async () => {
    const { page, shell } = await openOnboarding();
    expect(await page.textContent('[data-goal="eat-healthy"]')).toContain('2 times · Mark as done');

    await page.fill('.goal-form input[type=text]', 'Read 30');
    await page.fill('.goal-form input[type=number]', '45');
    await page.fill('.goal-form textarea >> nth=1', 'Example.ORG\nexample.org   \n');
    await page.click('button:has-text("Add goal")');
    await untilText(page, '[data-goal="read-30-2"]', '45 min · Focus session');

    await page.click('[data-goal="read-30-2"] button:has-text("Edit")');
    await page.fill('.goal-form input[type=text]', '');
    await page.selectOption('.goal-form select', 'food');
    expect(await page.locator('.goal-form input[type=number]').count()).toBe(0);
    await page.click('button:has-text("Done")');
    await untilText(page, '[data-goal="read-30-2"]', 'Read 30');

    await page.click('[data-goal="eat-healthy"] button:has-text("Edit")');
    await page.selectOption('.goal-form select', 'exercise');
    await page.click('button:has-text("Done")');

    await page.click(createButton);
    await until(() => shell.agentCalls('create_profile').length === 1, 'create_profile');
    const goals = (shell.agentCalls('create_profile')[0] as { config: { goals: unknown[] } }).config.goals;
    expect(goals[1]).toEqual({
      id: 'eat-healthy',
      title: 'Eat healthy',
      kind: 'habit',
      target_minutes: 0,
      target_count: 2,
      methods: ['pose_reps', 'honor_declaration'],
      weekdays: 127,
      apps: [],
      sites: [],
    });
    expect(goals[2]).toEqual({
      id: 'read-30-2',
      title: 'Read 30',
      kind: 'key',
      target_count: 1,
      weekdays: 127,
      target_minutes: 0,
      methods: ['food_photo', 'honor_declaration'],
      apps: [],
      sites: ['example.org'],
    });
  });
});

describe('join a profile', () => {
  it('shows the comparison number and stops asking once the view is gone', async () => {
    // Paused: the root's polls are counted, and the clock must not run on while the machine is slow.
    const { page, shell } = await openOnboarding('en-US', true);
    shell.handlers.pairing_join = () => ({ type: 'text', value: '042917' });
    await page.click('[role=tab]:has-text("Join a profile")');
    expect(await page.isDisabled('button:text-is("Join")')).toBe(true);
    await page.fill('textarea[name=pairing-code]', '  {"offer":1}  ');
    await page.click('button:text-is("Join")');
    await untilText(page, '.code', '042917');
    expect(shell.agentCalls('pairing_join')).toEqual([{ cmd: 'pairing_join', qr: '{"offer":1}', label: 'PC' }]);

    // The other device confirms: the root moves on to the next view.
    shell.agent = { core: status() };
    await page.clock.runFor(1_000);
    await untilText(page, 'h1', 'Today');
    const before = shell.agentCalls('status').length;
    await page.clock.runFor(30_000);
    await until(() => shell.agentCalls('status').length >= before + 30, 'the root polls');
    await settle();
    // Only the root's once-a-second polls: the join loop ended with the view.
    expect(shell.agentCalls('status').length - before).toBe(30);
  });

  it('leaves the join form and shows a refused code', async () => {
    const { page, shell } = await openOnboarding();
    shell.handlers.pairing_join = () => refusal('error.network');
    await page.click('[role=tab]:has-text("Join a profile")');
    await page.fill('textarea[name=pairing-code]', 'expired');
    await page.click('button:text-is("Join")');
    await untilText(page, '[role=alert]', 'No connection with your other devices.');
    expect(await page.locator('textarea[name=pairing-code]').count()).toBe(1);
  });
});

describe('screenshots', () => {
  for (const locale of ['en-US', 'es-ES']) {
    it(`onboarding in ${locale}`, async () => {
      const { page } = await openOnboarding(locale);
      await page.click('.row[role=group] button >> nth=3');
      for (const cell of [0, 4, 8, 5]) await page.click(`[data-cell="${cell}"]`);
      const lang = locale.slice(0, 2);
      await screenshot(page, `onboarding-${lang}-calma`);
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'nocturno'));
      await screenshot(page, `onboarding-${lang}-nocturno`);
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang);
    });
  }
});
