import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import {
  _resetSettingsForTests,
  _setSecretInvokeForTests,
  _setStorageForTests,
  getSettings,
  loadSecrets,
  memorySecretInvoke,
  setApiKey,
  setProviderKey,
  setSettings,
  SETTINGS_KEYS,
  useSettings,
} from './index';

class MapStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

let storage: MapStorage;
beforeEach(() => {
  storage = new MapStorage();
  _setStorageForTests(storage);
  _resetSettingsForTests();
});
afterEach(() => {
  _setStorageForTests(null);
  _setSecretInvokeForTests(null);
});

describe('settings store', () => {
  it('persists plain settings under velmo.chat.* and reads them back after a restart', () => {
    setSettings({ backendUrl: 'https://acct.example/ ', provider: 'openai', localMode: true, authBearer: 'tok', sessionId: 's1' });
    expect(Object.fromEntries(storage.m)).toStrictEqual({
      'velmo.chat.backend_url': 'https://acct.example',
      'velmo.chat.provider': 'openai',
      'velmo.chat.local_mode': '1',
      'velmo.chat.session_id': 's1',
    });
    _resetSettingsForTests();
    expect(getSettings()).toMatchObject({ backendUrl: 'https://acct.example', provider: 'openai', localMode: true, authBearer: '', sessionId: 's1' });
  });

  it('keeps provider keys in the keychain only and loads them at start', async () => {
    const secrets = memorySecretInvoke();
    _setSecretInvokeForTests(secrets);
    await setProviderKey('OpenAI', ' sk-1 ');
    await setApiKey('fallback');
    expect(getSettings().providerKeys).toStrictEqual({ openai: 'sk-1' });
    expect([...secrets.data]).toStrictEqual([['provider.openai', 'sk-1'], ['apikey', 'fallback']]);
    expect([...storage.m.values()].join()).not.toContain('sk-1');
    expect(storage.getItem(SETTINGS_KEYS.providerKeyIds)).toBe('["openai"]');

    _resetSettingsForTests();
    expect(getSettings().providerKeys).toStrictEqual({});
    expect(await loadSecrets()).toStrictEqual({ ok: true });
    expect(getSettings()).toMatchObject({ providerKeys: { openai: 'sk-1' }, apiKey: 'fallback' });

    await setProviderKey('openai', null);
    expect(secrets.data.has('provider.openai')).toBe(false);
    expect(getSettings().providerKeys).toStrictEqual({});
  });

  it('keeps a key for this run when the keychain is unavailable and says so', async () => {
    _setSecretInvokeForTests(async () => Promise.reject('keyring unavailable'));
    await expect(setProviderKey('groq', 'gk')).rejects.toBe('keyring unavailable');
    expect(getSettings().providerKeys).toStrictEqual({ groq: 'gk' });
    expect(await loadSecrets()).toStrictEqual({ ok: false, error: 'keyring unavailable' });
  });

  it('never answers a locked keychain as an empty one', async () => {
    const secrets = memorySecretInvoke({ 'provider.openai': 'sk-1' });
    storage.setItem(SETTINGS_KEYS.providerKeyIds, '["openai"]');
    secrets.locked = true;
    _setSecretInvokeForTests(secrets);
    expect(await loadSecrets()).toStrictEqual({ ok: false, error: 'keyring locked' });
    expect(getSettings().providerKeys).toStrictEqual({});
    expect(secrets.data.get('provider.openai')).toBe('sk-1');
    // An answer that is neither a text nor null is not taken as "nothing stored" either.
    _setSecretInvokeForTests(async () => undefined);
    expect(await loadSecrets()).toStrictEqual({ ok: false, error: 'keyring locked' });
  });

  it('works with a storage that refuses', () => {
    _setStorageForTests({
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
      removeItem: () => {},
    });
    _resetSettingsForTests();
    setSettings({ model: 'm' });
    expect(getSettings().model).toBe('m');
  });

  it('re-renders a component that reads a setting', () => {
    const el = document.createElement('div');
    const root = createRoot(el);
    const View = () => createElement('span', null, useSettings((s) => s.model) || '-');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    act(() => root.render(createElement(View)));
    expect(el.textContent).toBe('-');
    act(() => setSettings({ model: 'gpt-4o' }));
    expect(el.textContent).toBe('gpt-4o');
    act(() => root.unmount());
  });
});
