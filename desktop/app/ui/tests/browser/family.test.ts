import { describe, expect, it } from 'vitest';
import type { FamilyAlertView, PendingRequest, Status } from '../../src/lib/types';
import {
  FakeShell,
  shellFor,
  at,
  deferred,
  progress,
  refusal,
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

const REQUESTS: PendingRequest[] = [
  { request_id: 'r1', what: { what: 'extra_permit', minutes: 15 }, at_ms: at(9, 5) },
  { request_id: 'r2', what: { what: 'later_bedtime', minutes: 30 }, at_ms: at(9, 10) },
];

const ALERTS: FamilyAlertView[] = [
  { at_ms: at(8), alert: { alert: 'tamper', what: 'clock_changed' }, device_label: 'Desk PC' },
  { at_ms: at(8, 30), alert: { alert: 'emergency' }, device_label: 'Desk PC' },
  { at_ms: at(9), alert: { alert: 'granted', what: { ask: 'rest_day' } }, device_label: 'Desk PC' },
  { at_ms: at(9, 30), alert: { alert: 'blocked_sites', count: 1 }, device_label: 'Desk PC' },
  { at_ms: at(9, 45), alert: { alert: 'blocked_sites', count: 4 }, device_label: 'Laptop' },
];

function familyShell(core: Status = status()): FakeShell {
  const shell = shellFor({ core, role: 'minor' });
  const requests = [...REQUESTS];
  shell.handlers.pending_requests = () => ({ type: 'requests', requests });
  shell.handlers.family_alerts = () => ({ type: 'alerts', alerts: ALERTS });
  shell.handlers.family_request = (request) => {
    requests.push({
      request_id: `r${requests.length + 1}`,
      what: request.what as PendingRequest['what'],
      at_ms: at(10),
    });
    return { type: 'ok' };
  };
  return shell;
}

function openFamily(shell: FakeShell, options: Partial<OpenOptions> = {}) {
  return suite.openFromHome(shell, 'home.your_guardian', 'main.family', { time: at(10), ...options });
}

const items = async (page: import('playwright-core').Page, list: string) =>
  (await page.locator(`.family ${list} li`).allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());

describe('lists', () => {
  it('asks for both lists at once and shows every kind of request and alert', async () => {
    const shell = familyShell();
    const answer = deferred<void>();
    const requests = shell.handlers.pending_requests;
    shell.handlers.pending_requests = async (r) => {
      await answer.promise;
      return requests(r);
    };
    const { page } = await openFamily(shell);
    await until(() => shell.agentCalls('family_alerts').length === 1, 'family_alerts');
    expect(shell.agentCalls('pending_requests')).toHaveLength(1);
    expect(await page.locator('.family .alerts').count()).toBe(0);
    answer.resolve();

    await until(async () => (await items(page, '.requests')).length === 2, 'the requests');
    expect(await items(page, '.requests')).toEqual([
      '15 more min · Tue, Mar 10, 09:05 AM',
      'Sleep 30 min later · Tue, Mar 10, 09:10 AM',
    ]);
    expect(await items(page, '.alerts')).toEqual([
      'The device time was changed · Tue, Mar 10, 08:00 AM · Desk PC',
      'The emergency was used · Tue, Mar 10, 08:30 AM · Desk PC',
      'Granted without network (code or the guardian in person) · Tue, Mar 10, 09:00 AM · Desk PC',
      '1 site blocked by category (never which one) · Tue, Mar 10, 09:30 AM · Desk PC',
      '4 sites blocked by category (never which ones) · Tue, Mar 10, 09:45 AM · Laptop',
    ]);
  });

  it('refreshes every 30 s and keeps both lists when a refresh fails', async () => {
    const shell = familyShell();
    const { page } = await openFamily(shell);
    await until(async () => (await items(page, '.alerts')).length === 5, 'the alerts');
    shell.handlers.family_alerts = () => refusal('error.storage');
    shell.holdPolls();
    await page.clock.runFor(30_000);
    await until(() => shell.agentCalls('family_alerts').length >= 2, 'a refresh');
    await untilText(page, '[role=alert].toast', 'The data on this device could not be read or saved.');
    expect(await items(page, '.alerts')).toHaveLength(5);
    expect(await items(page, '.requests')).toHaveLength(2);
  });

  it('shows an empty day and no alerts', async () => {
    const shell = familyShell(status({ goals: [] }));
    shell.handlers.family_alerts = () => ({ type: 'alerts', alerts: [] });
    shell.handlers.pending_requests = () => ({ type: 'nothing' });
    const { page } = await openFamily(shell);
    await untilText(page, '.family .mirror', 'No alerts in the last 7 days.');
    expect(await textOf(page, '.family .today')).toBe('Today: 0 of 0 goals done · 3 passes available.');
    expect(await page.locator('.family .requests').count()).toBe(0);
  });

  it('follows the day in its progress line', async () => {
    const goals = [progress('a', { completed: true }), progress('b')];
    const { page } = await openFamily(familyShell(status({ goals, permits_left: 1 })));
    expect(await textOf(page, '.family .today')).toBe('Today: 1 of 2 goals done · 1 pass available.');
  });
});

describe('asking', () => {
  it('sends a trimmed site, empties the field and lists the new request', async () => {
    const shell = familyShell();
    const { page } = await openFamily(shell);
    const field = '.site-form input';
    await page.fill(field, '   ');
    expect(await page.isDisabled('.ask-site')).toBe(true);
    await page.fill(field, '  example.org  ');
    await page.click('.ask-site');
    await untilText(page, '.family .sent', 'Sent: Allow example.org during focus. Your guardian gets a notification.');
    expect(shell.agentCalls('family_request')).toEqual([
      { cmd: 'family_request', what: { what: 'add_site', domain: 'example.org' } },
    ]);
    expect(await page.inputValue(field)).toBe('');
    await until(async () => (await items(page, '.requests')).length === 3, 'the new request');
    expect((await items(page, '.requests'))[2]).toMatch(/^Allow example.org during focus · /);
  });

  it('sends with the Enter key and asks for 15 minutes and a rest day', async () => {
    const shell = familyShell();
    const { page } = await openFamily(shell);
    await page.fill('.site-form input', 'school.example');
    await page.press('.site-form input', 'Enter');
    await until(() => shell.agentCalls('family_request').length === 1, 'the site request');
    await until(async () => !(await page.isDisabled('.ask-extra')), 'sending to end');
    await page.click('.ask-extra');
    await untilText(page, '.family .sent', 'Sent: 15 more min.');
    await until(async () => !(await page.isDisabled('.ask-rest')), 'sending to end');
    await page.click('.ask-rest');
    await untilText(page, '.family .sent', 'Sent: Rest day.');
    expect(shell.agentCalls('family_request').map((r) => r.what)).toEqual([
      { what: 'add_site', domain: 'school.example' },
      { what: 'extra_permit', minutes: 15 },
      { what: 'rest_day' },
    ]);
  });

  it('disables every way to ask while one request is under way', async () => {
    const shell = familyShell();
    const answer = deferred<Record<string, unknown>>();
    shell.handlers.family_request = () => answer.promise;
    const { page } = await openFamily(shell);
    await page.fill('.site-form input', 'example.org');
    await page.click('.ask-extra');
    await until(async () => await page.isDisabled('.ask-extra'), 'sending');
    for (const button of ['.ask-extra', '.ask-rest', '.ask-site']) expect(await page.isDisabled(button)).toBe(true);
    await page.press('.site-form input', 'Enter');
    await settle();
    expect(shell.agentCalls('family_request')).toHaveLength(1);
    answer.resolve({ type: 'ok' });
    await until(async () => !(await page.isDisabled('.ask-rest')), 'sending to end');
  });

  it('keeps the field and the last sent line after a refusal', async () => {
    const shell = familyShell();
    const { page } = await openFamily(shell);
    await page.click('.ask-rest');
    await untilText(page, '.family .sent', 'Sent: Rest day.');
    shell.handlers.family_request = () => refusal('denied.invalid_domain');
    shell.holdPolls();
    await page.fill('.site-form input', 'not a site');
    await page.click('.ask-site');
    await untilText(page, '[role=alert].toast', 'That is not a valid website address.');
    expect(await page.inputValue('.site-form input')).toBe('not a site');
    expect(await textOf(page, '.family .sent')).toBe('Sent: Rest day. Your guardian gets a notification.');
  });
});

describe('screenshots', () => {
  it.each([
    ['en', 'en-US'],
    ['es', 'es-ES'],
  ])('both themes (%s)', async (lang, locale) => {
    for (const [theme, time] of [
      ['calma', at(10)],
      ['nocturno', at(22, 30)],
    ] as const) {
      const goals = [progress('a', { completed: true }), progress('b')];
      const { page, context } = await openFamily(familyShell(status({ goals })), { time, locale });
      await until(async () => (await items(page, '.alerts')).length === 5, 'the alerts');
      await page.click('.ask-rest');
      await until(async () => (await page.locator('.family .sent').count()) === 1, 'the sent line');
      await screenshot(page, `family-${theme}-${lang}`);
      await context.close();
    }
  });
});
