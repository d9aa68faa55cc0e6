import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import { cut, fakeRelay, openaiStream, type FakeRelay } from './fixtures/fakes';
import type { ChatEndpoint } from './providers';
import type { StreamRequest, StreamSink } from './relay';
import type * as SessionsModule from './sessions';
import type * as StreamingModule from './streaming';
import type { Toolset } from './tools';
import type { RunningTurn } from './turnContext';

const app = vi.hoisted(() => ({ relay: null as FakeRelay | null, fail: null as string | null }));
vi.mock('./relay', async (original) => ({
  ...(await original<typeof import('./relay')>()),
  openStream: (req: StreamRequest, sink: StreamSink) => {
    if (!app.relay) throw new Error('no relay set up');
    const h = app.relay.openStream(req, sink);
    return app.fail ? { ...h, done: h.done.then(() => Promise.reject(app.fail)) } : h;
  },
}));

let streamOnce: typeof StreamingModule.streamOnce;
let sessions: typeof SessionsModule;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  ({ streamOnce } = await import('./streaming'));
  sessions = await import('./sessions');
});
afterEach(() => {
  app.relay = null;
  app.fail = null;
});

const ep: ChatEndpoint = { format: 'openai', url: 'http://127.0.0.1:9/v1/chat/completions', headers: {}, model: 'm', provider: 'custom' };
const toolset: Toolset = { tools: [], kinds: new Map(), actions: new Map(), plugins: new Map() };
const turn = (): RunningTurn => ({ id: 't', sessionId: 's', userItemId: 'u', userText: 'q', replaced: Promise.resolve(), userContent: 'q', cancelled: false, why: null, stream: null, done: Promise.resolve() });

function reply(sid: string): string {
  const itemId = sessions.newItemId();
  sessions.appendItem(sid, { kind: 'assistant', id: itemId, turnId: 't', text: '', ts: 0, state: 'streaming' }, false);
  return itemId;
}

describe('streaming one request', () => {
  test('a reply cut at awkward places arrives whole, with the tool calls it asks for', async () => {
    const sid = sessions.createSession();
    app.relay = fakeRelay([{ chunks: cut(openaiStream(['Hel', 'lo ', 'there'], [{ id: 'c1', name: 'memory_search', args: '{"query":"x"}' }]), [7, 3, 11]) }]);
    const t = turn();
    const r = await streamOnce(t, ep, [{ role: 'user', content: 'q' }], toolset, reply(sid));
    expect(r.text).toBe('Hello there');
    expect(r.toolCalls.map((c) => [c.name, c.arguments])).toEqual([['memory_search', '{"query":"x"}']]);
    expect(r.cancelled).toBe(false);
    expect(r.error).toBeFalsy();
    expect(t.stream).toBeNull();
    expect(app.relay.requests[0].url).toBe(ep.url);
  });

  test('a request that fails says why and keeps what had arrived', async () => {
    const sid = sessions.createSession();
    app.relay = fakeRelay([{ chunks: [openaiStream(['partial'])] }]);
    app.fail = 'connection reset';
    const r = await streamOnce(turn(), ep, [], toolset, reply(sid));
    expect(r.error).toBe('connection reset');
    expect(r.text).toBe('partial');
  });

  test('a turn stopped while its request is open ends as cancelled, and the request is closed', async () => {
    const sid = sessions.createSession();
    app.relay = fakeRelay([{ chunks: [openaiStream(['so far'])], hold: true }]);
    const t = turn();
    const held = app.relay.holding();
    const once = streamOnce(t, ep, [], toolset, reply(sid));
    await held;
    t.cancelled = true;
    await t.stream?.cancel();
    const r = await once;
    expect(r.cancelled).toBe(true);
    expect(r.text).toBe('so far');
    expect(app.relay.cancelled).toHaveLength(1);
    expect(t.stream).toBeNull();
  });
});
