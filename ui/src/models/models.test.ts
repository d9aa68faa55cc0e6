import { afterEach, describe, expect, it, vi } from 'vitest';

import { DEFAULT_SETTINGS, type Settings } from '../settings';
import {
  cortexClip,
  cortexConsensus,
  cortexDissent,
  cortexPartition,
  cortexScoreColor,
  CORTEX_CRITIC_PROMPT,
  CORTEX_SYNTHESIS_PROMPT,
  oneShotQuery,
  requireCloudMode,
  runCortex,
} from './index';

interface Seen {
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
}

type Reply = { status?: number; type?: string; json?: unknown; text?: string } | Error;

// Records each request and answers per URL prefix.
function fakeFetch(routes: Array<[string, Reply]>) {
  const seen: Seen[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    seen.push({ url, headers: { ...(init?.headers as Record<string, string>) }, body: JSON.parse(String(init?.body)) });
    const hit = routes.find(([p]) => url.startsWith(p));
    if (!hit) throw new TypeError('Failed to fetch');
    const r = hit[1];
    if (r instanceof Error) throw r;
    const text = r.text ?? JSON.stringify(r.json ?? {});
    return new Response(text, { status: r.status ?? 200, headers: { 'content-type': r.type ?? 'application/json' } });
  });
  return { fn: fn as unknown as typeof fetch, seen };
}

const settings = (over: Partial<Settings>): Settings => ({ ...DEFAULT_SETTINGS, ...over });
const OPENAI_OK: Reply = { json: { choices: [{ message: { content: '  direct answer ' } }] } };
const RELAY = 'https://acct.test';
const REQ = { systemPrompt: 'sys', userPrompt: 'hi' };

// The settings the calls read, as a test sets them.
const current = vi.hoisted(() => ({ settings: null as Settings | null }));
vi.mock('../settings', async (original) => {
  const real = await original<typeof import('../settings')>();
  return { ...real, getSettings: () => current.settings ?? real.DEFAULT_SETTINGS };
});
const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

afterEach(() => {
  current.settings = null;
  fakeBridge.reset();
  vi.unstubAllGlobals();
});

// Settings, the network and the back end for one test.
function setup(s: Partial<Settings>, routes: Array<[string, Reply]>, invoke?: (cmd: string, a?: Record<string, unknown>) => Promise<unknown>) {
  const f = fakeFetch(routes);
  current.settings = settings(s);
  vi.stubGlobal('fetch', f.fn);
  fakeBridge.invoke.mockImplementation(invoke ?? (async () => Promise.reject('no bridge in this test')));
  return f;
}

