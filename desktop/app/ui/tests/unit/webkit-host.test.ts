import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

// The WebKit host is detected once, when the page's modules load, so the
// handlers must exist before the module is imported.
const posted: [string, unknown][] = [];
const handler = (name: string, answer: (value: unknown) => unknown) => ({
  postMessage: async (text: string) => {
    const value = JSON.parse(text);
    posted.push([name, value]);
    return answer(value);
  },
});

beforeAll(() => {
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: {
      agent: handler('agent', () =>
        JSON.stringify({ type: 'error', code: 'denied.wrong_state', message: 'm', cooldown_minutes: 0 }),
      ),
      native: handler('native', (value) => ((value as { cmd: string }).cmd === 'qr_svg' ? '<svg/>' : null)),
    },
  };
  vi.resetModules();
});

afterAll(() => {
  delete (globalThis as Record<string, unknown>).webkit;
});

describe('in the WebKit host', () => {
  it('posts agent requests as JSON text and reads the reply text', async () => {
    const api = await import('../../src/lib/api');
    expect(api.cameraAvailable).toBe(false);
    const failure = await api.agentRequest({ cmd: 'start_pass' }).catch((e) => e);
    expect(failure).toMatchObject({ code: 'denied.wrong_state' });
    expect(posted).toEqual([['agent', { cmd: 'start_pass' }]]);
  });

  it('sends native operations to the native handler', async () => {
    const api = await import('../../src/lib/api');
    posted.length = 0;
    await api.setShield(true);
    await api.showWindow();
    await api.lockScreen();
    await expect(api.renderQr('offer')).resolves.toBe('<svg/>');
    expect(posted).toEqual([
      ['native', { cmd: 'shield', on: true }],
      ['native', { cmd: 'show' }],
      ['native', { cmd: 'lock_screen' }],
      ['native', { cmd: 'qr_svg', text: 'offer' }],
    ]);
  });
});
