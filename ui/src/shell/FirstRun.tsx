// Shown in place of Chat until a model is chosen: a model server on this machine, a provider key,
// or signing in to the Velmo account.
import { useEffect, useId, useRef, useState } from 'react';

import { plainError } from '../chat/errors';
import { requestComposerFocus } from '../chat/focus';
import { errorText } from '../lib/errorText';
import { pushToast } from '../lib/toast';
import { KEY_PROVIDERS, LOCAL_SERVERS, MSG_NO_MODEL, localChoice, probeLocalServers, probeModels, saveModelChoice, testModel, type ModelChoice, type ProbeResult } from '../models/setup';
import { cancelSignIn, startSignIn, useAccountStore, signedInText } from './account';

export const CHOICE_LOCAL = 'Use a local model server';
export const CHOICE_KEY = 'Use a provider key';
export const CHOICE_SIGN_IN = 'Sign in';
export const modelReadyText = (m: string) => `Model ready: ${m}`;
export const keyNotSavedText = (e: string) => `The key works for this run but could not be kept in the keychain: ${e}`;

type Choice = 'local' | 'key' | 'signin';

async function finish(c: ModelChoice): Promise<void> {
  const keyError = await saveModelChoice(c);
  if (keyError) pushToast(keyNotSavedText(keyError), { kind: 'warn', ttlMs: 10_000 });
  pushToast(modelReadyText(c.model));
  // Chat comes next: the first keys typed go to its message box.
  requestComposerFocus();
}

// The one model the servers found, if exactly one was found.
export function onlyModel(found: ReadonlyArray<{ base: string; result: ProbeResult }>): { base: string; model: string } | null {
  const all = found.flatMap((s) => (s.result.ok ? s.result.models.map((model) => ({ base: s.base, model })) : []));
  return all.length === 1 ? all[0] : null;
}

// Tests the choice with one short turn (cancellable), then saves it; a failed test can still be saved.
function useTestThenSave() {
  const [state, setState] = useState<{ phase: 'idle' | 'testing' | 'failed'; error?: string }>({ phase: 'idle' });
  const abort = useRef<AbortController | null>(null);
  const run = async (c: ModelChoice) => {
    if (!c.model) {
      setState({ phase: 'failed', error: MSG_NO_MODEL });
      return;
    }
    abort.current = new AbortController();
    setState({ phase: 'testing' });
    try {
      await testModel(c, abort.current.signal);
      await finish(c);
      setState({ phase: 'idle' });
    } catch (e) {
      setState({ phase: 'failed', error: errorText(e) });
    } finally {
      abort.current = null;
    }
  };
  const cancel = () => abort.current?.abort();
  return { state, run, cancel };
}

function TestControls({ t, choice, label }: { t: ReturnType<typeof useTestThenSave>; choice: ModelChoice; label: string }) {
  return (
    <>
      <div className="vx-row" style={{ marginTop: 12 }}>
        <button type="button" className="vx-btn is-primary" disabled={t.state.phase === 'testing' || !choice.model.trim()} onClick={() => void t.run(choice)}>
          {label}
        </button>
        {t.state.phase === 'testing' && (
          <>
            <span role="status" className="vx-muted">Asking the model for a short reply…</span>
            <button type="button" className="vx-btn" onClick={t.cancel}>Cancel</button>
          </>
        )}
      </div>
      {t.state.phase === 'failed' && (
        <div role="alert" className="vx-error">
          The model did not answer: {plainError(t.state.error ?? '')}{' '}
          {choice.model && (
            <button type="button" className="vx-btn" onClick={() => void finish(choice)}>Save anyway</button>
          )}
        </div>
      )}
    </>
  );
}

