// The world screen: the apps, files, addresses and people the assistant has seen on this computer,
// how they link, and what the planner is told. Every call goes through the world bridge; the
// world view state holds what is shown.
import { useCallback, useEffect, useState, type FormEvent } from 'react';

import {
  appBridgeSnapshot, NATIVE_ONLY_SUFFIX, plannerContext, worldListEntities, worldNeighbors, worldReingestNow, worldReset, worldResolve,
  worldSetEnabled, worldStats,
} from '../../world/bridge';
import { entityKindColor, entityKindIcon, useWorldStore } from '../../world/store';
import { pushToast, requestConfirm } from '../../lib/toast';
import { asArray, asRecord, num, prettyJson, str, whenText } from '../../lib/logic';
import { Busy, Empty, Stat, Switch, useWork } from '../../lib/parts';
import { TabPanel, Tabs } from '../../lib/Tabs';
import { VirtualList } from '../../lib/VirtualList';
import { entityOf, KIND_FILTERS, kindCounts, type WorldEntity } from './logic';
import { errorText } from '../../lib/errorText';

export const EMPTY_WORLD =
  'The world model is empty. It fills from the windows you use while foreground perception is on; press Re-ingest now to read what has been seen so far.';
export const NO_MATCH = 'No entity matches. Clear the search or choose another kind.';
export const EMPTY_RESOLVE = 'Describe something you have used (“the budget spreadsheet”, “the chat app”) and press Resolve.';
export const NO_RESOLVE = 'Nothing in the world model fits that description.';
export const NATIVE_ONLY = 'The world model is reached from the desktop window only. Open Velmo Agent from its own window to see it.';

const TABS = [
  { id: 'entities', label: 'Entities' },
  { id: 'resolve', label: 'Resolve' },
  { id: 'planner', label: 'Planner context' },
  { id: 'apps', label: 'App bridge' },
] as const;
type TabId = (typeof TABS)[number]['id'];

export default function WorldScreen() {
  const [tab, setTab] = useState<TabId>('entities');
  const [nativeOnly, setNativeOnly] = useState(false);
  const { busy, run } = useWork();
  const stats = useWorldStore((s) => s.stats);
  // The back end has no read of the switch; it starts on, and shows what was last set here.
  const [enabled, setEnabled] = useState(true);

  // The views below wait for the first answer, so a refusal is reported once, not once per view.
  const [ready, setReady] = useState(false);
  const loadStats = useCallback(async () => {
    try {
      useWorldStore.getState().setStats(await worldStats());
      setNativeOnly(false);
    } catch (e) {
      const text = errorText(e);
      if (text.endsWith(NATIVE_ONLY_SUFFIX)) setNativeOnly(true);
      pushToast(text, { kind: 'err', ttlMs: 8000 });
    } finally {
      setReady(true);
    }
  }, []);
  useEffect(() => void loadStats(), [loadStats]);
  const [generation, setGeneration] = useState(0);

  const reingest = async () => {
    const n = await run('Reading the activity journal', () => worldReingestNow());
    if (n === undefined) return;
    pushToast('World model brought up to date.');
    await loadStats();
    setGeneration((g) => g + 1);
  };
  const toggle = async (v: boolean) => {
    const ok = await run(v ? 'Turning on' : 'Turning off', async () => {
      await worldSetEnabled(v);
      return true;
    });
    if (ok) {
      setEnabled(v);
      pushToast(v ? 'The world model learns from what you do again.' : 'The world model stopped learning. What it knows stays.');
    }
  };
  const reset = async () => {
    const yes = await requestConfirm({
      title: 'Reset the world model?',
      body: 'Every entity, alias and link it learned is deleted. The activity journal stays, so Re-ingest now can rebuild it.',
      confirmLabel: 'Reset',
      danger: true,
    });
    if (!yes) return;
    const ok = await run('Resetting', async () => {
      await worldReset();
      return true;
    });
    if (!ok) return;
    pushToast('World model reset.');
    useWorldStore.setState({ entities: [], neighbors: [], selectedEntityId: null, resolveResults: [] });
    await loadStats();
    setGeneration((g) => g + 1);
  };

  const s = asRecord(stats);
  const counts = kindCounts(s.entities_by_kind);
  const total = counts.reduce((a, c) => a + c.count, 0);

  if (!ready) return <Busy label="Loading the world model" />;
  if (nativeOnly)
    return (
      <div className="velmo-world-screen">
        <Empty>{NATIVE_ONLY}</Empty>
        <button type="button" className="vx-btn" onClick={() => void loadStats()}>Try again</button>
      </div>
    );

  return (
    <div className="velmo-world-screen velmo-screen-panel">
      <section className="vx-card" aria-labelledby="world-stats-h">
        <h2 id="world-stats-h">What the assistant has seen</h2>
        {stats !== null && (
          <dl className="velmo-stats">
            <Stat label="Entities" value={total.toLocaleString()} />
            {counts.map((c) => (
              <Stat key={c.kind} label={`${entityKindIcon(c.kind)} ${c.kind}`} value={c.count.toLocaleString()} />
            ))}
            <Stat label="Links" value={(num(s.total_edges) ?? 0).toLocaleString()} />
            <Stat label="Last read" value={whenText(s.last_ingest_ts)} text />
            <Stat label="Journal since" value={whenText(s.oldest_event_ts)} text />
          </dl>
        )}
        <div className="vx-row" style={{ marginTop: 10 }}>
          <Switch label="Learn from activity" checked={enabled} disabled={!!busy} onChange={(v) => void toggle(v)} />
          <span className="vx-grow" />
          <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void reingest()}>Re-ingest now</button>
          <button type="button" className="vx-btn is-danger" disabled={!!busy} onClick={() => void reset()}>Reset…</button>
        </div>
        {busy && <Busy label={busy} />}
      </section>

      <Tabs label="World views" idPrefix="world" tabs={TABS} current={tab} onChange={(id) => setTab(id as TabId)} />
      <TabPanel idPrefix="world" id={tab}>
        {tab === 'entities' && <EntitiesTab key={generation} empty={stats !== null && total === 0} />}
        {tab === 'resolve' && <ResolveTab />}
        {tab === 'planner' && <JsonViewer key="planner" what="planner context" load={(withApps) => plannerContext(withApps)} withAppsOption />}
        {tab === 'apps' && <JsonViewer key="apps" what="app bridge snapshot" load={() => appBridgeSnapshot()} />}
      </TabPanel>
    </div>
  );
}

