import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { DEFAULT_SETTINGS, type Settings } from '../settings';
import type * as ShellStoreModule from '../permissions/shellStore';
import type * as PluginsModule from '../plugins';
import type * as ApprovalsModule from './approvals';
import type { ApprovalCard } from './approvals';
import { CARDS_KEY, NOTIFY_AFTER_MS, PREVIEW_READ_BYTES, STOPPED_BY_CANCEL, STOPPED_BY_KILL_SWITCH, STOPPED_BY_RESTART, STORED_TEXT_MAX } from './approvals';
import { anthropicStream, CATALOGUE, fakeRelay, NOTES, openaiStream, type Reply } from './fixtures/fakes';
import type { StreamHandle, StreamRequest, StreamSink } from './relay';
import type * as SessionsModule from './sessions';
import { sessionKey, type ChatItem } from './sessions';
import type * as TurnModule from './turn';
import { undoKind } from './rollback';
import { EARLIER_ACTIONS_HEADING, KILL_SWITCH_ON, MAX_TOOL_ROUNDS, memoryKeepsReplaced, NO_TOOLS_NOTICE, PRIVATE_NO_MEMORY, pluginNoNetwork, roundsLimitNotice, STREAM_SAVE_MS } from './turn';
import type * as WiringModule from './wiring';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// What a turn reaches besides the back end (settings, the relay, memory, digests, plugin prompts),
// as the running test sets it up.
interface TurnParts {
  getSettings(): Settings;
  openStream(req: StreamRequest, sink: StreamSink): StreamHandle;
  buildPreWarmMessages(text: string): Promise<unknown[]>;
  collectStanceBlock(): Promise<string>;
  executeMemoryTool(name: string, args: Record<string, unknown>): Promise<unknown>;
  ingestTurn(turn: unknown, digest: unknown): Promise<unknown>;
  digestTurn(turn: unknown): Promise<void>;
  fireSelfCritique(reply: unknown, question: unknown): Promise<void>;
  pluginPrompt(): string;
}
const app = vi.hoisted(() => ({ parts: null as TurnParts | null }));
const parts = (): TurnParts => {
  if (!app.parts) throw new Error('no turn set up');
  return app.parts;
};
vi.mock('../settings', async (original) => {
  const real = await original<typeof import('../settings')>();
  return { ...real, getSettings: () => (app.parts ? app.parts.getSettings() : real.getSettings()) };
});
vi.mock('./relay', async (original) => ({
  ...(await original<typeof import('./relay')>()),
  openStream: (req: StreamRequest, sink: StreamSink) => parts().openStream(req, sink),
}));
vi.mock('../memory', async (original) => ({
  ...(await original<typeof import('../memory')>()),
  buildPreWarmMessages: (text: string) => parts().buildPreWarmMessages(text),
  collectStanceBlock: () => parts().collectStanceBlock(),
  executeMemoryTool: (name: string, args: Record<string, unknown>) => parts().executeMemoryTool(name, args),
  ingestTurn: (turn: unknown, digest: unknown) => parts().ingestTurn(turn, digest),
}));
vi.mock('../digest', async (original) => ({
  ...(await original<typeof import('../digest')>()),
  digestTurn: (turn: unknown) => parts().digestTurn(turn),
  fireSelfCritique: (reply: unknown, question: unknown) => parts().fireSelfCritique(reply, question),
}));
vi.mock('../plugins', async (original) => ({
  ...(await original<typeof import('../plugins')>()),
  collectPluginSystemPrompt: () => parts().pluginPrompt(),
}));

// The modules of one page load; `restart` loads them again from what storage holds.
let useShellStore: typeof ShellStoreModule.useShellStore;
let enablePlugin: typeof PluginsModule.enablePlugin;
let installPlugin: typeof PluginsModule.installPlugin;
let approveAllPending: typeof ApprovalsModule.approveAllPending;
let approveCard: typeof ApprovalsModule.approveCard;
let cardById: typeof ApprovalsModule.cardById;
let checkWaiting: typeof ApprovalsModule.checkWaiting;
let pendingCards: typeof ApprovalsModule.pendingCards;
let rejectAllPending: typeof ApprovalsModule.rejectAllPending;
let rejectCard: typeof ApprovalsModule.rejectCard;
let useApprovals: typeof ApprovalsModule.useApprovals;
let appendItem: typeof SessionsModule.appendItem;
let createSession: typeof SessionsModule.createSession;
let deleteSession: typeof SessionsModule.deleteSession;
let itemsOf: typeof SessionsModule.itemsOf;
let metaOf: typeof SessionsModule.metaOf;
let openNewChat: typeof SessionsModule.openNewChat;
let renameSession: typeof SessionsModule.renameSession;
let setPrivate: typeof SessionsModule.setPrivate;
let useSessions: typeof SessionsModule.useSessions;
let cancelTurn: typeof TurnModule.cancelTurn;
let retakeLastQuestion: typeof TurnModule.retakeLastQuestion;
let startTurn: typeof TurnModule.startTurn;
let turnDone: typeof TurnModule.turnDone;
let watchKillSwitch: typeof WiringModule.watchKillSwitch;

async function restart(): Promise<void> {
  vi.resetModules();
  ({ useShellStore } = await import('../permissions/shellStore'));
  ({ enablePlugin, installPlugin } = await import('../plugins'));
  ({ approveAllPending, approveCard, cardById, checkWaiting, pendingCards, rejectAllPending, rejectCard, useApprovals } = await import('./approvals'));
  ({ appendItem, createSession, deleteSession, itemsOf, metaOf, openNewChat, renameSession, setPrivate, useSessions } = await import('./sessions'));
  ({ cancelTurn, retakeLastQuestion, startTurn, turnDone } = await import('./turn'));
  ({ watchKillSwitch } = await import('./wiring'));
}

