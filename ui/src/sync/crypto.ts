// The memory-sync envelope (version byte, 12-byte IV, AES-256-GCM ciphertext with tag) and its key.
// The key lives in the secret store behind the back end's secret commands, never in local storage.
import { base64ToBytes, bytesToBase64 } from './base64';

export const WIRE_VERSION = 1;
export const IV_BYTES = 12;
export const TAG_BYTES = 16;
export const MIN_ENVELOPE_BYTES = 1 + IV_BYTES + TAG_BYTES;
export const KEY_BYTES = 32;
export const SYNC_SECRET_NAME = 'memory.sync';
export const LEGACY_KEY_STORAGE = 'velmo.memory.sync.aesgcm.v1';

export const ERR_TOO_SHORT = 'ciphertext too short';
export const ERR_UNKNOWN_VERSION = 'unknown wire version ';
export const ERR_NO_KEY = 'no local key · import from another device or push fresh';
export const ERR_KEY_LENGTH = 'key must be 32 bytes, got ';
export const ERR_NO_SUBTLE = 'WebCrypto subtle not available';
// The secret store gave an answer that is neither a key nor "nothing stored".
export const ERR_KEYRING_LOCKED = 'keyring locked';

type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

let bridgeInvoke: InvokeFn | null = null;
async function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (!bridgeInvoke) bridgeInvoke = (await import('../bridge')).invoke as InvokeFn;
  return bridgeInvoke(cmd, args);
}

function localStore(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error(ERR_NO_SUBTLE);
  return s;
}

function randomBytes(n: number): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

// The stored key, or null only when the secret store says nothing is stored. A key that could not
// be read (a locked keyring: the back end rejects) is an error, never "no key": a new key made in
// its place would replace the user's.
async function readSecret(): Promise<string | null> {
  const v = await call('ui_secret_get', { name: SYNC_SECRET_NAME });
  if (v === null || v === '') return null;
  if (typeof v === 'string') return v;
  throw new Error(ERR_KEYRING_LOCKED);
}

async function writeSecret(value: string | null): Promise<void> {
  await call('ui_secret_set', { name: SYNC_SECRET_NAME, value });
}

// A key left in local storage by an older version moves into the secret store, then leaves
// local storage; it is deleted only after the secret store accepted it.
async function migrateLegacyKey(): Promise<void> {
  const ls = localStore();
  let legacy: string | null = null;
  try {
    legacy = ls?.getItem(LEGACY_KEY_STORAGE) ?? null;
  } catch {
    return;
  }
  if (!legacy) return;
  if (!(await readSecret())) await writeSecret(legacy);
  try {
    ls?.removeItem(LEGACY_KEY_STORAGE);
  } catch {
    // A storage that refuses keeps the old copy; the secret store already holds the key.
  }
}

async function storedKey(): Promise<string | null> {
  await migrateLegacyKey();
  return readSecret();
}

export async function ensureKey(): Promise<string> {
  const existing = await storedKey();
  if (existing) return existing;
  const key = bytesToBase64(randomBytes(KEY_BYTES));
  await writeSecret(key);
  return key;
}

export async function hasEncryptionKey(): Promise<boolean> {
  try {
    return (await storedKey()) !== null;
  } catch {
    return false;
  }
}

export async function getKeyForExport(): Promise<string | null> {
  return storedKey();
}

export async function setKeyFromImport(text: string): Promise<{ ok: true } | { ok: false; error: string }> {
  const trimmed = String(text ?? '').trim();
  let raw: Uint8Array;
  try {
    raw = base64ToBytes(trimmed);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  if (raw.length !== KEY_BYTES) return { ok: false, error: ERR_KEY_LENGTH + raw.length };
  try {
    await writeSecret(trimmed);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  return { ok: true };
}

export async function clearKey(): Promise<void> {
  try {
    await writeSecret(null);
  } catch {
    // Nothing to report: the caller only wants the key gone.
  }
}

async function importKey(b64: string, usage: KeyUsage): Promise<CryptoKey> {
  const raw = base64ToBytes(b64);
  if (raw.length !== KEY_BYTES) throw new Error(ERR_KEY_LENGTH + raw.length);
  return subtle().importKey('raw', raw as BufferSource, 'AES-GCM', false, [usage]);
}

export function isEncryptedWire(bytes: Uint8Array): boolean {
  return bytes.length >= 1 + IV_BYTES && bytes[0] === WIRE_VERSION;
}

export async function encrypt(plain: Uint8Array): Promise<Uint8Array> {
  subtle();
  const key = await importKey(await ensureKey(), 'encrypt');
  const iv = randomBytes(IV_BYTES);
  const ct = new Uint8Array(
    await subtle().encrypt({ name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 }, key, plain as BufferSource),
  );
  const out = new Uint8Array(1 + IV_BYTES + ct.length);
  out[0] = WIRE_VERSION;
  out.set(iv, 1);
  out.set(ct, 1 + IV_BYTES);
  return out;
}

export async function decrypt(envelope: Uint8Array): Promise<Uint8Array> {
  subtle();
  if (envelope.length < MIN_ENVELOPE_BYTES) throw new Error(ERR_TOO_SHORT);
  if (envelope[0] !== WIRE_VERSION) throw new Error(ERR_UNKNOWN_VERSION + envelope[0]);
  const stored = await storedKey();
  if (!stored) throw new Error(ERR_NO_KEY);
  const key = await importKey(stored, 'decrypt');
  const iv = envelope.subarray(1, 1 + IV_BYTES);
  const body = envelope.subarray(1 + IV_BYTES);
  try {
    return new Uint8Array(
      await subtle().decrypt({ name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 }, key, body as BufferSource),
    );
  } catch (e) {
    // Web Crypto's OperationError has an empty message in some engines.
    const msg = e instanceof Error && e.message ? e.message : 'authentication tag does not verify';
    throw new Error(msg);
  }
}