function LocalPanel() {
  const [found, setFound] = useState<Array<{ name: string; base: string; result: ProbeResult }> | null>(null);
  const [base, setBase] = useState('');
  const [key, setKey] = useState('');
  const [model, setModel] = useState('');
  const [models, setModels] = useState<string[]>([]);
  const [probe, setProbe] = useState<{ busy: boolean; error?: string }>({ busy: false });
  const t = useTestThenSave();
  const listId = useId();

  useEffect(() => {
    let alive = true;
    void probeLocalServers().then((r) => {
      if (!alive) return;
      setFound(r);
      // The only model found is the user's choice unless they made another.
      const only = onlyModel(r);
      if (only) {
        setBase((b) => b || only.base);
        setModel((m) => m || only.model);
      }
    });
    return () => {
      alive = false;
    };
  }, []);

  const look = async () => {
    setProbe({ busy: true });
    const r = await probeModels(base);
    if (r.ok) {
      setModels(r.models);
      if (!model && r.models[0]) setModel(r.models[0]);
      setProbe({ busy: false });
    } else setProbe({ busy: false, error: r.error });
  };

  const pickFound = (serverBase: string, m: string) => {
    setBase(serverBase);
    setModel(m);
    setModels([]);
  };

  return (
    <div className="velmo-firstrun-panel">
      <h2>Model servers on this computer</h2>
      {found === null ? (
        <p role="status" className="vx-muted">Looking on {LOCAL_SERVERS.map((s) => s.base.replace(/^http:\/\//, '').replace(/\/v1$/, '')).join(' and ')}…</p>
      ) : (
        <ul className="velmo-firstrun-servers">
          {found.map((s) => (
            <li key={s.base}>
              <strong>{s.name}</strong> <span className="vx-muted">{s.base}</span>:{' '}
              {s.result.ok ? (
                s.result.models.length ? (
                  <span className="vx-row" style={{ display: 'inline-flex' }}>
                    {s.result.models.slice(0, 8).map((m) => (
                      <button key={m} type="button" className="vx-btn" onClick={() => pickFound(s.base, m)} aria-pressed={base === s.base && model === m}>
                        {m}
                      </button>
                    ))}
                  </span>
                ) : (
                  <span>answers, but lists no model.</span>
                )
              ) : (
                <span className="vx-muted">{s.result.error}</span>
              )}
            </li>
          ))}
        </ul>
      )}
      <h2>Any OpenAI-compatible server</h2>
      <div className="velmo-form-grid">
        <label htmlFor="fr-base">Base address</label>
        <div className="vx-row">
          <input id="fr-base" className="vx-input vx-grow" placeholder="http://127.0.0.1:8080/v1" value={base} onChange={(e) => setBase(e.target.value)} spellCheck={false} />
          <button type="button" className="vx-btn" onClick={() => void look()} disabled={probe.busy || !base.trim()}>
            {probe.busy ? 'Looking…' : 'Look for models'}
          </button>
        </div>
        <label htmlFor="fr-key">API key (optional)</label>
        <input id="fr-key" className="vx-input" type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} />
        <label htmlFor="fr-model">Model</label>
        <input id="fr-model" className="vx-input" list={listId} value={model} onChange={(e) => setModel(e.target.value)} spellCheck={false} />
        <datalist id={listId}>
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
      </div>
      {probe.error && <div role="alert" className="vx-error">{probe.error}</div>}
      {models.length > 0 && <p className="vx-muted" role="status">{models.length} model{models.length === 1 ? '' : 's'} found.</p>}
      <TestControls t={t} choice={localChoice(base, model, key.trim())} label="Use this model" />
    </div>
  );
}

function KeyPanel() {
  const [provider, setProvider] = useState(KEY_PROVIDERS[0].id);
  const [key, setKey] = useState('');
  const [model, setModel] = useState(KEY_PROVIDERS[0].model);
  // The key is tried with one short turn before it is kept; a failed try can still be saved.
  const t = useTestThenSave();
  const choice: ModelChoice = { provider, model: model.trim(), base: '', key: key.trim(), localMode: false };
  return (
    <div className="velmo-firstrun-panel">
      <p className="vx-muted">The key is kept in the system keychain, never in the page's storage.</p>
      <div className="velmo-form-grid">
        <label htmlFor="fr-provider">Provider</label>
        <select
          id="fr-provider"
          className="vx-input"
          value={provider}
          onChange={(e) => {
            setProvider(e.target.value);
            setModel(KEY_PROVIDERS.find((p) => p.id === e.target.value)?.model ?? '');
          }}
        >
          {KEY_PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>{p.name}</option>
          ))}
        </select>
        <label htmlFor="fr-pkey">API key</label>
        <input id="fr-pkey" className="vx-input" type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} />
        <label htmlFor="fr-pmodel">Model</label>
        <input id="fr-pmodel" className="vx-input" value={model} onChange={(e) => setModel(e.target.value)} spellCheck={false} />
      </div>
      {key.trim() ? (
        <TestControls t={t} choice={choice} label="Save and start" />
      ) : (
        <div className="vx-row" style={{ marginTop: 12 }}>
          <button type="button" className="vx-btn is-primary" disabled>
            Save and start
          </button>
        </div>
      )}
    </div>
  );
}

