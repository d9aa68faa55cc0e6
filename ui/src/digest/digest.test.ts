import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { memorySecretInvoke } from '../fixtures/secrets';
import type { OneShotRequest } from '../models/oneshot';
import { SECRET_GET_COMMAND, SECRET_SET_COMMAND } from '../settings';
import type * as DigestModule from './index';
import { DIGEST_SYSTEM_PROMPT, extractJson, prepareDigest, STARTUP_LAST_KEY, STARTUP_STATS_KEY } from './index';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// The modules of one page load (fresh for each test: settings, counts and throttles start anew).
let setSettings: typeof import('../settings').setSettings;
let digestTurn: typeof DigestModule.digestTurn;
let fireSelfCritique: typeof DigestModule.fireSelfCritique;
let runMemoryStartupCheck: typeof DigestModule.runMemoryStartupCheck;
let setDigestHooks: typeof DigestModule.setDigestHooks;

// The model: each call takes the next scripted answer (text, or null for a failed call).
function model(answers: Array<string | null>) {
  const reqs: OneShotRequest[] = [];
  const oneShot = vi.fn(async (req: OneShotRequest) => {
    reqs.push(req);
    const a = answers.length ? answers.shift()! : 'OK';
    return a === null ? { ok: false, text: '', error: 'down', latencyMs: 1 } : { ok: true, text: a, latencyMs: 1 };
  });
  // Route oneShotQuery to the script by faking the relay the settings point at.
  vi.stubGlobal(
    'fetch',
    (async (_u: RequestInfo | URL, init?: RequestInit) => {
      const b = JSON.parse(String(init?.body));
      const r = await oneShot({
        systemPrompt: b.messages[0].content,
        userPrompt: b.messages.at(-1).content,
        temperature: b.temperature,
        maxTokens: b.max_tokens,
      });
      return new Response(JSON.stringify(r), { status: 200, headers: { 'content-type': 'application/json' } });
    }) as typeof fetch,
  );
  return reqs;
}

// The back end: the keychain, and the memory commands answered by `answer`.
let secrets: ReturnType<typeof memorySecretInvoke>;
function memoryStore(answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => 1) {
  const calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  fakeBridge.invoke.mockImplementation(async (cmd, args) => {
    if (cmd === SECRET_GET_COMMAND || cmd === SECRET_SET_COMMAND) return secrets(cmd, args);
    calls.push({ cmd, args });
    return answer(cmd, args);
  });
  return calls;
}

class MapStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

const toasts: unknown[][] = [];
const crumbs: string[] = [];
let storage: MapStorage;

beforeEach(async () => {
  storage = new MapStorage();
  vi.stubGlobal('localStorage', storage);
  vi.resetModules();
  let setProviderKey: typeof import('../settings').setProviderKey;
  ({ setProviderKey, setSettings } = await import('../settings'));
  ({ digestTurn, fireSelfCritique, runMemoryStartupCheck, setDigestHooks } = await import('./index'));
  setSettings({ provider: 'openai', model: 'gpt', backendUrl: 'https://acct.test', authBearer: 'tok', workspaceFolder: '/w' });
  // a key makes the call configured; the relay path then goes to the scripted fetch
  secrets = memorySecretInvoke();
  memoryStore();
  await setProviderKey('openai', 'k');
});
beforeEach(() => {
  toasts.length = 0;
  crumbs.length = 0;
  setDigestHooks({
    toast: { push: (...a) => void toasts.push(['push', ...a]), warn: (...a) => void toasts.push(['warn', ...a]) },
    addBreadcrumb: (tag, msg) => void crumbs.push(`${tag}|${msg}`),
  });
});
afterEach(() => {
  fakeBridge.reset();
  vi.unstubAllGlobals();
  setDigestHooks({ toast: null, addBreadcrumb: null });
  vi.useRealTimers();
});

const DIGEST = { turn_gist: 'set up nginx', mentions: [{ name: 'nginx', kind: 'service' }], relations: [] };
const turn = (over: Record<string, unknown> = {}) => ({
  user_text: 'how do I reload nginx',
  assistant_text: 'run nginx -s reload',
  session_id: 'sess-abcdefghijklmnop',
  surface: 'chat',
  ts: '2025-03-01T10:00:00Z',
  token_in: 12,
  ...over,
});

