// Work the frame does once per page load: keys from the keychain, the account and its memory, the
// diagnostics monitors, the memory start-up check, and the links the program was started with.
// None of it stands before the first screen: the frame starts it once that screen is drawn, and a
// turn started earlier asks for the part it needs (keys, account, memory) itself.
import { getSettings, loadSecrets, readJson, SETTINGS_KEYS } from '../settings';
import { settleFonts } from '../theme/fonts';
import { pushToast } from '../lib/toast';
import { invoke } from '../bridge';
import { refreshAccount, useAccountStore, type AccountState } from './account';
import { useFrameStore } from './frameStore';
import { startLinkHandling } from './links';

export const LOCAL_MEMORY_USER = 'local';
export const MSG_MEMORY_UNAVAILABLE = 'Memory could not be opened: ';
export const MSG_KEYS_UNREADABLE = 'Saved provider keys could not be read from the keychain: ';
export const MSG_JOURNAL_UNAVAILABLE =
  'The activity journal is not recording (actions, kill-switch changes and focus are not journalled): ';

// One memory per user: the account's while it is signed in (or not yet known to be signed out),
// else the local one.
export const memoryUserOf = (a: Pick<AccountState, 'status' | 'profile'>): string =>
  (a.status !== 'anonymous' && a.profile?.id) || LOCAL_MEMORY_USER;

let essentials: Promise<void> | null = null;
let services: Promise<void> | null = null;

// Each step on its own: one that fails must not keep the others from running.
async function step(name: string, f: () => unknown): Promise<void> {
  try {
    await f();
  } catch (e) {
    const text = `${name}: ${e instanceof Error ? e.message : String(e)}`;
    void import('../diagnostics/crash').then((c) => c.addBreadcrumb('startup', text)).catch(() => {});
    console.error(`[frame] ${name} failed`, e);
  }
}

// What a turn needs before it can ask a model: the saved keys, the account, and that account's
// memory, which then follows every sign-in and sign-out.
export function startTurnEssentials(): Promise<void> {
  essentials ??= (async () => {
    await step('keys', async () => {
      const keys = await loadSecrets();
      // Only keys the user saved are missed; a keychain that is merely absent is said when saving.
      const saved = readJson<unknown[]>(SETTINGS_KEYS.providerKeyIds);
      if (!keys.ok && Array.isArray(saved) && saved.length > 0) pushToast(MSG_KEYS_UNREADABLE + keys.error, { kind: 'warn', ttlMs: 8000 });
    });
    await step('account', refreshAccount);
    await step('memory', openAccountMemory);
    followAccountMemory();
  })();
  return essentials;
}

export function startFrameServices(): Promise<void> {
  services ??= (async () => {
    await startTurnEssentials();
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
    // Crash reports and telemetry send only what the user opted into (Settings → Privacy).
    await step('crash reporter', () => crash.installCrashReporter());
    await step('heap monitor', () => heap.installSessionHealthMonitor());
    await step('telemetry', () => telemetry.installTelemetryTicker());
    // The chat hears overlay questions, ambient tasks and its menu items from here on, whichever
    // screen is shown first.
    await step('chat', async () => (await import('../chat/wiring')).wireChat());
    await step('links', () => startLinkHandling());
    await step('memory check', () => digest.runMemoryStartupCheck());
    await step('journal check', checkJournal);
    // The monospace stack, which the first screen does not draw with.
    await step('fonts', () => settleFonts(['--font-mono']));
    await step('remote control', async () => (await import('./remote')).watchRemoteControl());
  })();
  return services;
}

// The journal is opened before any page loads; when that failed, its commands answer why, and the
// user hears it once here rather than only when a journal page is opened.
export async function checkJournal(): Promise<void> {
  try {
    await invoke('perception_recent_events', { limit: 0 });
  } catch (e) {
    pushToast(MSG_JOURNAL_UNAVAILABLE + (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)), {
      kind: 'err',
      ttlMs: 15000,
    });
  }
}

// Opens the memory of whoever is signed in now, unless it is open already. Calls queue, so a quick
// sign-in and sign-out end with the memory of the last one.
let openedFor: string | null = null;
let opening: Promise<void> = Promise.resolve();
export function openAccountMemory(): Promise<void> {
  opening = opening.then(async () => {
    const userId = memoryUserOf(useAccountStore.getState());
    if (userId === openedFor) return;
    openedFor = userId;
    try {
      await invoke('memory_open', { userId });
    } catch (e) {
      pushToast(MSG_MEMORY_UNAVAILABLE + (typeof e === 'string' ? e : String(e)), { kind: 'err', ttlMs: 8000 });
    }
    await readMemoryProfile();
  });
  return opening;
}

let following: (() => void) | null = null;
export function followAccountMemory(): void {
  following ??= useAccountStore.subscribe(() => {
    if (memoryUserOf(useAccountStore.getState()) !== openedFor) void openAccountMemory();
  });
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
