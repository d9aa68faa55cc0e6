import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The back end as the start-up work meets it: memory commands answer from a fake memory store.
const memory = vi.hoisted(() => ({ open: 'none', calls: [] as string[] }));
vi.mock('../bridge', () => ({
  invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    memory.calls.push(cmd);
    if (cmd === 'memory_open') memory.open = String(args?.userId);
    if (cmd === 'memory_current_profile') return memory.open;
    if (cmd.startsWith('plugin:secret')) throw 'no keychain here';
    return null;
  }),
  listen: vi.fn(() => () => {}),
  isNativeShell: () => false,
}));

import { _resetAccountForTests, _setAccountIoForTests, signOut, startSignIn, useAccountStore } from './account';
import { useFrameStore } from './frameStore';
import { _resetStartupForTests, LOCAL_MEMORY_USER, startTurnEssentials } from './startup';

const START = { port: 50000, state: 's', binding_code: 'ABCD', device_id: 'dev', verifier: 'ver', auth_url: 'https://x/auth' };

function accountService() {
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const answers: Record<string, () => unknown> = {
    auth_status: () => ({ kind: 'signed_out' }),
    auth_start: () => START,
    auth_complete: () => ({ id: 'u1', email: 'a@b.c', name: 'A', tier: 'pro' }),
    auth_current_access_token: () => 'tok',
    auth_heartbeat_start: () => true,
    auth_signout: () => null,
  };
  _setAccountIoForTests({
    invoke: async (cmd) => answers[cmd]?.() ?? null,
    listen: (event, fn) => {
      handlers.set(event, fn);
      return () => void handlers.delete(event);
    },
  });
  return { fire: (event: string, payload: unknown) => handlers.get(event)?.({ payload }) };
}

beforeEach(() => {
  localStorage.clear();
  memory.open = 'none';
  memory.calls = [];
  _resetAccountForTests();
  _resetStartupForTests();
  useFrameStore.setState({ memoryProfile: null });
});
afterEach(() => {
  _setAccountIoForTests(null);
  _resetStartupForTests();
});

describe('start-up work', () => {
  it('the memory in use follows a sign-in and a sign-out at once', async () => {
    const service = accountService();
    await startTurnEssentials();
    expect(memory.open).toBe(LOCAL_MEMORY_USER);
    expect(useFrameStore.getState().memoryProfile).toBe(LOCAL_MEMORY_USER);

    const signedIn = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending).not.toBeNull());
    service.fire('auth-callback', { ok: true, code: 'c' });
    await signedIn;
    await vi.waitFor(() => expect(useFrameStore.getState().memoryProfile).toBe('u1'));
    expect(memory.open).toBe('u1');

    await signOut();
    await vi.waitFor(() => expect(useFrameStore.getState().memoryProfile).toBe(LOCAL_MEMORY_USER));
    // Changes of the account that keep the same user open nothing again.
    const opens = memory.calls.filter((c) => c === 'memory_open').length;
    useAccountStore.setState({ busy: true });
    useAccountStore.setState({ busy: false });
    await Promise.resolve();
    expect(memory.calls.filter((c) => c === 'memory_open')).toHaveLength(opens);
  });
});
