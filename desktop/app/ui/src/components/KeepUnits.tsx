// Text in which a figure is never parted from its unit at a line break
// ("quedan 3 min" may wrap before "3", never between "3" and "min").

const FIGURE_AND_UNIT = /\d+ (?:min|h|s)(?![\p{L}\d])/gu;

export function KeepUnits({ text }: { text: string }) {
  const parts = [];
  let last = 0;
  for (const match of text.matchAll(FIGURE_AND_UNIT)) {
    const at = match.index ?? 0;
    parts.push(text.slice(last, at), <span class="nobr">{match[0]}</span>);
    last = at + match[0].length;
  }
  parts.push(text.slice(last));
  // One element, so that a flex container (a button) sees one item, not one per part.
  return <span>{parts}</span>;
}
