import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type * as ShellStoreModule from '../permissions/shellStore';
import type * as ApprovalsModule from './approvals';
import type { ApprovalCard } from './approvals';
import type * as ApprovalCardModule from './ApprovalCard';
import { Markdown, PREVIEW_SANDBOX } from './Markdown';

// Lazily loaded parts (the maths, the map) arrive when a busy machine gets to them: every wait is for
// what the test expects, with limits only a fault reaches.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 120_000 });
configure({ asyncUtilTimeout: 60_000 });

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

afterEach(cleanup);

describe('Markdown', () => {
  test('tables, maths (loaded with the first reply that holds some) and code blocks with a copy button', async () => {
    const { container } = render(<Markdown text={'| a | b |\n|---|---|\n| 1 | 2 |\n\n$x^2$\n\n```ts\nconst a = 1;\n```'} />);
    expect(screen.getByRole('table')).toBeTruthy();
    await waitFor(() => expect(container.querySelector('.katex')).not.toBeNull());
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
    expect(container.querySelector('pre code')?.textContent).toBe('const a = 1;\n');
  });

  test('HTML from the model runs only in a sandboxed frame without the page origin', () => {
    const { container } = render(<Markdown text={'<img src="x" onerror="alert(1)">\n\n[x](javascript:alert(1))\n\n```html\n<script>parent.document.title="owned"</script>\n```'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('a')?.getAttribute('href') ?? '').not.toMatch(/javascript/i);
    expect(container.querySelector('iframe')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }));
    const frame = screen.getByTitle('HTML preview');
    expect(frame.getAttribute('sandbox')).toBe(PREVIEW_SANDBOX);
    expect(frame.getAttribute('sandbox')).not.toMatch(/allow-same-origin/);
  });
});

