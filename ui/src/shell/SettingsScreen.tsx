// Settings: model providers, account, appearance, privacy, updates, memory search and memory sync.
// Plain settings are kept as they change; keys go to the keychain only when saved.
import { useEffect, useRef, useState, type ReactNode } from 'react';

import { CLOUD_FEATURES } from '../models/cloud';
import { oneShotQuery } from '../models/oneshot';
import { setApiKey, setProviderKey, setSettings, useSettings } from '../settings';
import { pushToast, requestConfirm } from '../lib/toast';
import { signOut, useAccountStore } from './account';
import { setRemoteControl, useRemoteStore } from './remote';
import { SignInPanel } from './FirstRun';
import { resetZoom, setTheme, stepZoom, THEME_CHOICES, useFrameStore, zoomPercent, type ThemeChoice } from './frameStore';
import { updateErrorText } from './menu';
import { CUSTOM_PROVIDER, KEY_PROVIDERS, OLLAMA_PROVIDER } from '../models/setup';
import { errorText } from '../lib/errorText';

export const SIGN_OUT_TITLE = 'Sign out of Velmo?';
export const PULL_TITLE = 'Merge the memory stored on the server into this device?';

const PROVIDER_OPTIONS = [
  ...KEY_PROVIDERS.map((p) => ({ id: p.id, name: p.name })),
  { id: OLLAMA_PROVIDER, name: 'Ollama (this computer)' },
  { id: CUSTOM_PROVIDER, name: 'Custom OpenAI-compatible server' },
];

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  const focus = useFrameStore((s) => s.settingsFocus);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focus !== id) return;
    // After the frame has put the focus on the screen's heading.
    const t = setTimeout(() => {
      useFrameStore.setState({ settingsFocus: null });
      (heading.current?.closest('section') ?? heading.current)?.scrollIntoView({ block: 'start' });
      heading.current?.focus();
    }, 0);
    return () => clearTimeout(t);
  }, [focus, id]);
  return (
    <section className="vx-card velmo-settings-section" aria-labelledby={`settings-${id}`} data-section={id}>
      <h2 id={`settings-${id}`} tabIndex={-1} ref={heading}>{title}</h2>
      {children}
    </section>
  );
}

function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <div className="vx-row velmo-switch-row">
      <button type="button" role="switch" aria-checked={checked} aria-label={label} className="vx-switch" disabled={disabled} onClick={() => onChange(!checked)} />
      <span aria-hidden="true">{label}</span>
    </div>
  );
}

