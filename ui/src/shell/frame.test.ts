import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { memorySecretInvoke } from '../fixtures/secrets';
import { MENU_IDS } from '../bridge/events';
import type * as SettingsModule from '../settings';
import type { StorageLike } from '../settings';
import type * as AccountModule from './account';
import { isBindLink, MSG_SIGNIN_CANCELLED } from './account';
import type * as FrameStoreModule from './frameStore';
import { FRAME_KEYS, ZOOM_STEPS } from './frameStore';
import { findRanges } from '../lib/find';
import type * as LinksModule from './links';
import type * as MenuModule from './menu';
import {
  CHAT_MENU_IDS,
  MENU_HANDLERS,
  MSG_NO_LOG_FOLDER,
  MSG_NO_RAIL,
  MSG_NO_SECOND_WINDOW,
  MSG_REPORT_COPIED,
  MSG_UP_TO_DATE,
  MSG_UPDATE_CHECK_FAILED,
  updateFoundText,
  type MenuDeps,
} from './menu';
import type * as ModelSetupModule from '../models/setup';
import { parseModelIds } from '../models/setup';
import { packIgnoredText, remoteAction } from './remote';
import { CHAT_SCREEN } from './registry';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// The stores of one page load (fresh for each test).
let getSettings: typeof SettingsModule.getSettings;
let cancelSignIn: typeof AccountModule.cancelSignIn;
let refreshAccount: typeof AccountModule.refreshAccount;
let startSignIn: typeof AccountModule.startSignIn;
let useAccountStore: typeof AccountModule.useAccountStore;
let applyFrameToDocument: typeof FrameStoreModule.applyFrameToDocument;
let setTheme: typeof FrameStoreModule.setTheme;
let showScreen: typeof FrameStoreModule.showScreen;
let stepZoom: typeof FrameStoreModule.stepZoom;
let toggleSidebar: typeof FrameStoreModule.toggleSidebar;
let useFrameStore: typeof FrameStoreModule.useFrameStore;
let handleLink: typeof LinksModule.handleLink;
let handleMenu: typeof MenuModule.handleMenu;
let localChoice: typeof ModelSetupModule.localChoice;
let probeModels: typeof ModelSetupModule.probeModels;
let saveModelChoice: typeof ModelSetupModule.saveModelChoice;

function memoryStorage(): StorageLike & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, String(v)),
    removeItem: (k) => void data.delete(k),
  };
}

let storage: ReturnType<typeof memoryStorage>;
// A page load: every store starts from what the storage holds.
async function pageLoad(): Promise<void> {
  vi.resetModules();
  // the page's screens, as the frame registers them
  await import('./screens');
  ({ getSettings } = await import('../settings'));
  ({ cancelSignIn, refreshAccount, startSignIn, useAccountStore } = await import('./account'));
  ({ applyFrameToDocument, setTheme, showScreen, stepZoom, toggleSidebar, useFrameStore } = await import('./frameStore'));
  ({ handleLink } = await import('./links'));
  ({ handleMenu } = await import('./menu'));
  ({ localChoice, probeModels, saveModelChoice } = await import('../models/setup'));
}
beforeEach(async () => {
  storage = memoryStorage();
  vi.stubGlobal('localStorage', storage);
  await pageLoad();
});
afterEach(() => {
  vi.unstubAllGlobals();
  fakeBridge.reset();
});

