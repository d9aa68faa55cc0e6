import { describe, expect, it } from 'vitest';

import { COMMAND_LIST } from './command-list';
import { argsTemplate, COMMANDS, findCommand, unknownArgEntries } from './commands';

describe('command console list', () => {
  it('holds every command of the generated list once, with its mode', () => {
    expect(COMMANDS.map((c) => [c.name, c.async])).toEqual(COMMAND_LIST.map(([n, a]) => [n, a]));
    expect(new Set(COMMANDS.map((c) => c.name)).size).toBe(COMMANDS.length);
  });

  it('names only known commands in its argument table', () => {
    expect(unknownArgEntries()).toEqual([]);
  });

  it('builds templates from the argument table', () => {
    expect(argsTemplate(findCommand('ambient_toggle')!)).toBe('{\n  "id": "",\n  "enabled": false\n}');
    expect(findCommand('orvu_is_killed')?.args).toEqual([]);
  });
});
