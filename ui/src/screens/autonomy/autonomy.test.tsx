import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type * as ShellStoreModule from '../../permissions/shellStore';
import type * as ToastModule from '../../lib/toast';
import type * as AutonomyScreenModule from './AutonomyScreen';
import { actionsOf, filterActions, outcomeOf } from './logic';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../../bridge', async (original) => ({
  ...(await original<typeof import('../../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

const ROWS = actionsOf([
  { id: 1, ts: 1, category: 'file_ops', verb: 'move', target: '/home/a.txt', risk: 'WRITE', approved: true, exit_code: 0 },
  { id: 2, ts: 2, category: 'run_command', verb: 'run', command: 'ls', risk: 'WRITE', approved: false },
  { id: 3, ts: 3, category: 'run_command', verb: 'run', command: 'make', risk: 'WRITE', approved: true, exit_code: 2 },
  { id: 4, ts: 4, category: 'file_ops', verb: 'delete', target: '/home/b', risk: 'WRITE', approved: true, error: 'not found' },
  { ts: 5, category: 'x' },
]);

describe('recent actions', () => {
  it('reads outcomes and filters by kind, outcome and text together', () => {
    expect(ROWS.map(outcomeOf)).toEqual(['done', 'refused', 'failed', 'failed']);
    const ids = (f: Parameters<typeof filterActions>[1]) => filterActions(ROWS, f).map((r) => r.id);
    expect(ids({ category: '', outcome: '', text: '' })).toEqual([1, 2, 3, 4]);
    expect(ids({ category: 'run_command', outcome: '', text: '' })).toEqual([2, 3]);
    expect(ids({ category: '', outcome: 'failed', text: '' })).toEqual([3, 4]);
    expect(ids({ category: 'file_ops', outcome: 'failed', text: 'NOT FOUND' })).toEqual([4]);
    expect(ids({ category: '', outcome: 'refused', text: 'make' })).toEqual([]);
    // A row in the marked form is searched as it is drawn, its typed backslashes single.
    const marked = actionsOf([{ id: 5, ts: 5, category: 'run_command', verb: 'shell', command: String.raw`printf "a\\tb\t"`, risk: 'WRITE', approved: true, form: 1 }]);
    expect(filterActions(marked, { category: '', outcome: '', text: String.raw`a\tb\t` }).map((r) => r.id)).toEqual([5]);
  });
});

describe('autonomy screen', () => {
  let calls: Array<[string, unknown]>;
  // The screen of one page load.
  let useShellStore: typeof ShellStoreModule.useShellStore;
  let ToastHost: typeof ToastModule.ToastHost;
  let AutonomyScreen: typeof AutonomyScreenModule.default;
  beforeEach(async () => {
    vi.resetModules();
    ({ useShellStore } = await import('../../permissions/shellStore'));
    ({ ToastHost } = await import('../../lib/toast'));
    ({ default: AutonomyScreen } = await import('./AutonomyScreen'));
    calls = [];
    useShellStore.setState({ scopes: [], ambient: [] });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    bridge.invoke.mockReset();
  });

  it('counts a grant down each second and revokes it only after asking', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const now = Date.now();
    let scopes = [{ category: 'file_ops', allow_until: now + 65_500, allow_paths: null, allow_pattern: null, note: 'x' }];
    bridge.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'perception_list_scopes') return scopes;
      if (cmd === 'perception_revoke_scope') scopes = [];
      if (cmd === 'perception_state') return { kill_switch: false, foreground_enabled: true };
      if (cmd === 'ambient_list') return [];
      return null;
    });
    render(
      <>
        <AutonomyScreen />
        <ToastHost />
      </>,
    );
    fireEvent.click(screen.getByRole('tab', { name: 'Scope grants' }));
    const timer = await screen.findByRole('timer', { name: 'File operations time left' });
    expect(timer.textContent).toBe('1:05');
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(timer.textContent).toBe('1:03');

    fireEvent.click(screen.getByRole('button', { name: 'Revoke File operations' }));
    const dialog = await screen.findByRole('dialog', { name: 'Revoke File operations?' });
    expect(calls.some(([c]) => c === 'perception_revoke_scope')).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Revoke' }));
    await screen.findByText(/No scope is granted/);
    expect(calls).toContainEqual(['perception_revoke_scope', { category: 'file_ops' }]);
  });
});