describe('frame store', () => {
  it('steps zoom along the ladder, stops at both ends and keeps the level across a restart', async () => {
    expect(useFrameStore.getState().zoom).toBe(1);
    expect(stepZoom(1)).toBe(1.1);
    for (let i = 0; i < 20; i++) stepZoom(1);
    expect(useFrameStore.getState().zoom).toBe(ZOOM_STEPS[ZOOM_STEPS.length - 1]);
    for (let i = 0; i < 20; i++) stepZoom(-1);
    expect(useFrameStore.getState().zoom).toBe(ZOOM_STEPS[0]);
    await pageLoad(); // a new page load reads what was stored
    expect(useFrameStore.getState().zoom).toBe(ZOOM_STEPS[0]);
  });

  it('ignores stored values it does not know', async () => {
    storage.setItem(FRAME_KEYS.zoom, '7');
    storage.setItem(FRAME_KEYS.theme, 'purple');
    await pageLoad();
    expect(useFrameStore.getState()).toMatchObject({ zoom: 1, theme: 'system', sidebarOpen: true });
  });

  it('puts the theme choice on the root and leaves "system" to the media query', async () => {
    const root = document.createElement('html');
    setTheme('dark');
    applyFrameToDocument(useFrameStore.getState(), root);
    expect(root.dataset.theme).toBe('dark');
    setTheme('system');
    applyFrameToDocument(useFrameStore.getState(), root);
    expect(root.dataset.theme).toBeUndefined();
    await pageLoad();
    expect(useFrameStore.getState().theme).toBe('system');
  });

  it('keeps visited screens mounted and refuses unknown ones', async () => {
    expect(showScreen('settings')).toBe(true);
    expect(showScreen('nowhere')).toBe(false);
    expect(useFrameStore.getState()).toMatchObject({ screen: 'settings', mounted: [CHAT_SCREEN, 'settings'] });
    expect(toggleSidebar()).toBe(false);
    await pageLoad();
    expect(useFrameStore.getState().sidebarOpen).toBe(false);
  });
});

function fakeMenuDeps(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const toasts: Array<[string, string | undefined]> = [];
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const deps: MenuDeps = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (!a) throw `Command ${cmd} not found`;
      return a(args);
    },
    toast: (msg, kind) => void toasts.push([msg, kind]),
    checkForUpdates: async () => null,
    copyText: async () => undefined,
  };
  return { deps, toasts, calls };
}

describe('menu', () => {
  it('has a handler for every menu id the back end forwards', () => {
    expect(Object.keys(MENU_HANDLERS).sort()).toEqual([...MENU_IDS].sort());
  });

  it('brings Chat to the front for the conversation items, which Chat handles itself', async () => {
    for (const id of CHAT_MENU_IDS) {
      showScreen('settings');
      await handleMenu(id, fakeMenuDeps().deps);
      expect(useFrameStore.getState().screen, id).toBe(CHAT_SCREEN);
    }
  });

  it.each([
    ['settings', () => expect(useFrameStore.getState().screen).toBe('settings')],
    ['sign_in', () => expect(useFrameStore.getState()).toMatchObject({ screen: 'settings', settingsFocus: 'account' })],
    ['find', () => expect(useFrameStore.getState().panel).toBe('find')],
    ['docs', () => expect(useFrameStore.getState().panel).toBe('help')],
    ['release_notes', () => expect(useFrameStore.getState().panel).toBe('release_notes')],
    ['toggle_sidebar', () => expect(useFrameStore.getState().sidebarOpen).toBe(false)],
    ['zoom_in', (t: string[]) => expect(t).toEqual(['Zoom 110%'])],
    ['zoom_out', (t: string[]) => expect(t).toEqual(['Zoom 90%'])],
    ['actual_size', (t: string[]) => expect(t).toEqual(['Zoom 100%'])],
    ['new_window', (t: string[]) => expect(t).toEqual([MSG_NO_SECOND_WINDOW])],
    ['toggle_context_rail', (t: string[]) => expect(t).toEqual([MSG_NO_RAIL])],
  ])('%s does what its title says', async (id, check) => {
    const { deps, toasts } = fakeMenuDeps();
    await handleMenu(id, deps);
    check(toasts.map((x) => x[0]));
  });

  it('puts the issue report on the clipboard, or shows it to copy by hand', async () => {
    let f = fakeMenuDeps({ 'plugin:app|version': () => '1.8.72' });
    let copied = '';
    f.deps.copyText = async (t) => void (copied = t);
    await handleMenu('report_issue', f.deps);
    expect(copied).toMatch(/^Velmo Agent 1\.8\.72\n/);
    expect(f.toasts.map((t) => t[0])).toEqual([MSG_REPORT_COPIED]);

    f = fakeMenuDeps({});
    f.deps.copyText = async () => Promise.reject(new Error('not allowed'));
    await handleMenu('report_issue', f.deps);
    expect(useFrameStore.getState().panel).toBe('report');
    expect(useFrameStore.getState().reportText).toMatch(/^Velmo Agent unknown\n/);
  });

  it('says whether an update was found, none exists, or the check failed', async () => {
    const cases: Array<[Awaited<ReturnType<MenuDeps['checkForUpdates']>>, string]> = [
      [{ version: '2.0.0' }, updateFoundText('2.0.0')],
      [null, MSG_UP_TO_DATE],
      [{ error: 'transport: refused' }, MSG_UPDATE_CHECK_FAILED + 'transport: refused'],
    ];
    for (const [answer, text] of cases) {
      const { deps, toasts } = fakeMenuDeps();
      deps.checkForUpdates = async () => answer;
      await handleMenu('check_updates', deps);
      expect(toasts.map((t) => t[0])).toEqual([text]);
    }
  });

  it('opens the log folder, and shows the back end refusal when it cannot', async () => {
    let f = fakeMenuDeps({ local_ops_logs: () => ({ roots: ['/var/log/velmo'], files: [] }), open_path_in_os: () => null });
    await handleMenu('open_logs', f.deps);
    expect(f.calls.at(-1)).toEqual(['open_path_in_os', { path: '/var/log/velmo' }]);
    expect(f.toasts).toEqual([]);

    f = fakeMenuDeps({
      local_ops_logs: () => ({ roots: ['/l'] }),
      open_path_in_os: () => {
        throw 'kill switch engaged';
      },
    });
    await handleMenu('open_logs', f.deps);
    expect(f.toasts).toEqual([['kill switch engaged', 'err']]);

    f = fakeMenuDeps({ local_ops_logs: () => ({ roots: [] }) });
    await handleMenu('open_logs', f.deps);
    expect(f.toasts).toEqual([[MSG_NO_LOG_FOLDER, 'warn']]);
  });

  it('makes a picked folder the workspace only once the back end allows it', async () => {
    let f = fakeMenuDeps({ 'plugin:dialog|open': () => null });
    await handleMenu('open_folder', f.deps);
    expect(f.calls.map((c) => c[0])).toEqual(['plugin:dialog|open']);
    expect(getSettings().workspaceFolder).toBe('');

    f = fakeMenuDeps({ 'plugin:dialog|open': () => '/home/u/proj/', allow_workspace_scope: () => '/home/u/proj' });
    await handleMenu('open_folder', f.deps);
    expect(getSettings().workspaceFolder).toBe('/home/u/proj');

    f = fakeMenuDeps({ 'plugin:dialog|open': () => '/x', allow_workspace_scope: () => Promise.reject('not a folder') });
    await handleMenu('open_folder', f.deps);
    expect(getSettings().workspaceFolder).toBe('/home/u/proj');
    expect(f.toasts[0][0]).toMatch(/not a folder$/);
  });
});

