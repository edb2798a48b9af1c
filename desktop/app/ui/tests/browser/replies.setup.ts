// Before the browser tests: the agent's own replies to each script of
// tests/replies/, written by the core's command API (twk_page_replies, built
// with the C++ tree) into dist-test/replies/, where `agentReplies` reads them.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const ROOT = resolve(__dirname, '../..');
const SCRIPTS = join(ROOT, 'tests', 'replies');
export const REPLIES = join(ROOT, 'dist-test', 'replies');

export default function writeAgentReplies() {
  const tool = process.env.TWK_PAGE_REPLIES ?? resolve(ROOT, '../../../build/debug/desktop/app/twk_page_replies');
  if (!existsSync(tool)) {
    throw new Error(
      `${tool} is missing: build the C++ tree first (cmake --build --preset debug), ` +
        'or name the program in TWK_PAGE_REPLIES',
    );
  }
  mkdirSync(REPLIES, { recursive: true });
  for (const script of readdirSync(SCRIPTS).filter((name) => name.endsWith('.json'))) {
    execFileSync(tool, [join(SCRIPTS, script), join(REPLIES, script)], {
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
  }
}
