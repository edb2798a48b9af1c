import { readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FakeShell, at, until, untilText } from './harness';
import { browserSuite } from './setup';

const suite = browserSuite();
const DIST = resolve(__dirname, '../../dist');

describe('the built page', () => {
  it('is exactly index.html, one script, one style sheet and the icon', () => {
    expect(readdirSync(DIST).sort()).toEqual(['assets', 'index.html', 'logo.png']);
    const assets = readdirSync(join(DIST, 'assets'));
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
    expect(assets).toHaveLength(2);
  });

  it('runs under the policy with a frozen Object.prototype', async () => {
    const shell = new FakeShell();
    const { page } = await suite.open(shell, { time: at(9) });
    await untilText(page, 'h1', 'Welcome to Tarnwick');
    expect(await page.evaluate(() => Object.isFrozen(Object.prototype))).toBe(true);

    // The icon is the app's own 256 x 256 picture.
    const size = await page.evaluate(async () => {
      const img = new Image();
      img.src = '/logo.png';
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    });
    expect(size).toEqual([256, 256]);
  });

  it('would not run an inline script nor load an outside image', async () => {
    const shell = new FakeShell();
    const { page, errors } = await suite.open(shell, { time: at(9) });
    await untilText(page, 'h1', 'Welcome to Tarnwick');
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = true';
      document.body.append(script);
      const img = document.createElement('img');
      img.src = 'http://127.0.0.2:9/x.png';
      document.body.append(img);
    });
    await until(() => errors.length >= 2, 'the policy to refuse both');
    expect(await page.evaluate(() => (window as unknown as { __inline?: boolean }).__inline)).toBeUndefined();
    expect(errors.every((e) => e.includes('Content Security Policy'))).toBe(true);
    errors.length = 0;
  });

  it('speaks the first preferred language that has a table', async () => {
    const shell = new FakeShell();
    const { page } = await suite.open(shell, { time: at(9), locale: 'es-MX' });
    await untilText(page, 'h1', 'Te damos la bienvenida a Tarnwick');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('es');
  });
});
