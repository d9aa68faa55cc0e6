import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  Bridge,
  convertFileSrc,
  emit,
  invoke,
  isNativeShell,
  listen,
  pageLabel,
  TOKEN_STORAGE_KEY,
} from './index';

// ---- a stand-in for the isolated-world relay of the desktop shell -------------------------------

interface RelayCall {
  id: number;
  cmd: string;
  args: unknown;
}

// Answers each call through `answer` (value, or {error}) on a later task, like the native reply.
function installRelay(answer: (c: RelayCall) => { value: unknown } | { error: string }) {
  const calls: RelayCall[] = [];
  const onPing = () => {
    document.documentElement.dataset.velmoNative = '1';
  };
  const onIpc = (e: Event) => {
    const detail = (e as CustomEvent).detail;
    expect(typeof detail).toBe('string');
    const call = JSON.parse(detail) as RelayCall;
    calls.push(call);
    const a = answer(call);
    setTimeout(() => {
      const reply = 'error' in a ? { id: call.id, ok: false, error: a.error } : { id: call.id, ok: true, value: a.value };
      document.dispatchEvent(new CustomEvent('velmo:ipc-reply', { detail: JSON.stringify(reply) }));
    }, 0);
  };
  document.addEventListener('velmo:ping', onPing);
  document.addEventListener('velmo:ipc', onIpc);
  const pushEvent = (event: string, payload: unknown) =>
    document.dispatchEvent(new CustomEvent('velmo:event', { detail: JSON.stringify({ event, payload }) }));
  const remove = () => {
    document.removeEventListener('velmo:ping', onPing);
    document.removeEventListener('velmo:ipc', onIpc);
  };
  return { calls, pushEvent, remove };
}

// ---- stand-ins for fetch and EventSource (browser mode) -----------------------------------------

