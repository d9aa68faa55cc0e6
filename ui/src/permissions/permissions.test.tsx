import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { activeScopes, approvalIsHigh, approvalPercent, PERMISSION_CATEGORIES, presetGrant, remainingText, type ScopeGrant } from './logic';
import { PermissionCenter } from './PermissionCenter';
import { useShellStore } from './shellStore';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

const H = 3_600_000;
const grant = (category: string, allow_until: number, allow_paths: string | null = null): ScopeGrant => ({
  category, allow_until, allow_paths, allow_pattern: null, note: '',
});

describe('remaining time and active scopes', () => {
  it.each([
    [2 * H + 5 * 60_000, '2h 5m'],
    [45 * 60_000 + 59_000, '45m'],
    [59_000, '0m'],
    [H, '1h 0m'],
    [24 * H + 1, '24h 0m'],
  ])('%i ms reads %s', (ms, text) => expect(remainingText(ms)).toBe(text));

  it('keeps, per category, the last grant that has not ended', () => {
    const now = 1_000_000;
    const scopes = [grant('file_ops', now + 5 * H), grant('file_ops', now + H), grant('open_app', now), grant('run_command', now - 1), grant('run_command', now + 1)];
    const active = activeScopes(scopes, now);
    expect(active.get('file_ops')?.allow_until).toBe(now + H);
    expect(active.has('open_app')).toBe(false); // allow_until must be strictly later than now
    expect(active.get('run_command')?.allow_until).toBe(now + 1);
  });

  it('grants from presets with the page note, and rates at 0.8 count as high', () => {
    expect(presetGrant('file_ops', 8, 10)).toEqual({ category: 'file_ops', allow_until: 10 + 8 * H, allow_paths: null, allow_pattern: null, note: 'Granted via Permission Center · 8h' });
    expect([approvalIsHigh(0.8), approvalIsHigh(0.79), approvalPercent(0.845), approvalPercent(0.125)]).toEqual([true, false, '85%', '13%']);
    expect(PERMISSION_CATEGORIES.map((c) => c.key)).toEqual(['read_only', 'file_ops', 'open_app', 'run_command', 'kill_process', 'ui_control', 'service_control']);
  });
});

describe('PermissionCenter against a scripted back end', () => {
  let calls: [string, unknown][];
  let backend: { killed: boolean; fg: boolean; scopes: ScopeGrant[]; refuseKill: string | null };

  beforeEach(() => {
    calls = [];
    backend = { killed: false, fg: true, scopes: [], refuseKill: null };
    useShellStore.setState({ scopes: [], killed: false, perceptionEnabled: false, ambient: [] });
    bridge.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      switch (cmd) {
        case 'perception_state':
          return { kill_switch: backend.killed, foreground_enabled: backend.fg, watch_enabled: false };
        case 'perception_list_scopes':
          return [...backend.scopes];
        case 'ambient_list':
          return [];
        case 'orvu_set_killed':
          if (backend.refuseKill) throw backend.refuseKill;
          backend.killed = (args as { killed: boolean }).killed;
          return null;
        case 'perception_grant_scope':
          backend.scopes.push((args as { grant: ScopeGrant }).grant);
          return null;
        case 'perception_revoke_scope':
          backend.scopes = backend.scopes.filter((s) => s.category !== (args as { category: string }).category);
          return null;
        default:
          throw `Command ${cmd} not found`;
      }
    });
  });
  afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
    vi.useRealTimers();
  });

  it('shows the kill switch as the back end answers, and a refused change as an error', async () => {
    render(<PermissionCenter />);
    await screen.findByText('Orvu is active');
    await act(async () => fireEvent.click(screen.getByTestId('kill-button')));
    expect(screen.getByTestId('kill-state').textContent).toBe('Orvu is paused');
    expect(calls.filter(([c]) => c === 'orvu_set_killed')).toEqual([['orvu_set_killed', { killed: true }]]);

    backend.refuseKill = 'journal not ready';
    await act(async () => fireEvent.click(screen.getByTestId('kill-button')));
    // Still paused: the back end did not change, and the page says why.
    expect(screen.getByTestId('kill-state').textContent).toBe('Orvu is paused');
    expect(screen.getByRole('alert').textContent).toBe('journal not ready');
  });

  it('grants a preset, lists it with its remaining time and revokes it; no world command leaves the browser', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000_000);
    render(<PermissionCenter />);
    const row = await screen.findByTestId('category-open_app');
    await act(async () => fireEvent.click(row.querySelector('button')!)); // +1h
    expect(calls.find(([c]) => c === 'perception_grant_scope')?.[1]).toEqual({ grant: presetGrant('open_app', 1, 5_000_000) });
    expect((await screen.findByTestId('scope-line')).textContent).toBe('✓ Scope active — expires in 1h 0m');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Revoke Launch applications' })));
    await vi.waitFor(() => expect(screen.queryByTestId('scope-line')).toBeNull());
    expect(calls.some(([c]) => c.startsWith('feedback_'))).toBe(false);
    // The READ row offers neither presets nor Revoke.
    expect(screen.getByTestId('category-read_only').textContent).toContain('always on');
    expect(screen.getByTestId('category-read_only').querySelectorAll('button')).toHaveLength(0);
  });

  it('service_control has no presets but can revoke an existing grant with paths shown', async () => {
    backend.scopes = [grant('service_control', Date.now() + 30 * 60_000 + 500, '/srv;/opt')];
    render(<PermissionCenter />);
    const row = await screen.findByTestId('category-service_control');
    await screen.findByText(/restricted to \/srv;\/opt/);
    const buttons = row.querySelectorAll('button');
    expect([...buttons].map((b) => [b.textContent, b.disabled])).toEqual([['Revoke', false]]);
  });
});
