// The interface's account and model settings: one small store that the modules read with
// `getSettings()` (plain code) or `useSettings()` (components).
//
// Plain settings persist in local storage under "velmo.chat." + name. Provider keys and the
// fallback key go through the keychain commands only; the access token and the transcript live in
// memory (the back end hands the token out again after a restart).
import { useSyncExternalStore } from 'react';

import { getSecret, setSecret } from './secrets';
import { readJson, readStorage, storageKey, writeJson, writeStorage } from './storage';

export * from './secrets';
export * from './storage';

export interface TranscriptRow {
  kind: string;
  content: string;
}

export interface Settings {
  backendUrl: string;
  authBearer: string;
  provider: string;
  providerKeys: Readonly<Record<string, string>>;
  apiKey: string;
  model: string;
  customBaseUrl: string;
  localMode: boolean;
  digestProvider: string;
  digestModel: string;
  workspaceFolder: string;
  sessionId: string;
  rows: ReadonlyArray<TranscriptRow>;
}

export const SETTINGS_AREA = 'chat';

// Persisted plain settings: field -> storage name.
const TEXT_FIELDS = {
  backendUrl: 'backend_url',
  provider: 'provider',
  model: 'model',
  customBaseUrl: 'custom_base_url',
  digestProvider: 'digest_provider',
  digestModel: 'digest_model',
  workspaceFolder: 'workspace_folder',
  sessionId: 'session_id',
} as const satisfies Partial<Record<keyof Settings, string>>;

type TextField = keyof typeof TEXT_FIELDS;

export const SETTINGS_KEYS = {
  ...(Object.fromEntries(Object.entries(TEXT_FIELDS).map(([f, n]) => [f, storageKey(SETTINGS_AREA, n)])) as Record<
    TextField,
    string
  >),
  localMode: storageKey(SETTINGS_AREA, 'local_mode'),
  // The ids of providers that have a key in the keychain (ids only, never keys).
  providerKeyIds: storageKey(SETTINGS_AREA, 'provider_key_ids'),
} as const;

export const API_KEY_SECRET = 'apikey';
export const PROVIDER_KEY_SECRET_PREFIX = 'provider.';

export function providerKeySecretName(provider: string): string {
  return PROVIDER_KEY_SECRET_PREFIX + normaliseProviderId(provider);
}

export function normaliseProviderId(provider: string): string {
  return provider.trim().toLowerCase();
}

// "https://x/" and "https://x" name the same service; a trailing "/" would give "//api/…" paths.
export function normaliseBaseUrl(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

export const DEFAULT_SETTINGS: Settings = Object.freeze({
  backendUrl: '',
  authBearer: '',
  provider: '',
  providerKeys: Object.freeze({}),
  apiKey: '',
  model: '',
  customBaseUrl: '',
  localMode: false,
  digestProvider: '',
  digestModel: '',
  workspaceFolder: '',
  sessionId: '',
  rows: Object.freeze([]) as ReadonlyArray<TranscriptRow>,
});

let state: Settings | null = null;
const subscribers = new Set<() => void>();

function loadPersisted(): Settings {
  const s: Settings = { ...DEFAULT_SETTINGS };
  const mutable = s as unknown as Record<string, unknown>;
  for (const f of Object.keys(TEXT_FIELDS) as TextField[]) {
    const v = readStorage(SETTINGS_KEYS[f]);
    if (v !== null) mutable[f] = v;
  }
  s.localMode = readStorage(SETTINGS_KEYS.localMode) === '1';
  return s;
}

function current(): Settings {
  if (!state) state = Object.freeze(loadPersisted());
  return state;
}

function commit(next: Settings): void {
  state = Object.freeze(next);
  for (const fn of [...subscribers]) {
    try {
      fn();
    } catch (err) {
      console.error('[settings] subscriber failed', err);
    }
  }
}

export function getSettings(): Settings {
  return current();
}

export function subscribeSettings(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

// Settings a caller may change directly; the two key fields go through setProviderKey / setApiKey.
export type SettingsPatch = Partial<Omit<Settings, 'providerKeys' | 'apiKey'>>;

export function setSettings(patch: SettingsPatch): void {
  const next: Settings = { ...current() };
  const mutable = next as unknown as Record<string, unknown>;
  for (const [field, raw] of Object.entries(patch)) {
    if (raw === undefined) continue;
    if (field in TEXT_FIELDS) {
      let v = String(raw);
      if (field === 'backendUrl' || field === 'customBaseUrl') v = normaliseBaseUrl(v);
      mutable[field] = v;
      writeStorage(SETTINGS_KEYS[field as TextField], v);
    } else if (field === 'localMode') {
      next.localMode = raw === true;
      writeStorage(SETTINGS_KEYS.localMode, next.localMode ? '1' : '0');
    } else if (field === 'authBearer') {
      next.authBearer = String(raw);
    } else if (field === 'rows') {
      next.rows = Object.freeze([...(raw as TranscriptRow[])]);
    }
  }
  commit(next);
}

function storedKeyIds(): string[] {
  const ids = readJson<unknown>(SETTINGS_KEYS.providerKeyIds);
  return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === 'string') : [];
}

// Sets (or with null/empty removes) the key of one provider. The key is usable at once; the promise
// rejects with the keychain's text when it could not be stored, so the caller can say it will not
// survive a restart.
export async function setProviderKey(provider: string, key: string | null): Promise<void> {
  const id = normaliseProviderId(provider);
  const value = key && key.trim() ? key.trim() : null;
  const keys = { ...current().providerKeys };
  if (value === null) delete keys[id];
  else keys[id] = value;
  commit({ ...current(), providerKeys: Object.freeze(keys) });
  await setSecret(providerKeySecretName(id), value);
  const ids = new Set(storedKeyIds());
  if (value === null) ids.delete(id);
  else ids.add(id);
  writeJson(SETTINGS_KEYS.providerKeyIds, [...ids].sort());
}

export async function setApiKey(key: string | null): Promise<void> {
  const value = key && key.trim() ? key.trim() : null;
  commit({ ...current(), apiKey: value ?? '' });
  await setSecret(API_KEY_SECRET, value);
}

// Reads the keys from the keychain into the store (once at start). Keys that cannot be read stay
// empty; the answer says why.
export async function loadSecrets(): Promise<{ ok: true } | { ok: false; error: string }> {
  const keys: Record<string, string> = {};
  let apiKey = '';
  let error: string | null = null;
  const note = (err: unknown) => {
    error ??= typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
  };
  for (const id of storedKeyIds()) {
    try {
      const v = await getSecret(providerKeySecretName(id));
      if (v) keys[id] = v;
    } catch (err) {
      note(err);
    }
  }
  try {
    apiKey = (await getSecret(API_KEY_SECRET)) ?? '';
  } catch (err) {
    note(err);
  }
  commit({ ...current(), providerKeys: Object.freeze({ ...current().providerKeys, ...keys }), apiKey: apiKey || current().apiKey });
  return error === null ? { ok: true } : { ok: false, error };
}

// React access: the whole settings, or the part a selector picks (compare by identity).
export function useSettings(): Settings;
export function useSettings<T>(selector: (s: Settings) => T): T;
export function useSettings<T>(selector?: (s: Settings) => T): T | Settings {
  const s = useSyncExternalStore(subscribeSettings, current, current);
  return selector ? selector(s) : s;
}