function ProvidersSection() {
  const s = useSettings();
  const [key, setKey] = useState('');
  const [test, setTest] = useState<{ busy: boolean; text?: string; ok?: boolean }>({ busy: false });
  const hasKey = Boolean(s.providerKeys[s.provider]);
  const saveKey = async (value: string | null) => {
    try {
      await setProviderKey(s.provider, value);
      pushToast(value ? 'Key saved in the keychain.' : 'Key removed.');
      setKey('');
    } catch (e) {
      pushToast(`The keychain refused the key: ${errorText(e)}`, { kind: 'err' });
    }
  };
  const runTest = async () => {
    setTest({ busy: true });
    const r = await oneShotQuery({ systemPrompt: 'You check that a model answers.', userPrompt: 'Reply with the single word: ready', maxTokens: 16 });
    setTest({ busy: false, ok: r.ok, text: r.ok ? `Answered in ${r.latencyMs} ms: ${r.text}` : r.error });
  };
  return (
    <Section id="providers" title="Providers and models">
      <div className="velmo-form-grid">
        <label htmlFor="st-provider">Provider</label>
        <select id="st-provider" className="vx-input" value={s.provider} onChange={(e) => setSettings({ provider: e.target.value })}>
          {!PROVIDER_OPTIONS.some((p) => p.id === s.provider) && <option value={s.provider}>{s.provider || 'None'}</option>}
          {PROVIDER_OPTIONS.map((p) => (
            <option key={p.id} value={p.id}>{p.name}</option>
          ))}
        </select>
        <label htmlFor="st-model">Model</label>
        <input id="st-model" className="vx-input" value={s.model} onChange={(e) => setSettings({ model: e.target.value.trim() })} spellCheck={false} />
        {s.provider === CUSTOM_PROVIDER && (
          <>
            <label htmlFor="st-base">Base address</label>
            <input id="st-base" className="vx-input" value={s.customBaseUrl} onChange={(e) => setSettings({ customBaseUrl: e.target.value })} spellCheck={false} placeholder="http://127.0.0.1:8080/v1" />
          </>
        )}
        <label htmlFor="st-key">API key</label>
        <div className="vx-row">
          <input
            id="st-key"
            className="vx-input vx-grow"
            type="password"
            autoComplete="off"
            placeholder={hasKey ? 'Saved in the keychain' : s.provider === OLLAMA_PROVIDER ? 'Not needed' : ''}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <button type="button" className="vx-btn" disabled={!key.trim() || !s.provider} onClick={() => void saveKey(key)}>Save key</button>
          {hasKey && (
            <button type="button" className="vx-btn" onClick={() => void saveKey(null)}>Remove key</button>
          )}
        </div>
        <label htmlFor="st-digest-provider">Digest provider</label>
        <input id="st-digest-provider" className="vx-input" value={s.digestProvider} onChange={(e) => setSettings({ digestProvider: e.target.value.trim() })} placeholder="Same as chat" />
        <label htmlFor="st-digest-model">Digest model</label>
        <input id="st-digest-model" className="vx-input" value={s.digestModel} onChange={(e) => setSettings({ digestModel: e.target.value.trim() })} placeholder="Same as chat" />
        <label htmlFor="st-backend">Account service</label>
        <input id="st-backend" className="vx-input" value={s.backendUrl} onChange={(e) => setSettings({ backendUrl: e.target.value })} placeholder="Built-in" spellCheck={false} />
      </div>
      <Switch label="Local Mode" checked={s.localMode} onChange={(v) => setSettings({ localMode: v })} />
      <p className="vx-muted">
        {s.localMode
          ? `Chat calls your model directly. Off while Local Mode is on: ${Object.values(CLOUD_FEATURES).join(', ')}.`
          : 'Calls may go through your Velmo account when you are signed in.'}
      </p>
      <div className="vx-row">
        <button type="button" className="vx-btn" disabled={test.busy || !s.model} onClick={() => void runTest()}>
          {test.busy ? 'Testing…' : 'Test the model'}
        </button>
        {s.apiKey && (
          <button type="button" className="vx-btn" onClick={() => void setApiKey(null).catch((e) => pushToast(errorText(e), { kind: 'err' }))}>
            Remove fallback key
          </button>
        )}
      </div>
      {test.text !== undefined && (
        <div role={test.ok ? 'status' : 'alert'} className={test.ok ? 'vx-muted' : 'vx-error'}>{test.text}</div>
      )}
    </Section>
  );
}

function AccountSection() {
  const { status, profile, error } = useAccountStore((s) => s);
  const out = async () => {
    const yes = await requestConfirm({ title: SIGN_OUT_TITLE, body: 'Memory sync and cloud features stop until you sign in again.', confirmLabel: 'Sign out', danger: true });
    if (!yes) return;
    try {
      await signOut();
      pushToast('Signed out.');
    } catch (e) {
      pushToast(errorText(e), { kind: 'err' });
    }
  };
  return (
    <Section id="account" title="Account">
      <p role="status">
        {status === 'unknown' ? 'Checking…' : status === 'signed_in' ? `Signed in${profile?.email ? ` as ${profile.email}` : ''}${profile?.tier ? ` · ${profile.tier}` : ''}` : 'Not signed in.'}
      </p>
      {status !== 'signed_in' && <SignInPanel />}
      {status === 'signed_in' && (
        <button type="button" className="vx-btn is-danger" onClick={() => void out()}>Sign out</button>
      )}
      {error && status === 'signed_in' && <div role="alert" className="vx-error">{error}</div>}
    </Section>
  );
}