class FakeEventSource {
  static last: FakeEventSource | null = null;
  onmessage: ((m: MessageEvent) => void) | null = null;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  close() {
    this.closed = true;
  }
  push(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

interface FetchCall {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

function installFetch(respond: (c: FetchCall) => { status?: number; body: string } | Error) {
  const calls: FetchCall[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const call: FetchCall = {
      url,
      method: init.method ?? 'GET',
      headers: init.headers as Record<string, string>,
      body: JSON.parse(String(init.body)),
    };
    calls.push(call);
    const r = respond(call);
    if (r instanceof Error) throw r;
    return new Response(r.body, { status: r.status ?? 200 });
  });
  return calls;
}

function resetPage(path = '/') {
  delete document.documentElement.dataset.velmoNative;
  delete document.documentElement.dataset.velmoEvents;
  window.sessionStorage.clear();
  window.history.replaceState(null, '', path);
}

// A page load's bridge.
let bridge: Bridge;

beforeEach(() => {
  bridge = new Bridge();
  resetPage();
});

afterEach(() => {
  bridge.dispose();
  vi.unstubAllGlobals();
  FakeEventSource.last = null;
});

describe('convertFileSrc', () => {
  it.each([
    ['/home/u/a.png', 'asset://localhost/%2Fhome%2Fu%2Fa.png'],
    ['/home/u/My Files/a#b?.png', 'asset://localhost/%2Fhome%2Fu%2FMy%20Files%2Fa%23b%3F.png'],
    ['/tmp/ünï/€.jpg', 'asset://localhost/%2Ftmp%2F%C3%BCn%C3%AF%2F%E2%82%AC.jpg'],
    ['', 'asset://localhost/'],
  ])('%j', (path, url) => {
    expect(convertFileSrc(path)).toBe(url);
  });
});

describe('isNativeShell', () => {
  it('is false when nothing answers the ping', () => {
    expect(isNativeShell()).toBe(false);
  });

  it('is true when the relay answers the ping', () => {
    const relay = installRelay(() => ({ value: null }));
    expect(isNativeShell()).toBe(true);
    relay.remove();
  });
});

describe('desktop transport (isolated-world relay)', () => {
  let relay: ReturnType<typeof installRelay>;
  afterEach(() => relay.remove());

  it('resolves with the answer and rejects with the exact error text', async () => {
    relay = installRelay((c) =>
      c.cmd === 'orvu_is_killed'
        ? { value: false }
        : c.cmd === 'memory_stats'
          ? { value: { turns: 3, entities: 1 } }
          : { error: `Command ${c.cmd} not found` },
    );
    await expect(bridge.invoke('orvu_is_killed')).resolves.toBe(false);
    await expect(bridge.invoke('memory_stats', {})).resolves.toEqual({ turns: 3, entities: 1 });
    const err = await bridge.invoke('nope_nope').catch((e: unknown) => e);
    expect(err).toBe('Command nope_nope not found');
    expect(relay.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['orvu_is_killed', {}],
      ['memory_stats', {}],
      ['nope_nope', {}],
    ]);
  });

  it('matches replies to calls by id when they come back out of order', async () => {
    const held: RelayCall[] = [];
    const onIpc = (e: Event) => held.push(JSON.parse((e as CustomEvent).detail));
    relay = installRelay(() => ({ value: 'unused' }));
    relay.remove();
    document.addEventListener('velmo:ping', () => (document.documentElement.dataset.velmoNative = '1'), { once: true });
    document.addEventListener('velmo:ipc', onIpc);
    const a = bridge.invoke('git_status', { path: '/a' });
    const b = bridge.invoke('git_status', { path: '/b' });
    expect(held).toHaveLength(2);
    expect(held[0].id).not.toBe(held[1].id);
    // Answer the second call first.
    const reply = (c: RelayCall, value: unknown) =>
      document.dispatchEvent(new CustomEvent('velmo:ipc-reply', { detail: JSON.stringify({ id: c.id, ok: true, value }) }));
    reply(held[1], 'B');
    reply(held[0], 'A');
    await expect(a).resolves.toBe('A');
    await expect(b).resolves.toBe('B');
    document.removeEventListener('velmo:ipc', onIpc);
  });

  it('delivers events to listeners until they unlisten', () => {
    relay = installRelay(() => ({ value: null }));
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const off = bridge.listen('orvu:foreground', (e) => seen.push([e.event, e.payload]));
    bridge.listen('orvu:ambient-fire', (e) => other.push(e.payload));
    relay.pushEvent('orvu:foreground', { app: 'Terminal', window_title: 't' });
    relay.pushEvent('menu:settings', null);
    off();
    off(); // a second call is harmless
    relay.pushEvent('orvu:foreground', { app: 'Files' });
    expect(seen).toEqual([['orvu:foreground', { app: 'Terminal', window_title: 't' }]]);
    expect(other).toEqual([]);
  });

  it('a listener that throws does not stop the others', () => {
    relay = installRelay(() => ({ value: null }));
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    bridge.listen('auth-callback', () => {
      throw new Error('boom');
    });
    bridge.listen('auth-callback', (e) => seen.push(e.event));
    relay.pushEvent('auth-callback', { ok: true, code: 'c' });
    expect(seen).toEqual(['auth-callback']);
    spy.mockRestore();
  });

  it('emit sends plugin:event|emit with the event and its payload', async () => {
    relay = installRelay(() => ({ value: null }));
    await bridge.emit('velmo:hello', { n: 1 });
    await bridge.emit('velmo:bare');
    expect(relay.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:event|emit', { event: 'velmo:hello', payload: { n: 1 } }],
      ['plugin:event|emit', { event: 'velmo:bare', payload: null }],
    ]);
  });
});

describe("the page's bridge", () => {
  it('invoke, listen and emit share one transport and its listeners', async () => {
    const relay = installRelay((c) => ({ value: c.cmd }));
    const seen: unknown[] = [];
    const off = listen('orvu:foreground', (e) => seen.push(e.payload));
    await expect(invoke('orvu_is_killed')).resolves.toBe('orvu_is_killed');
    await emit('orvu:foreground', 1);
    relay.pushEvent('orvu:foreground', { app: 'Files' });
    off();
    relay.pushEvent('orvu:foreground', { app: 'Terminal' });
    expect(seen).toEqual([{ app: 'Files' }]);
    expect(relay.calls.map((c) => c.cmd)).toEqual(['orvu_is_killed', 'plugin:event|emit']);
    relay.remove();
  });
});