describe('digest', () => {
  it('has the exact prompt', () => {
    expect(DIGEST_SYSTEM_PROMPT.length).toBe(1112);
  });

  it.each([
    ['```json\n' + JSON.stringify(DIGEST) + '\n```'],
    ['```JSON ' + JSON.stringify(DIGEST) + '```'],
    ['```\n' + JSON.stringify(DIGEST) + '\n```'],
    ['Here you go: ' + JSON.stringify(DIGEST) + ' — done.'],
  ])('cuts the digest out of %j', (text) => {
    expect(JSON.parse(extractJson(text))).toStrictEqual(DIGEST);
  });

  it('stores the turn with the digest, taking turn_gist as user_gist', async () => {
    const reqs = model([JSON.stringify({ ...DIGEST, intent: 'debug' })]);
    const calls = memoryStore();
    await digestTurn(turn());
    expect(reqs).toHaveLength(1);
    expect(reqs[0]).toMatchObject({ systemPrompt: DIGEST_SYSTEM_PROMPT, temperature: 0.1, maxTokens: 700 });
    expect(JSON.parse(reqs[0].userPrompt)).toMatchObject({ user_msg: 'how do I reload nginx', assistant_msg: 'run nginx -s reload' });
    expect(calls).toHaveLength(1);
    expect(calls[0].args?.turn).toStrictEqual({
      session_id: 'sess-abcdefghijklmnop',
      surface: 'chat',
      ts: '2025-03-01T10:00:00Z',
      user_gist: 'set up nginx',
      provider: 'openai',
      model: 'gpt',
      private: false,
      project_id: '/w',
      intent: 'debug',
      token_in: 12,
    });
  });

  it('retries once with the stricter prompt, then gives up quietly', async () => {
    const reqs = model(['{"turn_gist":"x"}', 'not json at all']);
    const calls = memoryStore();
    await digestTurn(turn());
    expect(reqs.map((r) => r.maxTokens)).toStrictEqual([700, 500]);
    expect(reqs[1].systemPrompt).toBe(`${DIGEST_SYSTEM_PROMPT}\n\nIMPORTANT: return ONLY a JSON object matching the schema — no prose, no code fence.`);
    expect(calls).toHaveLength(0);
  });

  it('skips a private turn entirely', async () => {
    const reqs = model([JSON.stringify(DIGEST)]);
    const calls = memoryStore();
    await digestTurn(turn({ private: true }));
    expect(reqs.length + calls.length).toBe(0);
  });

  it('maps raising polarities to the store\'s and drops an incomplete loose-end hint', () => {
    const d = prepareDigest({
      ...DIGEST,
      stance_signals: [
        { topic: 't', position: 'pnpm', polarity: 'reinforce' },
        { topic: 't', position: 'yarn', polarity: 'new' },
        { topic: 't', position: 'npm!', polarity: 'reverse' },
      ],
      loose_end_hint: { topic: 'tls' } as never,
    });
    expect(d.stance_signals!.map((s) => s.polarity)).toStrictEqual(['supporting', 'supporting', 'reverse']);
    expect(d.loose_end_hint).toBeNull();
    expect(prepareDigest({ ...DIGEST, loose_end_hint: { action: 'open', topic: 'tls' } }).loose_end_hint).toStrictEqual({ action: 'open', topic: 'tls' });
    expect('loose_end_hint' in prepareDigest(DIGEST)).toBe(false);
  });

  it('writes a session summary on the 5th and 10th stored digest of the session on screen only', async () => {
    const sid = 'sess-abcdefghijklmnop';
    setSettings({ sessionId: sid, rows: [{ kind: 'user', content: 'u'.repeat(500) }, { kind: 'tool', content: 'x' }, { kind: 'assistant', content: 'a' }] });
    const answers: Array<string | null> = [];
    const reqs = model(answers);
    const calls = memoryStore();
    for (let i = 1; i <= 10; i++) {
      answers.push(JSON.stringify(DIGEST));
      if (i === 5 || i === 10) answers.push('  The user is reloading nginx.  ');
      await digestTurn(turn());
      await vi.waitFor(() => expect(calls.length).toBe(i + (i >= 10 ? 2 : i >= 5 ? 1 : 0)));
    }
    const summaries = calls.filter((c) => (c.args?.turn as { model: string }).model === 'session_summary');
    expect(summaries).toHaveLength(2);
    expect(summaries[0].args?.digest).toStrictEqual({
      turn_gist: 'Session summary (sess-abc): The user is reloading nginx.',
      mentions: [],
      relations: [],
      stance_signals: [],
      topic_advances: [{ topic: 'session_summary_sess-abcdefg', delta: 0.05 }],
      loose_end_hint: null,
    });
    expect(summaries[0].args?.turn).toMatchObject({ provider: 'system', surface: 'chat', assistant_gist: 'The user is reloading nginx.' });
    const summaryReq = reqs.find((r) => r.maxTokens === 250)!;
    expect(summaryReq.userPrompt).toBe(`USER: ${'u'.repeat(400)}\nASSISTANT: a`);

    // another session on screen: the 15th digest of this one writes no summary
    setSettings({ sessionId: 'other' });
    calls.length = 0;
    for (let i = 0; i < 5; i++) {
      answers.push(JSON.stringify(DIGEST));
      await digestTurn(turn());
    }
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toHaveLength(5);
  });

  it('passes a store refusal on and does not count the turn', async () => {
    model([JSON.stringify(DIGEST)]);
    memoryStore(() => Promise.reject('invalid args `digest` for command `memory_ingest_turn`: bad'));
    await expect(digestTurn(turn())).rejects.toBe('invalid args `digest` for command `memory_ingest_turn`: bad');
  });
});