const THEME_NAMES: Record<ThemeChoice, string> = { system: 'Follow the system', light: 'Light', dark: 'Dark' };

function AppearanceSection() {
  const theme = useFrameStore((s) => s.theme);
  const zoom = useFrameStore((s) => s.zoom);
  return (
    <Section id="appearance" title="Appearance">
      <fieldset className="velmo-fieldset">
        <legend>Theme</legend>
        {THEME_CHOICES.map((t) => (
          <label key={t} className="velmo-radio">
            <input type="radio" name="velmo-theme" value={t} checked={theme === t} onChange={() => setTheme(t)} />
            {THEME_NAMES[t]}
          </label>
        ))}
      </fieldset>
      <div className="vx-row">
        <span>Zoom</span>
        <button type="button" className="vx-btn" aria-label="Zoom out" onClick={() => stepZoom(-1)}>−</button>
        <output aria-live="polite" aria-label="Zoom level">{zoomPercent(zoom)}</output>
        <button type="button" className="vx-btn" aria-label="Zoom in" onClick={() => stepZoom(1)}>+</button>
        <button type="button" className="vx-btn" onClick={() => resetZoom()}>Actual size</button>
      </div>
    </Section>
  );
}

function PrivacySection() {
  const [mods, setMods] = useState<{ telemetry: typeof import('../diagnostics/telemetry'); crash: typeof import('../diagnostics/crash') } | null>(null);
  const [, bump] = useState(0);
  const [preview, setPreview] = useState<string | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  useEffect(() => {
    void Promise.all([import('../diagnostics/telemetry'), import('../diagnostics/crash')]).then(([telemetry, crash]) => setMods({ telemetry, crash }));
  }, []);
  if (!mods) return <Section id="privacy" title="Privacy"><p className="vx-muted">Loading…</p></Section>;
  const { telemetry, crash } = mods;
  return (
    <Section id="privacy" title="Privacy">
      <Switch label="Send anonymous weekly usage figures" checked={telemetry.isOptedIn()} onChange={(v) => { telemetry.setOptedIn(v); bump((x) => x + 1); }} />
      <div className="vx-row">
        <button type="button" className="vx-btn" onClick={() => void telemetry.previewNextPayload().then((p) => setPreview(p ? JSON.stringify(p, null, 2) : 'Nothing to send.'))}>
          Show what would be sent
        </button>
        <button type="button" className="vx-btn" disabled={!telemetry.isOptedIn()} onClick={() => void telemetry.submitTelemetryIfDue(true).then((r) => setSent(r.msg))}>
          Send now
        </button>
        {sent && <span role="status" className="vx-muted">{sent}</span>}
      </div>
      {preview && <pre className="velmo-pre" aria-label="Usage figures" tabIndex={0}>{preview}</pre>}
      <Switch label="Send crash reports" checked={crash.crashOptedIn()} onChange={(v) => { crash.setCrashOptedIn(v); bump((x) => x + 1); }} />
    </Section>
  );
}

