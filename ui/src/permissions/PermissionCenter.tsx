import { useEffect, useState } from 'react';

import { riskTextColor, riskTint } from '../theme';
import { pushToast } from '../lib/toast';
import { feedbackLearnedPreferences } from '../world/bridge';
import {
  activeScopes, approvalIsHigh, approvalPercent, FG_DETAIL, FG_TITLE, INTRO, KILL_ACTIVE, KILL_DETAIL, KILL_PAUSE,
  KILL_PAUSED, KILL_PREFIX, KILL_RESUME, PERMISSION_CATEGORIES, presetGrant, remainingText, RESTRICTED_PREFIX,
  SCOPE_ACTIVE_PREFIX, suggestedGrant, TITLE, type LearnedPreference,
} from './logic';
import { grantScope, refreshPerception, revokeScope, setForegroundPerception, setKillSwitch, useShellStore } from './shellStore';
import { errorText } from '../lib/errorText';

export function PermissionCenter() {
  const scopes = useShellStore((s) => s.scopes);
  const killed = useShellStore((s) => s.killed);
  const perceptionEnabled = useShellStore((s) => s.perceptionEnabled);
  const [prefs, setPrefs] = useState<LearnedPreference[]>([]);
  const [killError, setKillError] = useState<string | null>(null);
  const [fgError, setFgError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    refreshPerception().catch(() => undefined);
    feedbackLearnedPreferences<LearnedPreference[]>().then(
      (list) => alive && setPrefs(Array.isArray(list) ? list : []),
      () => alive && setPrefs([]),
    );
    return () => {
      alive = false;
    };
  }, []);

  const now = Date.now();
  const active = activeScopes(scopes, now);

  const toggleKill = async () => {
    setKillError(null);
    try {
      await setKillSwitch(!killed);
    } catch (e) {
      setKillError(errorText(e));
    }
  };
  const toggleForeground = async () => {
    setFgError(null);
    try {
      await setForegroundPerception(!perceptionEnabled);
    } catch (e) {
      setFgError(errorText(e));
    }
  };
  const grantThenRefresh = (grant: Parameters<typeof grantScope>[0]) =>
    grantScope(grant).then(() => refreshPerception()).catch((e) => void pushToast(errorText(e), { kind: 'err' }));

  return (
    <div className="vx-page" data-testid="permission-center">
      <h1>{TITLE}</h1>
      <p className="vx-muted">{INTRO}</p>

      <div className={`vx-card vx-row${killed ? ' is-danger' : ''}`} data-testid="kill-card">
        <div className="vx-grow">
          <strong>
            {killed ? '⏸' : '▶'} {KILL_PREFIX}
            <span data-testid="kill-state">{killed ? KILL_PAUSED : KILL_ACTIVE}</span>
          </strong>
          <div className="vx-dim">{KILL_DETAIL}</div>
          {killError && <div className="vx-error" role="alert">{killError}</div>}
        </div>
        <button type="button" className={`vx-btn ${killed ? 'is-primary' : 'is-danger'}`} data-testid="kill-button" onClick={toggleKill}>
          {killed ? KILL_RESUME : KILL_PAUSE}
        </button>
      </div>

      <div className="vx-card vx-row">
        <div className="vx-grow">
          <strong>{FG_TITLE}</strong>
          <div className="vx-dim">{FG_DETAIL}</div>
          {fgError && <div className="vx-error" role="alert">{fgError}</div>}
        </div>
        <button type="button" role="switch" aria-checked={perceptionEnabled} aria-label={FG_TITLE} className="vx-switch" data-testid="fg-switch" onClick={toggleForeground} />
      </div>

      {prefs.length > 0 && (
        <section>
          <h2>
            Learned preferences <span className="vx-badge">from feedback</span>
          </h2>
          {prefs.map((p, i) => (
            <div key={`${p.category}-${i}`} className="vx-card vx-row">
              <div className="vx-grow">
                <strong>{p.category}</strong>
                <div className="vx-dim">{p.rationale}</div>
              </div>
              <span className="vx-badge" style={{ color: approvalIsHigh(p.approval_rate) ? 'var(--velmo-success)' : 'var(--velmo-warn)' }}>
                {approvalPercent(p.approval_rate)}
              </span>
              {p.suggested_scope_hours > 0 && (
                <button type="button" className="vx-btn" onClick={() => grantThenRefresh(suggestedGrant(p, Date.now()))}>
                  Grant +{p.suggested_scope_hours}h
                </button>
              )}
            </div>
          ))}
        </section>
      )}

      <h2>Categories</h2>
      {PERMISSION_CATEGORIES.map((c) => {
        const scope = active.get(c.key);
        return (
          <div key={c.key} className="vx-card vx-row" data-testid={`category-${c.key}`}>
            <div className="vx-grow">
              <div className="vx-row">
                <strong>{c.label}</strong>
                <span className="vx-badge" style={{ color: riskTextColor(c.risk), background: riskTint(c.risk, 12) }}>{c.risk}</span>
              </div>
              <div className="vx-dim">{c.detail}</div>
              {scope && (
                <div data-testid="scope-line" style={{ color: 'var(--velmo-success)', marginTop: 4 }}>
                  {SCOPE_ACTIVE_PREFIX}
                  {remainingText(scope.allow_until - now)}
                  {scope.allow_paths ? RESTRICTED_PREFIX + scope.allow_paths : ''}
                </div>
              )}
            </div>
            {c.presets.map((h) => (
              <button key={h} type="button" className="vx-btn" aria-label={`${c.label} +${h}h`} onClick={() => grantThenRefresh(presetGrant(c.key, h, Date.now()))}>
                +{h}h
              </button>
            ))}
            {c.risk === 'READ' ? (
              <span className="vx-dim">always on</span>
            ) : (
              <button
                type="button"
                className="vx-btn"
                aria-label={`Revoke ${c.label}`}
                disabled={!scope}
                onClick={() => scope && revokeScope(c.key).then(() => refreshPerception()).catch((e) => void pushToast(errorText(e), { kind: 'err' }))}
              >
                {scope ? 'Revoke' : '—'}
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

export default PermissionCenter;
