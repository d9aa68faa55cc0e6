// Work the frame does once per page load: keys from the keychain, the account, the diagnostics
// monitors, the memory start-up check, and the links the program was started with.
import { getSettings, loadSecrets } from '../settings';
import { pushToast } from '../views/toast';
import { refreshAccount } from './account';
import { startLinkHandling } from './links';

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
  // Crash reports and telemetry send only what the user opted into (Settings → Privacy).
  crash.installCrashReporter();
  heap.installSessionHealthMonitor();
  telemetry.installTelemetryTicker();
  startLinkHandling();

  const keys = await loadSecrets();
  if (!keys.ok) pushToast(MSG_KEYS_UNREADABLE + keys.error, { kind: 'warn', ttlMs: 8000 });
  await refreshAccount();
  await digest.runMemoryStartupCheck();
}
