import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { memorySecretInvoke } from '../fixtures/secrets';
import type * as SettingsModule from './index';

const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

class MapStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

let storage: MapStorage;
let S: typeof SettingsModule;
// A page load: the settings start from what the storage holds.
async function restart(): Promise<void> {
  vi.resetModules();
  S = await import('./index');
}
beforeEach(async () => {
  storage = new MapStorage();
  vi.stubGlobal('localStorage', storage);
  await restart();
});
afterEach(() => {
  vi.unstubAllGlobals();
  fakeBridge.reset();
});

describe('settings store', () => {
  it('persists plain settings under velmo.chat.* and reads them back after a restart', async () => {
    S.setSettings({ backendUrl: 'https://acct.example/ ', provider: 'openai', localMode: true, authBearer: 'tok', sessionId: 's1' });
    expect(Object.fromEntries(storage.m)).toStrictEqual({
      'velmo.chat.backend_url': 'https://acct.example',
      'velmo.chat.provider': 'openai',
      'velmo.chat.local_mode': '1',
      'velmo.chat.session_id': 's1',
    });
    await restart();
    expect(S.getSettings()).toMatchObject({ backendUrl: 'https://acct.example', provider: 'openai', localMode: true, authBearer: '', sessionId: 's1' });
  });

  it('keeps provider keys in the keychain only and loads them at start', async () => {
    const secrets = memorySecretInvoke();
    fakeBridge.invoke.mockImplementation(secrets);
    await S.setProviderKey('OpenAI', ' sk-1 ');
    await S.setApiKey('fallback');
    expect(S.getSettings().providerKeys).toStrictEqual({ openai: 'sk-1' });
    expect([...secrets.data]).toStrictEqual([['provider.openai', 'sk-1'], ['apikey', 'fallback']]);
    expect([...storage.m.values()].join()).not.toContain('sk-1');
    expect(storage.getItem(S.SETTINGS_KEYS.providerKeyIds)).toBe('["openai"]');

    await restart();
    expect(S.getSettings().providerKeys).toStrictEqual({});
    expect(await S.loadSecrets()).toStrictEqual({ ok: true });
    expect(S.getSettings()).toMatchObject({ providerKeys: { openai: 'sk-1' }, apiKey: 'fallback' });

    await S.setProviderKey('openai', null);
    expect(secrets.data.has('provider.openai')).toBe(false);
    expect(S.getSettings().providerKeys).toStrictEqual({});
  });

  it('keeps a key for this run when the keychain is unavailable and says so', async () => {
    fakeBridge.invoke.mockImplementation(async () => Promise.reject('keyring unavailable'));
    await expect(S.setProviderKey('groq', 'gk')).rejects.toBe('keyring unavailable');
    expect(S.getSettings().providerKeys).toStrictEqual({ groq: 'gk' });
    expect(await S.loadSecrets()).toStrictEqual({ ok: false, error: 'keyring unavailable' });
  });

  it('never answers a locked keychain as an empty one', async () => {
    const secrets = memorySecretInvoke({ 'provider.openai': 'sk-1' });
    storage.setItem(S.SETTINGS_KEYS.providerKeyIds, '["openai"]');
    secrets.locked = true;
    fakeBridge.invoke.mockImplementation(secrets);
    expect(await S.loadSecrets()).toStrictEqual({ ok: false, error: 'keyring locked' });
    expect(S.getSettings().providerKeys).toStrictEqual({});
    expect(secrets.data.get('provider.openai')).toBe('sk-1');
    // An answer that is neither a text nor null is not taken as "nothing stored" either.
    fakeBridge.invoke.mockImplementation(async () => undefined);
    expect(await S.loadSecrets()).toStrictEqual({ ok: false, error: 'keyring locked' });
  });

  it('works with a storage that refuses', async () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
      removeItem: () => {},
    });
    await restart();
    S.setSettings({ model: 'm' });
    expect(S.getSettings().model).toBe('m');
  });

  it('re-renders a component that reads a setting', () => {
    const el = document.createElement('div');
    const root = createRoot(el);
    const View = () => createElement('span', null, S.useSettings((s) => s.model) || '-');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    act(() => root.render(createElement(View)));
    expect(el.textContent).toBe('-');
    act(() => S.setSettings({ model: 'gpt-4o' }));
    expect(el.textContent).toBe('gpt-4o');
    act(() => root.unmount());
  });
});
