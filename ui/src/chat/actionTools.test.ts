import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type * as ActionToolsModule from './actionTools';
import { PREVIEW_READ_BYTES } from './approvals';
import type { ToolCallRef } from './providers';
import type { Toolset } from './tools';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

let previewFor: typeof ActionToolsModule.previewFor;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  ({ previewFor } = await import('./actionTools'));
  // The page in the window, which may read files for a preview.
  fakeBridge.isNativeShell.mockReturnValue(true);
});
afterEach(() => fakeBridge.reset());

const toolset: Toolset = {
  tools: [],
  kinds: new Map([
    ['file_write', 'action'],
    ['run_command', 'action'],
    ['memory_search', 'memory'],
  ]),
  actions: new Map(),
  plugins: new Map(),
};
const call = (name: string, args: unknown): ToolCallRef => ({
  id: 'c',
  type: 'function',
  function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args) },
});

// Answers of the back end by command; a function throws or answers as it likes.
function backEnd(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>): string[] {
  const asked: string[] = [];
  fakeBridge.invoke.mockImplementation(async (cmd, args) => {
    asked.push(cmd);
    const f = answers[cmd];
    return f ? f(args as Record<string, unknown> | undefined) : null;
  });
  return asked;
}

describe("an action's preview", () => {
  test.each([
    ['a command line', call('run_command', { command: 'ls' })],
    ['a memory tool', call('memory_search', { query: 'x' })],
    ['an append', call('file_write', { path: '/tmp/a', content: 'x', append: true })],
    ['an append said as text', call('file_write', { path: '/tmp/a', content: 'x', append: 'true' })],
    ['arguments that cannot be read', call('file_write', '{not json')],
    ['no path', call('file_write', { content: 'x' })],
  ])('%s reads nothing', async (_, c) => {
    const asked = backEnd({});
    await expect(previewFor(toolset, c)).resolves.toEqual({ previous: null, state: 'n/a' });
    expect(asked).toEqual([]);
  });

  // Browser mode reads no files: every write card said the file was outside the window's folders.
  test('in a browser nothing is asked and the preview says it is not available there', async () => {
    fakeBridge.isNativeShell.mockReturnValue(false);
    const asked = backEnd({ 'plugin:fs|exists': () => false });
    await expect(previewFor(toolset, call('file_write', { path: '/home/u/notes.txt', content: 'x' }))).resolves.toEqual({ previous: null, state: 'browser' });
    expect(asked).toEqual([]);
  });

  test('a write over something that is not a file never reads it', async () => {
    const asked = backEnd({ 'plugin:fs|stat': () => ({ isFile: false, size: 0 }) });
    await expect(previewFor(toolset, call('file_write', { path: '/tmp/fifo', content: 'x' }))).resolves.toEqual({ previous: null, state: 'not-file' });
    expect(asked).toEqual(['plugin:fs|stat']);
  });

  test('a large file shows its beginning and says its size; a small one only its text', async () => {
    const big = PREVIEW_READ_BYTES + 10;
    let size = big;
    const reads: unknown[] = [];
    backEnd({
      'plugin:fs|stat': () => ({ isFile: true, size }),
      'plugin:fs|read_text_file': (args) => {
        reads.push(args);
        return 'head';
      },
    });
    const c = call('file_write', { path: '/tmp/notes.txt', content: 'x' });
    await expect(previewFor(toolset, c)).resolves.toEqual({ previous: 'head', state: 'exists', size: big });
    expect(reads).toEqual([{ path: '/tmp/notes.txt', options: { maxBytes: PREVIEW_READ_BYTES } }]);
    size = 4;
    await expect(previewFor(toolset, c)).resolves.toEqual({ previous: 'head', state: 'exists' });
  });

  test.each([
    ['a file that does not exist is new', () => false, 'new'],
    ['one that cannot be looked at is unknown', () => {
      throw 'refused';
    }, 'unknown'],
  ])('%s', async (_, exists, state) => {
    backEnd({
      'plugin:fs|stat': () => {
        throw 'outside the scope';
      },
      'plugin:fs|read_text_file': () => {
        throw 'failed to read file';
      },
      'plugin:fs|exists': exists,
    });
    await expect(previewFor(toolset, call('file_write', { path: '/tmp/x', content: 'x' }))).resolves.toEqual({ previous: null, state });
  });
});