const JOURNAL = { id: 7, ts: Date.now() + 60_000, category: 'file_ops', verb: 'write', target: '/tmp/notes.txt', command: null, risk: 'WRITE', approved: true, scope_grant: null, exit_code: 0, duration_ms: 2, error: null, rollback: 'rm "/tmp/notes.txt"' };
const WRITE = { id: 'call_w', name: 'file_write', args: JSON.stringify({ path: '/tmp/notes.txt', content: 'hello' }) };

type Invoked = Array<[string, Record<string, unknown> | undefined]>;

function setup(script: Array<Reply | ((n: number) => Reply)>, opts: { settings?: Partial<Settings>; invoke?: (cmd: string, args?: Record<string, unknown>) => unknown } = {}) {
  const relay = fakeRelay(script);
  const invoked: Invoked = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    invoked.push([cmd, args]);
    const own = opts.invoke?.(cmd, args);
    if (own !== undefined) return own instanceof Promise ? own : own;
    switch (cmd) {
      case 'planner_context':
        return { capabilities: CATALOGUE, notes: NOTES };
      case 'plugin:fs|read_text_file':
        throw 'failed to read file';
      case 'plugin:fs|exists':
        return false;
      case 'orvu_file_write':
        return { ok: true, error: null, duration_ms: 2, rollback: 'rm "/tmp/notes.txt"', undo: 'k1', undo_note: null };
      case 'perception_recent_actions':
        return [JOURNAL];
      default:
        return null;
    }
  });
  const deps = {
    invoke,
    openStream: relay.openStream,
    getSettings: () => ({ ...DEFAULT_SETTINGS, provider: 'custom', customBaseUrl: 'http://127.0.0.1:9/v1', model: 'm', apiKey: 'k', ...opts.settings }) as Settings,
    buildPreWarmMessages: vi.fn(async (_text: string) => [] as unknown[]),
    collectStanceBlock: vi.fn(async () => ''),
    executeMemoryTool: vi.fn(async (_name: string, _args: Record<string, unknown>) => ({ turns: [{ user_gist: 'nginx talk' }] }) as unknown),
    ingestTurn: vi.fn(async (_turn: unknown, _digest: unknown) => null as unknown),
    digestTurn: vi.fn(async () => {}),
    fireSelfCritique: vi.fn(async () => {}),
    pluginPrompt: () => '',
  };
  app.parts = deps;
  fakeBridge.invoke.mockImplementation(invoke);
  // The page in the window, which may read files for a preview.
  fakeBridge.isNativeShell.mockReturnValue(true);
  const sid = createSession();
  return { relay, invoked, deps, sid, commands: () => invoked.map(([c]) => c) };
}

const items = (sid: string) => itemsOf(sid);
const ofKind = <K extends ChatItem['kind']>(sid: string, kind: K) => items(sid).filter((i): i is Extract<ChatItem, { kind: K }> => i.kind === kind);
const waitCard = () => vi.waitFor(() => expect(pendingCards()).toHaveLength(1)).then(() => pendingCards()[0]);

beforeEach(async () => {
  localStorage.clear();
  await restart();
  useShellStore.setState({ killed: false, scopes: [] });
});
afterEach(() => {
  app.parts = null;
  fakeBridge.reset();
});