export function SignInPanel({ onDone }: { onDone?: () => void }) {
  const { status, profile, pending, busy, error } = useAccountStore((s) => s);
  const go = () =>
    startSignIn().then(
      (p) => {
        pushToast(signedInText(p));
        onDone?.();
      },
      () => undefined, // shown below
    );
  if (status === 'signed_in' && !busy) {
    return <p role="status">{signedInText(profile)}</p>;
  }
  return (
    <div>
      {!busy ? (
        <button type="button" className="vx-btn is-primary" onClick={() => void go()}>Sign in with the browser</button>
      ) : (
        <div role="status" className="velmo-signin-wait">
          {pending ? (
            <>
              <p>Your browser shows the Velmo sign-in page. Check that it shows this code:</p>
              <p className="velmo-binding-code" aria-label={`Binding code ${pending.bindingCode.split('').join(' ')}`}>{pending.bindingCode}</p>
            </>
          ) : (
            <p>Opening the sign-in page…</p>
          )}
          <button type="button" className="vx-btn" onClick={() => cancelSignIn()}>Cancel sign-in</button>
        </div>
      )}
      {error && <div role="alert" className="vx-error">{error}</div>}
    </div>
  );
}

export function FirstRun() {
  const [choice, setChoice] = useState<Choice | null>(null);
  const signedIn = useAccountStore((s) => s.status === 'signed_in');
  const choices: Array<{ id: Choice; title: string; text: string }> = [
    { id: 'local', title: CHOICE_LOCAL, text: 'Ollama, LM Studio or any OpenAI-compatible server. Nothing leaves this computer.' },
    { id: 'key', title: CHOICE_KEY, text: 'OpenAI, Anthropic, Gemini, Mistral and others, with your own API key.' },
    { id: 'signin', title: CHOICE_SIGN_IN, text: 'Your Velmo account: sync and cloud features.' },
  ];
  return (
    <div className="velmo-firstrun">
      <p className="vx-muted">Choose how the assistant reaches a language model. You can change this later in Settings.</p>
      <div className="velmo-firstrun-choices">
        {choices.map((c) => (
          <div key={c.id} className={`velmo-firstrun-choice${choice === c.id ? ' is-on' : ''}`}>
            <button type="button" aria-pressed={choice === c.id} aria-describedby={`fr-desc-${c.id}`} onClick={() => setChoice(c.id)}>
              {c.title}
            </button>
            <span id={`fr-desc-${c.id}`} className="vx-muted">{c.text}</span>
          </div>
        ))}
      </div>
      {choice === 'local' && <LocalPanel />}
      {choice === 'key' && <KeyPanel />}
      {choice === 'signin' && (
        <div className="velmo-firstrun-panel">
          <SignInPanel />
          {signedIn && <p className="vx-muted">To finish, choose a model server or a provider key above.</p>}
        </div>
      )}
    </div>
  );
}