describe('browser transport (POST /ipc + /events)', () => {
  beforeEach(() => {
    vi.stubGlobal('EventSource', FakeEventSource);
  });

  it('takes the token from the URL, keeps it per tab and sends it with each call', async () => {
    resetPage('/?token=abc123&x=1#top');
    const calls = installFetch(() => ({ body: JSON.stringify({ ok: true, value: '1.8.72' }) }));
    await expect(bridge.invoke('plugin:app|version')).resolves.toBe('1.8.72');
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe('/ipc');
    expect(calls[0].method).toBe('POST');
    expect(calls[0].headers['X-Velmo-Token']).toBe('abc123');
    expect(calls[0].body).toEqual({ cmd: 'plugin:app|version', args: {} });
    // Out of the address bar, into sessionStorage.
    expect(window.location.search).toBe('?x=1');
    expect(window.location.hash).toBe('#top');
    expect(window.sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe('abc123');

    // A reload (fresh module state) finds the token in sessionStorage.
    bridge.dispose();
    bridge = new Bridge();
    await bridge.invoke('orvu_is_killed', { a: 1 });
    expect(calls[1].headers['X-Velmo-Token']).toBe('abc123');
    expect(calls[1].body).toEqual({ cmd: 'orvu_is_killed', args: { a: 1 } });
  });

  it.each([
    ['an answer', { body: '{"ok":true,"value":null}' }, { value: null }],
    ['an object answer', { body: '{"ok":true,"value":{"b":[1,2]}}' }, { value: { b: [1, 2] } }],
    ['a rejection', { body: '{"ok":false,"error":"Command nope_nope not found"}' }, { error: 'Command nope_nope not found' }],
    [
      'a rejection with a multi-line text',
      { body: JSON.stringify({ ok: false, error: 'invalid args `a` for command `x`: missing field `b`\n  ' }) },
      { error: 'invalid args `a` for command `x`: missing field `b`\n  ' },
    ],
    ['a refusal that is not JSON', { status: 403, body: 'forbidden\n' }, { error: 'forbidden' }],
    ['an empty refusal', { status: 403, body: '' }, { error: 'HTTP 403' }],
  ])('settles %s', async (_name, reply, want) => {
    resetPage('/?token=t');
    installFetch(() => reply);
    const got = await bridge.invoke('some_command').then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(got).toEqual(want);
  });

  it('rejects with a string when the server cannot be reached', async () => {
    resetPage('/?token=t');
    installFetch(() => new TypeError('Failed to fetch'));
    const err = await bridge.invoke('orvu_is_killed').catch((e: unknown) => e);
    expect(err).toBe('Failed to fetch');
  });

  it('opens one event stream with the token and the page label, and delivers events', () => {
    resetPage('/overlay.html?token=tok');
    installFetch(() => ({ body: '{"ok":true,"value":null}' }));
    expect(pageLabel()).toBe('orvu-overlay');
    const got: unknown[] = [];
    const off = bridge.listen('orvu:overlay-shown', (e) => got.push(e));
    bridge.listen('orvu:foreground', () => {});
    const es = FakeEventSource.last!;
    expect(es).not.toBeNull();
    const url = new URL(es.url, 'http://127.0.0.1');
    expect(url.pathname).toBe('/events');
    expect(url.searchParams.get('token')).toBe('tok');
    expect(url.searchParams.get('label')).toBe('orvu-overlay');
    expect(document.documentElement.dataset.velmoEvents).toBeUndefined();
    es.onopen?.();
    expect(document.documentElement.dataset.velmoEvents).toBe('open');

    es.push(JSON.stringify({ event: 'orvu:overlay-shown', payload: null }));
    es.push('not json');
    es.push(JSON.stringify({ event: 'orvu:overlay-shown', payload: { n: 2 } }));
    off();
    es.push(JSON.stringify({ event: 'orvu:overlay-shown', payload: { n: 3 } }));
    expect(got).toEqual([
      { event: 'orvu:overlay-shown', payload: null },
      { event: 'orvu:overlay-shown', payload: { n: 2 } },
    ]);
    // Still one stream for all listeners.
    expect(FakeEventSource.last).toBe(es);
    bridge.dispose();
    expect(es.closed).toBe(true);
  });

  it('names the main page "main"', () => {
    resetPage('/');
    expect(pageLabel()).toBe('main');
  });

  it('emit posts plugin:event|emit', async () => {
    resetPage('/?token=t');
    const calls = installFetch(() => ({ body: '{"ok":true,"value":null}' }));
    await bridge.emit('velmo:ping-all', [1]);
    expect(calls[0].body).toEqual({ cmd: 'plugin:event|emit', args: { event: 'velmo:ping-all', payload: [1] } });
  });
});
