import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import {
  FakeShell,
  shellFor,
  ShellFailure,
  at,
  deferred,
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

const OFFER = '{"v":1,"profile":"p","addr":"192.168.1.20:47800","key":"k"}';

/** The dark modules of the fake QR picture. */
const QR_PATH = (() => {
  let path = '';
  for (let i = 0; i < 21; i++)
    for (let j = 0; j < 21; j++)
      if ((i * 7 + j * 3) % 5 < 2) path += `M${36 + j * 9} ${36 + i * 9}h9v9H${36 + j * 9}V${36 + i * 9}`;
  return path;
})();

/** A small picture in the shape the shell's QR command returns. */
function fakeQr(path = QR_PATH): string {
  return (
    '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="261" height="261" ' +
    `viewBox="0 0 261 261" shape-rendering="crispEdges"><rect x="0" y="0" width="261" height="261" fill="#fff"/><path fill="#000" d="${path}"/></svg>`
  );
}

/** The shell of a device with a profile, whose pairing offer is OFFER and whose poll answers from `polls`. */
function pairingShell(polls: (string | null)[] = []): FakeShell {
  const shell = shellFor({ core: status(), role: 'owner' });
  shell.handlers.pairing_offer = () => ({ type: 'text', value: OFFER });
  shell.handlers.pairing_poll = () => ({ type: 'maybe_text', value: polls.length > 0 ? polls.shift()! : null });
  shell.native.qr_svg = () => fakeQr();
  return shell;
}

/** Opens the pair view from home; `hold` leaves later polls unanswered so the error line stays. */
function openPair(shell: FakeShell, { hold = false, ...options }: Partial<OpenOptions> & { hold?: boolean } = {}) {
  return suite.openFromHome(shell, 'home.pair', 'main.pair', { time: at(10), ...options }, () => {
    if (hold) shell.holdPolls();
  });
}

const polls = (shell: FakeShell) => shell.agentCalls('pairing_poll').length;

async function untilCompared(page: Page) {
  await until(async () => (await page.locator('.pair .code').count()) === 1, 'the comparison');
}

describe('start-up', () => {
  it('draws nothing and never polls when the offer is not text', async () => {
    const shell = pairingShell();
    shell.handlers.pairing_offer = () => ({ type: 'ok' });
    const { page } = await openPair(shell);
    await settle();
    await page.clock.runFor(10_000);
    await settle();
    expect(await textOf(page, '.qr')).toBe('Generating code…');
    expect(await page.isDisabled('.copy')).toBe(true);
    expect(shell.calls.some((c) => c.cmd === 'qr_svg')).toBe(false);
    expect(polls(shell)).toBe(0);
  });

  it('shows the QR code, polls every 2 s and stops at the first number', async () => {
    const shell = pairingShell([null, null, '042917']);
    const { page } = await openPair(shell);
    await until(async () => (await page.locator('.qr svg.qr-picture').count()) === 1, 'the QR picture');
    expect(shell.calls.find((c) => c.cmd === 'qr_svg')?.args).toEqual({ text: OFFER });
    expect(await page.getAttribute('.qr-picture', 'viewBox')).toBe('0 0 261 261');
    expect(await page.getAttribute('.qr-picture path', 'd')).toBe(QR_PATH);
    expect(await page.getAttribute('.qr', 'aria-label')).toBe('Pairing QR code');

    for (let n = 1; n <= 3; n++) {
      await page.clock.runFor(2_000);
      await until(() => polls(shell) >= n, `poll ${n}`);
    }
    await untilCompared(page);
    expect(polls(shell)).toBe(3);
    expect(await textOf(page, '.pair h1')).toBe('Does the other device show this number?');
    expect(await textOf(page, '.pair .code')).toBe('042917');
    await page.clock.runFor(10_000);
    await settle();
    expect(polls(shell)).toBe(3);
  });

  it('keeps polling after a failed QR code, showing the failure where the code goes', async () => {
    const shell = pairingShell([null, '555001']);
    shell.native.qr_svg = () => {
      throw new ShellFailure('error.too_large');
    };
    const { page } = await openPair(shell, { hold: true });
    await untilText(page, '.qr', 'That text is too long.');
    await untilText(page, '[role=alert].toast', 'That text is too long.');
    expect(await page.isDisabled('.copy')).toBe(false);
    await page.clock.runFor(4_000);
    await untilCompared(page);
    expect(await textOf(page, '.pair .code')).toBe('555001');
  });

  it('draws nothing of an answer in another shape and keeps polling', async () => {
    const shell = pairingShell([null, '555001']);
    shell.native.qr_svg = () => fakeQr(`M36 36h9v9H36V36"/><image href="x" onerror="window.ran=1`);
    const { page } = await openPair(shell, { hold: true });
    await untilText(page, '.qr', 'Something went wrong. Please try again.');
    expect(await page.locator('.qr svg, .qr image').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { ran?: number }).ran)).toBeUndefined();
    await page.clock.runFor(4_000);
    await untilCompared(page);
  });

  it('stops at a failed poll and reports it', async () => {
    const shell = pairingShell();
    shell.handlers.pairing_poll = () => refusal('error.protocol');
    const { page } = await openPair(shell, { hold: true });
    await page.clock.runFor(2_000);
    await untilText(page, '[role=alert].toast', 'Something went wrong. Please try again.');
    await page.clock.runFor(10_000);
    await settle();
    expect(polls(shell)).toBe(1);
  });

  it('shows a missing local network with its own text', async () => {
    const shell = pairingShell();
    shell.handlers.pairing_offer = () => refusal('error.network');
    const { page } = await openPair(shell, { hold: true });
    await untilText(page, '[role=alert].toast', 'No connection with your other devices. It will retry.');
    expect(await textOf(page, '.qr')).toBe('Generating code…');
  });
});

