// Prints the gzip size of the built script and style sheet against their
// budgets; exits with 1 when either is over. Run after `npm run build`.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const assets = new URL('../dist/assets/', import.meta.url).pathname;
const budgets = { '.js': 80 * 1024, '.css': 15 * 1024 };

let over = false;
for (const [ext, budget] of Object.entries(budgets)) {
  const files = readdirSync(assets).filter((name) => name.endsWith(ext));
  if (files.length !== 1) {
    console.error(`expected one ${ext} file in dist/assets, found ${files.length}`);
    process.exit(1);
  }
  const gzipped = gzipSync(readFileSync(join(assets, files[0])), { level: 9 }).length;
  const fits = gzipped <= budget;
  over ||= !fits;
  console.log(
    `${files[0]}: ${(gzipped / 1024).toFixed(1)} KiB gzip (budget ${budget / 1024} KiB) ${fits ? 'ok' : 'OVER'}`,
  );
}
process.exit(over ? 1 : 0);
