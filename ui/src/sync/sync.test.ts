// @vitest-environment node
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  clearKey,
  decrypt,
  encrypt,
  ensureKey,
  ERR_NO_KEY,
  getKeyForExport,
  hasEncryptionKey,
  isEncryptedWire,
  LEGACY_KEY_STORAGE,
  setKeyFromImport,
  SYNC_SECRET_NAME,
} from './crypto';
import { base64ToBytes, bytesToBase64 } from './base64';
import {
  decryptFailedMsg,
  fetchSyncMeta,
  MSG_NOT_ENCRYPTED,
  MSG_NOTHING_STORED,
  MSG_SIGNED_OUT,
  pullMemoryFromServer,
  pushMemoryToServer,
  syncUserId,
} from './sync';

const fixture = JSON.parse(readFileSync(new URL('./fixtures/envelope-v1.json', import.meta.url), 'utf8')) as {
  key: string;
  envelope_b64: string;
  plaintext: string;
};

// The back end's secret commands, in memory.
function secretStore() {
  const secrets = new Map<string, string>();
  const calls: string[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push(cmd);
    const name = String(args.name);
    if (cmd === 'ui_secret_get') return secrets.get(name) ?? null;
    if (cmd === 'ui_secret_set') {
      if (args.value === null) secrets.delete(name);
      else secrets.set(name, String(args.value));
      return null;
    }
    throw new Error(`unexpected ${cmd}`);
  };
  return { secrets, calls, invoke };
}