describe('approval card', () => {
  const base: Omit<ApprovalCard, 'status' | 'createdAt'> = {
    id: 'card_1',
    sessionId: 's',
    turnId: 't',
    askedBy: 'fix the config',
    verb: 'file_write',
    category: 'file_ops',
    risk: 'WRITE',
    command: 'orvu_file_write',
    args: { path: '/home/u/app.conf', content: 'a\nc\n' },
    commandLine: null,
    path: '/home/u/app.conf',
    cwd: null,
    content: 'a\nc\n',
    previous: 'a\nb\n',
    previousState: 'exists',
  };
  let scopes: unknown[] = [];
  // The cards of one page load.
  let useShellStore: typeof ShellStoreModule.useShellStore;
  let cardById: typeof ApprovalsModule.cardById;
  let requestApproval: typeof ApprovalsModule.requestApproval;
  let ApprovalCardView: typeof ApprovalCardModule.ApprovalCardView;
  beforeEach(async () => {
    localStorage.clear();
    vi.resetModules();
    ({ useShellStore } = await import('../permissions/shellStore'));
    ({ cardById, requestApproval } = await import('./approvals'));
    ({ ApprovalCardView } = await import('./ApprovalCard'));
    scopes = [];
    bridge.invoke.mockImplementation(async (cmd: string) => (cmd === 'perception_list_scopes' ? scopes : cmd === 'perception_state' ? { kill_switch: false } : []));
    useShellStore.setState({ killed: false, scopes: [] });
  });

  test('shows what it asks, a diff of an overwrite, and takes a rejection with its reason', async () => {
    const decision = requestApproval(base);
    render(<ApprovalCardView cardId="card_1" />);
    const card = screen.getByRole('region', { name: 'file_write' });
    expect(within(card).getByText('/home/u/app.conf')).toBeTruthy();
    expect(within(card).getByText('“fix the config”')).toBeTruthy();
    const diff = within(card).getByLabelText('Changes to the file').textContent ?? '';
    expect(diff).toContain('- b');
    expect(diff).toContain('+ c');
    expect(diff).toContain('  a');
    expect((within(card).getByRole('button', { name: 'Use active scope' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(card).getByRole('textbox', { name: 'Reason for rejecting (optional)' }), { target: { value: 'keep b' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Reject' }));
    expect(await decision).toEqual({ kind: 'reject', reason: 'keep b' });
    expect(cardById('card_1')?.status).toBe('rejected');
    expect(within(card).queryByRole('button', { name: 'Approve' })).toBeNull();
  });

  test('"Use active scope" shows the time left and approves with the scope token', async () => {
    scopes = [{ category: 'file_ops', allow_until: Date.now() + 30 * 60_000 + 5_000, allow_paths: null, allow_pattern: null, note: '' }];
    const decision = requestApproval(base);
    render(<ApprovalCardView cardId="card_1" />);
    const btn = await screen.findByRole('button', { name: /Use active scope/ });
    await vi.waitFor(() => expect(btn.textContent).toBe('Use active scope (30 min left)'), { timeout: 60_000 });
    expect((btn as HTMLButtonElement).disabled).toBe(false);
    await act(async () => fireEvent.click(btn));
    expect(await decision).toEqual({ kind: 'approve', token: 'scope:file_ops', by: 'scope' });
  });

  test('a command card shows the time limit the model asked for, or the default, readably', () => {
    const command = { ...base, verb: 'run_command', category: 'run_command', command: 'orvu_run_command', path: null, content: null, previous: null, previousState: 'n/a' as const };
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ program: 'sleep', args: ['20'], timeout_ms: 600_000 }, '10 min'],
      [{ program: 'make', args: [], timeout_ms: 90_500 }, '1 min 31 s'],
      [{ program: 'ls', args: [] }, '30 s (the default)'],
    ];
    for (const [n, [args, shown]] of cases.entries()) {
      const id = `card_cmd_${n}`;
      void requestApproval({ ...command, id, args, commandLine: `${String(args.program)} ${(args.args as string[]).join(' ')}` });
      render(<ApprovalCardView cardId={id} />);
      const card = screen.getByRole('region', { name: 'run_command' });
      const term = within(card).getByText('Time limit');
      expect(term.tagName).toBe('DT');
      expect(term.nextElementSibling?.textContent).toBe(shown);
      cleanup();
    }
    // Other actions have no time limit to show.
    void requestApproval(base);
    render(<ApprovalCardView cardId="card_1" />);
    expect(screen.queryByText('Time limit')).toBeNull();
  });

  test('the status line follows the card: running, done, failed, stopped, and stopped by the kill switch', async () => {
    const { approveCard, finishCard, STOPPED_BY_CANCEL, STOPPED_BY_KILL_SWITCH } = await import('./approvals');
    const journal = { id: 3, ts: 1, category: 'run_command', verb: 'shell', target: null, command: 'sleep 20', risk: 'WRITE', approved: true, scope_grant: null, exit_code: null, duration_ms: 1500, error: 'stopped by the kill switch', rollback: null };
    const cases: Array<[string, (id: string) => void, string]> = [
      ['waiting', () => {}, 'Waiting for your approval'],
      ['running', (id) => approveCard(id), 'Running…'],
      ['done', (id) => (approveCard(id), finishCard(id, { answer: { ok: true } })), 'Done'],
      ['failed', (id) => (approveCard(id), finishCard(id, { error: 'exit 3', failed: true })), 'Failed'],
      ['cancelled', (id) => (approveCard(id), finishCard(id, { stopped: STOPPED_BY_CANCEL })), 'Stopped'],
      ['killed mid-run', (id) => (approveCard(id), finishCard(id, { error: 'stopped by the kill switch', journal, failed: true, stopped: STOPPED_BY_KILL_SWITCH })), 'Stopped by the kill switch'],
      ['killed though it answered', (id) => (approveCard(id), finishCard(id, { answer: { ok: true }, journal, stopped: STOPPED_BY_KILL_SWITCH })), 'Stopped by the kill switch'],
    ];
    for (const [what, act_, shown] of cases) {
      const id = `card_${what.replace(/\W/g, '_')}`;
      void requestApproval({ ...base, id });
      render(<ApprovalCardView cardId={id} />);
      act(() => act_(id));
      const card = screen.getByRole('region', { name: 'file_write' });
      expect(within(card).getByRole('status').textContent, what).toBe(shown);
      expect(within(card).queryByText('Done') !== null, what).toBe(shown === 'Done');
      if (what.startsWith('killed')) {
        // What the back end answered and journalled stays on the card.
        expect(within(card).getByLabelText('Journal row').textContent).toContain('stopped by the kill switch');
      }
      cleanup();
    }
  });

  test('with the kill switch on, nothing can be approved', () => {
    useShellStore.setState({ killed: true });
    void requestApproval(base);
    render(<ApprovalCardView cardId="card_1" />);
    expect((screen.getByRole('button', { name: 'Approve' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
