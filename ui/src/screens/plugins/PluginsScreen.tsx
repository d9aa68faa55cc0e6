// Plugins: install one from its manifest and signature, enable it with the capabilities you
// grant, disable or remove it.
import { useReducer, useState } from 'react';

import { disablePlugin, enablePlugin, listPlugins, uninstallPlugin, type PluginRecord } from '../../plugins';
import { pushToast, requestConfirm } from '../../lib/toast';
import { VirtualList } from '../../lib/VirtualList';
import '../../lib/tools.css';
import { capabilityText, installFromText } from './plugins';

export const EMPTY_PLUGINS = 'No plugins installed. Install one above from its manifest and the signature its publisher gave with it.';

async function readFile(input: HTMLInputElement): Promise<string | null> {
  const f = input.files?.[0];
  input.value = '';
  return f ? f.text() : null;
}

const INSTALL_FAILED_GROUP = 'plugin-install-failed';

function InstallForm({ onInstalled }: { onInstalled: () => void }) {
  const [manifest, setManifest] = useState('');
  const [signature, setSignature] = useState('');
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    try {
      const r = await installFromText(manifest, signature);
      if (r.ok) {
        pushToast(`Installed ${r.name} ${r.version}. Enable it below to use it.`);
        setManifest('');
        setSignature('');
        onInstalled();
      } else {
        // One toast per failed install, however many reasons; failed tries do not pile up.
        pushToast(r.errors.join(' '), { kind: 'err', ttlMs: 8000, group: INSTALL_FAILED_GROUP });
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="vx-screens-section"
      aria-label="Install a plugin"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy) void install();
      }}
    >
      <h2>Install a plugin</h2>
      <div className="vx-screens-form">
        <label htmlFor="pl-manifest">Manifest (JSON)</label>
        <textarea id="pl-manifest" className="vx-input vx-screens-mono" rows={4} value={manifest} onChange={(e) => setManifest(e.target.value)} />
        <label htmlFor="pl-manifest-file">…or load the manifest</label>
        <input id="pl-manifest-file" type="file" accept=".json,application/json" onChange={async (e) => setManifest((await readFile(e.currentTarget)) ?? manifest)} />
        <label htmlFor="pl-signature">Signature (minisign)</label>
        <textarea id="pl-signature" className="vx-input vx-screens-mono" rows={3} value={signature} onChange={(e) => setSignature(e.target.value)} />
        <label htmlFor="pl-signature-file">…or load the signature</label>
        <input id="pl-signature-file" type="file" accept=".minisig,.sig,text/plain" onChange={async (e) => setSignature((await readFile(e.currentTarget)) ?? signature)} />
        <span />
        <div className="vx-row">
          <button type="submit" className="vx-btn is-primary" disabled={busy || !manifest.trim()}>
            Verify and install
          </button>
          {busy && <span role="status" className="vx-dim">Checking the signature…</span>}
        </div>
      </div>
    </form>
  );
}

function PluginCard({ rec, onChange }: { rec: PluginRecord; onChange: () => void }) {
  const m = rec.manifest;
  const [grants, setGrants] = useState<ReadonlySet<string>>(new Set(rec.granted_capabilities));
  const enable = () => {
    if (enablePlugin(m.id, [...grants])) pushToast(`${m.name} enabled.`);
    onChange();
  };
  const disable = () => {
    if (disablePlugin(m.id)) pushToast(`${m.name} disabled.`);
    onChange();
  };
  const remove = async () => {
    const yes = await requestConfirm({
      title: `Remove ${m.name}?`,
      body: 'The plugin and the capabilities you granted it are removed. You can install it again from its manifest.',
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!yes) return;
    if (uninstallPlugin(m.id)) pushToast(`${m.name} removed.`);
    onChange();
  };
  return (
    <article className="vx-card" aria-label={`${m.name} ${m.version}`} style={{ margin: '0 0 8px' }}>
      <div className="vx-row">
        <strong>{m.name}</strong>
        <span className="vx-dim">
          {m.version} · {m.id} · by {m.author}
        </span>
        <span className="vx-grow" />
        <span className="vx-badge" style={rec.enabled ? { color: 'var(--velmo-success)' } : undefined}>
          {rec.enabled ? 'Enabled' : 'Disabled'}
        </span>
      </div>
      <p className="vx-muted" style={{ margin: '6px 0' }}>
        {m.description}
      </p>
      {m.tools.length > 0 && <p className="vx-dim" style={{ margin: '0 0 6px' }}>Tools: {m.tools.map((t) => t.function.name).join(', ')}</p>}
      {m.capabilities.length > 0 ? (
        <fieldset className="velmo-fieldset" style={{ gap: 12, marginBottom: 6 }}>
          <legend>Capabilities to grant</legend>
          {m.capabilities.map((c) => (
            <label key={c} className="vx-row">
              <input
                type="checkbox"
                checked={grants.has(c)}
                onChange={(e) => {
                  const next = new Set(grants);
                  if (e.target.checked) next.add(c);
                  else next.delete(c);
                  setGrants(next);
                }}
              />
              {capabilityText(c)} <span className="vx-dim vx-screens-mono">({c})</span>
            </label>
          ))}
        </fieldset>
      ) : (
        <p className="vx-dim">This plugin asks for no capability.</p>
      )}
      <div className="vx-row">
        <button type="button" className="vx-btn is-primary" aria-label={rec.enabled ? `Update grants of ${m.name}` : `Enable ${m.name}`} onClick={enable}>
          {rec.enabled ? 'Update grants' : 'Enable'}
        </button>
        {rec.enabled && (
          <button type="button" className="vx-btn" aria-label={`Disable ${m.name}`} onClick={disable}>
            Disable
          </button>
        )}
        <span className="vx-grow" />
        <button type="button" className="vx-btn is-danger" aria-label={`Remove ${m.name}`} onClick={() => void remove()}>
          Remove
        </button>
      </div>
    </article>
  );
}

export default function PluginsScreen() {
  const [version, bump] = useReducer((x: number) => x + 1, 0);
  const plugins = listPlugins().sort((a, b) => a.manifest.name.localeCompare(b.manifest.name));
  return (
    <div className="vx-screens">
      <InstallForm onInstalled={bump} />
      <section className="vx-screens-section" aria-label="Installed plugins">
        <h2>Installed ({plugins.length})</h2>
        {plugins.length === 0 ? (
          <p className="vx-muted">{EMPTY_PLUGINS}</p>
        ) : (
          <VirtualList
            items={plugins}
            label="Installed plugins"
            keyOf={(p) => `${p.manifest.id}@${p.manifest.version}#${version}#${p.enabled}`}
            estimate={180}
            maxHeight={520}
            render={(p) => <PluginCard rec={p} onChange={bump} />}
          />
        )}
      </section>
    </div>
  );
}
