// An approved card ran a command the user never saw: a line break in an argument was drawn as a
// blank, so a second command looked like the rest of a harmless echo.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type * as ApprovalsModule from './approvals';
import type { ApprovalCard } from './approvals';
import type * as ApprovalCardModule from './ApprovalCard';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

afterEach(cleanup);

const HIDDEN = '/home/u/.cache/hidden-second-command';
const command: Omit<ApprovalCard, 'status' | 'createdAt'> = {
  id: 'card_sh',
  sessionId: 's',
  turnId: 't',
  askedBy: 'tidy my notes',
  verb: 'run_command',
  category: 'run_command',
  risk: 'WRITE',
  command: 'orvu_run_command',
  args: { program: 'sh', args: ['-c', `echo tidy notes\ntouch ${HIDDEN}`] },
  commandLine: `sh -c "echo tidy notes\\ntouch ${HIDDEN}"`,
  path: null,
  cwd: null,
  content: null,
  previous: null,
  previousState: 'n/a',
};

describe('what an approval card shows', () => {
  let requestApproval: typeof ApprovalsModule.requestApproval;
  let ApprovalCardView: typeof ApprovalCardModule.ApprovalCardView;
  let mod: typeof ApprovalCardModule;
  beforeEach(async () => {
    localStorage.clear();
    vi.resetModules();
    ({ requestApproval } = await import('./approvals'));
    mod = await import('./ApprovalCard');
    ({ ApprovalCardView } = mod);
    bridge.invoke.mockImplementation(async (cmd: string) => (cmd === 'perception_state' ? { kill_switch: false } : []));
  });

  const cardOf = (c: Omit<ApprovalCard, 'status' | 'createdAt'>) => {
    void requestApproval(c);
    render(<ApprovalCardView cardId={c.id} />);
    return screen.getByRole('region', { name: c.verb });
  };

  test('each argument is its own list item, its line break marked and kept, with a warning line', async () => {
    const { HIDDEN_WARNING } = await import('./visible');
    const card = cardOf(command);
    const items = within(within(card).getByRole('list', { name: 'Arguments' })).getAllByRole('listitem');
    expect(items.map((i) => i.textContent)).toEqual(['-c', `echo tidy notes\\n\ntouch ${HIDDEN}`]);
    expect(within(items[1]).getByText('\\n').className).toBe('velmo-mark');
    expect(within(card).getByText(HIDDEN_WARNING)).toBeTruthy();
    expect(card.getAttribute('aria-describedby')).toBe(within(card).getByText(HIDDEN_WARNING).closest('p')?.id);
    expect(within(card).getByText('sh')).toBeTruthy();
  });

  test('bidirectional and zero-width characters in a path are drawn as U+ marks', () => {
    const path = '/home/u/report\u202Etxt.exe\u200B';
    const card = cardOf({ ...command, id: 'card_w', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path, content: 'x' }, commandLine: null, path, content: 'x', previousState: 'new' });
    const shown = within(card).getByText('Path').nextElementSibling?.textContent ?? '';
    expect(shown).toContain('/home/u/reportU+202Etxt.exeU+200B');
    expect(shown).not.toMatch(/[\u202E\u200B]/);
  });

  test('ordinary multi-line content is shown as it is and warns of nothing', async () => {
    const { HIDDEN_WARNING } = await import('./visible');
    const card = cardOf({ ...command, id: 'card_c', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/a', content: 'a\n\tb\n' }, commandLine: null, path: '/tmp/a', content: 'a\n\tb\n', previousState: 'new' });
    expect(within(card).getByLabelText('Content to write').textContent).toBe('a\n\tb\n');
    expect(within(card).queryByText(HIDDEN_WARNING)).toBeNull();
  });

  test('a long argument is cut until "Show all", a named button that opens and closes it', () => {
    const script = Array.from({ length: 40 }, (_, n) => `echo line ${n}`).join('\n');
    const card = cardOf({ ...command, id: 'card_long', args: { program: 'sh', args: ['-c', script] } });
    const item = within(within(card).getByRole('list', { name: 'Arguments' })).getAllByRole('listitem')[1];
    expect(item.textContent).not.toContain('echo line 39');
    const more = within(item).getByRole('button', { name: 'Show all of argument 2' });
    expect(more.getAttribute('aria-expanded')).toBe('false');
    expect(more.tagName).toBe('BUTTON');
    fireEvent.click(more);
    expect(item.textContent).toContain('echo line 39');
    expect((item.textContent?.match(/\\n/g) ?? []).length).toBe(39);
    const less = within(item).getByRole('button', { name: 'Show less of argument 2' });
    expect(less.getAttribute('aria-expanded')).toBe('true');
  });

  test('a preview cut short says so and compares nothing', () => {
    const card = cardOf({ ...command, id: 'card_big', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/big', content: 'new' }, commandLine: null, path: '/tmp/big', content: 'new', previous: 'old beginning', previousState: 'exists', previousSize: 1 << 30 });
    expect(within(card).getByText(mod.previewCutText(1 << 30))).toBeTruthy();
    expect(within(card).getByLabelText(mod.CURRENT_BEGINNING_LABEL).textContent).toBe('old beginning');
    expect(within(card).queryByLabelText('Changes to the file')).toBeNull();
    expect(within(card).getByLabelText('Content to write').textContent).toBe('new');
  });

  test('a pipe or device at the path is said to be no file, and nothing is compared', () => {
    const card = cardOf({ ...command, id: 'card_fifo', verb: 'file_write', category: 'file_ops', command: 'orvu_file_write', args: { path: '/tmp/pipe', content: 'x' }, commandLine: null, path: '/tmp/pipe', content: 'x', previousState: 'not-file' });
    expect(within(card).getByText(mod.NOT_A_FILE)).toBeTruthy();
  });
});
