/**
 * The QR picture of the shell's `qr_svg` answer, taken apart so that the page
 * draws it with elements of its own: the square's side and the path of the
 * dark modules, read with patterns that admit nothing but numbers and path
 * commands. No markup from the answer is ever parsed or put into the page.
 */
export interface QrDrawing {
  side: number;
  path: string;
}

const SIDE = /<svg [^>]*viewBox="0 0 (\d+) \1"/;
const DARK_PATH = /<path fill="#000" d="([MHVhv0-9 ]*)"\/><\/svg>$/;

/** The drawing of an SVG text in the shape `qr_svg` gives; null for any other text. */
export function qrDrawing(svg: string): QrDrawing | null {
  const side = SIDE.exec(svg);
  const path = DARK_PATH.exec(svg);
  if (!side || !path) return null;
  return { side: Number(side[1]), path: path[1] };
}
