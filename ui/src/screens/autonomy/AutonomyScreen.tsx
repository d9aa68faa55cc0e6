// The autonomy screen: what the assistant may do on its own. The Permission Center and Ambient
// Tasks pages, the time-boxed scope grants counting down, and the journal of recent actions.
import { useCallback, useEffect, useState } from 'react';

import { AmbientTasksPage } from '../../ambient/AmbientTasksPage';
import { invoke } from '../../bridge';
import { PERMISSION_CATEGORIES } from '../../permissions/logic';
import { PermissionCenter } from '../../permissions/PermissionCenter';
import { refreshPerception, revokeScope, useShellStore } from '../../permissions/shellStore';
import { pushToast, requestConfirm } from '../../lib/toast';
import { countdownText, whenText } from '../../lib/logic';
import { Busy, Empty, useWork } from '../../lib/parts';
import { TabPanel, Tabs } from '../../lib/Tabs';
import { VirtualList } from '../../lib/VirtualList';
import { Visible } from '../../chat/DrawnText';
import { actionsOf, categoriesOf, filterActions, OUTCOME_LABELS, outcomeOf, type ActionFilter, type ActionRow, type Outcome } from './logic';

export const EMPTY_SCOPES = 'No scope is granted: every write action asks first. Grant one for a few hours under Permissions.';
export const EMPTY_ACTIONS = 'No actions yet. What the assistant does on this computer, approved or refused, is listed here.';
export const NO_MATCHING_ACTIONS = 'No action matches these filters. Clear them to see all.';

const TABS = [
  { id: 'permissions', label: 'Permissions' },
  { id: 'scopes', label: 'Scope grants' },
  { id: 'ambient', label: 'Ambient tasks' },
  { id: 'journal', label: 'Recent actions' },
] as const;
type TabId = (typeof TABS)[number]['id'];

export default function AutonomyScreen() {
  const [tab, setTab] = useState<TabId>('permissions');
  return (
    <div className="velmo-autonomy-screen">
      <Tabs label="Autonomy views" idPrefix="auto" tabs={TABS} current={tab} onChange={(id) => setTab(id as TabId)} />
      <TabPanel idPrefix="auto" id={tab}>
        {tab === 'permissions' && (
          <div className="velmo-embedded-page">
            <PermissionCenter />
          </div>
        )}
        {tab === 'scopes' && <ScopesTab />}
        {tab === 'ambient' && (
          <div className="velmo-embedded-page">
            <AmbientTasksPage />
          </div>
        )}
        {tab === 'journal' && <JournalTab />}
      </TabPanel>
    </div>
  );
}

const labelOf = (category: string) => PERMISSION_CATEGORIES.find((c) => c.key === category)?.label ?? category;

function useNow(periodMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(t);
  }, [periodMs]);
  return now;
}