describe('oneShotQuery decision order', () => {
  const keyed = { provider: 'openai', providerKeys: { openai: 'sk-1' }, model: 'gpt-x' };
  it.each<[string, Partial<Settings>, Array<[string, Reply]>, { ok: boolean; text?: string; error?: string; first?: string }]>([
    ['no model', { provider: 'openai', apiKey: 'k' }, [], { ok: false, error: 'LLM not configured — open Settings and set provider + API key + model' }],
    ['no key', { provider: 'openai', model: 'm' }, [], { ok: false, error: 'LLM not configured — open Settings and set provider + API key + model' }],
    ['local mode, no direct route', { provider: 'acme', apiKey: 'k', model: 'm', localMode: true, backendUrl: RELAY, authBearer: 't' }, [], { ok: false, error: 'LLM not configured — open Settings and set provider + API key + model' }],
    ['signed out with a key goes direct', { ...keyed, backendUrl: RELAY }, [['https://api.openai.com/v1/chat/completions', OPENAI_OK]], { ok: true, text: 'direct answer', first: 'https://api.openai.com/v1/chat/completions' }],
    ['no backend URL', { provider: 'acme', apiKey: 'k', model: 'm', authBearer: 't' }, [], { ok: false, error: 'no backend URL configured' }],
    ['relay', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { json: { ok: true, text: ' relayed ', latency_ms: 42 } }]], { ok: true, text: 'relayed', first: `${RELAY}/oneshot/chat` }],
    ['relay HTML 404', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { status: 404, type: 'text/html', text: '<html>' }]], { ok: false, error: 'HTTP 404 · backend returned HTML (route may not be proxied — check nginx or backend URL)' }],
    ['relay JSON detail', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { status: 402, json: { detail: 'quota' } }]], { ok: false, error: 'quota' }],
    ['relay bare status', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { status: 500, type: 'text/plain', text: 'oops' }]], { ok: false, error: 'HTTP 500' }],
    ['relay empty', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { json: { ok: true, text: '  ' } }]], { ok: false, error: 'empty LLM response' }],
    ['relay error', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { json: { ok: false, error: 'upstream 429' } }]], { ok: false, error: 'upstream 429' }],
    ['unreachable relay falls back to direct', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [['https://api.openai.com', OPENAI_OK]], { ok: true, text: 'direct answer', first: `${RELAY}/oneshot/chat` }],
    ['unreachable relay, custom without base', { provider: 'custom', apiKey: 'k', model: 'm', backendUrl: RELAY, authBearer: 'tok' }, [], { ok: false, error: 'Failed to fetch · cloud backend unreachable and no provider key configured. Open Settings → Providers to set a key so we can call the provider directly.' }],
    ['other exception', { ...keyed, backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, new Error('aborted by user')]], { ok: false, error: 'aborted by user' }],
  ])('%s', async (_name, s, routes, want) => {
    const f = setup(s, routes);
    const r = await oneShotQuery(REQ);
    expect({ ok: r.ok, text: r.ok ? r.text : undefined, error: r.error }).toStrictEqual({ ok: want.ok, text: want.text, error: want.error });
    if (want.first) expect(f.seen[0].url).toBe(want.first);
    if (!want.first && !want.ok) expect(f.seen.length <= 1).toBe(true);
  });

  it('relays with the bearer, the last 10 history messages and an empty base for custom', async () => {
    const f = setup({ provider: 'custom', apiKey: 'k', model: 'm', backendUrl: RELAY, authBearer: 'tok' }, [[RELAY, { json: { ok: true, text: 'x' } }]]);
    const history = Array.from({ length: 12 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `h${i}` }));
    await oneShotQuery({ ...REQ, history, imageDataUrl: 'data:image/png;base64,AAAA' });
    const { headers, body } = f.seen[0];
    expect(headers).toStrictEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    expect(body).toStrictEqual({
      messages: [{ role: 'system', content: 'sys' }, ...history.slice(2), { role: 'user', content: 'hi' }],
      api_key: 'k',
      provider: 'custom',
      model: 'm',
      base_url: '',
      temperature: 0.3,
      max_tokens: 800,
    });
  });

  it('sends an image on the direct path and reads a tool call', async () => {
    const f = setup({ provider: 'deepseek', providerKeys: { deepseek: 'dk' }, model: 'ds' }, [
      ['https://api.deepseek.com/v1/chat/completions', { json: { choices: [{ message: { content: null, tool_calls: [{ function: { name: 'memory_recall' } }] } }] } }],
    ]);
    const r = await oneShotQuery({ ...REQ, imageDataUrl: 'data:image/png;base64,AAAA', maxTokens: 50 });
    expect(r).toMatchObject({ ok: true, text: '[tool_call: memory_recall]' });
    const { headers, body } = f.seen[0];
    expect(headers.Authorization).toBe('Bearer dk');
    expect(body.max_tokens).toBe(50);
    expect((body.messages as unknown[]).at(-1)).toStrictEqual({
      role: 'user',
      content: [{ type: 'text', text: 'hi' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }],
    });
  });

  it('speaks Anthropic to anthropic and reports an empty answer', async () => {
    const f = setup({ provider: 'anthropic', providerKeys: { anthropic: 'ak' }, model: 'c' }, [
      ['https://api.anthropic.com/v1/messages', { json: { content: [] } }],
    ]);
    const r = await oneShotQuery(REQ);
    expect(r).toMatchObject({ ok: false, error: 'provider returned empty message (Local Mode direct call)' });
    expect(f.seen[0].headers['x-api-key']).toBe('ak');
    expect(f.seen[0].body).toMatchObject({ model: 'c', system: 'sys', messages: [{ role: 'user', content: 'hi' }] });
  });

  it('reaches Ollama without a key or token through the back end, never the page fetch', async () => {
    const invoke = vi.fn(async () => ({ status: 200, content_type: 'application/json', body: { choices: [{ message: { content: 'local!' } }] } }));
    const f = setup({ provider: 'ollama', model: 'llama3' }, [], invoke);
    const r = await oneShotQuery(REQ);
    expect(r).toMatchObject({ ok: true, text: 'local!' });
    expect(f.seen).toHaveLength(0);
    expect(invoke).toHaveBeenCalledWith('llm_post_json', {
      args: {
        url: 'http://127.0.0.1:11434/v1/chat/completions',
        headers: [],
        body: { model: 'llama3', messages: [{ role: 'system', content: 'sys' }, { role: 'user', content: 'hi' }], stream: false, temperature: 0.3, max_tokens: 800 },
      },
    });
  });

  it('reaches a custom server on this machine without a key, and never a remote one', async () => {
    const invoke = vi.fn(async () => ({ status: 200, content_type: 'application/json', body: { choices: [{ message: { content: 'studio' } }] } }));
    setup({ provider: 'custom', customBaseUrl: 'http://localhost:1234/v1', model: 'm' }, [], invoke);
    expect(await oneShotQuery(REQ)).toMatchObject({ ok: true, text: 'studio' });
    expect(invoke).toHaveBeenCalledWith('llm_post_json', expect.objectContaining({ args: expect.objectContaining({ url: 'http://localhost:1234/v1/chat/completions', headers: [] }) }));
    setup({ provider: 'custom', customBaseUrl: 'https://models.example.test/v1', model: 'm' }, []);
    expect(await oneShotQuery(REQ)).toMatchObject({ ok: false, error: 'LLM not configured — open Settings and set provider + API key + model' });
  });

  it('turns a local server refusal into an error text', async () => {
    const invoke = vi.fn(async () => ({ status: 403, content_type: 'text/plain', body: { raw: 'forbidden origin' } }));
    setup({ provider: 'custom', customBaseUrl: 'http://127.0.0.1:1234/v1/', apiKey: 'k', model: 'm', localMode: true }, [], invoke);
    expect(await oneShotQuery(REQ)).toMatchObject({ ok: false, error: 'HTTP 403: forbidden origin' });
  });
});

