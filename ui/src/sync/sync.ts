// Memory sync with the account service: export, encrypt, upload; download, decrypt, merge.
// Sync needs a signed-in user, and only a valid encrypted envelope is ever merged.
import { base64ToBytes, bytesToBase64, joinUrl, tokenUserId } from './base64';
import { decrypt, encrypt, isEncryptedWire } from './crypto';

export const LOCAL_USER_ID = 'local';
export const UPLOAD_PATH = '/api/memory/upload';
export const DOWNLOAD_PATH = '/api/memory/download?user_id=';
export const META_PATH = '/api/memory/meta?user_id=';

export const MSG_MEMORY_UNAVAILABLE = 'memory not available';
export const MSG_SIGNED_OUT = 'sign in to sync memory';
export const MSG_NOTHING_STORED = 'No memory on server yet — push first from another device.';
export const MSG_EMPTY_PAYLOAD = 'empty payload';
export const MSG_NOT_ENCRYPTED = 'refused · the stored memory is not an encrypted envelope';
export const MSG_IMPORT_FAILED = 'import failed';
export const MSG_UNKNOWN = 'unknown';
export const decryptFailedMsg = (m: string) =>
  `decrypt failed · ${m} · make sure you imported the key from the source device`;

type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface SyncAccount {
  backendUrl: string;
  authBearer: string;
}

export interface SyncDeps {
  // The account settings, read at each call.
  account?: () => SyncAccount | Promise<SyncAccount>;
  fetch?: typeof fetch;
  // The memory client's export and import; by default the two memory commands.
  exportAll?: () => Promise<unknown>;
  importAll?: (payload: unknown) => Promise<unknown>;
  invoke?: InvokeFn;
}

export interface SyncResult {
  ok: boolean;
  msg: string;
  // The store's own count, as it answers it (per table).
  inserted?: unknown;
}

async function bridgeInvoke(deps: SyncDeps): Promise<InvokeFn> {
  return deps.invoke ?? ((await import('../bridge')).invoke as InvokeFn);
}

async function account(deps: SyncDeps): Promise<SyncAccount> {
  if (deps.account) return deps.account();
  const { getSettings } = await import('../settings');
  const s = getSettings();
  return { backendUrl: s.backendUrl, authBearer: s.authBearer };
}

export function syncUserId(token: string): string {
  return tokenUserId(token) ?? LOCAL_USER_ID;
}

function errText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function kb(n: number): string {
  return (n / 1024).toFixed(1);
}

function when(ms: unknown): string {
  return new Date(Number(ms)).toLocaleString();
}

export async function pushMemoryToServer(deps: SyncDeps = {}): Promise<SyncResult> {
  try {
    const acct = await account(deps);
    if (!acct.authBearer) return { ok: false, msg: MSG_SIGNED_OUT };
    const exportAll = deps.exportAll ?? (async () => (await bridgeInvoke(deps))('memory_export_all', {}));
    const doc = await exportAll();
    if (doc === null || doc === undefined) return { ok: false, msg: MSG_MEMORY_UNAVAILABLE };
    const envelope = await encrypt(new TextEncoder().encode(JSON.stringify(doc)));
    const body = JSON.stringify({ user_id: syncUserId(acct.authBearer), payload_b64: bytesToBase64(envelope) });
    const res = await (deps.fetch ?? fetch)(joinUrl(acct.backendUrl, UPLOAD_PATH), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${acct.authBearer}` },
      body,
    });
    if (!res.ok) return { ok: false, msg: `HTTP ${res.status}` };
    const ans = (await res.json()) as Record<string, unknown> | null;
    if (ans?.ok) return { ok: true, msg: `Uploaded ${kb(Number(ans.size_bytes))} KB at ${when(ans.updated_at_ms)}` };
    return { ok: false, msg: typeof ans?.error === 'string' && ans.error ? ans.error : MSG_UNKNOWN };
  } catch (e) {
    return { ok: false, msg: errText(e) };
  }
}

export async function pullMemoryFromServer(deps: SyncDeps = {}): Promise<SyncResult> {
  try {
    const acct = await account(deps);
    if (!acct.authBearer) return { ok: false, msg: MSG_SIGNED_OUT };
    const url = joinUrl(acct.backendUrl, DOWNLOAD_PATH + encodeURIComponent(syncUserId(acct.authBearer)));
    const res = await (deps.fetch ?? fetch)(url, { headers: { Authorization: `Bearer ${acct.authBearer}` } });
    if (res.status === 404) return { ok: false, msg: MSG_NOTHING_STORED };
    if (!res.ok) return { ok: false, msg: `HTTP ${res.status}` };
    const ans = (await res.json()) as Record<string, unknown> | null;
    const b64 = ans?.payload_b64;
    if (typeof b64 !== 'string' || b64 === '') return { ok: false, msg: MSG_EMPTY_PAYLOAD };
    const bytes = base64ToBytes(b64);
    // An unencrypted payload would let anyone who can write the slot inject memory.
    if (!isEncryptedWire(bytes)) return { ok: false, msg: MSG_NOT_ENCRYPTED };
    let plain: Uint8Array;
    try {
      plain = await decrypt(bytes);
    } catch (e) {
      return { ok: false, msg: decryptFailedMsg(errText(e)) };
    }
    const payload: unknown = JSON.parse(new TextDecoder().decode(plain));
    const importAll =
      deps.importAll ?? (async (p: unknown) => (await bridgeInvoke(deps))('memory_import_all', { payload: p }));
    const r = (await importAll(payload)) as Record<string, unknown> | null;
    if (r?.ok) {
      return {
        ok: true,
        msg: `Merged (${kb(bytes.length)} KB from ${when(ans?.updated_at_ms)})`,
        inserted: r.inserted,
      };
    }
    return { ok: false, msg: typeof r?.error === 'string' && r.error ? r.error : MSG_IMPORT_FAILED };
  } catch (e) {
    return { ok: false, msg: errText(e) };
  }
}

export async function fetchSyncMeta(deps: SyncDeps = {}): Promise<Record<string, unknown>> {
  try {
    const acct = await account(deps);
    if (!acct.authBearer) return { present: false };
    const url = joinUrl(acct.backendUrl, META_PATH + encodeURIComponent(syncUserId(acct.authBearer)));
    const res = await (deps.fetch ?? fetch)(url, { headers: { Authorization: `Bearer ${acct.authBearer}` } });
    if (!res.ok) return { present: false };
    const v: unknown = await res.json();
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : { present: false };
  } catch {
    return { present: false };
  }
}