function fakeAccountIo(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  fakeBridge.invoke.mockImplementation(async (cmd, args) => {
    calls.push([cmd, args]);
    if (!answers[cmd]) throw `Command ${cmd} not found`;
    return answers[cmd](args);
  });
  return { calls, fire: (event: string, payload: unknown) => fakeBridge.send(event, payload) };
}

const START = { port: 50000, state: 's', binding_code: 'ABCD', device_id: 'dev', verifier: 'ver', auth_url: 'https://x/auth' };

describe('account', () => {
  it.each([
    ['velmo://bind?token=t', true],
    ['VELMO://BIND?token=t', true],
    ['velmo:/bind?token=t', true],
    ['velmo://other/bind', true],
    ['velmo://other/Bind', false],
    ['velmo:bind', false],
    ['https://bind/?token=t', false],
    ['not a url', false],
  ])('%s is a binding link: %s', (uri, yes) => {
    expect(isBindLink(uri)).toBe(yes);
  });

  it('signs in: shows the binding code, completes with the callback code and takes the access token', async () => {
    const io = fakeAccountIo({
      auth_start: () => START,
      auth_complete: () => ({ id: 'u1', email: 'a@b.c', name: 'A', tier: 'pro' }),
      auth_current_access_token: () => 'tok',
      auth_heartbeat_start: () => true,
    });
    const done = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending?.bindingCode).toBe('ABCD'));
    io.fire('auth-callback', { ok: true, code: 'the-code' });
    await expect(done).resolves.toMatchObject({ email: 'a@b.c' });
    expect(io.calls.find((c) => c[0] === 'auth_complete')?.[1]).toEqual({ code: 'the-code', verifier: 'ver', deviceId: 'dev' });
    expect(getSettings().authBearer).toBe('tok');
    expect(useAccountStore.getState()).toMatchObject({ status: 'signed_in', busy: false, pending: null });
  });

  it('reports a failed callback or exchange with its text, and a cancel', async () => {
    let io = fakeAccountIo({ auth_start: () => START });
    let done = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending).not.toBeNull());
    io.fire('auth-callback', { ok: false, error: 'state mismatch' });
    await expect(done).rejects.toBe('state mismatch');
    expect(useAccountStore.getState()).toMatchObject({ busy: false, error: 'state mismatch' });

    io = fakeAccountIo({ auth_start: () => START, auth_complete: () => Promise.reject('token exchange failed: HTTP 401 — server said: no') });
    done = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending).not.toBeNull());
    io.fire('auth-callback', { ok: true, code: 'c' });
    await expect(done).rejects.toMatch(/HTTP 401/);
    expect(getSettings().authBearer).toBe('');

    io = fakeAccountIo({ auth_start: () => START });
    done = startSignIn();
    await vi.waitFor(() => expect(useAccountStore.getState().pending).not.toBeNull());
    cancelSignIn();
    await expect(done).rejects.toBe(MSG_SIGNIN_CANCELLED);
    expect(fakeBridge.listening()).toBe(0);
  });

  it('at start, a stored session without a token is refreshed, and a refused one means signed out', async () => {
    fakeAccountIo({ auth_status: () => ({ kind: 'signed_in' }), auth_current_access_token: () => '', auth_refresh_session: () => null });
    await refreshAccount();
    expect(useAccountStore.getState().status).toBe('anonymous');

    fakeAccountIo({
      auth_status: () => ({ kind: 'signed_in' }),
      auth_current_access_token: (() => {
        let n = 0;
        return () => (n++ === 0 ? '' : 'fresh');
      })(),
      auth_refresh_session: () => ({ id: 'u', email: 'e@x', name: '', tier: 'free' }),
      auth_heartbeat_start: () => true,
    });
    await refreshAccount();
    expect(useAccountStore.getState()).toMatchObject({ status: 'signed_in', profile: { email: 'e@x' } });
    expect(getSettings().authBearer).toBe('fresh');
  });
});

