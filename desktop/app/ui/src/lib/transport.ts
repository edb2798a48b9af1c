// The page's one road to its host. Two hosts exist:
//
// - The desktop shell (tarnwick-app), which serves the page: the page POSTs the
//   JSON text {"cmd":"<name>","args":{...}} to SHELL_PATH of its own origin
//   and the response's body is the JSON text {"ok":<value>} or
//   {"err":"<text>"}; the text is the failure the page shows.
// - A WebKit host outside this system that offers handlers named `agent` and
//   `native`; the page only posts to it.
//
// Every command name and argument the page sends to the desktop shell is
// written in this module, so the shell and the page agree in one place.

interface ScriptMessageHandler {
  postMessage(text: string): Promise<unknown> | unknown;
}

type Handlers = Record<string, ScriptMessageHandler | undefined>;

function messageHandlers(): Handlers | undefined {
  const webkit = (globalThis as { webkit?: { messageHandlers?: Handlers } }).webkit;
  return webkit?.messageHandlers;
}

function detectWebkitHost(): boolean {
  const handlers = messageHandlers();
  return handlers !== undefined && handlers.agent !== undefined && handlers.agent !== null;
}

/** Whether the page runs in the WebKit host (handlers `agent` and `native`); read once at load. */
export const hasWebkitHost: boolean = detectWebkitHost();

/** Posts the JSON text of `value` to the named handler and awaits its answer. */
export async function postToHost(handler: string, value: unknown): Promise<unknown> {
  const target = messageHandlers()?.[handler];
  if (!target) throw `no host handler ${handler}`;
  return await target.postMessage(JSON.stringify(value));
}

/** Where the desktop shell takes commands, on the page's own origin. */
export const SHELL_PATH = '/shell';

/** The desktop shell's commands and the arguments each takes. */
export interface ShellCommands {
  agent: { request: unknown };
  verify_on_pc: { goalId: string; method: string; targetMinutes: number };
  stop_verification: Record<string, never>;
  qr_svg: { text: string };
  lock_screen: Record<string, never>;
  window_show: Record<string, never>;
  window_set_focus: Record<string, never>;
  window_set_fullscreen: { on: boolean };
  window_set_always_on_top: { on: boolean };
}

export type ShellCommand = keyof ShellCommands;

/**
 * Calls one command of the desktop shell. Resolves with the command's value;
 * rejects with the shell's failure text (a plain string, as the page's error
 * texts are looked up from it).
 */
export async function shellInvoke<C extends ShellCommand>(cmd: C, args: ShellCommands[C]): Promise<unknown> {
  const response = await fetch(SHELL_PATH, { method: 'POST', body: JSON.stringify({ cmd, args }) });
  if (!response.ok) throw new Error('unexpected response');
  return readShellAnswer(await response.text());
}

/** Reads the shell's answer: {"ok":value} gives the value, {"err":text} throws the text. */
export function readShellAnswer(answer: unknown): unknown {
  let parsed: unknown = answer;
  if (typeof answer === 'string') {
    try {
      parsed = JSON.parse(answer);
    } catch {
      throw new Error('unexpected response');
    }
  }
  if (parsed !== null && typeof parsed === 'object') {
    const record = parsed as Record<string, unknown>;
    if (Object.prototype.hasOwnProperty.call(record, 'ok')) return record.ok;
    if (typeof record.err === 'string') throw record.err;
  }
  throw new Error('unexpected response');
}
