import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  AgentError,
  agentRequest,
  configFromReply,
  getFamilyLists,
  getRole,
  getStatus,
  getTodayGoals,
  setShield,
} from '../../src/lib/api';
import { readShellAnswer, SHELL_PATH } from '../../src/lib/transport';

/** Stands in for the desktop shell: answers each command POSTed to its path from `answer` and records it. */
function installShell(answer: (message: { cmd: string; args: Record<string, unknown> }) => unknown) {
  const posted: { cmd: string; args: Record<string, unknown> }[] = [];
  vi.stubGlobal('fetch', async (path: string, init: RequestInit) => {
    if (path !== SHELL_PATH || init.method !== 'POST') return new Response('', { status: 404 });
    const message = JSON.parse(String(init.body));
    posted.push(message);
    return new Response(String(answer(message)));
  });
  return posted;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

const ok = (value: unknown) => JSON.stringify({ ok: value });

describe('readShellAnswer', () => {
  it('gives the ok value, throws the err text', () => {
    expect(readShellAnswer('{"ok":null}')).toBeNull();
    expect(readShellAnswer('{"ok":{"type":"ok"}}')).toEqual({ type: 'ok' });
    expect(() => readShellAnswer('{"err":"verify.failed: x"}')).toThrow();
    try {
      readShellAnswer('{"err":"verify.failed: x"}');
    } catch (failure) {
      expect(failure).toBe('verify.failed: x');
    }
  });

  it.each(['not json', '{}', '[]', '{"err":5}'])('rejects %j as unexpected', (text) => {
    expect(() => readShellAnswer(text)).toThrow('unexpected response');
  });
});

describe('agentRequest over the desktop shell', () => {
  it('posts the agent command with the request and returns the reply', async () => {
    const posted = installShell(() => ok({ type: 'ok' }));
    await expect(agentRequest({ cmd: 'start_pass' })).resolves.toEqual({ type: 'ok' });
    expect(posted).toEqual([{ cmd: 'agent', args: { request: { cmd: 'start_pass' } } }]);
  });

  it('turns an error reply into an AgentError', async () => {
    installShell(() => ok({ type: 'error', code: 'denied.cooldown', message: 'wait', cooldown_minutes: 12 }));
    const failure = await agentRequest({ cmd: 'start_pass' }).catch((e) => e);
    expect(failure).toBeInstanceOf(AgentError);
    expect(failure).toMatchObject({ code: 'denied.cooldown', cooldown_minutes: 12, message: 'wait' });
  });

  it('passes a shell failure through as its text', async () => {
    installShell(() => JSON.stringify({ err: 'the service does not answer: busy' }));
    await expect(agentRequest({ cmd: 'status' })).rejects.toBe('the service does not answer: busy');
  });

  it('fails on a refused request without reading its body as an answer', async () => {
    vi.stubGlobal('fetch', async () => new Response(ok({ type: 'ok' }), { status: 403 }));
    await expect(agentRequest({ cmd: 'status' })).rejects.toThrow('unexpected response');
  });

  it('fails getStatus on another reply type, and reads a missing role as null', async () => {
    installShell(() => ok({ type: 'ok' }));
    await expect(getStatus()).rejects.toThrow('unexpected response');
    await expect(getRole()).resolves.toBeNull();
  });

  it('asks for both family lists at once and empties a list of another type', async () => {
    installShell((m) => {
      const request = m.args.request as { cmd: string };
      return request.cmd === 'pending_requests'
        ? ok({ type: 'requests', requests: [{ request_id: 'r1' }] })
        : ok({ type: 'ok' });
    });
    await expect(getFamilyLists()).resolves.toEqual({ requests: [{ request_id: 'r1' }], alerts: [] });
  });
});

describe('setShield', () => {
  it('raises: on top, full screen, shown, focused, in that order', async () => {
    const posted = installShell(() => ok(null));
    await setShield(true);
    expect(posted).toEqual([
      { cmd: 'window_set_always_on_top', args: { on: true } },
      { cmd: 'window_set_fullscreen', args: { on: true } },
      { cmd: 'window_show', args: {} },
      { cmd: 'window_set_focus', args: {} },
    ]);
  });

  it('lowers: neither on top nor full screen', async () => {
    const posted = installShell(() => ok(null));
    await setShield(false);
    expect(posted.map((m) => [m.cmd, m.args.on])).toEqual([
      ['window_set_always_on_top', false],
      ['window_set_fullscreen', false],
    ]);
  });

  it('goes on after a failed step and reports the first failure', async () => {
    const posted = installShell((m) => (m.cmd === 'window_show' ? JSON.stringify({ err: 'no window' }) : ok(null)));
    await expect(setShield(true)).rejects.toBe('no window');
    expect(posted.map((m) => m.cmd)).toEqual([
      'window_set_always_on_top',
      'window_set_fullscreen',
      'window_show',
      'window_set_focus',
    ]);
  });
});

describe('goals as the agent writes them', () => {
  it('read the lists left out when empty as empty lists, and keep those written', async () => {
    installShell(() =>
      ok({
        type: 'goals',
        goals: [
          { id: 'read', title: 'Read', kind: 'key', target_minutes: 30, target_count: 1, methods: [], weekdays: 127 },
          {
            id: 'code',
            title: 'Code',
            kind: 'key',
            target_minutes: 0,
            target_count: 1,
            methods: [],
            weekdays: 127,
            sites: ['docs.example'],
          },
        ],
      }),
    );
    const goals = await getTodayGoals();
    expect(goals.map((g) => [g.apps, g.sites])).toEqual([
      [[], []],
      [[], ['docs.example']],
    ]);
  });

  it('read a configuration without goals lists or auth as such', () => {
    const config = configFromReply({ goals: [{ id: 'read', title: 'Read', apps: ['linux:exe:okular|okular'] }] });
    expect(config.goals[0]).toMatchObject({ apps: ['linux:exe:okular|okular'], sites: [] });
    expect('auth' in config).toBe(false);
  });
});