describe('links', () => {
  it('asks before binding, and binds only when the user agrees', async () => {
    const run = async (uri: string, agree: boolean) => {
      const log: string[] = [];
      await handleLink(uri, {
        confirm: async () => {
          log.push('confirm');
          return agree;
        },
        bind: async (u) => {
          log.push(`bind ${u}`);
          return { id: 'u', email: 'e@x', name: '', tier: 'free' };
        },
        toast: (m) => void log.push(`toast ${m}`),
      });
      return log;
    };
    expect(await run('velmo://bind?token=t', false)).toEqual(['confirm']);
    expect(await run('velmo://bind?token=t', true)).toEqual(['confirm', 'bind velmo://bind?token=t', 'toast Signed in as e@x.']);
    expect((await run('velmo://settings', true))[0]).toMatch(/^toast /);
  });
});

describe('model setup', () => {
  it.each([
    ['{"object":"list","data":[{"id":"llama3"},{"id":"qwen2"}]}', ['llama3', 'qwen2']],
    ['{"models":[{"name":"phi3:mini"}]}', ['phi3:mini']],
    ['{"object":"list","data":[{"id":"a"},{"id":"b"},{"id":"cut-of', ['a', 'b']],
    ['<html>', []],
  ])('reads model ids out of %s', (text, ids) => {
    expect(parseModelIds(text)).toEqual(ids);
  });

  it('asks <base>/models through net_probe and tells no server from something else', async () => {
    const answers: Record<string, unknown> = {
      'http://127.0.0.1:9/v1/models': { ok: false, status: 0, error: 'transport: refused' },
      'http://127.0.0.1:8/v1/models': { ok: false, status: 404, error: 'HTTP 404' },
      'http://127.0.0.1:7/v1/models': { ok: true, status: 200, first_bytes: '{"data":[{"id":"m1"}]}' },
      'http://127.0.0.1:6/v1/models': { ok: true, status: 200, first_bytes: '<html>hello</html>' },
    };
    fakeBridge.invoke.mockImplementation(async (cmd, args) => (cmd === 'net_probe' ? answers[String(args?.url)] : null));
    expect(await probeModels('http://127.0.0.1:9/v1/')).toEqual({ ok: false, error: 'Nothing answers here.' });
    expect(await probeModels('http://127.0.0.1:8/v1')).toEqual({ ok: false, error: 'HTTP 404' });
    expect(await probeModels('http://127.0.0.1:7/v1')).toEqual({ ok: true, models: ['m1'] });
    expect((await probeModels('http://127.0.0.1:6/v1')).ok).toBe(false);
    expect((await probeModels('ftp://x')).ok).toBe(false);
  });

  it('keeps the choice in settings and the key only in the keychain', async () => {
    const secrets = memorySecretInvoke();
    fakeBridge.invoke.mockImplementation(secrets);
    expect(localChoice('http://127.0.0.1:11434/v1/', 'llama3')).toMatchObject({ provider: 'ollama', base: '' });
    const c = localChoice('http://127.0.0.1:5000/v1', 'm', 'sk-local');
    expect(c).toMatchObject({ provider: 'custom', base: 'http://127.0.0.1:5000/v1', localMode: true });
    expect(await saveModelChoice(c)).toBeNull();
    expect(getSettings()).toMatchObject({ provider: 'custom', model: 'm', customBaseUrl: 'http://127.0.0.1:5000/v1', localMode: true });
    expect(secrets.data.get('provider.custom')).toBe('sk-local');
    expect([...storage.data.values()].some((v) => v.includes('sk-local'))).toBe(false);

    fakeBridge.invoke.mockImplementation(async () => Promise.reject('keyring unavailable'));
    expect(await saveModelChoice({ ...c, key: 'sk-2' })).toBe('keyring unavailable');
  });
});

