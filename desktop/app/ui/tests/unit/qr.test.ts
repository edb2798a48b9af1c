import { describe, expect, it } from 'vitest';
import { qrDrawing } from '../../src/lib/qr';

const head = (side: string) =>
  '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" ' +
  `width="${side}" height="${side}" viewBox="0 0 ${side} ${side}" shape-rendering="crispEdges">` +
  `<rect x="0" y="0" width="${side}" height="${side}" fill="#fff"/>`;
const picture = (side: string, path: string) => `${head(side)}<path fill="#000" d="${path}"/></svg>`;

describe('qrDrawing', () => {
  it('takes the side and the dark path of the shell picture', () => {
    expect(qrDrawing(picture('264', 'M32 32h8v8H32V32M48 32h8v8H48V32'))).toEqual({
      side: 264,
      path: 'M32 32h8v8H32V32M48 32h8v8H48V32',
    });
    expect(qrDrawing(picture('264', ''))).toEqual({ side: 264, path: '' });
  });

  it.each([
    ['markup in the path', picture('264', 'M32 32h8"/><script>alert(1)</script><path d="')],
    ['an attribute in the path', picture('264', 'M32 32" onload="alert(1)')],
    ['a path of other commands', picture('264', 'M32 32L0 0z')],
    ['a side that is no number', picture('1e3', 'M32 32h8v8H32V32')],
    ['a square that is no square', picture('264', 'M32 32h8v8H32V32').replace('0 0 264 264', '0 0 264 200')],
    ['no path', `${head('264')}</svg>`],
    ['no picture', 'error'],
  ])('gives nothing for %s', (_, svg) => {
    expect(qrDrawing(svg)).toBeNull();
  });
});
