// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { EmbedMemory } from './common';
import type * as LocalModule from './local';
import type { Extractor } from './local';
import { EMBEDDING_ENDPOINTS, providerSupportsEmbedding, runEmbedIndexer, semanticSearch } from './provider';

// Transformers.js as the on-device loader meets it: `pipeline` is what the running test makes it.
const transformers = vi.hoisted(() => ({
  pipeline: null as null | ((task: string, model: string, opts: { progress_callback(p: unknown): void }) => Promise<unknown>),
}));
vi.mock('@huggingface/transformers', () => ({
  env: { backends: { onnx: { wasm: {} } } },
  pipeline: (task: string, model: string, opts: { progress_callback(p: unknown): void }) => transformers.pipeline!(task, model, opts),
}));

function memory(todo = { turns: [{ id: 1, text: ' | ' }, { id: 2, text: 'deploy nginx | done' }], entities: [{ id: 9, text: 'nginx tool' }] }) {
  const stored: [string, number, number[]][] = [];
  const recalls: unknown[] = [];
  let needs = 0;
  const m: EmbedMemory = {
    needsEmbedding: async () => (needs++, todo),
    storeEmbedding: async (kind, id, v) => void stored.push([kind, id, v]),
    semanticRecall: async (v, k, kind) => (recalls.push([v, k, kind]), { hits: [{ kind: 'turn', id: 2 }] }),
    embeddingCoverage: async () => ({}),
  };
  return { m, stored, recalls, needs: () => needs };
}

function embedServer(vector: unknown = [0.1, 0.2]) {
  const calls: { url: string; init: RequestInit }[] = [];
  const f = (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(JSON.stringify({ data: [{ embedding: vector }] }), { status: 200 });
  }) as unknown as typeof fetch;
  return { f, calls };
}

const settings = (provider: string, keys: Record<string, string> = {}, apiKey = '') => () => ({
  provider,
  providerKeys: keys,
  apiKey,
});

describe('provider embeddings', () => {
  it.each([...Object.keys(EMBEDDING_ENDPOINTS).map((p) => [p, true]), ['qwen', false], ['gpt', false], ['kimi', false], ['glm', false], ['OpenAI', false]])(
    '%s supports embeddings: %s',
    async (p, want) => expect(await providerSupportsEmbedding({ settings: settings(p as string) })).toBe(want),
  );

  it('an alias provider searches nothing and never touches the store', async () => {
    const mem = memory();
    const { f, calls } = embedServer();
    expect(await semanticSearch('x', 8, { settings: settings('gpt', { gpt: 'k' }), fetch: f, memory: mem.m })).toEqual([]);
    expect(calls).toHaveLength(0);
    expect(mem.recalls).toHaveLength(0);
  });

  it('indexes with the trimmed key, cut input, and skips short texts', async () => {
    const mem = memory();
    const { f, calls } = embedServer();
    const deps = { settings: settings('openai', { openai: '  sk-1 ' }, 'fallback'), fetch: f, memory: mem.m };
    expect(await runEmbedIndexer(20, deps)).toEqual({ indexed: 2, skipped: 1 });
    expect(mem.stored.map(([k, id]) => [k, id])).toEqual([['turn', 2], ['entity', 9]]);
    expect(calls[0].url).toBe('https://api.openai.com/v1/embeddings');
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer sk-1');
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ input: 'deploy nginx | done', model: 'text-embedding-3-small' });

    const long = await semanticSearch('y'.repeat(9000), 3, deps);
    expect(long).toEqual([{ kind: 'turn', id: 2 }]);
    expect(JSON.parse(String(calls.at(-1)!.init.body)).input).toHaveLength(8000);
    expect(mem.recalls.at(-1)).toEqual([[0.1, 0.2], 3, 'both']);
  });

  it.each([[[]], [null], ['x']])('an answer without a vector (%j) counts as skipped', async (vector) => {
    const mem = memory();
    const { f } = embedServer(vector);
    expect(await runEmbedIndexer(20, { settings: settings('deepseek', {}, 'k'), fetch: f, memory: mem.m })).toEqual({ indexed: 0, skipped: 3 });
  });

  it('runs once at a time; a failing store ends the run and frees the flag', async () => {
    const mem = memory();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slow = (async () => {
      await gate;
      return new Response(JSON.stringify({ data: [{ embedding: [1] }] }));
    }) as unknown as typeof fetch;
    const deps = { settings: settings('zhipu', { zhipu: 'k' }), fetch: slow, memory: mem.m };
    const first = runEmbedIndexer(20, deps);
    expect(await runEmbedIndexer(20, deps)).toEqual({ indexed: 0, skipped: 0 });
    expect(mem.needs()).toBe(1);
    release();
    expect(await first).toEqual({ indexed: 2, skipped: 1 });

    const broken = { ...mem.m, storeEmbedding: async () => Promise.reject(new Error('memory error: locked')) };
    await expect(runEmbedIndexer(20, { ...deps, fetch: embedServer().f, memory: broken })).rejects.toThrow('locked');
    expect(await runEmbedIndexer(20, { ...deps, fetch: embedServer().f })).toEqual({ indexed: 2, skipped: 1 });
  });
});