// WCAG AA: 4.5:1 for text on each background it sits on, in both themes.
function luminance(hex: string): number {
  const n = parseInt(hex.slice(1), 16);
  const ch = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

describe('theme tokens', () => {
  const css = readFileSync(join(__dirname, '../theme/tokens.css'), 'utf8');
  const block = (selector: string) => {
    const at = css.indexOf(selector);
    const body = css.slice(css.indexOf('{', at) + 1, css.indexOf('}', at));
    return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*(#[0-9a-f]{6})\s*;/gi)].map((m) => [m[1], m[2]]));
  };
  const light = block(':root {');
  const dark = { ...light, ...block(":root[data-theme='dark'] {") };
  const darkMedia = { ...light, ...block(":root:not([data-theme='light']) {") };

  it.each([
    ['light', light],
    ['dark', dark],
    ['dark (system)', darkMedia],
  ])('%s: every text colour reaches 4.5:1 on every background', (_name, t) => {
    for (const fg of ['--fg', '--fg-2', '--fg-3', '--velmo-accent-text', '--velmo-success', '--velmo-warn', '--velmo-danger']) {
      for (const bg of ['--bg', '--bg-card', '--bg-pill']) {
        expect(contrast(t[fg], t[bg]), `${fg} on ${bg}`).toBeGreaterThanOrEqual(4.5);
      }
    }
    // White text on the accent buttons, the danger colour's own text on the danger ones.
    expect(contrast('#ffffff', t['--velmo-accent'])).toBeGreaterThanOrEqual(4.5);
    expect(contrast(t['--velmo-on-danger'], t['--velmo-danger'])).toBeGreaterThanOrEqual(4.5);
  });
});

describe('find', () => {
  it('finds every match in visible text, ignoring case, and skips hidden parts', () => {
    const root = document.createElement('div');
    root.innerHTML = '<p>Memory sync and memory SYNC</p><p hidden>memory sync</p><span aria-hidden="true">memory sync</span><b>memory</b> sync';
    const hits = findRanges(root, 'Memory Sync');
    expect(hits.map((r) => r.toString())).toEqual(['Memory sync', 'memory SYNC']);
    expect(findRanges(root, '')).toEqual([]);
  });
});

describe('remote control', () => {
  const cmd = (kind: string, payload: Record<string, unknown>) =>
    ({ command_id: 'c', session_id: 's', from_user_id: 'u', kind, payload }) as Parameters<typeof remoteAction>[0];
  it.each([
    [cmd('send_message', { text: 'hello' }), { kind: 'ask', text: 'hello' }],
    [cmd('cancel', {}), { kind: 'cancel' }],
    [cmd('reload', {}), { kind: 'reload' }],
    [cmd('switch_pack', { pack_id: 'p1' }), { kind: 'ignore', message: packIgnoredText('p1') }],
  ])('maps a remote command to what the page does: %o', (c, action) => {
    expect(remoteAction(c)).toEqual(action);
  });
});
