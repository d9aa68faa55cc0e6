// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { startRemoteInbox, takeEvents, type RemoteCommand } from './inbox';
import { postSessionEvent, UplinkQueue } from './uplink';

const jwt = (payload: object) => `h.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.s`;
const TOKEN = jwt({ sub: 'u1' });

const cmd = (over: Record<string, unknown> = {}) => ({
  command_id: 'c1',
  session_id: 's1',
  from_user_id: 'u1',
  kind: 'send_message',
  payload: { text: 'hi' },
  ...over,
});

function sse(chunks: string[]): Response {
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

// Runs an inbox against scripted answers; the sleep stub records delays and stops the inbox once
// the script is used up.
async function runInbox(answers: (() => Response | Promise<Response>)[]) {
  const got: RemoteCommand[] = [];
  const delays: number[] = [];
  const transportDelays: number[] = [];
  const urls: string[] = [];
  const headers: Record<string, string>[] = [];
  let closed: string | null = null;
  let stop: () => void = () => {};
  let i = 0;
  let done!: () => void;
  const finished = new Promise<void>((r) => (done = r));
  stop = startRemoteInbox({
    backendUrl: 'http://127.0.0.1:9/',
    sessionId: 's1',
    authBearer: TOKEN,
    onCommand: (c) => void got.push(c),
    onTransportError: (_e, d) => transportDelays.push(d),
    onClose: (r) => {
      closed = r;
      done();
    },
    fetch: (async (url: string, init?: RequestInit) => {
      urls.push(url);
      headers.push(init?.headers as Record<string, string>);
      const a = answers[i++];
      if (!a) {
        stop();
        done();
        throw new Error('script ended');
      }
      return a();
    }) as unknown as typeof fetch,
    sleep: async (ms) => void delays.push(ms),
  });
  await finished;
  return { got, delays, transportDelays, urls, headers, closed: closed as string | null };
}

describe('event splitting', () => {
  it.each([
    ['two events', 'data: a\n\ndata: b\n\n', ['a', 'b'], ''],
    ['first data line only', 'event: x\ndata: one\ndata: two\n\n', ['one'], ''],
    ['no data line or empty data skipped', 'id: 1\n\ndata:   \n\n', [], ''],
    ['incomplete tail kept', 'data: a\n\ndata: b', ['a'], 'data: b'],
    ['CRLF never splits', 'data: a\r\n\r\n', [], 'data: a\r\n\r\n'],
  ])('%s', (_n, buf, data, rest) => expect(takeEvents(buf)).toEqual({ data, rest }));
});

describe('remote inbox', () => {
  it('assembles an event split across chunks, including a split multi-byte character', async () => {
    const text = JSON.stringify(cmd({ payload: { text: 'héllo wörld' } }));
    const bytes = new TextEncoder().encode(`data: ${text}\n\n`);
    const cut = bytes.indexOf(0xc3) + 1; // inside "é"
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(bytes.slice(0, cut));
        c.enqueue(bytes.slice(cut, bytes.length - 1));
        c.enqueue(bytes.slice(bytes.length - 1));
        c.close();
      },
    });
    const r = await runInbox([() => new Response(body, { status: 200 })]);
    expect(r.got.map((c) => c.payload.text)).toEqual(['héllo wörld']);
    expect(r.urls[0]).toBe('http://127.0.0.1:9/remote/session/s1/stream');
    expect(r.headers[0]).toMatchObject({ Accept: 'text/event-stream', Authorization: `Bearer ${TOKEN}`, 'X-TRV-Token': TOKEN });
  });

  it('keeps only valid commands for this session and this user', async () => {
    const events = [
      cmd({ command_id: 'ok1' }),
      cmd({ command_id: 'other-session', session_id: 's2' }),
      cmd({ command_id: 'other-user', from_user_id: 'u2' }),
      cmd({ command_id: 'blank', payload: { text: '   ' } }),
      cmd({ command_id: 'long', payload: { text: 'x'.repeat(32001) } }),
      cmd({ command_id: 'max', payload: { text: 'x'.repeat(32000) } }),
      cmd({ command_id: 'nopack', kind: 'switch_pack', payload: {} }),
      cmd({ command_id: 'pack', kind: 'switch_pack', payload: { pack_id: 'p' } }),
      cmd({ command_id: 'kind', kind: 'format_disk', payload: {} }),
      cmd({ command_id: 'nullpayload', kind: 'cancel', payload: null }),
      cmd({ command_id: 'reload', kind: 'reload', payload: {} }),
    ];
    const r = await runInbox([() => sse([...events.map((e) => `data: ${JSON.stringify(e)}\n\n`), 'data: {not json\n\n'])]);
    expect(r.got.map((c) => c.command_id)).toEqual(['ok1', 'max', 'pack', 'reload']);
  });

  it('backs off 1, 3, 8, 20, 60, 60 s; resets after a connection; 1 s after a normal end', async () => {
    const fail = () => {
      throw new TypeError('Failed to fetch');
    };
    const r = await runInbox([
      fail,
      () => new Response('no', { status: 502 }),
      fail,
      fail,
      fail,
      fail,
      () => sse([]),
      fail,
    ]);
    expect(r.transportDelays).toEqual([1000, 3000, 8000, 20000, 60000, 60000, 1000]);
    expect(r.delays).toEqual([1000, 3000, 8000, 20000, 60000, 60000, 1000, 1000]);
  });

  it.each([401, 403])('ends on %i without retrying', async (status) => {
    const r = await runInbox([() => new Response('', { status })]);
    expect(r.closed).toBe(`auth failed (HTTP ${status})`);
    expect(r.urls).toHaveLength(1);
  });

  it('a failing handler does not stop later commands', async () => {
    const seen: string[] = [];
    let done!: () => void;
    const finished = new Promise<void>((r) => (done = r));
    let n = 0;
    const stop = startRemoteInbox({
      backendUrl: 'http://x',
      sessionId: 's1',
      authBearer: TOKEN,
      onCommand: (c) => {
        seen.push(c.command_id);
        if (c.command_id === 'a') throw new Error('boom');
      },
      fetch: (async () => {
        if (n++ > 0) {
          stop();
          done();
          throw new Error('end');
        }
        return sse([`data: ${JSON.stringify(cmd({ command_id: 'a' }))}\n\n`, `data: ${JSON.stringify(cmd({ command_id: 'b' }))}\n\n`]);
      }) as unknown as typeof fetch,
      sleep: async () => {},
    });
    await finished;
    expect(seen).toEqual(['a', 'b']);
  });
});