describe('on-device embeddings', () => {
  const ORIGIN = 'http://127.0.0.1:9';
  // The program's origin, answering config.json with `config` (JSON when installed, else the main page).
  let asked: string[];
  let config: () => Response;
  // The loader of one page load (nothing loaded yet).
  let embedLocal: typeof LocalModule.embedLocal;
  let getLoadProgress: typeof LocalModule.getLoadProgress;
  let runLocalEmbedIndexer: typeof LocalModule.runLocalEmbedIndexer;
  let warmup: typeof LocalModule.warmup;
  beforeEach(async () => {
    asked = [];
    config = () => Response.json({ model_type: 'bert' });
    vi.stubGlobal('location', { origin: ORIGIN });
    vi.stubGlobal('fetch', async (url: string) => (asked.push(url), config()));
    vi.resetModules();
    ({ embedLocal, getLoadProgress, runLocalEmbedIndexer, warmup } = await import('./local'));
  });
  afterEach(() => {
    transformers.pipeline = null;
    vi.unstubAllGlobals();
  });

  it('shares one load, reports progress, retries after a failed load', async () => {
    let loads = 0;
    let fail = true;
    let release!: () => void;
    const extractor: Extractor = async (text, opts) => {
      expect(opts).toEqual({ pooling: 'mean', normalize: true });
      return { data: new Float32Array([text.length, 0]) };
    };
    transformers.pipeline = async (_task, _model, opts) => {
      loads++;
      opts.progress_callback({ status: 'progress', file: 'onnx/model_quantized.onnx', loaded: 1, total: 2 });
      await new Promise<void>((r) => (release = r));
      if (fail) throw new Error('on-device model not installed');
      return extractor;
    };
    const a = warmup();
    const b = embedLocal('abc');
    await vi.waitFor(() => expect(getLoadProgress()).toEqual({ file: 'onnx/model_quantized.onnx', loaded: 1, total: 2 }));
    release();
    expect(await a).toEqual({ ok: false, msg: 'on-device model not installed' });
    expect(await b).toBeNull();
    expect(loads).toBe(1);
    expect(getLoadProgress()).toBeNull();

    fail = false;
    const c = embedLocal('x'.repeat(5000));
    await vi.waitFor(() => expect(loads).toBe(2));
    release();
    expect(await c).toEqual([4000, 0]);
    expect(await warmup()).toEqual({ ok: true, msg: 'Model loaded and cached' });
    expect(loads).toBe(2);
  });

  it('the local indexer answers the counts reached when memory fails', async () => {
    transformers.pipeline = async () => async () => ({ data: [0.5] });
    const mem = memory();
    let n = 0;
    const flaky = { ...mem.m, storeEmbedding: async () => (n++ ? Promise.reject(new Error('gone')) : undefined) };
    expect(await runLocalEmbedIndexer(20, { memory: flaky })).toEqual({ indexed: 1, skipped: 1 });
    expect(await runLocalEmbedIndexer(20, { memory: { ...mem.m, needsEmbedding: async () => null } })).toEqual({ indexed: 0, skipped: 0 });
  });

  it('reports a missing model when the page answers config.json with its main page', async () => {
    config = () => new Response('<!doctype html>', { status: 200, headers: { 'Content-Type': 'text/html' } });
    expect(await warmup()).toEqual({ ok: false, msg: 'on-device model not installed' });
    expect(asked).toEqual(['http://127.0.0.1:9/models/all-MiniLM-L6-v2/config.json']);
  });
});