function UpdatesSection() {
  const [state, setState] = useState<{ phase: 'idle' | 'checking' | 'found' | 'none' | 'installing' | 'failed'; text?: string; version?: string; notes?: string; done?: number; total?: number }>({ phase: 'idle' });
  const check = async () => {
    setState({ phase: 'checking' });
    const u = await import('../diagnostics/updater');
    const info = await u.checkForUpdates(true);
    if (info) setState({ phase: 'found', version: info.version, notes: info.body });
    else {
      const err = u.lastUpdateCheckError();
      setState(err ? { phase: 'failed', text: updateErrorText(err) } : { phase: 'none' });
    }
  };
  const install = async () => {
    const u = await import('../diagnostics/updater');
    setState((s) => ({ ...s, phase: 'installing', done: 0 }));
    try {
      await u.downloadAndInstallPending((done, total) => setState((s) => ({ ...s, phase: 'installing', done, total })));
    } catch (e) {
      setState({ phase: 'failed', text: errorText(e) });
    }
  };
  return (
    <Section id="updates" title="Updates">
      <div className="vx-row">
        <button type="button" className="vx-btn" disabled={state.phase === 'checking' || state.phase === 'installing'} onClick={() => void check()}>
          {state.phase === 'checking' ? 'Checking…' : 'Check for updates'}
        </button>
        <span role="status" className="vx-muted">
          {state.phase === 'none' ? 'Velmo Agent is up to date.' : state.phase === 'found' ? `Version ${state.version} is available.` : ''}
        </span>
      </div>
      {state.phase === 'failed' && <div role="alert" className="vx-error">{state.text}</div>}
      {(state.phase === 'found' || state.phase === 'installing') && (
        <>
          {state.notes && <pre className="velmo-pre" tabIndex={0}>{state.notes}</pre>}
          {state.phase === 'installing' ? (
            <progress aria-label="Download" max={state.total ?? undefined} value={state.total ? state.done : undefined} />
          ) : (
            <button type="button" className="vx-btn is-primary" onClick={() => void install()}>Install and restart</button>
          )}
        </>
      )}
    </Section>
  );
}

export function coverageText(v: unknown): string | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const n = (k: string) => (typeof o[k] === 'number' ? (o[k] as number) : null);
  const [ti, tt, ei, et] = [n('turn_indexed'), n('turn_total'), n('entity_indexed'), n('entity_total')];
  if (ti === null || tt === null || ei === null || et === null) return null;
  return `${ti} of ${tt} conversation turns and ${ei} of ${et} entities have embeddings.`;
}

function EmbeddingsSection() {
  const provider = useSettings((s) => s.provider);
  const [mod, setMod] = useState<typeof import('../embeddings') | null>(null);
  const [local, setLocal] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [coverage, setCoverage] = useState<string | null>(null);
  useEffect(() => {
    void import('../embeddings').then((m) => {
      setMod(m);
      setLocal(m.isLocalEmbedEnabled());
    });
    void import('../memory/client').then((c) => c.embeddingCoverage()).then(
      (v) => setCoverage(coverageText(v)),
      () => setCoverage(null),
    );
  }, []);
  if (!mod) return <Section id="embeddings" title="Memory search"><p className="vx-muted">Loading…</p></Section>;
  const work = async (f: () => Promise<{ text: string; ok: boolean }>) => {
    setBusy(true);
    try {
      setMsg(await f());
    } catch (e) {
      setMsg({ text: errorText(e), ok: false });
    } finally {
      setBusy(false);
    }
  };
  const providerOk = Object.hasOwn(mod.EMBEDDING_ENDPOINTS, provider);
  return (
    <Section id="embeddings" title="Memory search">
      <p className="vx-muted">
        Meaning-based recall needs embeddings: on this computer, or from your provider{providerOk ? '' : ' (your provider offers none)'}.
      </p>
      <Switch label="Compute embeddings on this computer" checked={local} onChange={(v) => { mod.setLocalEmbedEnabled(v); setLocal(v); }} />
      <div className="vx-row">
        {local && (
          <button type="button" className="vx-btn" disabled={busy} onClick={() => void work(async () => { const r = await mod.warmup(); return { text: r.msg, ok: r.ok }; })}>
            Load the model
          </button>
        )}
        <button
          type="button"
          className="vx-btn"
          disabled={busy || (!local && !providerOk)}
          onClick={() =>
            void work(async () => {
              const r = local ? await mod.runLocalEmbedIndexer() : await mod.runEmbedIndexer();
              return { text: `Indexed ${r.indexed}, skipped ${r.skipped}.`, ok: true };
            })
          }
        >
          Index now
        </button>
        {busy && <span role="status" className="vx-muted">Working…</span>}
      </div>
      {msg && <div role={msg.ok ? 'status' : 'alert'} className={msg.ok ? 'vx-muted' : 'vx-error'}>{msg.text}</div>}
      {coverage && <p className="vx-muted">{coverage}</p>}
    </Section>
  );
}