describe('a turn', () => {
  test('a question is streamed, answered and handed to memory', async () => {
    const pair = [
      { role: 'assistant', content: null, tool_calls: [{ id: '_prewarm_x', type: 'function', function: { name: 'memory_context_for', arguments: '{"query":"nginx","k":5}' } }] },
      { role: 'tool', tool_call_id: '_prewarm_x', name: 'memory_context_for', content: '{"turns":[]}' },
    ];
    const t = setup([{ chunks: [openaiStream(['The answer', ' is 42.'])] }]);
    t.deps.buildPreWarmMessages.mockResolvedValue(pair);
    t.deps.collectStanceBlock.mockResolvedValue('## User stance (from memory)\n- On deploys: user leans "helm"');
    const id = startTurn(t.sid, 'What about nginx config?');
    expect(id).not.toBeNull();
    expect(useSessions.getState().running[t.sid]).toBe(id);
    await turnDone(id!);
    expect(useSessions.getState().running[t.sid]).toBeNull();
    expect(ofKind(t.sid, 'assistant').map((i) => [i.text, i.state])).toEqual([['The answer is 42.', 'done']]);
    const req = t.relay.requests[0];
    expect(req.url).toBe('http://127.0.0.1:9/v1/chat/completions');
    expect(req.headers.authorization).toBe('Bearer k');
    const msgs = req.json.messages as Array<{ role: string; content: string }>;
    expect(msgs.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'tool']);
    expect(msgs[0].content).toContain(NOTES[1]);
    expect(msgs[0].content).toContain('User stance (from memory)');
    const names = (req.json.tools as Array<{ function: { name: string } }>).map((x) => x.function.name);
    expect(names).toEqual(expect.arrayContaining(['memory_recall', 'memory_note', 'file_write', 'run_command', 'ui_send_keys']));
    expect(t.deps.digestTurn).toHaveBeenCalledWith(expect.objectContaining({ private: false, user_text: 'What about nginx config?', assistant_text: 'The answer is 42.', session_id: t.sid, surface: 'chat' }));
    expect(t.deps.fireSelfCritique).toHaveBeenCalledWith('The answer is 42.', 'What about nginx config?');
    // the next turn carries the conversation so far
    startTurn(t.sid, 'and then?');
    await vi.waitFor(() => expect(t.relay.requests).toHaveLength(2));
    expect((t.relay.requests[1].json.messages as Array<{ role: string }>).map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'user', 'assistant', 'tool']);
  });

  test('memory tools run at once and their results go back to the model (Anthropic format)', async () => {
    const t = setup(
      [
        { chunks: [anthropicStream(['Looking…'], [{ id: 'toolu_1', name: 'memory_recall', args: '{"query":"nginx","since_days":30}' }])] },
        { chunks: [anthropicStream(['You talked about nginx.'])] },
      ],
      { settings: { provider: 'anthropic', providerKeys: { anthropic: 'ak' } } },
    );
    await turnDone(startTurn(t.sid, 'what did I say about nginx?')!);
    expect(t.deps.executeMemoryTool).toHaveBeenCalledWith('memory_recall', { query: 'nginx', since_days: 30 });
    expect(t.relay.requests[0].url).toBe('https://api.anthropic.com/v1/messages');
    expect(t.relay.requests[0].headers).toMatchObject({ 'x-api-key': 'ak', 'anthropic-version': '2023-06-01' });
    const second = t.relay.requests[1].json.messages as Array<{ role: string; content: Array<Record<string, unknown>> }>;
    const last = second[second.length - 1];
    expect(last.role).toBe('user');
    expect(last.content[0]).toMatchObject({ type: 'tool_result', tool_use_id: 'toolu_1' });
    expect(String(last.content[0].content)).toContain('nginx talk');
    expect(ofKind(t.sid, 'tool').map((i) => [i.name, i.status])).toEqual([['memory_recall', 'done']]);
    expect(ofKind(t.sid, 'assistant').pop()?.text).toBe('You talked about nginx.');
  });

  test('a file write becomes a card; Approve runs it with a one-off token and shows the journal row', async () => {
    const t = setup([{ chunks: [openaiStream(['I will write it.'], [WRITE])] }, { chunks: [openaiStream(['Written.'])] }]);
    const id = startTurn(t.sid, 'put hello into notes.txt')!;
    const card = await waitCard();
    expect(card).toMatchObject({ verb: 'file_write', risk: 'WRITE', category: 'file_ops', path: '/tmp/notes.txt', content: 'hello', previousState: 'new', askedBy: 'put hello into notes.txt', cwd: null });
    expect(t.commands()).not.toContain('orvu_file_write');
    expect(approveCard(card.id)).toBe(true);
    expect(approveCard(card.id)).toBe(false); // answered once
    await turnDone(id);
    const write = t.invoked.find(([c]) => c === 'orvu_file_write');
    expect(write?.[1]).toEqual({ a: { path: '/tmp/notes.txt', content: 'hello', token: `approve:${card.id}` } });
    expect(cardById(card.id)).toMatchObject({ status: 'done', journal: JOURNAL, answer: { ok: true } });
    const toolMsg = (t.relay.requests[1].json.messages as Array<{ role: string; content: string; tool_call_id?: string }>).find((m) => m.role === 'tool');
    expect(toolMsg).toMatchObject({ tool_call_id: 'call_w' });
    expect(JSON.parse(toolMsg!.content)).toMatchObject({ ok: true });
    expect(t.deps.ingestTurn).toHaveBeenCalledWith(
      expect.objectContaining({ session_id: t.sid }),
      expect.objectContaining({ stance_signals: [{ topic: 'approval:*:notes.txt', position: 'approve', polarity: 'supporting' }] }),
    );
  });

  test('overwriting shows the old content for the diff; "Use active scope" sends the scope token', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['ok'])] }], {
      invoke: (cmd) => (cmd === 'plugin:fs|read_text_file' ? 'old text\n' : undefined),
    });
    const id = startTurn(t.sid, 'overwrite it')!;
    const card = await waitCard();
    expect(card).toMatchObject({ previous: 'old text\n', previousState: 'exists' });
    approveCard(card.id, 'scope');
    await turnDone(id);
    expect(t.invoked.find(([c]) => c === 'orvu_file_write')?.[1]).toMatchObject({ a: { token: 'scope:file_ops' } });
  });

  // A named pipe blocked the window and a 1 GiB file grew the program by gigabytes while the chat
  // read them for a preview.
  test.each<[string, unknown, Partial<ApprovalCard>, boolean]>([
    ['a large file: its beginning', { isFile: true, size: 1 << 30 }, { previous: 'old', previousState: 'exists', previousSize: 1 << 30 }, true],
    ['a pipe: nothing', { isFile: false, size: 0 }, { previous: null, previousState: 'not-file' }, false],
  ])('the preview reads of %s', async (_what, stat, want, read) => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['ok'])] }], {
      invoke: (cmd) => (cmd === 'plugin:fs|stat' ? stat : cmd === 'plugin:fs|read_text_file' ? 'old' : undefined),
    });
    const id = startTurn(t.sid, 'overwrite it')!;
    const card = await waitCard();
    expect(card).toMatchObject(want);
    expect(t.invoked.filter(([c]) => c === 'plugin:fs|read_text_file').map(([, a]) => a)).toEqual(read ? [{ path: '/tmp/notes.txt', options: { maxBytes: PREVIEW_READ_BYTES } }] : []);
    rejectCard(card.id);
    await turnDone(id);
  });

  test('Reject writes nothing and hands the reason to the model', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['Understood.'])] }]);
    const id = startTurn(t.sid, 'write it')!;
    const card = await waitCard();
    rejectCard(card.id, 'not in tmp please');
    await turnDone(id);
    expect(t.commands()).not.toContain('orvu_file_write');
    expect(cardById(card.id)).toMatchObject({ status: 'rejected', reason: 'not in tmp please' });
    const toolMsg = (t.relay.requests[1].json.messages as Array<{ role: string; content: string }>).find((m) => m.role === 'tool');
    expect(JSON.parse(toolMsg!.content)).toMatchObject({ status: 'rejected', reason: 'not in tmp please' });
    expect(t.deps.ingestTurn.mock.calls[0][1]).toMatchObject({ stance_signals: [{ topic: 'approval:*:notes.txt', position: 'reject' }] });
  });

  test('bad verb arguments never reach a card or the back end', async () => {
    const t = setup([{ chunks: [openaiStream([], [{ id: 'c', name: 'kill_process', args: '{"pid":"everything"}' }])] }, { chunks: [openaiStream(['sorry'])] }]);
    await turnDone(startTurn(t.sid, 'kill it')!);
    expect(useApprovals.getState().cards).toHaveLength(0);
    expect(t.commands()).not.toContain('orvu_kill_process');
    const toolMsg = (t.relay.requests[1].json.messages as Array<{ role: string; content: string }>).find((m) => m.role === 'tool');
    expect(toolMsg?.content).toContain('invalid arguments');
  });

  test('Stop mid-stream closes the connection, keeps the partial text and stops the turn', async () => {
    const t = setup([{ chunks: ['data: {"choices":[{"delta":{"content":"Once upon"}}]}\n\n'], hold: true }]);
    const id = startTurn(t.sid, 'tell me a long story')!;
    await t.relay.holding();
    expect(await cancelTurn(t.sid)).toBe(true);
    await turnDone(id);
    expect(t.relay.cancelled).toEqual(['fake_0']);
    expect(ofKind(t.sid, 'assistant').map((i) => [i.text, i.state])).toEqual([['Once upon', 'cancelled']]);
    expect(t.deps.digestTurn).not.toHaveBeenCalled();
    expect(useSessions.getState().running[t.sid]).toBeNull();
  });

  test('cancelling while a card waits stops the card for good', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }]);
    const id = startTurn(t.sid, 'write')!;
    const card = await waitCard();
    await cancelTurn(t.sid);
    await turnDone(id);
    expect(cardById(card.id)).toMatchObject({ status: 'stopped', note: STOPPED_BY_CANCEL });
    // The card says why; the transcript does not say it a second time below it.
    expect(ofKind(t.sid, 'notice').map((i) => i.text)).not.toContain(STOPPED_BY_CANCEL);
    expect(approveCard(card.id)).toBe(false);
    expect(t.commands()).not.toContain('orvu_file_write');
    expect(t.relay.requests).toHaveLength(1);
  });

  test('the round limit ends a turn that keeps calling tools, and says so', async () => {
    const t = setup([(n) => ({ chunks: [openaiStream([], [{ id: `c${n}`, name: 'memory_recall', args: '{"query":"again"}' }])] })]);
    await turnDone(startTurn(t.sid, 'loop forever')!);
    expect(t.relay.requests).toHaveLength(MAX_TOOL_ROUNDS);
    expect(ofKind(t.sid, 'notice').map((i) => i.text)).toContain(roundsLimitNotice(MAX_TOOL_ROUNDS));
    expect(t.deps.digestTurn).not.toHaveBeenCalled();
  });

  test('a model that takes no tools is asked once more without them', async () => {
    const t = setup([{ status: 400, chunks: ['{"error":{"message":"registry.ollama.ai/library/gemma:2b does not support tools"}}'] }, { chunks: [openaiStream(['Plain answer.'])] }]);
    t.deps.buildPreWarmMessages.mockResolvedValue([{ role: 'assistant', content: null, tool_calls: [] }, { role: 'tool', tool_call_id: 'p', name: 'memory_context_for', content: '{}' }]);
    await turnDone(startTurn(t.sid, 'hello there')!);
    expect(t.relay.requests).toHaveLength(2);
    expect(t.relay.requests[0].json.tools).toBeDefined();
    expect(t.relay.requests[1].json.tools).toBeUndefined();
    expect((t.relay.requests[1].json.messages as Array<{ role: string }>).map((m) => m.role)).toEqual(['system', 'user']);
    expect(ofKind(t.sid, 'assistant').filter((i) => i.text).map((i) => i.text)).toEqual(['Plain answer.']);
    expect(ofKind(t.sid, 'notice').map((i) => i.text)).toEqual([NO_TOOLS_NOTICE]);
  });

  test('a plugin tool of the http runtime posts its arguments to its endpoint and hands back the answer', async () => {
    const weather = { type: 'function', function: { name: 'weather_now', description: 'Current weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } }, runtime: 'http' };
    const local = { type: 'function', function: { name: 'shell_thing', description: 'Runs something built in' }, runtime: 'builtin:web_fetch' };
    const installed = installPlugin(
      { id: 'acme.weather', name: 'Weather', version: '1.0.0', description: 'Weather', author: 'Acme', capabilities: ['network:127.0.0.1', 'network:api.example.com'], tools: [weather, local], endpoints: { weather_now: 'http://127.0.0.1:9/weather', other: 'https://api.example.com/x' } },
      { devUnsigned: true },
    );
    expect(installed.ok).toBe(true);
    enablePlugin('acme.weather', ['network:127.0.0.1']);
    const call = (args: string) => ({ chunks: [openaiStream([], [{ id: 'c1', name: 'weather_now', args }])] });
    const t = setup([call('{"city":"Oslo"}'), { chunks: ['{"temp_c":-3}'] }, { chunks: [openaiStream(['Cold.'])] }]);
    const offered = (n: number) => (t.relay.requests[n].json.tools as Array<{ function: { name: string } }>).map((x) => x.function.name);
    await turnDone(startTurn(t.sid, 'weather in Oslo?')!);
    // Only what the chat can carry out is offered.
    expect(offered(0)).toContain('weather_now');
    expect(offered(0)).not.toContain('shell_thing');
    expect(t.relay.requests[1]).toMatchObject({ url: 'http://127.0.0.1:9/weather', json: { city: 'Oslo' } });
    const toolMsg = (t.relay.requests[2].json.messages as Array<{ role: string; content: string }>).find((m) => m.role === 'tool');
    expect(toolMsg?.content).toBe('{"temp_c":-3}');
    expect(ofKind(t.sid, 'tool').map((i) => i.status)).toEqual(['done']);

    // Without a grant for the endpoint's host nothing is sent, and the model is told why.
    enablePlugin('acme.weather', []);
    const u = setup([call('{"city":"Bergen"}'), { chunks: [openaiStream(['Sorry.'])] }]);
    await turnDone(startTurn(u.sid, 'and Bergen?')!);
    expect(u.relay.requests.map((r) => r.url)).not.toContain('http://127.0.0.1:9/weather');
    const refused = (u.relay.requests[1].json.messages as Array<{ role: string; content: string }>).find((m) => m.role === 'tool');
    expect(JSON.parse(refused?.content ?? '{}')).toEqual({ error: pluginNoNetwork('acme.weather', '127.0.0.1') });
  });

  test('the plan tools keep a plan for the chat and advance it', async () => {
    const plan = { id: 'p1', name: 'agent_plan_create', args: JSON.stringify({ title: 'Ship', goal: 'release 2.0', steps: ['build', 'test', 'tag'] }) };
    const done = { id: 'p2', name: 'agent_plan_update', args: JSON.stringify({ step_id: 's1', status: 'done', detail: 'built' }) };
    const bad = { id: 'p3', name: 'agent_plan_update', args: JSON.stringify({ step_id: 's9', status: 'done' }) };
    const t = setup([{ chunks: [openaiStream([], [plan])] }, { chunks: [openaiStream([], [done, bad])] }, { chunks: [openaiStream(['planned'])] }]);
    await turnDone(startTurn(t.sid, 'plan the release')!);
    expect(useSessions.getState().plans[t.sid]?.steps.map((s) => [s.id, s.status])).toEqual([['s1', 'done'], ['s2', 'doing'], ['s3', 'todo']]);
    expect(ofKind(t.sid, 'tool').map((i) => i.status)).toEqual(['done', 'done', 'failed']);
    expect(ofKind(t.sid, 'tool')[2].result).toContain('unknown step: s9');
  });

  test('a private chat writes nothing to memory', async () => {
    const t = setup([
      { chunks: [openaiStream([], [{ id: 'n', name: 'memory_note', args: '{"topic":"t","content":"c"}' }, WRITE])] },
      { chunks: [openaiStream(['done'])] },
    ]);
    setPrivate(t.sid, true);
    const id = startTurn(t.sid, 'remember this')!;
    rejectCard((await waitCard()).id);
    await turnDone(id);
    expect(t.deps.executeMemoryTool).not.toHaveBeenCalled();
    expect(ofKind(t.sid, 'tool')[0]).toMatchObject({ name: 'memory_note', status: 'failed' });
    expect(ofKind(t.sid, 'tool')[0].result).toContain(PRIVATE_NO_MEMORY);
    expect(t.deps.ingestTurn).not.toHaveBeenCalled();
    expect(t.deps.digestTurn).not.toHaveBeenCalled();
    expect(t.deps.fireSelfCritique).not.toHaveBeenCalled();
  });
});