describe('cortex', () => {
  it('posts the defaults, keeps an empty critic prompt and replaces an empty synthesis prompt', async () => {
    const f = fakeFetch([[RELAY, { json: { ok: true, analyses: [] } }]]);
    setup({ provider: 'openai', apiKey: 'k', model: 'm', backendUrl: RELAY }, []);
    vi.stubGlobal('fetch', f.fn);
    const r = await runCortex({ question: 'why?', synthesisPrompt: '', criticPrompt: '' });
    expect(r.ok).toBe(true);
    const b = f.seen[0].body;
    expect(f.seen[0].url).toBe(`${RELAY}/oneshot/cortex`);
    expect(Object.keys(b)).toStrictEqual([
      'question', 'analyses', 'synthesis_system_prompt', 'critic_system_prompt', 'api_key', 'provider', 'model', 'base_url',
      'temperature', 'max_tokens_per_analysis', 'max_tokens_synthesis', 'parallelism',
    ]);
    expect((b.analyses as Array<{ key: string }>).map((a) => a.key)).toStrictEqual(['solon', 'kaida', 'rho', 'nyx']);
    expect(b.synthesis_system_prompt).toBe(CORTEX_SYNTHESIS_PROMPT);
    expect(b.critic_system_prompt).toBe('');
    expect(b).toMatchObject({ temperature: 0.35, max_tokens_per_analysis: 380, max_tokens_synthesis: 600, parallelism: 4 });
    setup({ provider: 'openai', apiKey: 'k', model: 'm', backendUrl: RELAY }, []);
    vi.stubGlobal('fetch', f.fn);
    await runCortex({ question: 'q', analyses: [{ key: 'a', role: 'a', system_prompt: 's' }] });
    expect(f.seen[1].body).toMatchObject({ critic_system_prompt: CORTEX_CRITIC_PROMPT, parallelism: 1 });
  });

  it.each<[Partial<Settings>, string]>([
    [{ localMode: true }, "Cortex (multi-model synthesis) runs on our servers (multi-model orchestration or persistent state). It's disabled while you're in Local Mode. Switch to Cloud Mode in Settings → Local Mode to use it — your normal chat keeps running fully on your machine."],
    [{ provider: 'ollama', model: 'm', backendUrl: RELAY }, 'LLM not configured — open Settings and set provider + API key + model'],
    [{ provider: 'openai', apiKey: 'k', model: 'm' }, 'no backend URL configured'],
  ])('refuses %j', async (s, error) => {
    setup(s, []);
    expect(await runCortex({ question: 'q' })).toMatchObject({ ok: false, question: 'q', analyses: [], synthesis: '', critic: '', consensus: 0, error });
  });

  it('reads analyses', () => {
    const analyses = [
      { ok: true, text: 'x'.repeat(21), confidence: 80, role: 'solon' },
      { ok: true, text: ' short text here  ', confidence: 0, role: 'kaida' },
      { ok: true, text: 'nope', confidence: 71, role: 'RHO' },
      { ok: false, text: 'y'.repeat(30), confidence: 99, role: 'nyx' },
    ];
    expect(cortexPartition(analyses).winners.map((a) => a.role)).toStrictEqual(['solon']);
    expect(cortexConsensus(analyses)).toBe(76);
    expect(cortexConsensus([])).toBe(0);
    expect(cortexDissent(analyses)?.role).toBe('RHO');
    expect([82, 81.9, 68, 50, 49].map(cortexScoreColor)).toStrictEqual(['green', 'gold', 'gold', 'amber', 'red']);
    const s140 = 'a'.repeat(140);
    expect(cortexClip(s140)).toBe(s140);
    expect(cortexClip(s140 + 'b')).toBe('a'.repeat(139) + '…');
    expect(cortexClip('  a \n\t b  ')).toBe('a b');
  });

  it('gates cloud features only in Local Mode', () => {
    expect(requireCloudMode('intel-center', false)).toStrictEqual({ allowed: true });
    expect(requireCloudMode('mystery', true)).toMatchObject({ allowed: false, message: expect.stringMatching(/^mystery runs on our servers/) });
  });
});