function EntityLine({ e }: { e: WorldEntity }) {
  return (
    <>
      <span className="velmo-kind-dot" style={{ background: entityKindColor(e.kind) }} aria-hidden="true" />
      <span className="velmo-hit-title">{e.display || e.canonical}</span>{' '}
      <span className="vx-dim">
        {e.kind} · seen {e.seenCount}× · last {whenText(e.lastSeen)}
      </span>
    </>
  );
}

function EntitiesTab({ empty }: { empty: boolean }) {
  const { busy, run } = useWork();
  const entities = useWorldStore((s) => s.entities).map(entityOf).filter((e): e is WorldEntity => e !== null);
  const selected = useWorldStore((s) => s.selectedEntityId);
  const neighbors = useWorldStore((s) => s.neighbors);
  const [kind, setKind] = useState('');
  const [query, setQuery] = useState('');

  const load = useCallback(
    (k: string, q: string) =>
      run('Loading entities', async () => {
        const list = await worldListEntities<unknown[]>(k || undefined, 500, q.trim() || undefined);
        useWorldStore.getState().setEntities(asArray(list));
      }),
    [run],
  );
  useEffect(() => void load('', ''), [load]);

  const pick = async (e: WorldEntity) => {
    const st = useWorldStore.getState();
    st.setSelectedEntity(String(e.id));
    st.setNeighbors([]);
    // The command reads the id as a number.
    await run('Loading neighbours', async () => st.setNeighbors(asArray(await worldNeighbors(e.id as unknown as string))));
  };
  const current = entities.find((e) => String(e.id) === selected) ?? null;

  return (
    <>
      <form className="velmo-field-row" role="search" aria-label="Search entities" onSubmit={(ev) => { ev.preventDefault(); void load(kind, query); }}>
        <label className="velmo-field is-narrow">
          <span>Kind</span>
          <select aria-label="Kind" className="vx-input" value={kind} onChange={(ev) => { setKind(ev.target.value); void load(ev.target.value, query); }}>
            {KIND_FILTERS.map((k) => <option key={k.value} value={k.value}>{k.label}</option>)}
          </select>
        </label>
        <label className="velmo-field">
          <span>Name contains</span>
          <input aria-label="Name contains" className="vx-input" type="search" value={query} onChange={(ev) => setQuery(ev.target.value)} placeholder="any" />
        </label>
        <button type="submit" className="vx-btn" disabled={!!busy}>Search</button>
      </form>
      {busy && <Busy label={busy} />}
      <div className="velmo-screen-cols">
        <div>
          {entities.length === 0 ? (
            <Empty>{empty ? EMPTY_WORLD : NO_MATCH}</Empty>
          ) : (
            <VirtualList
              label="Entities"
              items={entities}
              maxHeight={320}
              estimate={48}
              keyOf={(e) => e.id}
              render={(e) => (
                <button
                  type="button"
                  className="velmo-entity-btn"
                  aria-pressed={String(e.id) === selected}
                  onClick={() => void pick(e)}
                >
                  <EntityLine e={e} />
                </button>
              )}
            />
          )}
        </div>
        <section className="vx-card" aria-labelledby="world-nb-h" style={{ margin: 0 }}>
          <h2 id="world-nb-h">{current ? `Linked to ${current.display || current.canonical}` : 'Neighbours'}</h2>
          {!current ? (
            <Empty>Choose an entity to see what it is linked to.</Empty>
          ) : (
            <>
              {current.aliases.length > 0 && <p className="vx-dim" style={{ marginTop: 0 }}>Also known as {current.aliases.join(', ')}</p>}
              {neighbors.length === 0 ? (
                <Empty>No links from it yet.</Empty>
              ) : (
                <ul className="velmo-plain-list" aria-label="Neighbours">
                  {neighbors.map((n, i) => {
                    const r = asRecord(n);
                    const e = entityOf(r.entity);
                    if (!e) return null;
                    return (
                      <li key={`${e.id}-${i}`}>
                        <span className="vx-badge">{str(r.edge_kind)}</span> <EntityLine e={e} />{' '}
                        <span className="vx-dim">· weight {num(r.weight) ?? 0}</span>
                      </li>
                    );
                  })}
                </ul>
              )}
            </>
          )}
        </section>
      </div>
    </>
  );
}