describe('asking the last question again', () => {
  const lastTurn = async (sid: string) => {
    await vi.waitFor(() => expect(useSessions.getState().running[sid]).toBeTruthy());
    await turnDone(useSessions.getState().running[sid]!);
  };

  test.each(['Regenerate', 'Edit'])('%s after an approved write keeps its card and Undo, and the model is told it ran', async (how) => {
    const t = setup([{ chunks: [openaiStream(['Writing.'], [WRITE])] }, { chunks: [openaiStream(['Written.'])] }, { chunks: [openaiStream(['Done already.'])] }]);
    const first = startTurn(t.sid, 'write the notes')!;
    approveCard((await waitCard()).id);
    await turnDone(first);
    const ran = ofKind(t.sid, 'approval')[0];
    expect(cardById(ran.cardId)?.status).toBe('done');

    expect(retakeLastQuestion(t.sid, how === 'Edit' ? 'write the notes, please' : undefined)).not.toBeNull();
    await lastTurn(t.sid);
    expect(items(t.sid).map((i) => i.kind)).toEqual(['approval', 'user', 'assistant']);
    const kept = ofKind(t.sid, 'approval')[0];
    expect(kept.cardId).toBe(ran.cardId);
    expect(undoKind(cardById(kept.cardId)!)).toBe('delete');
    expect(pendingCards()).toHaveLength(0);
    const asked = t.relay.requests[2].json.messages as Array<{ role: string; content: string }>;
    expect(asked.map((m) => m.role)).toEqual(['system', 'user']);
    expect(asked[0].content).toContain(`${EARLIER_ACTIONS_HEADING}\n- file_write /tmp/notes.txt, with the user's approval (done).`);
    // A restart keeps the card where it stands.
    await restart();
    expect(items(t.sid).map((i) => i.kind)).toEqual(['approval', 'user', 'assistant']);
  });

  test('a rejected card goes with the question it answered', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['Left it.'])] }, { chunks: [openaiStream(['Again.'])] }]);
    const first = startTurn(t.sid, 'write the notes')!;
    rejectCard((await waitCard()).id);
    await turnDone(first);
    retakeLastQuestion(t.sid);
    await lastTurn(t.sid);
    expect(items(t.sid).map((i) => i.kind)).toEqual(['user', 'assistant']);
  });

  test('a question edited away leaves memory before the next memory look-up', async () => {
    const t = setup([{ chunks: [openaiStream(['Blue.'])] }, { chunks: [openaiStream(['Apple.'])] }]);
    const order: string[] = [];
    t.deps.buildPreWarmMessages.mockImplementation(async (text: string) => {
      order.push(`look-up: ${text}`);
      return [];
    });
    let forgotten!: () => void;
    fakeBridge.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd !== 'memory_forget_turn') return t.deps.invoke(cmd, args);
      order.push(`forget: ${args?.sessionId} ${args?.ts}`);
      await new Promise<void>((r) => (forgotten = r));
      order.push('forgotten');
      return { ok: true, turns_removed: 1, edges_removed: 2 };
    });
    await turnDone(startTurn(t.sid, 'Name a colour')!);
    const remembered = ofKind(t.sid, 'user')[0].remembered;
    expect(remembered).toBe((t.deps.digestTurn.mock.calls[0] as unknown as [{ ts: string }])[0].ts);

    retakeLastQuestion(t.sid, 'Name a fruit');
    // The new turn has built its prompt and waits for memory to let go before it looks anything up.
    await vi.waitFor(() => expect(t.deps.collectStanceBlock).toHaveBeenCalledTimes(2));
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual(['look-up: Name a colour', `forget: ${t.sid} ${remembered}`]);
    forgotten();
    await lastTurn(t.sid);
    expect(order).toEqual(['look-up: Name a colour', `forget: ${t.sid} ${remembered}`, 'forgotten', 'look-up: Name a fruit']);
    expect(ofKind(t.sid, 'notice')).toEqual([]);
  });

  test('a question still being digested is taken back once stored, without holding up the next turn', async () => {
    const t = setup([{ chunks: [openaiStream(['Blue.'])] }, { chunks: [openaiStream(['Apple.'])] }]);
    let stored!: () => void;
    t.deps.digestTurn.mockImplementationOnce(() => new Promise<void>((r) => (stored = r)));
    const forgot: unknown[] = [];
    fakeBridge.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'memory_forget_turn') {
        forgot.push(args);
        return { ok: false, error: 'memory DB not opened' };
      }
      return t.deps.invoke(cmd, args);
    });
    await turnDone(startTurn(t.sid, 'Name a colour')!);
    const remembered = ofKind(t.sid, 'user')[0].remembered;
    retakeLastQuestion(t.sid, 'Name a fruit');
    await lastTurn(t.sid);
    expect(ofKind(t.sid, 'assistant').map((i) => i.text)).toEqual(['Apple.']);
    expect(forgot).toEqual([]);
    stored();
    await vi.waitFor(() => expect(forgot).toEqual([{ sessionId: t.sid, ts: remembered }]));
    // A refusal is said in the chat, not swallowed.
    await vi.waitFor(() => expect(ofKind(t.sid, 'notice').map((n) => n.text)).toEqual([memoryKeepsReplaced('memory DB not opened')]));
  });
});