describe('self-critique', () => {
  const reply = 'x'.repeat(40);
  const withEntities = (cmd: string) =>
    cmd === 'memory_context_for'
      ? { recall: { entities: [{ id: 1, name: 'pnpm', entity_kind: 'tool' }], turns: [{ id: 1, user_gist: 'g'.repeat(300) }] } }
      : cmd === 'memory_stance'
        ? { positions: [{ position: 'prefers', evidence_count: 3 }, { position: 'weak', evidence_count: 2 }, { position: 'x', evidence_count: 9 }] }
        : { ok: true };

  it.each([
    ['x'.repeat(39), 'flag', 0],
    [reply, 'ok', 0],
    [reply, ' OK ', 0],
    [reply, 'f'.repeat(201), 0],
    [reply, 'You suggested npm; the user prefers pnpm.', 1],
  ])('reply of %#: answer %j gives %i flags', async (r, answer, flags) => {
    const reqs = model([answer]);
    const calls = memoryStore(withEntities);
    await fireSelfCritique(r, 'which package manager');
    expect(toasts.length).toBe(flags);
    expect(calls.filter((c) => c.cmd === 'memory_note').length).toBe(flags);
    if (r.length >= 40) {
      expect(JSON.parse(reqs[0].userPrompt).memory).toStrictEqual({
        entities: [{ name: 'pnpm', kind: 'tool' }],
        stances: ['pnpm=prefers'],
        past_gists: ['g'.repeat(200)],
      });
    }
    if (flags) {
      expect(toasts[0]).toStrictEqual(['warn', 'Memory check flagged this response', { body: answer, ttlMs: 12000 }]);
      expect(calls.at(-1)?.args).toMatchObject({ content: `Self-critique flagged: ${answer}`, kind: 'note' });
    }
  });

  it('audits at most once a minute, a failed audit included', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const reqs = model([null, 'issue one', 'issue two']);
    memoryStore(withEntities);
    await fireSelfCritique(reply, 'q');
    vi.advanceTimersByTime(59_999);
    await fireSelfCritique(reply, 'q');
    expect(reqs).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await fireSelfCritique(reply, 'q');
    expect(reqs).toHaveLength(2);
  });
});

describe('start-up check', () => {
  it('warns when topics alone shrank and stores the new counts', async () => {
    storage.setItem(STARTUP_STATS_KEY, JSON.stringify({ turns: 10, entities: 5, topics: 3 }));
    memoryStore(() => ({ turns: 10, entities: 5, topics: 2 }));
    const r = await runMemoryStartupCheck();
    expect(r).toMatchObject({ ok: true, turns: 10, entities: 5, topics: 2 });
    expect(toasts).toStrictEqual([
      ['push', 'warn', 'Memory data shrank vs last session', { body: 'Previously 10 turns · now 10. This is unusual — screenshot Settings → Memory for us.', ttlMs: 12000 }],
    ]);
    expect(crumbs[0]).toBe('memory-check|data shrank vs last boot · turns 10→10 · entities 5→5');
    expect(crumbs.at(-1)).toMatch(/^memory-check\|ok · 10t\/5e\/2p · \d+ms$/);
    expect(JSON.parse(storage.getItem(STARTUP_STATS_KEY)!)).toStrictEqual({ turns: 10, entities: 5, topics: 2 });
    expect(JSON.parse(storage.getItem(STARTUP_LAST_KEY)!)).toMatchObject({ ok: true });
  });

  it.each([
    ['a refusal', () => Promise.reject('memory DB not opened'), 'memory DB not opened'],
    ['no answer (bridge unreachable)', () => null, 'memory bridge unreachable'],
  ])('treats %s as a failure and keeps the stored counts', async (_n, answer, error) => {
    storage.setItem(STARTUP_STATS_KEY, JSON.stringify({ turns: 10, entities: 5, topics: 3 }));
    memoryStore(answer);
    expect(await runMemoryStartupCheck()).toStrictEqual({ ok: false, error });
    expect(JSON.parse(storage.getItem(STARTUP_STATS_KEY)!)).toStrictEqual({ turns: 10, entities: 5, topics: 3 });
    expect(JSON.parse(storage.getItem(STARTUP_LAST_KEY)!)).toMatchObject({ ok: false, err: error });
    expect(toasts).toStrictEqual([['push', 'err', "Memory subsystem didn't respond", expect.objectContaining({ ttlMs: 12000 })]]);
    expect(crumbs).toStrictEqual([`memory-check|FAIL ${error}`]);
  });

  it('runs with a storage that refuses', async () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {},
    });
    memoryStore(() => ({ turns: 1, entities: 1, topics: 1 }));
    expect(await runMemoryStartupCheck()).toMatchObject({ ok: true, turns: 1 });
  });
});
