// Work the frame does once per page load: keys from the keychain, the account, the diagnostics
// monitors, the memory start-up check, and the links the program was started with.
import { getSettings, loadSecrets, readJson, SETTINGS_KEYS } from '../settings';
import { pushToast } from '../views/toast';
import { invoke } from '../bridge';
import { refreshAccount, useAccountStore } from './account';
import { useFrameStore } from './frameStore';
import { startLinkHandling } from './links';

export const LOCAL_MEMORY_USER = 'local';
export const MSG_MEMORY_UNAVAILABLE = 'Memory could not be opened: ';
export const MSG_KEYS_UNREADABLE = 'Saved provider keys could not be read from the keychain: ';

let started = false;

export async function startFrameServices(): Promise<void> {
  if (started) return;
  started = true;
  const [{ setDiagnosticsDeps }, crash, heap, telemetry, digest] = await Promise.all([
    import('../diagnostics/deps'),
    import('../diagnostics/crash'),
    import('../diagnostics/heap'),
    import('../diagnostics/telemetry'),
    import('../digest'),
  ]);
  setDiagnosticsDeps({
    loadChatStore: async () => ({ backendUrl: getSettings().backendUrl }),
    loadToastPush: async () => (kind, title, opts) =>
      pushToast(opts.body ? `${title} — ${opts.body}` : title, { kind, ttlMs: opts.ttlMs }),
  });
  digest.setDigestHooks({
    toast: {
      push: (kind, title, opts) => pushToast(opts?.body ? `${title} — ${opts.body}` : title, { kind, ttlMs: opts?.ttlMs }),
      warn: (title, opts) => pushToast(opts?.body ? `${title} — ${opts.body}` : title, { kind: 'warn', ttlMs: opts?.ttlMs }),
    },
    addBreadcrumb: crash.addBreadcrumb,
  });
  // Each step on its own: one that fails must not keep the others from running.
  const step = async (name: string, f: () => unknown) => {
    try {
      await f();
    } catch (e) {
      crash.addBreadcrumb('startup', `${name}: ${e instanceof Error ? e.message : String(e)}`);
      console.error(`[frame] ${name} failed`, e);
    }
  };
  // Crash reports and telemetry send only what the user opted into (Settings → Privacy).
  await step('crash reporter', () => crash.installCrashReporter());
  await step('heap monitor', () => heap.installSessionHealthMonitor());
  await step('telemetry', () => telemetry.installTelemetryTicker());
  // The chat hears overlay questions, ambient tasks and its menu items from the start, whichever
  // screen is shown first.
  await step('chat', async () => (await import('../chat/wiring')).wireChat());
  await step('links', () => startLinkHandling());
  await step('keys', async () => {
    const keys = await loadSecrets();
    // Only keys the user saved are missed; a keychain that is merely absent is said when saving.
    const saved = readJson<unknown[]>(SETTINGS_KEYS.providerKeyIds);
    if (!keys.ok && Array.isArray(saved) && saved.length > 0) pushToast(MSG_KEYS_UNREADABLE + keys.error, { kind: 'warn', ttlMs: 8000 });
  });
  await step('account', refreshAccount);
  await step('memory', async () => {
    // One memory per user: the signed-in account's, else the local one.
    const userId = useAccountStore.getState().profile?.id || LOCAL_MEMORY_USER;
    try {
      await invoke('memory_open', { userId });
    } catch (e) {
      pushToast(MSG_MEMORY_UNAVAILABLE + (typeof e === 'string' ? e : String(e)), { kind: 'err', ttlMs: 8000 });
    }
    await readMemoryProfile();
  });
  await step('memory check', () => digest.runMemoryStartupCheck());
  await step('remote control', async () => (await import('./remote')).watchRemoteControl());
}

export async function readMemoryProfile(): Promise<void> {
  try {
    useFrameStore.setState({ memoryProfile: profileText(await invoke('memory_current_profile')) });
  } catch {
    useFrameStore.setState({ memoryProfile: null });
  }
}

export function profileText(v: unknown): string | null {
  if (typeof v === 'string') return v || null;
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    const id = o.profile ?? o.user_id ?? o.userId;
    if (typeof id === 'string' && id) return id;
  }
  return null;
}