describe('the kill switch', () => {
  test('turning it on closes the request in flight, stops open cards and refuses new turns', async () => {
    const stop = watchKillSwitch();
    try {
      const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: ['data: {"choices":[{"delta":{"content":"x"}}]}\n\n'], hold: true }]);
      const sid2 = createSession();
      const first = startTurn(t.sid, 'write')!;
      const card = await waitCard();
      const second = startTurn(sid2, 'talk')!;
      await t.relay.holding();
      useShellStore.getState().setKilled(true);
      await Promise.all([turnDone(first), turnDone(second)]);
      expect(t.relay.cancelled).toEqual(['fake_1']);
      expect(cardById(card.id)).toMatchObject({ status: 'stopped', note: STOPPED_BY_KILL_SWITCH });
      expect(ofKind(t.sid, 'notice').map((i) => i.text)).not.toContain(STOPPED_BY_KILL_SWITCH);
      expect(approveCard(card.id)).toBe(false);
      expect(t.commands()).not.toContain('orvu_file_write');
      expect(startTurn(t.sid, 'again')).toBeNull();
      expect(ofKind(t.sid, 'notice').map((i) => i.text)).toContain(KILL_SWITCH_ON);
      expect(t.relay.requests).toHaveLength(2);
    } finally {
      stop();
    }
  });

  test('a refusal by the back end turns it on here', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['ok'])] }], {
      invoke: (cmd) => (cmd === 'orvu_file_write' ? Promise.reject('Orvu paused (kill switch) — un-pause in Permission Center to allow this action') : undefined),
    });
    const id = startTurn(t.sid, 'write')!;
    approveCard((await waitCard()).id);
    await turnDone(id);
    expect(useShellStore.getState().killed).toBe(true);
    expect(useApprovals.getState().cards[0]).toMatchObject({ status: 'stopped', note: STOPPED_BY_KILL_SWITCH, error: expect.stringContaining('kill switch') });
  });

  // A command the user approved is running when the switch comes on: whether the back end answers
  // with its kill-switch error or, having finished anyway, with a result, the card never says Done.
  test.each([
    ['the back end answers that the kill switch stopped it', () => Promise.reject('stopped by the kill switch'), true],
    ['the command answers ok after the switch stopped the turn', () => Promise.resolve({ ok: true, exit_code: 0, stdout: '', stderr: '', duration_ms: 5, timed_out: false, error: null }), false],
  ])('a running command the switch stops: %s', async (_what, outcome, backEndSaysKilled) => {
    const stop = watchKillSwitch();
    try {
      let release: () => void = () => {};
      const started = new Promise<void>((r) => (release = r));
      let finish: () => Promise<unknown> = () => Promise.resolve(null);
      const t = setup([{ chunks: [openaiStream([], [{ id: 'c', name: 'run_command', args: '{"program":"sleep","args":["20"],"timeout_ms":600000}' }])] }, { chunks: [openaiStream(['ok'])] }], {
        invoke: (cmd) => {
          if (cmd !== 'orvu_run_command') return undefined;
          release();
          return new Promise((resolve, reject) => {
            finish = () => outcome().then(resolve, reject);
          });
        },
      });
      const id = startTurn(t.sid, 'sleep a while')!;
      const card = await waitCard();
      approveCard(card.id);
      await started;
      expect(cardById(card.id)?.status).toBe('running');
      if (!backEndSaysKilled) useShellStore.getState().setKilled(true);
      await finish();
      await turnDone(id);
      expect(cardById(card.id)).toMatchObject({ status: 'stopped', note: STOPPED_BY_KILL_SWITCH });
      expect(useShellStore.getState().killed).toBe(true);
    } finally {
      stop();
    }
  });
});