// ---- uplink ----------------------------------------------------------------------------------------

function scripted(statuses: (number | Error)[], bodies: Record<number, string> = {}) {
  const posts: { url: string; body: unknown; headers: Record<string, string> }[] = [];
  let i = 0;
  const f = (async (url: string, init?: RequestInit) => {
    posts.push({ url, body: JSON.parse(String(init?.body)), headers: init?.headers as Record<string, string> });
    const s = statuses[Math.min(i++, statuses.length - 1)];
    if (s instanceof Error) throw s;
    return new Response(bodies[s] ?? (s < 300 ? JSON.stringify({ seq: i }) : 'oops'), { status: s });
  }) as unknown as typeof fetch;
  return { f, posts };
}

const cfg = (f: typeof fetch) => ({ backendUrl: 'http://127.0.0.1:9//', sessionId: 's 1', authBearer: 'tok', ownerId: 'o', turnId: 't', fetch: f });

describe('session events', () => {
  it('posts the event with both token headers', async () => {
    const { f, posts } = scripted([200]);
    expect(await postSessionEvent(cfg(f), 'turn_started', { a: 1 })).toEqual({ ok: true, seq: 1 });
    expect(posts[0].url).toBe('http://127.0.0.1:9/tarvo/session/s%201/event');
    expect(posts[0].body).toEqual({ event_type: 'turn_started', payload: { a: 1 }, owner_id: 'o', turn_id: 't' });
    expect(posts[0].headers).toMatchObject({ Authorization: 'Bearer tok', 'X-TRV-Token': 'tok' });
  });

  it.each([
    [{ detail: { held_by: 'dev-2', expires_at: 99 } }, { held_by: 'dev-2', expires_at: 99 }],
    [{ held_by: 'dev-3' }, { held_by: 'dev-3', expires_at: null }],
    ['<html>', { held_by: null, expires_at: null }],
  ])('409 owner details %#', async (body, owner) => {
    const { f } = scripted([409], { 409: typeof body === 'string' ? body : JSON.stringify(body) });
    expect(await postSessionEvent(cfg(f), 'x', null)).toEqual({
      ok: false,
      status: 409,
      error: 'session_owned_by_other',
      ownerConflict: owner,
    });
  });

  it.each([
    [{ sessionId: '' }, 'missing session_id or authBearer'],
    [{ authBearer: '' }, 'missing session_id or authBearer'],
  ])('refuses without session or token %#', async (over, error) => {
    const { f, posts } = scripted([200]);
    expect(await postSessionEvent({ ...cfg(f), ...over }, 'x', null)).toEqual({ ok: false, error });
    expect(await postSessionEvent(cfg(f), '', null)).toEqual({ ok: false, error: 'event_type required' });
    expect(posts).toHaveLength(0);
  });

  it('retries at 500·3^n ms and pauses after 5 failures, keeping the events', async () => {
    const { f, posts } = scripted([500]);
    const waits: number[] = [];
    let idle = 0;
    const q = new UplinkQueue(cfg(f), () => idle++, async (ms) => void waits.push(ms));
    q.push('a', 1);
    q.push('b', 2);
    await vi_wait(() => q.stats().paused);
    expect(waits).toEqual([500, 1500, 4500, 13500]);
    expect(posts).toHaveLength(5);
    expect(q.stats()).toEqual({ queued: 2, failures: 5, paused: true, lastError: 'oops' });
    q.push('c', 3);
    expect(q.stats().queued).toBe(2);
    expect(idle).toBe(0);
  });

  it('a 409 empties and pauses the queue and calls onIdle', async () => {
    const { f, posts } = scripted([200, 409]);
    let idle = 0;
    const q = new UplinkQueue(cfg(f), () => idle++, async () => {});
    q.push('a', 1);
    q.push('b', 2);
    q.push('c', 3);
    await vi_wait(() => idle > 0);
    expect(posts.map((p) => (p.body as { event_type: string }).event_type)).toEqual(['a', 'b']);
    expect(q.stats()).toEqual({ queued: 0, failures: 0, paused: true, lastError: 'session_owned_by_other' });
  });

  it('a success after failures resets the count and sends in order', async () => {
    const { f, posts } = scripted([new Error('down'), 500, 200]);
    let idle = 0;
    const q = new UplinkQueue(cfg(f), () => idle++, async () => {});
    q.push('a', 1);
    q.push('b', 2);
    await vi_wait(() => idle > 0);
    expect(posts.map((p) => (p.body as { event_type: string }).event_type)).toEqual(['a', 'a', 'a', 'b']);
    expect(q.stats()).toEqual({ queued: 0, failures: 0, paused: false, lastError: null });
  });
});

async function vi_wait(cond: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(cond()).toBe(true);
}
