import { afterEach, describe, expect, it, vi } from 'vitest';

import * as world from './bridge';
import { entityKindColor, entityKindIcon, useWorldStore } from './store';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

afterEach(() => {
  bridge.invoke.mockReset();
  bridge.isNativeShell.mockReset().mockReturnValue(false);
});

describe('world bridge', () => {
  it('sends each command with its defaults and leaves undefined keys out', async () => {
    const sent: [string, unknown][] = [];
    bridge.isNativeShell.mockReturnValue(true);
    bridge.invoke.mockImplementation(async (cmd: string, args?: unknown) => (sent.push([cmd, args]), 'ok'));
    await world.worldListEntities();
    await world.worldListEntities('file', 5, 'notes');
    await world.worldResolve('acme');
    await world.worldNeighbors('e1');
    await world.plannerContext();
    await world.worldSetEnabled(false);
    await world.worldStats();
    expect(sent).toEqual([
      ['world_list_entities', { limit: 80 }],
      ['world_list_entities', { kind: 'file', limit: 5, query: 'notes' }],
      ['world_resolve', { query: 'acme', limit: 8 }],
      ['world_neighbors', { entityId: 'e1', limit: 20 }],
      ['planner_context', { includeAppBridge: false }],
      ['world_set_enabled', { v: false }],
      ['world_stats', undefined],
    ]);
  });

  it('refuses outside the native shell without sending anything', async () => {
    const sent: string[] = [];
    bridge.invoke.mockImplementation(async (cmd: string) => void sent.push(cmd));
    await expect(world.feedbackPatternSuggestions()).rejects.toThrow('feedback_pattern_suggestions requires the native desktop shell');
    await expect(world.worldReset()).rejects.toThrow('world_reset requires the native desktop shell');
    expect(sent).toEqual([]);
  });

  it('passes the back end error text through', async () => {
    bridge.isNativeShell.mockReturnValue(true);
    bridge.invoke.mockImplementation(() => Promise.reject('journal not ready'));
    await expect(world.worldStats()).rejects.toBe('journal not ready');
  });
});

describe('world view state', () => {
  it('each setter replaces its one field', () => {
    const s = useWorldStore.getState();
    s.setPlanning(true);
    s.setSelectedEntity('e9');
    expect(useWorldStore.getState()).toMatchObject({ planning: true, selectedEntityId: 'e9', entities: [], stats: null });
  });

  it.each([
    ['file', '📄', '#7c5cff'], ['app', '⚡', '#ff8a4c'], ['url', '🔗', '#3ecf8e'], ['person', '👤', '#ff6b9d'],
    ['project', '📁', '#79c0ff'], ['topic', '•', '#8888a0'], ['toString', '•', '#8888a0'],
  ])('kind %s', (kind, icon, color) => {
    expect([entityKindIcon(kind), entityKindColor(kind)]).toEqual([icon, color]);
  });
});
