import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type { PluginRecord } from '../plugins';
import { KILL_SWITCH_ON, STOPPED_BY_CANCEL } from './approvals';
import { fakeRelay, type FakeRelay, type Reply } from './fixtures/fakes';
import type * as PluginToolsModule from './pluginTools';
import { pluginHttpFailed, pluginNoEndpoint, pluginNoNetwork, pluginRuntimeMissing, pluginToolGone } from './pluginTools';
import type { StreamRequest, StreamSink } from './relay';
import type { RunningTurn } from './turnContext';

// The enabled plugins and the relay, as the running test sets them up.
const app = vi.hoisted(() => ({ plugins: [] as unknown[], relay: null as FakeRelay | null }));
vi.mock('../plugins', async (original) => ({
  ...(await original<typeof import('../plugins')>()),
  enabledPlugins: () => app.plugins,
}));
vi.mock('./relay', async (original) => ({
  ...(await original<typeof import('./relay')>()),
  openStream: (req: StreamRequest, sink: StreamSink) => {
    if (!app.relay) throw new Error('no relay set up');
    return app.relay.openStream(req, sink);
  },
}));

let runPluginTool: typeof PluginToolsModule.runPluginTool;
let setKilled: (on: boolean) => void;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  ({ runPluginTool } = await import('./pluginTools'));
  const { useShellStore } = await import('../permissions/shellStore');
  setKilled = (on) => useShellStore.setState({ killed: on });
  setKilled(false);
});
afterEach(() => {
  app.plugins = [];
  app.relay = null;
});

function plugin(opts: { runtime?: string; endpoint?: unknown; granted?: string[] } = {}): PluginRecord {
  return {
    manifest: {
      id: 'weather',
      tools: [{ runtime: opts.runtime ?? 'http', function: { name: 'forecast' } }],
      endpoints: { forecast: 'endpoint' in opts ? opts.endpoint : 'http://127.0.0.1:9/forecast' },
    },
    enabled: true,
    installed_at_unix: 1,
    source: 'test',
    granted_capabilities: opts.granted ?? ['network:127.0.0.1'],
  } as unknown as PluginRecord;
}

function turn(over: Partial<RunningTurn> = {}): RunningTurn {
  return { id: 't', sessionId: 's', userItemId: 'u', userText: 'q', replaced: Promise.resolve(), userContent: 'q', cancelled: false, why: null, stream: null, done: Promise.resolve(), ...over };
}

function relay(reply: Reply): FakeRelay {
  app.relay = fakeRelay([reply]);
  return app.relay;
}

describe('plugin tools', () => {
  test('an http tool posts its arguments as JSON to its endpoint and hands back the answer', async () => {
    app.plugins = [plugin()];
    const r = relay({ chunks: ['sunny', ', 21 °C'] });
    const t = turn();
    await expect(runPluginTool(t, 'forecast', { city: 'Oslo' })).resolves.toBe('sunny, 21 °C');
    expect(r.requests).toHaveLength(1);
    expect(r.requests[0].url).toBe('http://127.0.0.1:9/forecast');
    expect(r.requests[0].json).toEqual({ city: 'Oslo' });
    expect(t.stream).toBeNull();
  });

  test.each([
    ['no plugin offers the tool', () => [], pluginToolGone('forecast')],
    ['the runtime is not one this version has', () => [plugin({ runtime: 'wasm' })], pluginRuntimeMissing('weather', 'wasm')],
    ['the endpoint is not http or https', () => [plugin({ endpoint: 'file:///etc/passwd' })], pluginNoEndpoint('weather', 'forecast')],
    ['no endpoint is named', () => [plugin({ endpoint: undefined })], pluginNoEndpoint('weather', 'forecast')],
    ['the host was not granted', () => [plugin({ granted: ['network:example.org'] })], pluginNoNetwork('weather', '127.0.0.1')],
  ])('nothing is sent when %s', async (_, plugins, error) => {
    app.plugins = plugins();
    const r = relay({ chunks: ['x'] });
    await expect(runPluginTool(turn(), 'forecast', {})).rejects.toBe(error);
    expect(r.requests).toHaveLength(0);
  });

  test('nothing is sent while the kill switch is on', async () => {
    app.plugins = [plugin()];
    const r = relay({ chunks: ['x'] });
    setKilled(true);
    await expect(runPluginTool(turn(), 'forecast', {})).rejects.toBe(KILL_SWITCH_ON);
    expect(r.requests).toHaveLength(0);
  });

  test('an answer outside 2xx is a failure with its status and text', async () => {
    app.plugins = [plugin()];
    relay({ status: 502, chunks: ['  bad gateway  '] });
    await expect(runPluginTool(turn(), 'forecast', {})).rejects.toBe(pluginHttpFailed('weather', 502, '  bad gateway  '));
  });

  test('a turn stopped while its request is open closes the request and answers why', async () => {
    app.plugins = [plugin()];
    const r = relay({ chunks: ['partial'], hold: true });
    const t = turn();
    const held = r.holding();
    const answer = runPluginTool(t, 'forecast', {});
    await held;
    // What stopping a turn does.
    t.cancelled = true;
    t.why = STOPPED_BY_CANCEL;
    await t.stream?.cancel();
    await expect(answer).rejects.toBe(STOPPED_BY_CANCEL);
    expect(r.cancelled).toHaveLength(1);
    expect(t.stream).toBeNull();
  });
});
