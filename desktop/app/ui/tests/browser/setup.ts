import type { Server } from 'node:http';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { FakeShell, launchChromium, openPage, serveDist, type OpenOptions, type Session } from './harness';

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

  return {
    async open(shell: FakeShell, options: OpenOptions): Promise<Session> {
      const session = await openPage(browser, origin, shell, options);
      sessions.push(session);
      return session;
    },
  };
}
