import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { shownToasts, toastTexts } from '../../fixtures/toasts';
import type * as ToastModule from '../../lib/toast';
import { giveElementsASize } from '../../lib/fixtures/jsdomLayout';
import { flagsOf, flagsQuery, hitsOf, profileIdFor, sourceMap, sourceQuery, statEntries } from './logic';
import type * as MemoryScreenModule from './MemoryScreen';
import { NO_EMBEDDINGS } from './MemoryScreen';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../../fixtures/bridge'));
vi.mock('../../bridge', async (original) => withFakeBridge(await original()));

describe('memory screen logic', () => {
  it('looks sources up by whole-number ids only', () => {
    expect(sourceQuery([], [])).toBeNull();
    expect(sourceQuery(['1) OR 1=1 --', 1.5, NaN], [])).toBeNull();
    const q = sourceQuery([3, 3, 7], [9]) ?? '';
    expect(q).toContain('WHERE id IN (3,7)');
    expect(q).toContain('ed.to_id IN (9)');
    expect(q).not.toMatch(/insert|update|delete|drop/i);
  });

  it('maps source rows to their hits and quotes names in the flags query', () => {
    const m = sourceMap({
      ok: true,
      columns: ['hit_kind', 'hit_id', 'turn_id', 'session_id', 'ts_ms'],
      rows: [
        { hit_kind: 'turn', hit_id: 3, turn_id: 3, session_id: 's-1', ts_ms: 1000 },
        { hit_kind: 'entity', hit_id: 9, turn_id: 4, session_id: 's-2', ts_ms: 2000 },
        { hit_kind: 'entity', hit_id: null, turn_id: 4 },
      ],
    });
    expect([...m.keys()]).toEqual(['turn:3', 'entity:9']);
    expect(m.get('entity:9')).toEqual({ turnId: 4, sessionId: 's-2', tsMs: 2000 });
    expect(flagsQuery("O'Brien")).toBe("SELECT pinned, archived FROM entity WHERE name = 'O''Brien'");
    expect(flagsOf({ columns: ['pinned', 'archived'], rows: [{ pinned: 1, archived: 0 }] })).toEqual({ pinned: true, archived: false });
    expect(flagsOf({ rows: [] })).toBeNull();
  });

  it('puts full-text and meaning answers into one list of hits', () => {
    const words = hitsOf(
      {
        turns: [{ id: 1, ts_ms: 5, surface: 'chat', user_gist: 'u', assistant_gist: 'a', relevance: 1.234 }],
        entities: [{ id: 2, name: 'kubernetes', kind: 'entity', entity_kind: 'tool', relevance: 0.5 }],
        topics: [{ id: 3, label: 'deploys', state: 'open' }],
      },
      false,
    );
    expect(words.map((h) => [h.key, h.title, h.entityKind, h.score])).toEqual([
      ['turn:1', 'u', '', ''],
      ['entity:2', 'kubernetes', 'tool', ''],
      ['topic:3', 'deploys', '', ''],
    ]);
    const meaning = hitsOf({ hits: [{ kind: 'entity', id: 2, name: 'k8s', entity_kind: 'tool', cosine: 0.91234 }] }, true);
    expect(meaning[0]).toMatchObject({ key: 'entity:2', score: '0.912', entityKind: 'tool' });
  });

  it('reads stats and profile names as the store does', () => {
    expect(statEntries({ turns: 4, entities: 2, topics: 'x', edges: 1 }).map((e) => e.label)).toEqual(['Turns', 'Entities', 'Links']);
    expect(profileIdFor(' my work/profile! ')).toBe('myworkprofile');
  });
});