function ScopesTab() {
  const scopes = useShellStore((s) => s.scopes);
  const { busy, run } = useWork();
  const now = useNow(1000);
  const load = useCallback(() => run('Loading grants', () => refreshPerception()), [run]);
  useEffect(() => void load(), [load]);
  const live = scopes.filter((s) => s.allow_until > now).sort((a, b) => a.allow_until - b.allow_until);
  // A grant that runs out is gone from the back end too: read the list again.
  const expiredCount = scopes.length - live.length;
  useEffect(() => {
    if (expiredCount > 0) void refreshPerception().catch(() => undefined);
  }, [expiredCount]);

  const revoke = async (category: string) => {
    const yes = await requestConfirm({
      title: `Revoke ${labelOf(category)}?`,
      body: 'From now on each action of this kind asks first again.',
      confirmLabel: 'Revoke',
      danger: true,
    });
    if (!yes) return;
    const ok = await run('Revoking', async () => {
      await revokeScope(category);
      await refreshPerception();
      return true;
    });
    if (ok) pushToast(`${labelOf(category)} revoked.`);
  };

  return (
    <>
      <div className="vx-row">
        <p className="vx-muted vx-grow" style={{ margin: 0 }}>While a grant runs, actions of its kind go ahead without asking.</p>
        <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void load()}>Refresh</button>
      </div>
      {busy && <Busy label={busy} />}
      {live.length === 0 ? (
        <Empty>{EMPTY_SCOPES}</Empty>
      ) : (
        <ul className="velmo-plain-list" aria-label="Scope grants">
          {live.map((s) => (
            <li key={s.category} className="vx-card vx-row" style={{ margin: 0 }}>
              <div className="vx-grow">
                <strong>{labelOf(s.category)}</strong> <code className="vx-dim">{s.category}</code>
                <div className="vx-dim">
                  until {whenText(s.allow_until)}
                  {s.allow_paths ? ` · only ${s.allow_paths}` : ''}
                  {s.allow_pattern ? ` · matching ${s.allow_pattern}` : ''}
                  {s.note ? ` · ${s.note}` : ''}
                </div>
              </div>
              <span className="velmo-countdown" role="timer" aria-label={`${labelOf(s.category)} time left`}>
                {countdownText(s.allow_until - now)}
              </span>
              <button type="button" className="vx-btn" disabled={!!busy} aria-label={`Revoke ${labelOf(s.category)}`} onClick={() => void revoke(s.category)}>
                Revoke…
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

const OUTCOME_CLASS: Record<Outcome, string> = { done: 'velmo-tag-ok', failed: 'velmo-tag-warn', refused: 'velmo-tag-bad' };

function JournalTab() {
  const { busy, run } = useWork();
  const [rows, setRows] = useState<ActionRow[] | null>(null);
  const [limit, setLimit] = useState(200);
  const [filter, setFilter] = useState<ActionFilter>({ category: '', outcome: '', text: '' });
  const load = useCallback(
    (n: number) => run('Loading the journal', async () => setRows(actionsOf(await invoke('perception_recent_actions', { limit: n })))),
    [run],
  );
  useEffect(() => void load(200), [load]);

  const all = rows ?? [];
  const shown = filterActions(all, filter);
  const set = (p: Partial<ActionFilter>) => setFilter((f) => ({ ...f, ...p }));

  return (
    <>
      <div className="velmo-field-row" role="group" aria-label="Filters">
        <label className="velmo-field is-narrow" style={{ flexBasis: 180 }}>
          <span>Kind</span>
          <select aria-label="Kind" className="vx-input" value={filter.category} onChange={(e) => set({ category: e.target.value })}>
            <option value="">All kinds</option>
            {categoriesOf(all).map((c) => <option key={c} value={c}>{labelOf(c)}</option>)}
          </select>
        </label>
        <label className="velmo-field is-narrow" style={{ flexBasis: 110 }}>
          <span>Outcome</span>
          <select aria-label="Outcome" className="vx-input" value={filter.outcome} onChange={(e) => set({ outcome: e.target.value as Outcome | '' })}>
            <option value="">Any</option>
            {(Object.keys(OUTCOME_LABELS) as Outcome[]).map((o) => <option key={o} value={o}>{OUTCOME_LABELS[o]}</option>)}
          </select>
        </label>
        <label className="velmo-field">
          <span>Containing</span>
          <input aria-label="Containing" className="vx-input" type="search" value={filter.text} onChange={(e) => set({ text: e.target.value })} placeholder="verb, target or command" />
        </label>
        <label className="velmo-field is-narrow">
          <span>Read</span>
          <select aria-label="Read" className="vx-input" value={limit} onChange={(e) => { const n = Number(e.target.value); setLimit(n); void load(n); }}>
            <option value={200}>last 200</option>
            <option value={500}>last 500</option>
            <option value={2000}>last 2000</option>
          </select>
        </label>
        <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void load(limit)}>Refresh</button>
      </div>
      {busy && <Busy label={busy} />}
      {rows !== null && all.length === 0 ? (
        <Empty>{EMPTY_ACTIONS}</Empty>
      ) : rows !== null && shown.length === 0 ? (
        <Empty>{NO_MATCHING_ACTIONS}</Empty>
      ) : rows !== null ? (
        <>
          <p className="vx-dim" role="status" style={{ margin: 0 }}>
            {shown.length === all.length ? `${all.length} actions` : `${shown.length} of ${all.length} actions`}
          </p>
          <VirtualList
            label="Recent actions"
            items={shown}
            maxHeight={340}
            estimate={52}
            keyOf={(a) => a.id}
            render={(a) => {
              const o = outcomeOf(a);
              return (
                <div>
                  <div className="vx-row" style={{ gap: 6 }}>
                    <span className={`vx-badge ${OUTCOME_CLASS[o]}`}>{OUTCOME_LABELS[o]}</span>
                    <strong><Visible text={a.verb} form={a.form} /></strong>
                    {/* Drawn as a card draws it: marks that cannot pass for typed text, units in run order. */}
                    <span className="vx-grow velmo-hit-title velmo-journal-what" style={{ fontWeight: 400 }}><Visible text={a.target || a.command || ''} form={a.form} /></span>
                    <span className="vx-dim">{whenText(a.ts)}</span>
                  </div>
                  <div className="velmo-hit-meta">
                    {labelOf(a.category)} · {a.risk}
                    {a.scopeGrant ? ` · by scope ${a.scopeGrant}` : ''}
                    {a.exitCode !== null ? ` · exit ${a.exitCode}` : ''}
                    {a.durationMs !== null ? ` · ${a.durationMs} ms` : ''}
                    {a.error ? <> · <Visible text={a.error} form={a.form} /></> : null}
                  </div>
                </div>
              );
            }}
          />
        </>
      ) : null}
    </>
  );
}