function SyncSection() {
  const signedIn = useAccountStore((s) => s.status === 'signed_in');
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [exported, setExported] = useState<string | null>(null);
  const [importText, setImportText] = useState('');
  const run = async (f: (m: typeof import('../sync')) => Promise<{ ok: boolean; msg: string }>) => {
    setBusy(true);
    try {
      const r = await f(await import('../sync'));
      setMsg({ text: r.msg, ok: r.ok });
    } catch (e) {
      setMsg({ text: errorText(e), ok: false });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section id="sync" title="Memory sync">
      <p className="vx-muted">Your memory is encrypted on this device before it is uploaded; the key stays in the keychain.</p>
      {!signedIn && <p>Sign in to sync memory between devices.</p>}
      <div className="vx-row">
        <button type="button" className="vx-btn" disabled={busy || !signedIn} onClick={() => void run((m) => m.pushMemoryToServer())}>Upload memory</button>
        <button
          type="button"
          className="vx-btn"
          disabled={busy || !signedIn}
          onClick={async () => {
            if (await requestConfirm({ title: PULL_TITLE, body: 'What the server holds is merged into the memory on this device.', confirmLabel: 'Download and merge' }))
              void run((m) => m.pullMemoryFromServer());
          }}
        >
          Download memory
        </button>
        <button
          type="button"
          className="vx-btn"
          disabled={busy || !signedIn}
          onClick={() => void run(async (m) => ({ ok: true, msg: JSON.stringify(await m.fetchSyncMeta()) }))}
        >
          Server copy
        </button>
        {busy && <span role="status" className="vx-muted">Working…</span>}
      </div>
      {msg && <div role={msg.ok ? 'status' : 'alert'} className={msg.ok ? 'vx-muted' : 'vx-error'}>{msg.text}</div>}
      <h3>Encryption key</h3>
      <div className="vx-row">
        <button
          type="button"
          className="vx-btn"
          onClick={async () => {
            const m = await import('../sync');
            setExported((await m.getKeyForExport()) ?? 'No key yet: upload once to create one.');
          }}
        >
          Show key for another device
        </button>
      </div>
      {exported && <pre className="velmo-pre" aria-label="Encryption key" tabIndex={0}>{exported}</pre>}
      <div className="vx-row">
        <label htmlFor="st-import-key">Key from another device</label>
        <input id="st-import-key" className="vx-input vx-grow" type="password" autoComplete="off" value={importText} onChange={(e) => setImportText(e.target.value)} />
        <button
          type="button"
          className="vx-btn"
          disabled={!importText.trim()}
          onClick={async () => {
            const m = await import('../sync');
            const r = await m.setKeyFromImport(importText.trim());
            setMsg(r.ok ? { text: 'Key imported.', ok: true } : { text: r.error, ok: false });
            if (r.ok) setImportText('');
          }}
        >
          Import key
        </button>
      </div>
    </Section>
  );
}

function RemoteSection() {
  const signedIn = useAccountStore((s) => s.status === 'signed_in');
  const sessionId = useSettings((s) => s.sessionId);
  const { enabled, running, note } = useRemoteStore((s) => s);
  return (
    <Section id="remote" title="Remote control">
      <p className="vx-muted">Lets your Velmo account send messages to this chat, cancel a turn or reload the window.</p>
      <Switch label="Allow remote control" checked={enabled} onChange={(v) => void setRemoteControl(v)} />
      <p role="status" className="vx-muted">
        {!enabled ? 'Off.' : !signedIn ? 'Waiting until you sign in.' : !sessionId ? 'Waiting for a chat session.' : running ? 'Listening for commands.' : (note ?? 'Stopped.')}
      </p>
    </Section>
  );
}

export default function SettingsScreen() {
  return (
    <div className="velmo-settings">
      <ProvidersSection />
      <AccountSection />
      <AppearanceSection />
      <PrivacySection />
      <UpdatesSection />
      <EmbeddingsSection />
      <SyncSection />
      <RemoteSection />
    </div>
  );
}
