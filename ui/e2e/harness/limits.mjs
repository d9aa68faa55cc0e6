// The limit of a wait for something that should happen soon, the same for every test suite: the
// C++ tests' kGenerousWait (tests/support/wait.hpp), read from there so the suites cannot drift
// apart. Only a fault reaches it; a busy machine (two cores, other work beside) does not.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const SOURCE = fileURLToPath(new URL('../../../tests/support/wait.hpp', import.meta.url));

function read() {
  const m = /kGenerousWait\{(\d+)\}/.exec(readFileSync(SOURCE, 'utf8'));
  if (!m) throw new Error(`kGenerousWait not found in ${SOURCE}`);
  return Number(m[1]);
}

export const GENEROUS_WAIT_MS = read();