function ResolveTab() {
  const { busy, run } = useWork();
  const results = useWorldStore((s) => s.resolveResults);
  const [query, setQuery] = useState('');
  const [asked, setAsked] = useState(false);
  const resolve = async (e: FormEvent) => {
    e.preventDefault();
    const q = query.trim();
    if (!q) return;
    const ans = await run('Resolving', () => worldResolve<unknown[]>(q));
    if (ans === undefined) return;
    useWorldStore.getState().setResolveResults(asArray(ans));
    setAsked(true);
  };
  return (
    <>
      <form className="velmo-field-row" onSubmit={(e) => void resolve(e)}>
        <label className="velmo-field">
          <span>Description</span>
          <input aria-label="Description" className="vx-input" value={query} onChange={(e) => setQuery(e.target.value)} placeholder="e.g. the budget spreadsheet" />
        </label>
        <button type="submit" className="vx-btn is-primary" disabled={!!busy || !query.trim()}>Resolve</button>
      </form>
      {busy && <Busy label={busy} />}
      {!asked ? (
        <Empty>{EMPTY_RESOLVE}</Empty>
      ) : results.length === 0 ? (
        <Empty>{NO_RESOLVE}</Empty>
      ) : (
        <ol className="velmo-plain-list" aria-label="Resolved entities">
          {results.map((h, i) => {
            const r = asRecord(h);
            const e = entityOf(r.entity);
            if (!e) return null;
            return (
              <li key={`${e.id}-${i}`} className="vx-card" style={{ margin: 0, padding: '8px 12px' }}>
                <div className="vx-row">
                  <span className="vx-grow"><EntityLine e={e} /></span>
                  <span className="vx-badge">score {(num(r.score) ?? 0).toFixed(2)}</span>
                </div>
                {asArray<string>(r.reasons).length > 0 && <div className="velmo-hit-meta">{asArray<string>(r.reasons).join(' · ')}</div>}
              </li>
            );
          })}
        </ol>
      )}
    </>
  );
}

function JsonViewer({ what, load, withAppsOption }: { what: string; load: (withApps: boolean) => Promise<unknown>; withAppsOption?: boolean }) {
  const { busy, run } = useWork();
  const [value, setValue] = useState<unknown>(undefined);
  const [withApps, setWithApps] = useState(false);
  const fetchIt = useCallback(
    async (w: boolean) => {
      const v = await run(`Loading the ${what}`, () => load(w));
      if (v !== undefined) setValue(v);
    },
    [run, load, what],
  );
  // once, when the viewer opens
  useEffect(() => void fetchIt(false), []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <>
      <div className="vx-row">
        <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void fetchIt(withApps)}>Refresh</button>
        {withAppsOption && (
          <label className="vx-row" style={{ gap: 6 }}>
            <input type="checkbox" checked={withApps} onChange={(e) => { setWithApps(e.target.checked); void fetchIt(e.target.checked); }} />
            Include the app bridge
          </label>
        )}
        {busy && <Busy label={busy} />}
      </div>
      {value === undefined ? (
        <Empty>Nothing loaded yet. Press Refresh.</Empty>
      ) : value === null ? (
        <Empty>The {what} is empty.</Empty>
      ) : (
        <pre className="velmo-json" tabIndex={0} aria-label={`${what.charAt(0).toUpperCase() + what.slice(1)} as JSON`}>{prettyJson(value)}</pre>
      )}
    </>
  );
}
