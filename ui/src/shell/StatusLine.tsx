// The status line at the foot of the window: the kill switch (one click, showing only what the
// back end reports), the active model and the memory profile.
import { useEffect, useState } from 'react';

import { readFlags, refreshPerception, setKillSwitch, useShellStore } from '../permissions/shellStore';
import { useSettings } from '../settings';
import { pushToast } from '../lib/toast';
import { showSettings, useFrameStore } from './frameStore';
import { errorText } from '../lib/errorText';

export const KILL_SWITCH_LABEL = 'Kill switch';
export const KILL_ON_TEXT = 'Assistant stopped';
export const KILL_OFF_TEXT = 'Assistant may act';
export const KILL_UNKNOWN_TEXT = 'Kill switch state unknown';
export const NO_MODEL_TEXT = 'No model chosen';

export function modelText(s: { provider: string; model: string; localMode: boolean }): string {
  if (!s.model) return NO_MODEL_TEXT;
  return `${s.provider ? `${s.provider} · ` : ''}${s.model}${s.localMode ? ' · Local Mode' : ''}`;
}

export function StatusLine() {
  const killed = useShellStore((s) => s.killed);
  const [known, setKnown] = useState(false);
  const [busy, setBusy] = useState(false);
  const profile = useFrameStore((s) => s.memoryProfile);
  const settings = useSettings();

  useEffect(() => {
    readFlags().then(
      () => setKnown(true),
      (e) => pushToast(`Could not read the kill switch: ${errorText(e)}`, { kind: 'err' }),
    );
    // Scopes and ambient tasks come from the perception store, whose failure to open the start-up
    // check shows; the switch above does not depend on it.
    refreshPerception().catch(() => undefined);
  }, []);

  const toggle = async () => {
    setBusy(true);
    try {
      await setKillSwitch(!killed);
      setKnown(true);
    } catch (e) {
      // The switch shows what the back end reports after the attempt; say why it did not change.
      pushToast(errorText(e), { kind: 'err' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <footer className="velmo-statusline" aria-label="Status">
      <button
        type="button"
        role="switch"
        aria-checked={killed}
        aria-label={KILL_SWITCH_LABEL}
        className={`velmo-statusline-kill${killed ? ' is-on' : ''}`}
        disabled={busy}
        onClick={() => void toggle()}
      >
        <span className="velmo-statusline-dot" aria-hidden="true" />
        {KILL_SWITCH_LABEL}
      </button>
      <span className="velmo-statusline-text" data-testid="kill-state">
        {!known ? KILL_UNKNOWN_TEXT : killed ? KILL_ON_TEXT : KILL_OFF_TEXT}
      </span>
      <span className="velmo-statusline-sep" aria-hidden="true" />
      <button type="button" className="velmo-statusline-link" onClick={() => showSettings('providers')} aria-label={`Model: ${modelText(settings)}. Open model settings`}>
        Model: {modelText(settings)}
      </button>
      <span className="velmo-statusline-text" title="Memory profile">
        Memory: {profile ?? 'not open'}
      </span>
    </footer>
  );
}