describe('memory screen', () => {
  giveElementsASize();
  let calls: Array<[string, Record<string, unknown> | undefined]>;
  let answers: Record<string, (a?: Record<string, unknown>) => unknown>;
  // The screen of one page load.
  let ToastHost: typeof ToastModule.ToastHost;
  let MemoryScreen: typeof MemoryScreenModule.default;
  beforeEach(async () => {
    vi.resetModules();
    ({ ToastHost } = await import('../../lib/toast'));
    ({ default: MemoryScreen } = await import('./MemoryScreen'));
    calls = [];
    answers = {
      memory_stats: () => ({ turns: 2, entities: 1, topics: 0, edges: 1, stances: 0, loose_ends_open: 0, topics_warm: 0, topics_cold: 0 }),
      memory_list_profiles: () => [{ profile: 'default', is_active: true, size_bytes: 4096, mtime_ms: 1 }],
      memory_current_profile: () => ({ profile: 'default' }),
      memory_list_archived: () => ({ archived: [] }),
      memory_recall: () => ({ turns: [{ id: 7, ts_ms: 1_700_000_000_000, surface: 'chat', user_gist: 'moved staging to kubernetes' }], entities: [], topics: [] }),
      memory_query: (a) =>
        String(a?.sql).includes('hit_kind')
          ? { ok: true, columns: ['hit_kind', 'hit_id', 'turn_id', 'session_id', 'ts_ms'], rows: [{ hit_kind: 'turn', hit_id: 7, turn_id: 7, session_id: 'sess-42', ts_ms: 1_700_000_000_000 }] }
          : { ok: false, error: 'memory_query: not authorized' },
      memory_entity: () => ({ entity: { id: 1, name: 'kubernetes', kind: 'tool', exposure: 1 }, mentioned_in_turns: [], related: [] }),
      memory_find_related: () => ({ root: 'kubernetes', nodes: [], edges: [] }),
      memory_neighborhood: () => ({ root: 'kubernetes', nodes: [], edges: [] }),
      memory_forget: () => ({ ok: true, entity_removed: true, topic_removed: false, edges_removed: 1, turns_containing: 1 }),
    };
    fakeBridge.invoke.mockImplementation(async (cmd, args) => {
      calls.push([cmd, args]);
      const f = answers[cmd];
      if (!f) throw `unknown command ${cmd}`;
      return f(args);
    });
  });
  afterEach(() => {
    cleanup();
    fakeBridge.reset();
  });

  const mount = () =>
    render(
      <>
        <MemoryScreen />
        <ToastHost />
      </>,
    );

  it('shows each search hit with when and in which session it was said', async () => {
    mount();
    await screen.findByText('Turns');
    fireEvent.click(screen.getByRole('tab', { name: 'Search' }));
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search for' }), { target: { value: 'kubernetes' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    const list = await screen.findByRole('list', { name: 'Search results' });
    await within(list).findByText(/session sess-42/);
    expect(within(list).getByText('moved staging to kubernetes')).toBeTruthy();
  });

  it('a meaning search without embeddings says how to get them and sends no vector', async () => {
    mount();
    fireEvent.click(screen.getByRole('tab', { name: 'Search' }));
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search for' }), { target: { value: 'helm' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'How' }), { target: { value: 'meaning' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    await waitFor(() => expect(toastTexts()).toContain(NO_EMBEDDINGS));
    expect(calls.some(([c]) => c === 'memory_semantic_recall')).toBe(false);
  });

  it('reports a tidy-up that answers nothing as done, and reloads the stats', async () => {
    answers.memory_sweep = () => null;
    mount();
    fireEvent.click(await screen.findByRole('button', { name: 'Tidy now' }));
    await waitFor(() => expect(toastTexts()).toContainEqual(expect.stringMatching(/^Memory tidied/)));
    await waitFor(() => expect(calls.filter(([c]) => c === 'memory_stats')).toHaveLength(2));
  });

  it('asks before forgetting and forgets nothing when cancelled', async () => {
    mount();
    fireEvent.click(screen.getByRole('tab', { name: 'Entity' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Entity name' }), { target: { value: 'kubernetes' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Forget…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Forget kubernetes?' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls.some(([c]) => c === 'memory_forget')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Forget…' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Forget' }));
    await waitFor(() => expect(calls.filter(([c]) => c === 'memory_forget')).toEqual([['memory_forget', { name: 'kubernetes' }]]));
    await waitFor(() => expect(toastTexts()).toContain('kubernetes forgotten. 1 conversation turns still mention the name.'));
  });

  it.each([
    ['Pin…', 'Pin kubernetes?', 'Pin', 'memory_set_pin', { name: 'kubernetes', pinned: true }],
    ['Archive…', 'Archive kubernetes?', 'Archive', 'memory_set_archived', { name: 'kubernetes', archived: true }],
  ])('%s asks first and changes nothing when cancelled', async (button, title, confirm, cmd, args) => {
    answers[cmd] = () => ({ ok: true });
    mount();
    fireEvent.click(screen.getByRole('tab', { name: 'Entity' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Entity name' }), { target: { value: 'kubernetes' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    fireEvent.click(await screen.findByRole('button', { name: button }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: title })).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls.some(([c]) => c === cmd)).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: button }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: title })).getByRole('button', { name: confirm }));
    await waitFor(() => expect(calls.filter(([c]) => c === cmd)).toEqual([[cmd, args]]));
  });

  it('shows a refused query with the store’s own text, and a failed command as an error toast', async () => {
    mount();
    fireEvent.click(screen.getByRole('tab', { name: 'SQL' }));
    fireEvent.click(screen.getByRole('button', { name: 'Run query' }));
    expect((await screen.findByRole('alert')).textContent).toBe('memory_query: not authorized');

    answers.memory_stance = () => {
      throw 'memory error: database is locked';
    };
    fireEvent.click(screen.getByRole('tab', { name: 'Topics' }));
    await act(async () => undefined);
    fireEvent.change(screen.getByRole('textbox', { name: 'Topic' }), { target: { value: 'deploys' } });
    fireEvent.click(screen.getByRole('button', { name: 'Show stance' }));
    await waitFor(() =>
      expect(shownToasts()).toContainEqual(['err', 'memory error: database is locked']),
    );
  });
});