describe('leaving and confirming', () => {
  it('cancels with Back and polls no more', async () => {
    const shell = pairingShell();
    const { page } = await openPair(shell);
    await page.clock.runFor(4_000);
    await until(() => polls(shell) === 2, 'two polls');
    await page.click('.pair-back');
    await until(async () => (await page.locator('.banner').count()) === 1, 'home');
    expect(shell.agentCalls('pairing_cancel')).toHaveLength(1);
    await page.clock.runFor(10_000);
    await settle();
    expect(polls(shell)).toBeLessThanOrEqual(3);
  });

  it('still closes when the cancel fails', async () => {
    const shell = pairingShell(['1']);
    shell.handlers.pairing_cancel = () => refusal('error.internal');
    const { page } = await openPair(shell);
    await page.clock.runFor(2_000);
    await untilCompared(page);
    await page.click('.pair-no');
    await until(async () => (await page.locator('.banner').count()) === 1, 'home');
  });

  it('sends one confirm on a double click and closes when it succeeds', async () => {
    const shell = pairingShell(['314159']);
    const answer = deferred<Record<string, unknown>>();
    shell.handlers.pairing_confirm = () => answer.promise;
    const { page } = await openPair(shell);
    await page.clock.runFor(2_000);
    await untilCompared(page);
    await page.dblclick('.pair-yes');
    await until(() => shell.agentCalls('pairing_confirm').length === 1, 'pairing_confirm');
    expect(await page.isDisabled('.pair-yes')).toBe(true);
    await settle();
    expect(shell.agentCalls('pairing_confirm')).toHaveLength(1);
    answer.resolve({ type: 'ok' });
    await until(async () => (await page.locator('.banner').count()) === 1, 'home');
  });

  it('keeps the comparison after a failed confirm', async () => {
    const shell = pairingShell(['314159']);
    shell.handlers.pairing_confirm = () => refusal('error.protocol');
    const { page } = await openPair(shell, { hold: true });
    await page.clock.runFor(2_000);
    await untilCompared(page);
    await page.click('.pair-yes');
    await untilText(page, '[role=alert].toast', 'Something went wrong.');
    expect(await page.isDisabled('.pair-yes')).toBe(false);
    expect(await textOf(page, '.pair .code')).toBe('314159');
  });
});

describe('copying the offer', () => {
  it('copies the offer text and says so', async () => {
    const shell = pairingShell();
    const { page } = await openPair(shell);
    await until(async () => !(await page.isDisabled('.copy')), 'the copy button');
    await page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', {
        value: async (text: string) => {
          document.body.dataset.copied = text;
        },
      });
    });
    await page.click('.copy');
    await untilText(page, '.copy', 'Code copied');
    expect(await page.getAttribute('body', 'data-copied')).toBe(OFFER);
  });

  it('reports a failed copy', async () => {
    const shell = pairingShell();
    const { page } = await openPair(shell, { hold: true });
    await until(async () => !(await page.isDisabled('.copy')), 'the copy button');
    await page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', { value: () => Promise.reject(new Error('denied')) });
    });
    await page.click('.copy');
    await untilText(page, '[role=alert].toast', 'Could not copy');
    expect(await textOf(page, '.copy')).toBe('Copy code (for another PC)');
  });
});

describe('screenshots', () => {
  it.each([
    ['en', 'en-US'],
    ['es', 'es-ES'],
  ])('code and comparison in both themes (%s)', async (lang, locale) => {
    for (const [theme, time] of [
      ['calma', at(10)],
      ['nocturno', at(22, 30)],
    ] as const) {
      const shell = pairingShell([null, '042917']);
      const { page, context } = await openPair(shell, { time, locale });
      await until(async () => (await page.locator('.qr svg.qr-picture').count()) === 1, 'the QR picture');
      await screenshot(page, `pair-code-${theme}-${lang}`);
      await page.clock.runFor(4_000);
      await untilCompared(page);
      await screenshot(page, `pair-compare-${theme}-${lang}`);
      await context.close();
    }
  });
});