describe('stores', () => {
  test('sessions and cards survive a restart; what was open then is closed, never run later', async () => {
    const t = setup([{ chunks: [openaiStream(['partial'], [WRITE])] }]);
    startTurn(t.sid, 'write it please');
    const card = await waitCard();
    await restart();
    expect(useSessions.getState().sessions.map((s) => s.title)).toEqual(['write it please']);
    expect(useSessions.getState().activeId).toBe(t.sid);
    expect(cardById(card.id)).toMatchObject({ status: 'stopped', note: STOPPED_BY_RESTART });
    expect(approveCard(card.id)).toBe(false);
    expect(items(t.sid).map((i) => i.kind)).toEqual(['user', 'assistant', 'approval']);
  });

  test('a reply cut off by a restart keeps what had arrived', async () => {
    const t = setup([{ chunks: ['data: {"choices":[{"delta":{"content":"Half of "}}]}\n\n', 'data: {"choices":[{"delta":{"content":"it"}}]}\n\n'], hold: true }]);
    const cancelBeforeRestart = cancelTurn;
    let clock = Date.now();
    const spy = vi.spyOn(Date, 'now').mockImplementation(() => (clock += STREAM_SAVE_MS + 1)); // time runs fast
    try {
      startTurn(t.sid, 'long answer please');
      await t.relay.holding();
      await vi.waitFor(() => expect(JSON.parse(localStorage.getItem(sessionKey(t.sid)) ?? '{}').items?.[1]?.text).toBe('Half of it'));
      await restart();
      expect(ofKind(t.sid, 'assistant').map((i) => [i.text, i.state])).toEqual([['Half of it', 'cancelled']]);
    } finally {
      spy.mockRestore();
      await cancelBeforeRestart(t.sid);
    }
  });

  test('large contents are kept cut in storage; the action still gets them whole', async () => {
    const big = 'x'.repeat(STORED_TEXT_MAX + 5);
    const t = setup([{ chunks: [openaiStream([], [{ id: 'w', name: 'file_write', args: JSON.stringify({ path: '/tmp/big', content: big }) }])] }, { chunks: [openaiStream(['ok'])] }]);
    const id = startTurn(t.sid, 'write big')!;
    const card = await waitCard();
    const kept = JSON.parse(localStorage.getItem(CARDS_KEY)!)[0];
    expect(kept.content).toBe(`${'x'.repeat(STORED_TEXT_MAX)}\n… [5 more characters not kept]`);
    expect(kept.args.content).toBe(kept.content);
    approveCard(card.id);
    await turnDone(id);
    expect((t.invoked.find(([c]) => c === 'orvu_file_write')?.[1] as { a: { content: string } }).a.content).toBe(big);
  });

  test('sessions are renamed and deleted for good; a new chat takes its first message as title', async () => {
    const a = createSession();
    const b = createSession();
    renameSession(a, '  Release notes  ');
    renameSession(a, '   ');
    expect(metaOf(a)?.title).toBe('Release notes');
    appendItem(b, { kind: 'user', id: 'u1', text: 'How do\nI  deploy?', ts: 1 });
    expect(metaOf(b)?.title).toBe('How do I deploy?');
    deleteSession(b);
    expect(localStorage.getItem(sessionKey(b))).toBeNull();
    await restart();
    expect(useSessions.getState().sessions.map((s) => s.title)).toEqual(['Release notes']);
    expect(useSessions.getState().activeId).toBe(a);
  });

  // Each tab wrote its whole list of chats (and of cards) over the shared storage: the last to save
  // erased the other tab's. Two page loads of the modules stand for two tabs; the storage events a
  // browser sends the other tabs are sent as it would.
  test('two tabs keep each other\'s chats and cards, follow each other, and a deletion holds', async () => {
    const tab2 = { useSessions, createSession, appendItem };
    // A write by one tab, and the storage events every other tab gets for it.
    const inTab = (write: () => void) => {
      const before = new Map(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
      write();
      const keys = new Set([...before.keys(), ...Object.keys(localStorage)]);
      for (const key of keys) {
        const oldValue = before.get(key) ?? null;
        const newValue = localStorage.getItem(key);
        if (oldValue !== newValue) window.dispatchEvent(new StorageEvent('storage', { key, oldValue, newValue }));
      }
    };
    await restart();
    // Tab 1, opened at the same time, approves a write in a chat of its own.
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }, { chunks: [openaiStream(['Written.'])] }]);
    const id = startTurn(t.sid, 'write it please')!;
    const card = await waitCard();
    approveCard(card.id);
    await turnDone(id);
    // Tab 2 starts its own chat, knowing nothing of tab 1's yet.
    let other = '';
    const written = items(t.sid).map((i) => i.id);
    inTab(() => {
      other = tab2.createSession();
      tab2.appendItem(other, { kind: 'user', id: 'u2', text: 'Second tab here', ts: 2 });
    });
    // Tab 1 follows: tab 2's chat is listed, its own stays.
    expect(useSessions.getState().sessions.map((m) => m.title)).toEqual(['Second tab here', 'write it please']);
    expect(itemsOf(other).map((i) => i.id)).toEqual(['u2']);
    expect(tab2.useSessions.getState().sessions).toHaveLength(2);

    // A reload of tab 1 finds both chats, its messages and its answered card.
    await restart();
    expect(useSessions.getState().sessions.map((m) => m.title)).toEqual(['Second tab here', 'write it please']);
    expect(items(t.sid).map((i) => i.id)).toEqual(written);
    expect(items(t.sid).some((i) => i.kind === 'approval' && i.cardId === card.id)).toBe(true);
    expect(cardById(card.id)?.status).toBe('done');
    expect(items(other).map((i) => i.id)).toEqual(['u2']);

    // Tab 1 deletes tab 2's chat: tab 2 follows, and its next write does not bring the chat back.
    inTab(() => deleteSession(other));
    expect(tab2.useSessions.getState().sessions.map((m) => m.id)).toEqual([t.sid]);
    inTab(() => tab2.appendItem(t.sid, { kind: 'user', id: 'u3', text: 'More from tab 2', ts: 3 }));
    await restart();
    expect(useSessions.getState().sessions.map((m) => m.id)).toEqual([t.sid]);
    expect(items(t.sid).map((i) => i.id).at(-1)).toBe('u3');
    expect(localStorage.getItem(sessionKey(other))).toBeNull();
  });

  test('New chat pressed three times leaves one empty chat, not three', async () => {
    const used = createSession();
    appendItem(used, { kind: 'user', id: 'u1', text: 'Hello there', ts: 1 });
    const first = openNewChat();
    expect(openNewChat()).toBe(first);
    setPrivate(first, true);
    const second = openNewChat();
    expect(second).not.toBe(first);
    expect(openNewChat()).toBe(second);
    expect(useSessions.getState().activeId).toBe(second);
    await restart();
    expect(openNewChat()).toBe(second);
    expect(useSessions.getState().sessions.map((s) => s.title)).toEqual(['New chat', 'New chat', 'Hello there']);
  });

  test('Approve All and Reject All act on every open card of their chat only', async () => {
    const calls = [WRITE, { id: 'b', name: 'file_delete', args: '{"path":"/tmp/b"}' }, { id: 'c', name: 'run_command', args: '{"program":"ls","args":[]}' }];
    const t = setup([{ chunks: [openaiStream([], calls)] }, { chunks: [openaiStream([], calls)] }, { chunks: [openaiStream(['ok'])] }]);
    const id = startTurn(t.sid, 'do three things')!;
    await vi.waitFor(() => expect(pendingCards()).toHaveLength(3));
    expect(pendingCards().map((c) => c.verb)).toEqual(['file_write', 'file_delete', 'run_command']);
    rejectCard(pendingCards()[1].id);
    // Another chat's card is never answered from this one.
    expect(approveAllPending('another-chat')).toBe(0);
    expect(approveAllPending(t.sid)).toBe(2);
    await vi.waitFor(() => expect(pendingCards()).toHaveLength(3));
    expect(rejectAllPending('another-chat')).toBe(0);
    expect(rejectAllPending(t.sid)).toBe(3);
    await turnDone(id);
    expect(t.commands().filter((c) => c.startsWith('orvu_'))).toEqual(['orvu_file_write', 'orvu_run_command']);
  });

  test('a card left waiting 30 s while the window is in the background raises one notification', async () => {
    const t = setup([{ chunks: [openaiStream([], [WRITE])] }]);
    startTurn(t.sid, 'write');
    const card = await waitCard();
    expect(await checkWaiting(card.createdAt + NOTIFY_AFTER_MS - 1, false)).toBe(0);
    expect(await checkWaiting(card.createdAt + NOTIFY_AFTER_MS, true)).toBe(0);
    expect(await checkWaiting(card.createdAt + NOTIFY_AFTER_MS, false)).toBe(1);
    expect(await checkWaiting(card.createdAt + 2 * NOTIFY_AFTER_MS, false)).toBe(0);
    expect(t.invoked.filter(([c]) => c === 'plugin:notification|notify')).toHaveLength(1);
    await cancelTurn(t.sid);
  });
});