class MemStorage {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

const jwt = (payload: object) => `h.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.s`;

let store: ReturnType<typeof secretStore>;
let ls: MemStorage;
const { fakeBridge, withFakeBridge } = await vi.hoisted(() => import('../fixtures/bridge'));
vi.mock('../bridge', async (original) => withFakeBridge(await original()));

// The back end's secret store, the page's local storage and the platform's crypto.
beforeEach(() => {
  store = secretStore();
  ls = new MemStorage();
  fakeBridge.invoke.mockImplementation(store.invoke);
  vi.stubGlobal('localStorage', ls);
  vi.stubGlobal('crypto', webcrypto);
});
afterEach(() => {
  fakeBridge.reset();
  vi.unstubAllGlobals();
});

describe('envelope', () => {
  it('round-trips, with a new IV every time, and layout version|iv|ct+tag', async () => {
    const plain = new TextEncoder().encode('same text');
    const a = await encrypt(plain);
    const b = await encrypt(plain);
    expect(a.length).toBe(1 + 12 + plain.length + 16);
    expect(a[0]).toBe(1);
    expect(bytesToBase64(a.subarray(1, 13))).not.toBe(bytesToBase64(b.subarray(1, 13)));
    expect(new TextDecoder().decode(await decrypt(a))).toBe('same text');
    expect(store.secrets.get(SYNC_SECRET_NAME)).toHaveLength(44);
  });

  it('decrypts an envelope written by an earlier run', async () => {
    expect(await setKeyFromImport(fixture.key)).toEqual({ ok: true });
    const out = await decrypt(base64ToBytes(fixture.envelope_b64));
    expect(new TextDecoder().decode(out)).toBe(fixture.plaintext);
  });

  it.each([
    ['28 bytes', () => Uint8Array.from([1, ...new Array(27).fill(0)]), /^ciphertext too short$/],
    ['29 bytes with a wrong tag', () => Uint8Array.from([1, ...new Array(28).fill(7)]), /./],
    ['version 2', () => Uint8Array.from([2, ...new Array(40).fill(0)]), /^unknown wire version 2$/],
    ['one bit flipped', () => {
      const e = base64ToBytes(fixture.envelope_b64);
      e[20] ^= 1;
      return e;
    }, /./],
  ])('refuses %s', async (_name, make, msg) => {
    await setKeyFromImport(fixture.key);
    await expect(decrypt(make())).rejects.toThrow(msg);
  });

  it('names the missing key', async () => {
    await expect(decrypt(base64ToBytes(fixture.envelope_b64))).rejects.toThrow(ERR_NO_KEY);
  });

  it.each([
    [new Uint8Array([1, ...new Array(12).fill(0)]), true],
    [new Uint8Array([1, ...new Array(11).fill(0)]), false],
    [new TextEncoder().encode('{"version":1}'), false],
  ])('isEncryptedWire %#', (bytes, want) => expect(isEncryptedWire(bytes)).toBe(want));
});

describe('key handling', () => {
  it.each([
    ['  ' + 'A'.repeat(43) + '=\n', { ok: true }],
    [bytesToBase64(new Uint8Array(31)), { ok: false, error: 'key must be 32 bytes, got 31' }],
  ])('import %#', async (text, want) => {
    expect(await setKeyFromImport(text)).toEqual(want);
    if (want.ok) expect(await getKeyForExport()).toBe(text.trim());
  });

  it('refuses text that is not base64 and keeps the old key', async () => {
    await setKeyFromImport(fixture.key);
    const r = await setKeyFromImport('not base64 !!');
    expect(r.ok).toBe(false);
    expect(await getKeyForExport()).toBe(fixture.key);
  });

  it('moves a key left in local storage into the secret store', async () => {
    ls.setItem(LEGACY_KEY_STORAGE, fixture.key);
    expect(await ensureKey()).toBe(fixture.key);
    expect(ls.getItem(LEGACY_KEY_STORAGE)).toBeNull();
    expect(store.secrets.get(SYNC_SECRET_NAME)).toBe(fixture.key);
  });

  it('keeps the legacy copy when the secret store is unavailable', async () => {
    ls.setItem(LEGACY_KEY_STORAGE, fixture.key);
    fakeBridge.invoke.mockImplementation(async () => {
      throw new Error('keyring unavailable');
    });
    expect(await hasEncryptionKey()).toBe(false);
    expect(ls.getItem(LEGACY_KEY_STORAGE)).toBe(fixture.key);
  });

  // The back end rejects a read of a locked keyring; an answer that is neither a key nor null is
  // no better. Either way the stored key stays, and no new one is made in its place.
  it.each([
    ['a locked keyring', async () => Promise.reject('keyring locked'), 'keyring locked'],
    ['an answer that is not a key', async () => undefined, 'keyring locked'],
    ['an answer that is an object', async () => ({ value: 'x' }), 'keyring locked'],
  ])('never replaces a key it could not read: %s', async (_name, get, msg) => {
    store.secrets.set(SYNC_SECRET_NAME, fixture.key);
    ls.setItem(LEGACY_KEY_STORAGE, bytesToBase64(new Uint8Array(32)));
    const writes: unknown[] = [];
    fakeBridge.invoke.mockImplementation(async (cmd, args) => {
      if (cmd === 'ui_secret_get') return get();
      writes.push(args);
      return null;
    });
    const reason = (p: Promise<unknown>) => p.then(() => 'answered', (e) => (e instanceof Error ? e.message : String(e)));
    expect(await reason(ensureKey())).toBe(msg);
    expect(await reason(encrypt(new Uint8Array([1])))).toBe(msg);
    const up = await pushMemoryToServer({
      account: () => ({ backendUrl: 'http://127.0.0.1:9', authBearer: jwt({ sub: 'u' }) }),
      fetch: (async () => json({ ok: true })) as unknown as typeof fetch,
      exportAll: async () => ({ version: 1 }),
    });
    expect(up).toEqual({ ok: false, msg });
    expect(writes).toEqual([]);
    expect(store.secrets.get(SYNC_SECRET_NAME)).toBe(fixture.key);
    expect(ls.getItem(LEGACY_KEY_STORAGE)).not.toBeNull();
  });

  it('clearKey deletes it', async () => {
    await ensureKey();
    await clearKey();
    expect(await hasEncryptionKey()).toBe(false);
  });
});

// ---- upload / download ---------------------------------------------------------------------------

interface Recorded {
  url: string;
  init?: RequestInit;
}

function fakeFetch(answer: (url: string, init?: RequestInit) => Response) {
  const calls: Recorded[] = [];
  const f = (async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return answer(url, init);
  }) as unknown as typeof fetch;
  return { f, calls };
}

const json = (v: unknown, status = 200) =>
  new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } });

