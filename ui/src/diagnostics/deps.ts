// What the diagnostics modules take from the application shell, loaded on demand. The shell is
// built later; until it installs its own loaders these defaults apply, and tests replace them.
export const DEFAULT_ACCOUNT_ORIGIN = 'https://api.velmo.app';

export interface ChatStoreLike {
  backendUrl?: string;
}
export interface UsageEntry {
  tsMs?: unknown;
  ts?: unknown;
  provider?: string;
  error?: unknown;
  latencyMs?: unknown;
}
export type ToastPush = (kind: 'warn' | 'err', title: string, opts: { body?: string; ttlMs?: number }) => void;

export interface DiagnosticsDeps {
  loadChatStore(): Promise<ChatStoreLike>;
  loadUsageEntries(): Promise<UsageEntry[]>;
  loadToastPush(): Promise<ToastPush>;
  fetch: typeof fetch;
  storage(): Storage;
  now(): number;
  navigator(): Navigator | undefined;
  randomBytes(n: number): Uint8Array;
}

const defaults: DiagnosticsDeps = {
  loadChatStore: async () => ({ backendUrl: '' }),
  loadUsageEntries: async () => [],
  loadToastPush: async () => {
    const { pushToast } = await import('../lib/toast');
    return (kind, title, opts) => pushToast(opts.body ? `${title} — ${opts.body}` : title, { kind, ttlMs: opts.ttlMs });
  },
  fetch: (...a) => globalThis.fetch(...a),
  storage: () => window.localStorage,
  now: () => Date.now(),
  navigator: () => (typeof navigator === 'undefined' ? undefined : navigator),
  randomBytes: (n) => crypto.getRandomValues(new Uint8Array(n)),
};

let current: DiagnosticsDeps = { ...defaults };
export const deps = (): DiagnosticsDeps => current;
export function setDiagnosticsDeps(partial: Partial<DiagnosticsDeps>): void {
  current = { ...current, ...partial };
}

export async function baseUrl(): Promise<string> {
  const chat = await deps().loadChatStore();
  return chat.backendUrl || DEFAULT_ACCOUNT_ORIGIN;
}

export const INSTALL_ID_KEY = 'velmo.telemetry.install_id';

export function installId(): string {
  const d = deps();
  let store: Storage;
  try {
    store = d.storage();
    const have = store.getItem(INSTALL_ID_KEY);
    if (have) return have;
  } catch {
    return 'unknown';
  }
  let bytes: Uint8Array;
  try {
    bytes = d.randomBytes(16);
  } catch {
    bytes = new Uint8Array(16);
  }
  const id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    store.setItem(INSTALL_ID_KEY, id);
  } catch {
    return 'unknown';
  }
  return id;
}

export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));
