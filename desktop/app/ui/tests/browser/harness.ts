// Runs the built page in headless Chromium the way the desktop app shows it:
// served from dist/ on a loopback port with the app's content-security policy,
// Object.prototype frozen before any page script, and the shell's command
// path answering from fixtures kept on the Node side.

import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { SHELL_PATH } from '../../src/lib/transport';
import type { AgentStatus, Config, DeviceSeen, Goal, Status } from '../../src/lib/types';
import { REPLIES } from './replies.setup';

const ROOT = resolve(__dirname, '../..');
const DIST = join(ROOT, 'dist');
export const SCREENS = join(ROOT, 'dist-test', 'screens');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export async function serveDist(): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    let body: Buffer;
    try {
      if (!file.startsWith(DIST) || !statSync(file).isFile()) throw new Error('not found');
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': CSP,
    });
    res.end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return { server, origin: `http://127.0.0.1:${port}` };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Reply = Record<string, unknown>;
type Handler = (request: Record<string, unknown>) => Reply | Promise<Reply>;

/**
 * The agent's replies to one script of tests/replies/ (the script's file name
 * without ".json"), by step name, exactly as the core wrote them.
 */
export function agentReplies(script: string): Record<string, Reply> {
  return JSON.parse(readFileSync(join(REPLIES, `${script}.json`), 'utf8')) as Record<string, Reply>;
}

/** An agent error reply. */
export function refusal(code: string, cooldown = 0): Reply {
  return { type: 'error', code, message: `agent says ${code}`, cooldown_minutes: cooldown };
}

/** A shell failure: the shell answers {"err": text}. */
export class ShellFailure {
  constructor(readonly text: string) {}
}

/**
 * The desktop shell as the page sees it. `agent` holds the status replies
 * give; `handlers` answers agent commands; every call is recorded in order.
 */
export class FakeShell {
  agent: AgentStatus = { core: null };
  goals: Goal[] = [];
  role: string | null = null;
  config: Config | null = null;
  devices: DeviceSeen[] = [];
  calls: Call[] = [];
  handlers: Record<string, Handler> = {};
  /** Answers the shell's other commands by name; unlisted ones answer null. */
  native: Record<string, (args: Record<string, unknown>) => unknown> = {};

  /** Leaves every later status request unanswered, so the error line keeps what a view reported. */
  holdPolls(): void {
    this.handlers.status = () => new Promise<Reply>(() => undefined);
  }

  agentCalls(cmd?: string): Record<string, unknown>[] {
    return this.calls
      .filter((c) => c.cmd === 'agent')
      .map((c) => c.args.request as Record<string, unknown>)
      .filter((r) => cmd === undefined || r.cmd === cmd);
  }

  nativeCalls(): Call[] {
    return this.calls.filter((c) => c.cmd !== 'agent');
  }

  async answer(text: string): Promise<string> {
    const call = JSON.parse(text) as Call;
    this.calls.push(call);
    try {
      const value =
        call.cmd === 'agent'
          ? await this.agentReply(call.args.request as Reply)
          : ((await this.native[call.cmd]?.(call.args)) ?? null);
      return JSON.stringify({ ok: value });
    } catch (failure) {
      if (failure instanceof ShellFailure) return JSON.stringify({ err: failure.text });
      throw failure;
    }
  }

  private async agentReply(request: Reply): Promise<Reply> {
    const cmd = String(request.cmd);
    const handler = this.handlers[cmd];
    if (handler) return handler(request);
    switch (cmd) {
      case 'status':
        return { type: 'status', agent: this.agent };
      case 'today_goals':
        return { type: 'goals', goals: this.goals };
      case 'my_role':
        return { type: 'role', role: this.role };
      case 'active_config':
        return { type: 'config', config: this.config };
      case 'devices_seen':
        return { type: 'devices', devices: this.devices };
      default:
        return { type: 'ok' };
    }
  }
}

/** What the fake agent reports: its status, today's goals and the records views read. */
export interface Scene {
  /** The day's status; `agent` gives the rest of the status reply. */
  core?: Status | null;
  agent?: Omit<AgentStatus, 'core'>;
  goals?: Goal[];
  role?: string | null;
  config?: Config | null;
  devices?: DeviceSeen[];
}

/** A fake shell whose agent reports `scene`. */
export function shellFor(scene: Scene = {}): FakeShell {
  const shell = new FakeShell();
  shell.agent = { ...scene.agent, core: scene.core ?? null };
  shell.goals = scene.goals ?? [];
  shell.role = scene.role ?? null;
  shell.config = scene.config ?? null;
  shell.devices = scene.devices ?? [];
  return shell;
}

