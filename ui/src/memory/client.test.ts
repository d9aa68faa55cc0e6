import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type * as ClientModule from './client';
import type * as MemoryModule from './index';
import { MEMORY_TOOL_SCHEMAS } from './index';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// The memory client of one page load (its caches start empty).
let mem: typeof ClientModule;
let executeMemoryTool: typeof MemoryModule.executeMemoryTool;

type Call = { cmd: string; args: Record<string, unknown> | undefined; n: number };

function recorder(answer: (cmd: string, args?: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  const fn = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args, n: arguments.length });
    return answer(cmd, args);
  });
  fakeBridge.invoke.mockImplementation(fn);
  return calls;
}

const ctx = (over: Record<string, unknown> = {}) => ({
  recall: { turns: [], entities: [], topics: [] },
  anomalies: [],
  warm_topics: [],
  loose_ends: [],
  ...over,
});

beforeEach(async () => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T12:00:00Z'));
  vi.resetModules();
  mem = await import('./client');
  ({ executeMemoryTool } = await import('./index'));
});
afterEach(() => {
  fakeBridge.reset();
  vi.useRealTimers();
});

describe('operations', () => {
  it('sends each command with its keys, leaving out undefined and adding no defaults', async () => {
    const calls = recorder(() => ({ ok: true }));
    const cases: Array<[() => Promise<unknown>, string, Record<string, unknown> | undefined]> = [
      [() => mem.recall('nginx'), 'memory_recall', { query: 'nginx' }],
      [() => mem.recall('nginx', 3, 7), 'memory_recall', { query: 'nginx', k: 3, sinceDays: 7 }],
      [() => mem.recent('1w', undefined, 4), 'memory_recent', { range: '1w', k: 4 }],
      [() => mem.looseEnds(), 'memory_loose_ends', {}],
      [() => mem.byKind('tool', undefined, 2), 'memory_by_kind', { kind: 'tool', k: 2 }],
      [() => mem.storeEmbedding('turn', 4, [0.5]), 'memory_store_embedding', { targetKind: 'turn', targetId: 4, vector: [0.5] }],
      [() => mem.setArchived('x', false), 'memory_set_archived', { name: 'x', archived: false }],
      [() => mem.statsAt(12), 'memory_stats_at', { asOfMs: 12 }],
      [() => mem.stats(), 'memory_stats', undefined],
      [() => mem.exportAll(), 'memory_export_all', undefined],
      [() => mem.sweep(), 'memory_sweep', undefined],
    ];
    for (const [op, cmd, args] of cases) {
      calls.length = 0;
      await op();
      expect(calls).toHaveLength(1);
      expect(calls[0].cmd).toBe(cmd);
      expect(calls[0].args).toStrictEqual(args);
    }
  });

  it('covers all 36 commands once each', async () => {
    const calls = recorder(() => null);
    const ops: Array<() => Promise<unknown>> = [
      () => mem.memoryOpen('u'), () => mem.ingestTurn({} as never, {} as never), () => mem.recall('q'),
      () => mem.entity('n'), () => mem.findRelated('n'), () => mem.stance('t'), () => mem.looseEnds(),
      () => mem.recent('today'), () => mem.sessionsWithIntent('debug'), () => mem.ambientTopics(), () => mem.anomalies(),
      () => mem.contextFor('q'), () => mem.note('t', 'c'), () => mem.sessionSummary('s'), () => mem.byProject('p'),
      () => mem.stats(), () => mem.neighborhood('n'), () => mem.forget('n'), () => mem.renameEntity('a', 'b'),
      () => mem.statsAt(1), () => mem.exportAll(), () => mem.importAll({}), () => mem.byKind('k'),
      () => mem.storeEmbedding('turn', 1, [1]), () => mem.semanticRecall([1]), () => mem.embeddingCoverage(),
      () => mem.needsEmbedding(), () => mem.query('select 1'), () => mem.clusters(), () => mem.listProfiles(),
      () => mem.currentProfile(), () => mem.switchProfile('u'), () => mem.setPin('n', true), () => mem.setArchived('n', true),
      () => mem.listArchived(), () => mem.sweep(),
    ];
    for (const op of ops) await op();
    const names = calls.map((c) => c.cmd);
    expect(new Set(names).size).toBe(36);
    expect(names.every((n) => n.startsWith('memory_'))).toBe(true);
  });

  it('passes a refusal through unchanged', async () => {
    recorder(() => Promise.reject('memory DB not opened'));
    await expect(mem.stats()).rejects.toBe('memory DB not opened');
  });

  it('maps snake_case tool arguments to the command keys', async () => {
    const calls = recorder(() => ({}));
    await executeMemoryTool('memory_recall', '{"query":"x","since_days":30}');
    await executeMemoryTool('memory_stance', { topic_label: 'pnpm' });
    await executeMemoryTool('memory_loose_ends', { match_text: 'tls' });
    expect(calls.map((c) => c.args)).toStrictEqual([{ query: 'x', sinceDays: 30 }, { topicLabel: 'pnpm' }, { matchText: 'tls' }]);
    await expect(executeMemoryTool('agent_plan_create', {})).rejects.toMatch('unknown memory tool');
    expect(MEMORY_TOOL_SCHEMAS.map((t) => t.function.name)).toStrictEqual([
      'memory_recall', 'memory_context_for', 'memory_query', 'agent_plan_create', 'agent_plan_update', 'memory_note',
      'memory_entity', 'memory_find_related', 'memory_stance', 'memory_loose_ends', 'memory_recent',
      'memory_sessions_with_intent', 'memory_ambient_topics',
    ]);
  });
});

