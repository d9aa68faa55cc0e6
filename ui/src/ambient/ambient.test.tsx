import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { shownToasts } from '../fixtures/toasts';
import type * as ShellStoreModule from '../permissions/shellStore';
import type * as ToastModule from '../lib/toast';
import type * as AmbientTasksPageModule from './AmbientTasksPage';
import { actionSummary, ageText, buildNewTask, newTaskId, suggestionTask, type AmbientTask } from './logic';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

describe('ambient task texts', () => {
  it.each([
    [42_999, '42s'], [59_999, '59s'], [60_000, '1m'], [5 * 60_000 + 1, '5m'], [3 * 3_600_000, '3h'], [2 * 86_400_000 + 5, '2d'], [-5, '0s'],
  ])('age of %i ms is %s', (ms, text) => expect(ageText(ms)).toBe(text));

  it.each([
    ['{"kind":"chat","prompt":"' + 'x'.repeat(100) + '"}', `Chat: "${'x'.repeat(90)}"`],
    ['{"kind":"disk_check","threshold_gb":5}', 'Disk-full guard · threshold 5GB'],
    ['{"kind":"hydrate_project"}', 'Pre-fetch git status + last chat + failing tests'],
    ['{"kind":"notify"}', 'notify action'],
    ['{"title":"x"}', 'custom action'],
    ['not json ' + 'y'.repeat(200), ('not json ' + 'y'.repeat(200)).slice(0, 120)],
  ])('summary of %s', (spec, text) => expect(actionSummary(spec)).toBe(text));

  it('makes ids and validates the dialog fields', () => {
    expect(newTaskId(1_700_000_000_000)).toBe('u_' + (1_700_000_000_000).toString(36));
    expect(newTaskId(35)).toBe('u_z');
    expect(buildNewTask({ name: '   ', kind: 'cron', spec: '0 17 * * *', prompt: 'x' }, 1)).toBeNull();
    expect(buildNewTask({ name: 'a', kind: 'file', spec: '  ', prompt: 'x' }, 1)).toBeNull();
    expect(buildNewTask({ name: ' Standup ', kind: 'focus', spec: ' cursor ', prompt: '   ' }, 36)).toEqual({
      id: 'u_10', name: 'Standup', trigger_kind: 'focus', trigger_spec: 'cursor', action_spec: '{"kind":"chat","prompt":""}', enabled: true, last_run_ts: null, runs_total: 0,
    });
    const sug = { id: 'sug_abc', proposed_name: 'Open editor', trigger_kind: 'focus', trigger_spec: 'code', category: 'open_app', verb: 'spawn', target_prefix: null, rationale: '' };
    expect(suggestionTask(sug)).toMatchObject({ id: 'sug_sug_abc', enabled: false, action_spec: JSON.stringify({ kind: 'chat', prompt: 'Run the pattern I usually do: spawn open_app ' }) });
  });
});

describe('AmbientTasksPage', () => {
  // The page of one page load.
  let useShellStore: typeof ShellStoreModule.useShellStore;
  let ToastHost: typeof ToastModule.ToastHost;
  let AmbientTasksPage: typeof AmbientTasksPageModule.AmbientTasksPage;
  beforeEach(async () => {
    vi.resetModules();
    ({ useShellStore } = await import('../permissions/shellStore'));
    ({ ToastHost } = await import('../lib/toast'));
    ({ AmbientTasksPage } = await import('./AmbientTasksPage'));
  });
  afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
  });

  it('creates a task through the dialog and shows it from the back end list', async () => {
    let tasks: AmbientTask[] = [];
    const sent: [string, unknown][] = [];
    useShellStore.setState({ ambient: [] });
    bridge.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      sent.push([cmd, args]);
      if (cmd === 'ambient_list') return [...tasks];
      if (cmd === 'perception_list_scopes') return [];
      if (cmd === 'perception_state') return { kill_switch: false, foreground_enabled: true };
      if (cmd === 'ambient_upsert') {
        tasks = [...tasks, (args as { task: AmbientTask }).task];
        return null;
      }
      throw `Command ${cmd} not found`;
    });
    render(<AmbientTasksPage />);
    await screen.findByText('No ambient tasks yet. Create one to have the agent act on its own.');
    fireEvent.click(screen.getByTestId('new-task'));
    fireEvent.click(screen.getByRole('button', { name: 'file' }));
    expect((screen.getByTestId('task-spec') as HTMLInputElement).value).toBe('~/Downloads');
    await act(async () => fireEvent.click(screen.getByTestId('task-create'))); // no name: nothing happens
    expect(sent.some(([c]) => c === 'ambient_upsert')).toBe(false);
    fireEvent.change(screen.getByTestId('task-name'), { target: { value: 'Sort downloads' } });
    await act(async () => fireEvent.click(screen.getByTestId('task-create')));
    await screen.findByTestId('ambient-row');
    expect(screen.getByTestId('ambient-row').textContent).toContain('→ Chat: "Summarize what I did today."');
    expect(screen.queryByRole('dialog')).toBeNull();
    const task = (sent.find(([c]) => c === 'ambient_upsert')![1] as { task: AmbientTask }).task;
    expect(task).toMatchObject({ name: 'Sort downloads', trigger_kind: 'file', trigger_spec: '~/Downloads', enabled: true });
    expect(task.id).toMatch(/^u_[0-9a-z]+$/);
    vi.restoreAllMocks();
  });

  it('says what the back end refused and shows an off task in words, not faded', async () => {
    const off: AmbientTask = { id: 'u_1', name: 'Nightly', trigger_kind: 'cron', trigger_spec: '0 3 * * *', action_spec: '{}', enabled: false } as AmbientTask;
    useShellStore.setState({ ambient: [off] });
    bridge.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'ambient_list') return [off];
      if (cmd === 'perception_list_scopes') return [];
      if (cmd === 'perception_state') return { kill_switch: false, foreground_enabled: true };
      if (cmd === 'ambient_toggle') throw 'perception store unavailable';
      throw `Command ${cmd} not found`;
    });
    render(
      <>
        <AmbientTasksPage />
        <ToastHost />
      </>,
    );
    const row = await screen.findByTestId('ambient-row');
    expect(row.style.opacity).toBe('');
    expect(row.textContent).toContain('Off');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Enable' })));
    await vi.waitFor(() => expect(shownToasts()).toContainEqual(['err', 'perception store unavailable']));
  });
});
