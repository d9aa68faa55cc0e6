// The memory screen: what the assistant remembers, searched, inspected and corrected. Every
// operation goes through the memory client; this screen only arranges and explains the answers.
import { useCallback, useEffect, useState, type FormEvent, type KeyboardEvent } from 'react';

import * as mem from '../../memory/client';
import { embedLocal, embedWithProvider, isLocalEmbedEnabled } from '../../embeddings';
import { pushToast, requestConfirm } from '../../lib/toast';
import { asArray, asRecord, num, okAnswer, str, whenText } from '../../lib/logic';
import { Busy, Empty, Stat, useWork, VirtualTable } from '../../lib/parts';
import { TabPanel, Tabs } from '../../lib/Tabs';
import { VirtualList } from '../../lib/VirtualList';
import { openTextFile, saveTextFile } from './files';
import {
  edgeLines, exportFileName, hitsOf, type Hit, flagsOf, flagsQuery, profileIdFor, profilesOf, queryTable, sizeText, sourceMap, sourceQuery,
  statEntries, type Profile, type SourceTurn,
} from './logic';
import { errorText } from '../../lib/errorText';

export const EMPTY_STORE = 'Nothing remembered yet. Chat with the assistant and what matters is kept here.';
export const EMPTY_SEARCH = 'Type words from a past conversation, a name or a topic, then press Search.';
export const NO_HITS = 'Nothing found. Try fewer or other words, or search by meaning.';
export const NO_EMBEDDINGS = 'Search by meaning needs embeddings: turn them on under Settings → Memory search, then Index now.';
export const EMPTY_ENTITY = 'Type the name of a person, project, tool or place, or open one from the search results.';
export const UNKNOWN_ENTITY = 'Memory holds nothing under this name.';
export const EMPTY_LOOSE_ENDS = 'No open loose ends. Threads left unfinished in conversations show up here.';
export const EMPTY_ANOMALIES = 'No unusual links above this threshold. Lower it to see weaker ones.';
export const EMPTY_TOPICS = 'No warm topics yet.';
export const EMPTY_ARCHIVED = 'No archived entities. Archiving hides an entity from recall without deleting it.';
export const SQL_HINT = 'Read-only: one SELECT statement over the memory tables. Writes are refused.';

const TABS = [
  { id: 'overview', label: 'Overview' },
  { id: 'search', label: 'Search' },
  { id: 'entity', label: 'Entity' },
  { id: 'topics', label: 'Topics' },
  { id: 'sql', label: 'SQL' },
] as const;
type TabId = (typeof TABS)[number]['id'];

export default function MemoryScreen() {
  const [tab, setTab] = useState<TabId>('overview');
  const [entityName, setEntityName] = useState('');
  // A profile switch or an import changes everything the tabs show: they load again.
  const [generation, setGeneration] = useState(0);
  const openEntity = (name: string) => {
    setEntityName(name);
    setTab('entity');
  };
  return (
    <div className="velmo-memory-screen">
      <Tabs label="Memory views" idPrefix="mem" tabs={TABS} current={tab} onChange={(id) => setTab(id as TabId)} />
      <TabPanel idPrefix="mem" id={tab}>
        {tab === 'overview' && <OverviewTab key={generation} onChanged={() => setGeneration((g) => g + 1)} onOpenEntity={openEntity} />}
        {tab === 'search' && <SearchTab key={generation} onOpenEntity={openEntity} />}
        {tab === 'entity' && <EntityTab key={`${generation}-${entityName}`} initialName={entityName} onOpenEntity={openEntity} />}
        {tab === 'topics' && <TopicsTab key={generation} />}
        {tab === 'sql' && <SqlTab key={generation} />}
      </TabPanel>
    </div>
  );
}

// ---- overview: stats, profiles, upkeep, transfer, archive ----------------------------------------

