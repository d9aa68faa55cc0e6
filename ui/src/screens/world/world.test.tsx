import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NATIVE_ONLY_SUFFIX } from '../../world/bridge';
import type * as WorldStoreModule from '../../world/store';
import type * as ToastModule from '../../lib/toast';
import { toastTexts } from '../../fixtures/toasts';
import { giveElementsASize } from '../../lib/fixtures/jsdomLayout';
import { entityOf, kindCounts } from './logic';
import type * as WorldScreenModule from './WorldScreen';
import { NATIVE_ONLY } from './WorldScreen';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../../bridge', async (original) => ({
  ...(await original<typeof import('../../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

describe('world screen logic', () => {
  it('reads entities and kind counts, leaving out what is not one', () => {
    expect(entityOf({ kind: 'app' })).toBeNull();
    expect(entityOf({ id: 4, kind: 'app', canonical: 'firefox', display: 'Firefox', seen_count: 3, top_aliases: ['firefox', 'ff', 7] })).toMatchObject({
      id: 4,
      display: 'Firefox',
      seenCount: 3,
      aliases: ['ff'],
    });
    expect(kindCounts({ file: 2, app: 5, url: 'x', person: 2 })).toEqual([
      { kind: 'app', count: 5 },
      { kind: 'file', count: 2 },
      { kind: 'person', count: 2 },
    ]);
  });
});

describe('world screen', () => {
  giveElementsASize();
  let calls: Array<[string, unknown]>;
  // The screen of one page load.
  let useWorldStore: typeof WorldStoreModule.useWorldStore;
  let ToastHost: typeof ToastModule.ToastHost;
  let WorldScreen: typeof WorldScreenModule.default;
  beforeEach(async () => {
    vi.resetModules();
    ({ useWorldStore } = await import('../../world/store'));
    ({ ToastHost } = await import('../../lib/toast'));
    ({ default: WorldScreen } = await import('./WorldScreen'));
    useWorldStore.setState({ stats: null, entities: [], neighbors: [], selectedEntityId: null, resolveResults: [] });
    calls = [];
  });
  afterEach(() => {
    cleanup();
    bridge.invoke.mockReset();
    bridge.isNativeShell.mockReset().mockReturnValue(false);
  });

  const mount = () =>
    render(
      <>
        <WorldScreen />
        <ToastHost />
      </>,
    );

  it('lists entities, shows neighbours and resets only after asking', async () => {
    const firefox = { id: 1, kind: 'app', canonical: 'firefox', display: 'Firefox', seen_count: 3, last_seen: 1 };
    const page = { id: 2, kind: 'url', canonical: 'example.org', display: null, seen_count: 1, last_seen: 1 };
    bridge.isNativeShell.mockReturnValue(true);
    bridge.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'world_stats') return { entities_by_kind: { app: 1, url: 1 }, total_edges: 1, last_ingest_ts: 0, oldest_event_ts: 0 };
      if (cmd === 'world_list_entities') return [firefox, page];
      if (cmd === 'world_neighbors') return [{ entity: page, edge_kind: 'visited_in', weight: 2 }];
      if (cmd === 'planner_context') return { foreground: null };
      return null;
    });
    mount();
    // The screen's first calls and the list's first layout can take a while on a busy machine: the
    // shared limit, not one of its own.
    fireEvent.click(await screen.findByRole('button', { name: /^Firefox app\b/ }));
    const nb = await screen.findByRole('list', { name: 'Neighbours' });
    await within(nb).findByText('example.org');
    expect(calls).toContainEqual(['world_neighbors', { entityId: 1, limit: 20 }]);

    fireEvent.click(screen.getByRole('button', { name: 'Reset…' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Reset the world model?' })).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls.some(([c]) => c === 'world_reset')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Reset…' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Reset' }));
    await waitFor(() => expect(calls.some(([c]) => c === 'world_reset')).toBe(true));
  });

  it('says where the world model can be seen when the page is not in the desktop window', async () => {
    mount();
    await screen.findByText(NATIVE_ONLY);
    // once, for the first call, rather than once per view
    expect(toastTexts()).toEqual(['world_stats' + NATIVE_ONLY_SUFFIX]);
  });
});