describe('sync', () => {
  const token = jwt({ sub: 'user-1' });
  const doc = { version: 1, turn: [{ id: 1 }], entity: [], topic: [], stance: [], loose_end: [], edge: [] };

  it('push then pull moves the export through an encrypted envelope', async () => {
    let stored = '';
    const { f, calls } = fakeFetch((url, init) => {
      if (url.endsWith('/api/memory/upload')) {
        stored = JSON.parse(String(init?.body)).payload_b64;
        return json({ ok: true, size_bytes: 2048, updated_at_ms: 1 });
      }
      return json({ payload_b64: stored, updated_at_ms: 1 });
    });
    const imported: unknown[] = [];
    const deps = {
      account: () => ({ backendUrl: 'http://127.0.0.1:9/', authBearer: token }),
      fetch: f,
      exportAll: async () => doc,
      importAll: async (p: unknown) => (imported.push(p), { ok: true, inserted: { turn: 3 } }),
    };
    const up = await pushMemoryToServer(deps);
    expect(up.ok).toBe(true);
    expect(up.msg).toMatch(/^Uploaded 2\.0 KB at /);
    expect(calls[0].url).toBe('http://127.0.0.1:9/api/memory/upload');
    expect((calls[0].init?.headers as Record<string, string>).Authorization).toBe(`Bearer ${token}`);
    const body = JSON.parse(String(calls[0].init?.body));
    expect(body.user_id).toBe('user-1');
    expect(base64ToBytes(body.payload_b64)[0]).toBe(1);

    const down = await pullMemoryFromServer(deps);
    expect(down).toMatchObject({ ok: true, inserted: { turn: 3 } });
    expect(down.msg).toMatch(/^Merged \(\d+\.\d KB from /);
    expect(calls[1].url).toBe('http://127.0.0.1:9/api/memory/download?user_id=user-1');
    expect(imported).toEqual([doc]);
  });

  it.each([
    ['signed out', '', () => json({}), MSG_SIGNED_OUT],
    ['nothing stored', token, () => json({}, 404), MSG_NOTHING_STORED],
    ['server error', token, () => json({}, 502), 'HTTP 502'],
    ['empty payload', token, () => json({ payload_b64: '' }), 'empty payload'],
    [
      'an unencrypted export',
      token,
      () => json({ payload_b64: btoa(JSON.stringify({ version: 1, turn: [] })) }),
      MSG_NOT_ENCRYPTED,
    ],
  ])('pull refuses: %s, merging nothing', async (_n, bearer, answer, msg) => {
    const { f, calls } = fakeFetch(answer);
    let merged = false;
    const r = await pullMemoryFromServer({
      account: () => ({ backendUrl: 'http://127.0.0.1:9', authBearer: bearer }),
      fetch: f,
      importAll: async () => ((merged = true), { ok: true }),
    });
    expect(r).toEqual({ ok: false, msg });
    expect(merged).toBe(false);
    if (!bearer) expect(calls).toHaveLength(0);
  });

  it('pull without the key advises importing it', async () => {
    const { f } = fakeFetch(() => json({ payload_b64: fixture.envelope_b64 }));
    const r = await pullMemoryFromServer({ account: () => ({ backendUrl: 'http://x', authBearer: token }), fetch: f });
    expect(r).toEqual({ ok: false, msg: decryptFailedMsg(ERR_NO_KEY) });
  });

  it('push and meta refuse when signed out, sending nothing', async () => {
    const { f, calls } = fakeFetch(() => json({ present: true }));
    const deps = { account: () => ({ backendUrl: 'http://x', authBearer: '' }), fetch: f, exportAll: async () => doc };
    expect(await pushMemoryToServer(deps)).toEqual({ ok: false, msg: MSG_SIGNED_OUT });
    expect(await fetchSyncMeta(deps)).toEqual({ present: false });
    expect(calls).toHaveLength(0);
  });

  it.each([
    [jwt({ uid: 'u-7' }), 'u-7'],
    [jwt({ sub: 's', uid: 'u' }), 's'],
    ['nodot', 'local'],
    ['a.%%%.b', 'local'],
  ])('user id of %s', (t, id) => expect(syncUserId(t)).toBe(id));
});