describe('pre-warm', () => {
  it.each([
    ['abcde', null],
    ['fix it', null],
    ['Please check the nginx config for staging', 'nginx config staging'],
    ['alpha beta gamma delta epsilon zeta eta theta', 'alpha beta gamma delta epsilon zeta'],
    ['Why is Nginx, again, down?', 'nginx, again, down?'],
  ])('query of %j is %j', (text, q) => {
    expect(mem.preWarmQuery(text)).toBe(q);
  });

  it('builds the pair, caches it for 30 s and rebuilds after', async () => {
    const calls = recorder((cmd) =>
      cmd === 'memory_context_for'
        ? ctx({
            recall: {
              turns: [{ id: 1, ts_ms: Date.UTC(2025, 0, 2), surface: 'chat', user_gist: 'u'.repeat(300), assistant_gist: null }],
              entities: [{ id: 2, name: 'nginx', entity_kind: 'service' }],
              topics: [],
            },
            loose_ends: [{ id: 3, topic: 'tls', dormant_from_ms: Date.now() - 2.5 * 86_400_000 }],
          })
        : { topic: 'x', positions: [{ position: 'approve', evidence_count: 1 }, { position: 'reject', evidence_count: 1 }] },
    );
    const pair = await mem.buildPreWarmMessages('Please check the nginx config for staging');
    expect(pair).toHaveLength(2);
    const [a, t] = pair as [Extract<ClientModule.PreWarmMessage, { role: 'assistant' }>, Extract<ClientModule.PreWarmMessage, { role: 'tool' }>];
    const id = `_prewarm_nginx_config_${Math.floor(Date.now() / 1000)}`;
    expect(a.tool_calls[0]).toStrictEqual({
      id,
      type: 'function',
      function: { name: 'memory_context_for', arguments: '{"query":"nginx config staging","k":5}' },
    });
    expect(t.tool_call_id).toBe(id);
    const payload = JSON.parse(t.content);
    expect(Object.keys(payload)).toStrictEqual([
      'turns', 'entities', 'topics', 'warm_topics', 'loose_ends', 'anomaly_edges', 'user_stance_conflicts', 'note',
    ]);
    expect(payload.turns[0]).toStrictEqual({ ts: '2025-01-02T00:00:00.000Z', surface: 'chat', user_gist: 'u'.repeat(240), assistant_gist: '' });
    expect(payload.loose_ends[0].dormant_days).toBe(2);
    expect(payload.user_stance_conflicts).toStrictEqual([{ name: 'nginx', approve: 1, reject: 1 }]);
    expect(calls.find((c) => c.cmd === 'memory_stance')?.args).toStrictEqual({ topicLabel: 'approval:*:nginx' });

    calls.length = 0;
    vi.advanceTimersByTime(29_999);
    expect(await mem.buildPreWarmMessages('please CHECK the nginx config for staging')).toBe(pair);
    expect(calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    const again = await mem.buildPreWarmMessages('Please check the nginx config for staging');
    expect(calls.length).toBeGreaterThan(0);
    expect(again).not.toBe(pair);
    expect(mem.readPreWarmAudit()).toHaveLength(2);
  });

  it.each([
    [1, 1, true],
    [3, 1, false],
    [0, 1, false],
    [0, 2, true],
  ])('approve %i / reject %i is a conflict: %s', (a, r, conflict) => {
    const positions = [
      ...(a ? [{ position: 'approve', evidence_count: a }] : []),
      ...(r ? [{ position: 'reject', evidence_count: r }] : []),
    ];
    expect(mem.stanceConflict('x', { topic: 't', positions }) !== null).toBe(conflict);
  });

  it('builds a pair from anomalies plus a topic, caches an empty context, and keeps the audit at 20', async () => {
    recorder((cmd, args) => {
      if (cmd !== 'memory_context_for') return Promise.reject('no stance');
      if (String(args?.query).startsWith('empty')) return ctx({ anomalies: [{ rel: 'uses', bayes_posterior: 0.9, from_name: 'a', to_name: 'b' }] });
      return ctx({ anomalies: [{ rel: 'uses', bayes_posterior: 0.9, from_name: 'a', to_name: 'b' }], warm_topics: [{ id: 1, label: 'w' }] });
    });
    expect(await mem.buildPreWarmMessages('empty anomalies only')).toStrictEqual([]);
    for (let i = 0; i < 25; i++) expect(await mem.buildPreWarmMessages(`topic number${i} words`)).toHaveLength(2);
    const audit = mem.readPreWarmAudit();
    expect(audit).toHaveLength(20);
    expect(audit[0].query).toBe('topic number5 words');
    expect(audit[19].hit_count).toBe(2);
  });

  it('yields nothing and caches nothing when the context call fails', async () => {
    const calls = recorder(() => Promise.reject('memory DB not opened'));
    expect(await mem.buildPreWarmMessages('nginx config staging')).toStrictEqual([]);
    expect(await mem.buildPreWarmMessages('nginx config staging')).toStrictEqual([]);
    expect(calls).toHaveLength(2);
  });
});

describe('stance block', () => {
  it.each([
    [0.64, ''],
    [0.65, '## User stance (from memory)\n- On pkg: user leans "pnpm" (strength 0.65)\n\nRespect these when relevant; do not re-litigate.'],
  ])('strength %f gives %j', async (strength, block) => {
    recorder((cmd) =>
      cmd === 'memory_ambient_topics'
        ? { topics: [{ id: 1, label: 'pkg' }, { id: 2, label: '' }] }
        : { topic: 'pkg', positions: [{ position: 'pnpm', strength }] },
    );
    expect(await mem.collectStanceBlock()).toBe(block);
  });

  it('uses the first 3 topics, cuts labels at 60 and caches for 60 s', async () => {
    const calls = recorder((cmd, args) =>
      cmd === 'memory_ambient_topics'
        ? { topics: ['L'.repeat(70), 'b', 'c', 'd'].map((label, id) => ({ id, label })) }
        : { topic: args?.topicLabel, positions: [{ position: 'weak', strength: 0.2 }, { position: 'yes', strength: 0.9 }] },
    );
    const block = await mem.collectStanceBlock();
    expect(calls.filter((c) => c.cmd === 'memory_stance').map((c) => c.args?.topicLabel)).toStrictEqual(['L'.repeat(70), 'b', 'c']);
    expect(block).toContain(`- On ${'L'.repeat(60)}: user leans "yes" (strength 0.90)`);
    calls.length = 0;
    vi.advanceTimersByTime(59_999);
    expect(await mem.collectStanceBlock()).toBe(block);
    expect(calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await mem.collectStanceBlock();
    expect(calls.length).toBeGreaterThan(0);
  });
});