function OverviewTab({ onChanged, onOpenEntity }: { onChanged: () => void; onOpenEntity: (name: string) => void }) {
  const { busy, run } = useWork();
  const [stats, setStats] = useState<unknown>(null);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [current, setCurrent] = useState<string | null>(null);
  const [archived, setArchived] = useState<Array<Record<string, unknown>>>([]);
  const [newProfile, setNewProfile] = useState('');
  const [loaded, setLoaded] = useState(false);

  const load = useCallback(async () => {
    await run('Loading memory', async () => {
      const [s, p, c, a] = await Promise.all([mem.stats(), mem.listProfiles(), mem.currentProfile(), mem.listArchived(200)]);
      setStats(s);
      setProfiles(profilesOf(p));
      setCurrent(str(asRecord(c).profile) || null);
      setArchived(asArray<Record<string, unknown>>(asRecord(a).archived));
    });
    setLoaded(true);
  }, [run]);
  useEffect(() => void load(), [load]);

  const entries = statEntries(stats);
  const empty = loaded && entries.length > 0 && entries.every((e) => e.value === 0);

  const switchTo = async (id: string, creating: boolean) => {
    const done = await run(creating ? 'Creating profile' : 'Switching profile', async () => okAnswer(await mem.switchProfile(id)));
    if (done === undefined) return;
    pushToast(creating ? `Profile ${id} created and in use.` : `Now using profile ${id}.`);
    setNewProfile('');
    onChanged();
  };
  const create = (e: FormEvent) => {
    e.preventDefault();
    const id = profileIdFor(newProfile.trim());
    if (!id) {
      pushToast('A profile name needs at least one letter, digit, "-" or "_".', { kind: 'err' });
      return;
    }
    if (profiles.some((p) => p.profile === id)) {
      void switchTo(id, false);
      return;
    }
    void switchTo(id, true);
  };

  const sweep = async () => {
    const done = await run('Tidying memory', async () => {
      await mem.sweep();
      return true;
    });
    if (!done) return;
    pushToast('Memory tidied: topics quiet for a month set aside, those quiet for three months marked cold.');
    await load();
  };

  const doExport = async () => {
    const path = await run('Exporting memory', async () => {
      const doc = okAnswer(await mem.exportAll());
      if (doc === null) throw 'The memory store is not reachable.';
      return saveTextFile(exportFileName(new Date(), current), JSON.stringify(doc, null, 2), 'Export memory');
    });
    if (path) pushToast(`Memory exported to ${path}.`);
  };

  const doImport = async () => {
    let file: { name: string; text: string } | null;
    try {
      file = await openTextFile('Import memory');
    } catch (e) {
      pushToast(errorText(e), { kind: 'err' });
      return;
    }
    if (!file) return;
    let payload: unknown;
    try {
      payload = JSON.parse(file.text);
    } catch (e) {
      pushToast(`${file.name} is not a memory export: ${errorText(e)}`, { kind: 'err', ttlMs: 8000 });
      return;
    }
    const yes = await requestConfirm({
      title: 'Import this memory file?',
      body: `What ${file.name} holds is added to profile ${current ?? 'in use'}. Entries already here may be updated.`,
      confirmLabel: 'Import',
    });
    if (!yes) return;
    const ans = await run('Importing memory', async () => okAnswer(await mem.importAll(payload)));
    if (ans === undefined) return;
    const counts = Object.entries(asRecord(ans)).filter(([, v]) => typeof v === 'number').map(([k, v]) => `${v} ${k.replace(/_/g, ' ')}`);
    pushToast(`Imported${counts.length ? ': ' + counts.join(', ') : ''}.`);
    onChanged();
  };

  const unarchive = async (name: string) => {
    const ok = await run('Restoring', async () => okAnswer(await mem.setArchived(name, false)));
    if (ok !== undefined) {
      pushToast(`${name} is back in recall.`);
      await load();
    }
  };

  return (
    <>
      {busy && <Busy label={busy} />}
      <section className="vx-card" aria-labelledby="mem-stats-h">
        <h2 id="mem-stats-h">What memory holds{current ? <span className="vx-badge" style={{ marginLeft: 8 }}>profile {current}</span> : null}</h2>
        {entries.length > 0 && (
          <dl className="velmo-stats">
            {entries.map((e) => (
              <Stat key={e.key} label={e.label} value={e.value.toLocaleString()} />
            ))}
          </dl>
        )}
        {empty && <Empty>{EMPTY_STORE}</Empty>}
        <div className="vx-row" style={{ marginTop: 10 }}>
          <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void load()}>Refresh</button>
          <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void sweep()}>Tidy now</button>
          <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void doExport()}>Export…</button>
          <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void doImport()}>Import…</button>
        </div>
      </section>

      <div className="velmo-screen-cols">
        <section className="vx-card" aria-labelledby="mem-profiles-h">
          <h2 id="mem-profiles-h">Profiles</h2>
          <p className="vx-muted" style={{ marginTop: 0 }}>Each profile is a memory of its own; the assistant uses one at a time.</p>
          {profiles.length === 0 ? (
            <Empty>No profiles yet. Create one below.</Empty>
          ) : (
            <ul className="velmo-plain-list" aria-label="Profiles">
              {profiles.map((p) => (
                <li key={p.profile} className="vx-row">
                  <span className="vx-grow">
                    <strong>{p.profile}</strong>{' '}
                    <span className="vx-dim">{[sizeText(p.sizeBytes), p.mtimeMs ? `changed ${whenText(p.mtimeMs)}` : ''].filter(Boolean).join(' · ')}</span>
                  </span>
                  {p.isActive || p.profile === current ? (
                    <span className="vx-badge">in use</span>
                  ) : (
                    <button type="button" className="vx-btn" disabled={!!busy} aria-label={`Use profile ${p.profile}`} onClick={() => void switchTo(p.profile, false)}>
                      Use
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          <form className="velmo-field-row" onSubmit={create} style={{ marginTop: 10 }}>
            <label className="velmo-field">
              <span>New profile</span>
              <input aria-label="New profile" className="vx-input" value={newProfile} onChange={(e) => setNewProfile(e.target.value)} placeholder="e.g. work" />
            </label>
            <button type="submit" className="vx-btn" disabled={!!busy || !newProfile.trim()}>Create and use</button>
          </form>
        </section>

        <section className="vx-card" aria-labelledby="mem-archived-h">
          <h2 id="mem-archived-h">Archived</h2>
          {archived.length === 0 ? (
            <Empty>{EMPTY_ARCHIVED}</Empty>
          ) : (
            <VirtualList
              label="Archived entities"
              items={archived}
              maxHeight={220}
              keyOf={(a, i) => num(a.id) ?? i}
              render={(a) => (
                <div className="vx-row">
                  <span className="vx-grow">
                    <button type="button" className="velmo-linkbtn" onClick={() => onOpenEntity(str(a.name))}>{str(a.name)}</button>{' '}
                    <span className="vx-dim">{str(a.kind)}</span>
                  </span>
                  <button type="button" className="vx-btn" aria-label={`Unarchive ${str(a.name)}`} onClick={() => void unarchive(str(a.name))}>
                    Unarchive
                  </button>
                </div>
              )}
            />
          )}
        </section>
      </div>
    </>
  );
}

// ---- search ----------------------------------------------------------------------------------

function SearchTab({ onOpenEntity }: { onOpenEntity: (name: string) => void }) {
  const { busy, run } = useWork();
  const [text, setText] = useState('');
  const [mode, setMode] = useState<'words' | 'meaning'>('words');
  const [days, setDays] = useState('');
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [sources, setSources] = useState<Map<string, SourceTurn>>(new Map());

  const search = async (e: FormEvent) => {
    e.preventDefault();
    const q = text.trim();
    if (!q) return;
    const found = await run(mode === 'words' ? 'Searching' : 'Searching by meaning', async () => {
      if (mode === 'words') {
        const since = days ? Number(days) : undefined;
        return hitsOf(okAnswer(await mem.recall(q, 20, since)), false);
      }
      const vector = isLocalEmbedEnabled() ? await embedLocal(q) : await embedWithProvider(q);
      if (!vector) throw NO_EMBEDDINGS;
      return hitsOf(okAnswer(await mem.semanticRecall(vector, 20, 'both')), true);
    });
    if (found === undefined) return;
    setHits(found);
    setSources(new Map());
    const sql = sourceQuery(
      found.filter((h) => h.kind === 'turn').map((h) => h.id),
      found.filter((h) => h.kind === 'entity').map((h) => h.id),
    );
    if (sql) {
      try {
        setSources(sourceMap(okAnswer(await mem.query(sql, 100))));
      } catch {
        // the hits stand on their own; their sources are a help, not a need
      }
    }
  };

  return (
    <>
      <form className="velmo-field-row" role="search" aria-label="Search memory" onSubmit={(e) => void search(e)}>
        <label className="velmo-field">
          <span>Search for</span>
          <input aria-label="Search for" className="vx-input" type="search" value={text} onChange={(e) => setText(e.target.value)} placeholder="words, a name or a topic" />
        </label>
        <label className="velmo-field is-narrow">
          <span>How</span>
          <select aria-label="How" className="vx-input" value={mode} onChange={(e) => setMode(e.target.value as 'words' | 'meaning')}>
            <option value="words">Words</option>
            <option value="meaning">Meaning</option>
          </select>
        </label>
        {mode === 'words' && (
          <label className="velmo-field is-narrow">
            <span>Last days</span>
            <input aria-label="Last days" className="vx-input" type="number" min={1} value={days} onChange={(e) => setDays(e.target.value)} placeholder="all" />
          </label>
        )}
        <button type="submit" className="vx-btn is-primary" disabled={!!busy || !text.trim()}>Search</button>
      </form>
      {busy && <Busy label={busy} />}
      {hits === null ? (
        <Empty>{EMPTY_SEARCH}</Empty>
      ) : hits.length === 0 ? (
        <Empty>{NO_HITS}</Empty>
      ) : (
        <>
          <p className="vx-dim" role="status" style={{ margin: 0 }}>{hits.length === 1 ? '1 result' : `${hits.length} results`}</p>
          <VirtualList
            label="Search results"
            items={hits}
            maxHeight={360}
            estimate={58}
            keyOf={(h) => h.key}
            render={(h) => {
              const src = sources.get(h.key);
              const when = h.kind === 'turn' ? h.tsMs ?? src?.tsMs ?? null : src?.tsMs ?? null;
              return (
                <div>
                  <div className="vx-row" style={{ gap: 6 }}>
                    <span className="vx-badge">{h.kind === 'entity' && h.entityKind ? h.entityKind : h.kind}</span>
                    {h.kind === 'entity' ? (
                      <span className="vx-grow">
                        <button type="button" className="velmo-linkbtn" aria-label={`Open ${h.title}`} onClick={() => onOpenEntity(h.title)}>{h.title}</button>
                      </span>
                    ) : (
                      <span className="velmo-hit-title vx-grow">{h.title}</span>
                    )}
                    {h.score && <span className="vx-dim" title="Similarity">{h.score}</span>}
                  </div>
                  {h.detail && <div className="vx-muted">{h.detail}</div>}
                  {h.kind !== 'topic' && (
                    <div className="velmo-hit-meta">
                      {h.kind === 'entity' ? 'Last mentioned ' : 'Said '}
                      {when !== null ? whenText(when) : '—'}
                      {src?.sessionId ? ` · session ${src.sessionId}` : ''}
                      {h.surface ? ` · ${h.surface}` : ''}
                    </div>
                  )}
                </div>
              );
            }}
          />
        </>
      )}
    </>
  );
}

// ---- entity dossier ----------------------------------------------------------------------------

function EntityTab({ initialName, onOpenEntity }: { initialName: string; onOpenEntity: (name: string) => void }) {
  const { busy, run } = useWork();
  const [name, setName] = useState(initialName);
  const [shown, setShown] = useState<string | null>(null);
  const [dossier, setDossier] = useState<Record<string, unknown> | null>(null);
  const [related, setRelated] = useState<unknown>(null);
  const [hood, setHood] = useState<unknown>(null);
  const [hops, setHops] = useState(1);
  const [flags, setFlags] = useState<{ pinned: boolean; archived: boolean } | null>(null);
  const [renameTo, setRenameTo] = useState('');

  const open = useCallback(
    async (n: string, h: number) => {
      const target = n.trim();
      if (!target) return;
      await run('Opening', async () => {
        const [d, r, g, f] = await Promise.all([
          mem.entity(target),
          mem.findRelated(target, h),
          mem.neighborhood(target, h),
          mem.query(flagsQuery(target), 1).catch(() => null),
        ]);
        setDossier(asRecord(okAnswer(d)));
        setRelated(r);
        setHood(g);
        setFlags(flagsOf(f));
        setShown(target);
      });
    },
    [run],
  );
  useEffect(() => {
    if (initialName) void open(initialName, 1);
  }, [initialName, open]);

  const entity = dossier ? asRecord(dossier.entity) : {};
  const known = dossier !== null && dossier.entity !== null && dossier.entity !== undefined;
  const turns = asArray<Record<string, unknown>>(dossier?.mentioned_in_turns);
  const rel = asArray<Record<string, unknown>>(dossier?.related);

  const act = async (label: string, fn: () => Promise<unknown>, done: string) => {
    const ans = await run(label, async () => okAnswer(await fn()));
    if (ans === undefined) return false;
    pushToast(done);
    return true;
  };

  const forget = async () => {
    if (!shown) return;
    const yes = await requestConfirm({
      title: `Forget ${shown}?`,
      body: 'The entity, its links and any topic of this name are removed from memory. The conversations themselves stay.',
      confirmLabel: 'Forget',
      danger: true,
    });
    if (!yes) return;
    const ans = await run('Forgetting', async () => okAnswer(await mem.forget(shown)));
    if (ans === undefined) return;
    const a = asRecord(ans);
    const turnsLeft = num(a.turns_containing);
    pushToast(`${shown} forgotten.${turnsLeft ? ` ${turnsLeft} conversation turns still mention the name.` : ''}`);
    await open(shown, hops);
  };

  const rename = async (e: FormEvent) => {
    e.preventDefault();
    const to = renameTo.trim();
    if (!shown || !to || to === shown) return;
    const yes = await requestConfirm({
      title: `Rename ${shown} to ${to}?`,
      body: `If memory already knows ${to}, the two become one entity with the links of both.`,
      confirmLabel: 'Rename',
    });
    if (!yes) return;
    if (await act('Renaming', () => mem.renameEntity(shown, to), `${shown} is now ${to}.`)) {
      setRenameTo('');
      onOpenEntity(to);
    }
  };

  const togglePin = async () => {
    if (!shown) return;
    const pin = !flags?.pinned;
    const yes = await requestConfirm(
      pin
        ? { title: `Pin ${shown}?`, body: 'A pinned entity ranks first in recall.', confirmLabel: 'Pin' }
        : { title: `Unpin ${shown}?`, body: 'It no longer ranks first in recall.', confirmLabel: 'Unpin' },
    );
    if (!yes) return;
    if (await act(pin ? 'Pinning' : 'Unpinning', () => mem.setPin(shown, pin), pin ? `${shown} pinned.` : `${shown} unpinned.`)) await open(shown, hops);
  };
  const toggleArchive = async () => {
    if (!shown) return;
    const archive = !flags?.archived;
    if (archive) {
      const yes = await requestConfirm({
        title: `Archive ${shown}?`,
        body: 'It is hidden from recall until you unarchive it. Nothing is deleted.',
        confirmLabel: 'Archive',
        danger: true,
      });
      if (!yes) return;
    }
    if (await act(archive ? 'Archiving' : 'Unarchiving', () => mem.setArchived(shown, archive), archive ? `${shown} archived.` : `${shown} unarchived.`))
      await open(shown, hops);
  };

  const relatedEdges = edgeLines(related);
  const hoodEdges = edgeLines(hood);
  const hoodNodes = asArray<Record<string, unknown>>(asRecord(hood).nodes).filter((n) => str(n.name) !== shown);

  return (
    <>
      <form className="velmo-field-row" onSubmit={(e) => { e.preventDefault(); void open(name, hops); }}>
        <label className="velmo-field">
          <span>Entity name</span>
          <input aria-label="Entity name" className="vx-input" value={name} onChange={(e) => setName(e.target.value)} placeholder="e.g. kubernetes" />
        </label>
        <label className="velmo-field is-narrow">
          <span>Link depth</span>
          <select aria-label="Link depth" className="vx-input" value={hops} onChange={(e) => { const h = Number(e.target.value); setHops(h); if (shown) void open(shown, h); }}>
            <option value={1}>1 step</option>
            <option value={2}>2 steps</option>
            <option value={3}>3 steps</option>
          </select>
        </label>
        <button type="submit" className="vx-btn is-primary" disabled={!!busy || !name.trim()}>Open</button>
      </form>
      {busy && <Busy label={busy} />}
      {shown === null ? (
        <Empty>{EMPTY_ENTITY}</Empty>
      ) : !known ? (
        <Empty>
          {UNKNOWN_ENTITY} <span className="vx-dim">({shown})</span>
        </Empty>
      ) : (
        <>
          <section className="vx-card" aria-labelledby="mem-entity-h">
            <div className="vx-row">
              <h2 id="mem-entity-h" className="vx-grow" style={{ margin: 0 }}>
                {str(entity.name)} <span className="vx-badge">{str(entity.kind)}</span>
                {flags?.pinned && <span className="vx-badge" style={{ marginLeft: 6 }}>pinned</span>}
                {flags?.archived && <span className="vx-badge" style={{ marginLeft: 6 }}>archived</span>}
              </h2>
            </div>
            <dl className="velmo-stats" style={{ marginTop: 10 }}>
              <Stat label="Exposure" value={num(entity.exposure)?.toFixed(2) ?? '—'} />
              <Stat label="Unusual" value={num(entity.anomaly_score)?.toFixed(2) ?? '—'} />
              <Stat label="First seen" value={whenText(entity.first_seen_ms)} text />
              <Stat label="Last seen" value={whenText(entity.last_seen_ms)} text />
            </dl>
            <div className="vx-row" style={{ marginTop: 10 }}>
              <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void togglePin()}>{flags?.pinned ? 'Unpin…' : 'Pin…'}</button>
              <button type="button" className="vx-btn" disabled={!!busy} onClick={() => void toggleArchive()}>{flags?.archived ? 'Unarchive' : 'Archive…'}</button>
              <button type="button" className="vx-btn is-danger" disabled={!!busy} onClick={() => void forget()}>Forget…</button>
            </div>
            <form className="velmo-field-row" onSubmit={(e) => void rename(e)} style={{ marginTop: 10 }}>
              <label className="velmo-field">
                <span>Rename to</span>
                <input aria-label="Rename to" className="vx-input" value={renameTo} onChange={(e) => setRenameTo(e.target.value)} placeholder="new name" />
              </label>
              <button type="submit" className="vx-btn" disabled={!!busy || !renameTo.trim() || renameTo.trim() === shown}>Rename…</button>
            </form>
          </section>

          <div className="velmo-screen-cols">
            <section className="vx-card" aria-labelledby="mem-mentions-h">
              <h2 id="mem-mentions-h">Mentioned in</h2>
              {turns.length === 0 ? (
                <Empty>No conversation turn mentions it.</Empty>
              ) : (
                <VirtualList
                  label="Turns that mention it"
                  items={turns}
                  maxHeight={260}
                  estimate={56}
                  keyOf={(t, i) => num(t.id) ?? i}
                  render={(t) => (
                    <div>
                      <div>{str(t.user_gist) || str(t.assistant_gist) || `Turn ${str(t.id)}`}</div>
                      <div className="velmo-hit-meta">{whenText(t.ts_ms)}{t.surface ? ` · ${str(t.surface)}` : ''}</div>
                    </div>
                  )}
                />
              )}
            </section>
            <section className="vx-card" aria-labelledby="mem-related-h">
              <h2 id="mem-related-h">Related</h2>
              {rel.length === 0 && relatedEdges.length === 0 ? (
                <Empty>No related entities yet.</Empty>
              ) : (
                <ul className="velmo-plain-list" aria-label="Related entities">
                  {rel.map((r, i) => (
                    <li key={`d-${i}`}>
                      <span className="vx-dim">{str(r.rel)} </span>
                      <button type="button" className="velmo-linkbtn" onClick={() => onOpenEntity(str(r.name))}>{str(r.name)}</button>{' '}
                      <span className="vx-dim">{str(r.kind)} · {num(r.bayes_posterior)?.toFixed(2) ?? '—'}</span>
                    </li>
                  ))}
                  {relatedEdges
                    .filter((e) => !rel.some((r) => str(r.name) === e.to || str(r.name) === e.from))
                    .map((e) => (
                      <li key={e.key}>
                        {e.from} <span className="vx-dim">{e.rel}</span> {e.to}
                      </li>
                    ))}
                </ul>
              )}
              <h3>Neighbourhood</h3>
              {hoodNodes.length === 0 ? (
                <Empty>No neighbours within {hops} {hops === 1 ? 'step' : 'steps'}.</Empty>
              ) : (
                <>
                  <VirtualList
                    label="Neighbourhood"
                    items={hoodNodes}
                    maxHeight={220}
                    estimate={34}
                    keyOf={(n, i) => num(n.id) ?? i}
                    render={(n) => (
                      <>
                        <button type="button" className="velmo-linkbtn" onClick={() => onOpenEntity(str(n.name))}>{str(n.name)}</button>{' '}
                        <span className="vx-dim">{str(n.kind)}{num(n.hop) !== null ? ` · ${num(n.hop)} ${num(n.hop) === 1 ? 'step' : 'steps'}` : ''}</span>
                      </>
                    )}
                  />
                  <p className="vx-dim" style={{ marginBottom: 0 }}>{hoodEdges.length} {hoodEdges.length === 1 ? 'link' : 'links'}</p>
                </>
              )}
            </section>
          </div>
        </>
      )}
    </>
  );
}

// ---- topics: stances, loose ends, anomalies -------------------------------------------------------

function TopicsTab() {
  const { busy, run } = useWork();
  const [topics, setTopics] = useState<mem.AmbientTopic[]>([]);
  const [label, setLabel] = useState('');
  const [stance, setStance] = useState<mem.StanceAnswer | null>(null);
  const [match, setMatch] = useState('');
  const [loose, setLoose] = useState<mem.LooseEnd[]>([]);
  const [threshold, setThreshold] = useState('0.5');
  const [anomalies, setAnomalies] = useState<Array<Record<string, unknown>>>([]);

  const loadLoose = useCallback(
    (m: string) => run('Loading loose ends', async () => setLoose(asArray<mem.LooseEnd>(okAnswer(await mem.looseEnds(m.trim() || undefined, 200))?.loose_ends))),
    [run],
  );
  const loadAnomalies = useCallback(
    (t: string) => {
      const v = Number(t);
      return run('Looking for unusual links', async () =>
        setAnomalies(asArray<Record<string, unknown>>(asRecord(okAnswer(await mem.anomalies(Number.isFinite(v) ? v : undefined, 100))).anomalies)),
      );
    },
    [run],
  );
  useEffect(() => {
    void run('Loading topics', async () => setTopics(asArray<mem.AmbientTopic>(okAnswer(await mem.ambientTopics(12))?.topics)));
    void loadLoose('');
    void loadAnomalies('0.5');
  }, [run, loadLoose, loadAnomalies]);

  const showStance = async (l: string) => {
    const t = l.trim();
    if (!t) return;
    setLabel(t);
    const ans = await run('Reading stance', async () => okAnswer(await mem.stance(t)));
    if (ans !== undefined) setStance(ans);
  };

  return (
    <>
      {busy && <Busy label={busy} />}
      <div className="velmo-screen-cols">
        <section className="vx-card" aria-labelledby="mem-stance-h">
          <h2 id="mem-stance-h">Stances</h2>
          <form className="velmo-field-row" onSubmit={(e) => { e.preventDefault(); void showStance(label); }}>
            <label className="velmo-field">
              <span>Topic</span>
              <input aria-label="Topic" className="vx-input" value={label} onChange={(e) => setLabel(e.target.value)} placeholder="e.g. deploys" />
            </label>
            <button type="submit" className="vx-btn" disabled={!!busy || !label.trim()}>Show stance</button>
          </form>
          {stance && (
            asArray<mem.StancePosition>(stance.positions).length === 0 ? (
              <Empty>No stance recorded on “{stance.topic}”.</Empty>
            ) : (
              <ul className="velmo-plain-list" aria-label={`Stance on ${stance.topic}`}>
                {asArray<mem.StancePosition>(stance.positions).map((p) => (
                  <li key={p.position}>
                    <strong>{p.position}</strong>{' '}
                    <span className="vx-dim">
                      strength {(p.strength ?? 0).toFixed(2)} · {p.evidence_count ?? 0} evidence · {whenText(p.last_evidence_ms)}
                    </span>
                  </li>
                ))}
              </ul>
            )
          )}
          <h3>Warm topics</h3>
          {topics.length === 0 ? (
            <Empty>{EMPTY_TOPICS}</Empty>
          ) : (
            <ul className="velmo-plain-list" aria-label="Warm topics">
              {topics.map((t) => (
                <li key={t.id}>
                  <button type="button" className="velmo-linkbtn" aria-label={`Stance on ${t.label}`} onClick={() => void showStance(t.label)}>{t.label}</button>{' '}
                  <span className="vx-dim">{t.state ?? ''} · {(t.ambient_score ?? 0).toFixed(2)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>

        <section className="vx-card" aria-labelledby="mem-loose-h">
          <h2 id="mem-loose-h">Loose ends</h2>
          <form className="velmo-field-row" onSubmit={(e) => { e.preventDefault(); void loadLoose(match); }}>
            <label className="velmo-field">
              <span>Containing</span>
              <input aria-label="Containing" className="vx-input" value={match} onChange={(e) => setMatch(e.target.value)} placeholder="any" />
            </label>
            <button type="submit" className="vx-btn" disabled={!!busy}>Filter</button>
          </form>
          {loose.length === 0 ? (
            <Empty>{EMPTY_LOOSE_ENDS}</Empty>
          ) : (
            <VirtualList
              label="Loose ends"
              items={loose}
              maxHeight={240}
              estimate={50}
              keyOf={(l) => l.id}
              render={(l) => (
                <div>
                  <strong>{l.topic}</strong> <span className="vx-dim">{l.status ?? ''}</span>
                  {l.gist && <div className="vx-muted">{l.gist}</div>}
                  <div className="velmo-hit-meta">Quiet since {whenText(l.dormant_from_ms)}</div>
                </div>
              )}
            />
          )}
        </section>
      </div>

      <section className="vx-card" aria-labelledby="mem-anom-h">
        <h2 id="mem-anom-h">Unusual links</h2>
        <form className="velmo-field-row" onSubmit={(e) => { e.preventDefault(); void loadAnomalies(threshold); }}>
          <label className="velmo-field is-narrow">
            <span>Threshold</span>
            <input aria-label="Threshold" className="vx-input" type="number" min={0} max={1} step={0.05} value={threshold} onChange={(e) => setThreshold(e.target.value)} />
          </label>
          <button type="submit" className="vx-btn" disabled={!!busy}>Look again</button>
        </form>
        {anomalies.length === 0 ? (
          <Empty>{EMPTY_ANOMALIES}</Empty>
        ) : (
          <VirtualList
            label="Unusual links"
            items={anomalies}
            maxHeight={240}
            keyOf={(a, i) => `${str(a.from_kind)}${str(a.from_id)}-${str(a.rel)}-${str(a.to_kind)}${str(a.to_id)}-${i}`}
            render={(a) => (
              <div>
                <strong>{str(a.from_name) || `#${str(a.from_id)}`}</strong> <span className="vx-dim">{str(a.rel)}</span>{' '}
                <strong>{str(a.to_name) || `#${str(a.to_id)}`}</strong>{' '}
                <span className="vx-dim">· {num(a.bayes_posterior)?.toFixed(2) ?? '—'} · {str(a.interaction_count)} times</span>
                {a.explain != null && <div className="velmo-hit-meta">{typeof a.explain === 'string' ? a.explain : JSON.stringify(a.explain)}</div>}
              </div>
            )}
          />
        )}
      </section>
    </>
  );
}

// ---- read-only SQL ------------------------------------------------------------------------------

function SqlTab() {
  const { busy, run } = useWork();
  const [sql, setSql] = useState('SELECT name, kind, exposure FROM entity ORDER BY exposure DESC');
  const [limit, setLimit] = useState('100');
  const [result, setResult] = useState<ReturnType<typeof queryTable> | null>(null);
  const [error, setError] = useState<string | null>(null);

  const exec = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    const n = Number(limit);
    const ans = await run('Running query', async () => {
      const a = asRecord(await mem.query(sql, Number.isFinite(n) && n > 0 ? n : undefined));
      if (a.ok === false) {
        // The refusal is shown beside the box rather than as a toast: it belongs to the query.
        setError(str(a.error) || 'refused');
        setResult(null);
        return null;
      }
      return a;
    });
    if (ans) setResult(queryTable(ans));
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      (e.currentTarget.form as HTMLFormElement | null)?.requestSubmit();
    }
  };

  return (
    <>
      <form onSubmit={(e) => void exec(e)} className="velmo-screen-panel" style={{ gap: 8 }}>
        <label className="velmo-field">
          <span>Query (Ctrl+Enter runs it)</span>
          <textarea aria-label="Query (Ctrl+Enter runs it)" className="vx-input velmo-sql" value={sql} onChange={(e) => setSql(e.target.value)} onKeyDown={onKey} spellCheck={false} aria-describedby="mem-sql-hint" />
        </label>
        <p id="mem-sql-hint" className="vx-dim" style={{ margin: 0 }}>{SQL_HINT}</p>
        <div className="velmo-field-row">
          <label className="velmo-field is-narrow">
            <span>Row limit</span>
            <input aria-label="Row limit" className="vx-input" type="number" min={1} value={limit} onChange={(e) => setLimit(e.target.value)} />
          </label>
          <button type="submit" className="vx-btn is-primary" disabled={!!busy || !sql.trim()}>Run query</button>
        </div>
      </form>
      {busy && <Busy label={busy} />}
      {error && <div role="alert" className="vx-error">{error}</div>}
      {result && (
        result.rows.length === 0 ? (
          <Empty>The query returned no rows.</Empty>
        ) : (
          <>
            <p className="vx-dim" role="status" style={{ margin: 0 }}>{result.count === 1 ? '1 row' : `${result.count} rows`}</p>
            <VirtualTable label="Query result" columns={result.columns} rows={result.rows} />
          </>
        )
      )}
    </>
  );
}
