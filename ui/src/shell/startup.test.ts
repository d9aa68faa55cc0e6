import { cleanup, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type * as AccountModule from './account';
import type * as FrameStoreModule from './frameStore';
import type * as StartupModule from './startup';
import { LOCAL_MEMORY_USER, MSG_JOURNAL_UNAVAILABLE } from './startup';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

const START = { port: 50000, state: 's', binding_code: 'ABCD', device_id: 'dev', verifier: 'ver', auth_url: 'https://x/auth' };

// The back end as the start-up work meets it: memory commands answer from a fake memory store,
// the account commands as a sign-in service would.
const memory = { open: 'none', calls: [] as string[] };
const ACCOUNT: Record<string, () => unknown> = {
  auth_status: () => ({ kind: 'signed_out' }),
  auth_start: () => START,
  auth_complete: () => ({ id: 'u1', email: 'a@b.c', name: 'A', tier: 'pro' }),
  auth_current_access_token: () => 'tok',
  auth_heartbeat_start: () => true,
  auth_signout: () => null,
};
function backEnd() {
  fakeBridge.invoke.mockImplementation(async (cmd, args) => {
    if (cmd in ACCOUNT) return ACCOUNT[cmd]();
    memory.calls.push(cmd);
    if (cmd === 'memory_open') memory.open = String(args?.userId);
    if (cmd === 'memory_current_profile') return memory.open;
    if (cmd.startsWith('plugin:secret')) throw 'no keychain here';
    return null;
  });
}

// The modules of one page load.
let signOut: typeof AccountModule.signOut;
let startSignIn: typeof AccountModule.startSignIn;
let useAccountStore: typeof AccountModule.useAccountStore;
let useFrameStore: typeof FrameStoreModule.useFrameStore;
let startTurnEssentials: typeof StartupModule.startTurnEssentials;

beforeEach(async () => {
  localStorage.clear();
  memory.open = 'none';
  memory.calls = [];
  backEnd();
  vi.resetModules();
  ({ signOut, startSignIn, useAccountStore } = await import('./account'));
  ({ useFrameStore } = await import('./frameStore'));
  ({ startTurnEssentials } = await import('./startup'));
});
afterEach(() => fakeBridge.reset());

describe('start-up work', () => {
  it('the memory in use follows a sign-in and a sign-out at once', async () => {
    await startTurnEssentials();
    expect(memory.open).toBe(LOCAL_MEMORY_USER);
    expect(useFrameStore.getState().memoryProfile).toBe(LOCAL_MEMORY_USER);

    const signedIn = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending).not.toBeNull());
    fakeBridge.send('auth-callback', { ok: true, code: 'c' });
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

describe('journal check', () => {
  afterEach(cleanup);

  it('a journal that could not be opened at start is told to the user, with the reason', async () => {
    const why =
      'journal not initialised: the perception store could not be opened: database /d/orvu/perception.db is damaged (file is not a database)';
    fakeBridge.invoke.mockImplementation(async (cmd) => {
      if (cmd === 'perception_recent_events') throw why;
      return null;
    });
    const { ToastHost } = await import('../lib/toast');
    const { checkJournal } = await import('./startup');
    render(createElement(ToastHost));
    await checkJournal();
    expect(await screen.findByText(MSG_JOURNAL_UNAVAILABLE + why)).toBeTruthy();
  });

  it('a journal that records says nothing', async () => {
    fakeBridge.invoke.mockImplementation(async () => []);
    const { ToastHost } = await import('../lib/toast');
    const { checkJournal } = await import('./startup');
    render(createElement(ToastHost));
    await checkJournal();
    expect(screen.queryByText(new RegExp(MSG_JOURNAL_UNAVAILABLE.slice(0, 20)))).toBeNull();
  });
});
