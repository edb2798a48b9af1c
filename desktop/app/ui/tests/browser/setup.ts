import type { Server } from 'node:http';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Page } from 'playwright-core';
import en from '../../src/locales/en.json';
import es from '../../src/locales/es.json';
import {
  FakeShell,
  launchChromium,
  openPage,
  serveDist,
  shellFor,
  until,
  type OpenOptions,
  type Scene,
  type Session,
} from './harness';

/** One browser and one server per test file; each test opens its own page. */
export function browserSuite() {
  let server: Server;
  let origin = '';
  let browser: Browser;
  const sessions: Session[] = [];

  beforeAll(async () => {
    ({ server, origin } = await serveDist());
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => server?.close(done));
  });

  afterEach(async () => {
    for (const session of sessions.splice(0)) {
      await session.context.close();
      // The page ran under the policy with a frozen prototype: nothing may have failed.
      expect(session.errors).toEqual([]);
    }
  });

  const open = async (shell: FakeShell, options: OpenOptions): Promise<Session> => {
    const session = await openPage(browser, origin, shell, options);
    sessions.push(session);
    return session;
  };

  return {
    open,
    /**
     * Opens the page on a fake agent that reports `scene` and waits until
     * `shown` (a selector) is on the page.
     */
    async openScene(scene: Scene, shown: string, options: OpenOptions): Promise<Session> {
      const session = await open(shellFor(scene), options);
      await untilShown(session.page, shown);
      return session;
    },
    /**
     * Opens the page on `shell`, then the view behind home's navigation item
     * `navKey` (a locale key, read in the options' language), and waits until
     * `shown` is on the page. `before` runs once the item is there.
     */
    async openFromHome(
      shell: FakeShell,
      navKey: string,
      shown: string,
      options: OpenOptions,
      before?: () => void,
    ): Promise<Session> {
      const session = await open(shell, options);
      const table: Record<string, string> = options.locale?.startsWith('es') ? es : en;
      const item = session.page.getByRole('button', { name: table[navKey] });
      await item.waitFor();
      before?.();
      await item.click();
      await untilShown(session.page, shown);
      return session;
    },
  };
}

/** Waits until `selector` matches something on the page. */
export async function untilShown(page: Page, selector: string) {
  await until(async () => (await page.locator(selector).count()) > 0, selector);
}