export interface Session {
  context: BrowserContext;
  page: Page;
  shell: FakeShell;
  errors: string[];
}

export interface OpenOptions {
  time: string | number;
  locale?: string;
  viewport?: { width: number; height: number };
  /** `webkit`: the other WebKit host (handlers `agent` and `native`) in place of the shell. */
  host?: 'shell' | 'webkit';
  /**
   * The page's clock stands at `time` until the test moves it: no real time
   * flows into it, so what the page shows does not depend on how fast the
   * machine runs the test. Timers and effects (which wait for a frame) run
   * only inside `page.clock.runFor`; `nextFrame` lets them run.
   */
  paused?: boolean;
}

/** The fake clock's start, an hour before a paused page's time: pausing moves it forward, never back. */
const PAUSE_LEAD_MS = 3_600_000;

/** Opens the page with a fresh fake shell and the fake clock set to `time`. */
export async function openPage(
  browser: Browser,
  origin: string,
  shell: FakeShell,
  { time, locale = 'en-US', viewport = { width: 1040, height: 720 }, host = 'shell', paused = false }: OpenOptions,
): Promise<Session> {
  const context = await browser.newContext({ locale, timezoneId: 'UTC', viewport });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.addInitScript(() => {
    Object.freeze(Object.prototype);
  });
  if (host === 'shell') {
    await page.route(`${origin}${SHELL_PATH}`, async (route) => {
      const request = route.request();
      if (request.method() !== 'POST') return route.fulfill({ status: 404 });
      await route.fulfill({ contentType: 'application/json', body: await shell.answer(request.postData() ?? '') });
    });
  } else {
    await page.exposeFunction('__tarnwickShell', (text: string) => shell.answer(text));
    await page.addInitScript(() => {
      const post = (window as unknown as { __tarnwickShell: (text: string) => Promise<string> }).__tarnwickShell;
      const call = async (cmd: string, args: unknown) => JSON.parse(await post(JSON.stringify({ cmd, args }))).ok;
      const handlers = {
        agent: {
          postMessage: async (text: string) => JSON.stringify(await call('agent', { request: JSON.parse(text) })),
        },
        native: {
          postMessage: (text: string) => {
            const { cmd, ...args } = JSON.parse(text);
            return call(`native:${cmd}`, args);
          },
        },
      };
      Object.defineProperty(window, 'webkit', { value: { messageHandlers: handlers } });
    });
  }
  if (paused) {
    const start = new Date(time).getTime();
    await page.clock.install({ time: start - PAUSE_LEAD_MS });
    await page.clock.pauseAt(start);
  } else {
    await page.clock.install({ time });
  }
  await page.goto(`${origin}/`);
  return { context, page, shell, errors };
}

/** On a paused page: the clock time a frame takes, after which the effects of the last render have run. */
export const FRAME_MS = 100;

/** Moves a paused page's clock over one frame, so that the last render's effects (a first poll, a timer's start) run. */
export async function nextFrame(page: Page) {
  await page.clock.runFor(FRAME_MS);
}

/**
 * Waits in real time until `check` holds; the page's own clock is fake. The
 * bound is generous because a loaded machine may take seconds to render: the
 * wait ends as soon as the condition holds.
 */
export async function until(check: () => boolean | Promise<boolean>, what = 'condition', ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Lets every reply in flight reach the page (real time), without moving the page's clock. */
export async function settle(ms = 150) {
  await new Promise((r) => setTimeout(r, ms));
}

/** The first match's text, or '' when nothing matches; never waits for an element that just went away. */
export async function textOf(page: Page, selector: string): Promise<string> {
  const [first] = await page.locator(selector).allTextContents();
  return (first ?? '').trim();
}

export async function untilText(page: Page, selector: string, text: string | RegExp) {
  await until(async () => {
    const found = await textOf(page, selector);
    return typeof text === 'string' ? found.includes(text) : text.test(found);
  }, `${selector} to show ${text}`);
}

/** Writes a full-page picture under dist-test/screens, with transitions off so a theme is drawn whole. */
export async function screenshot(page: Page, name: string) {
  mkdirSync(SCREENS, { recursive: true });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.screenshot({ path: join(SCREENS, `${name}.png`), fullPage: true });
}

export { DAY, at, config, goal, progress, status } from '../fixtures';

/** A promise with its resolver, for replies that finish when a test says so. */
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
