// What the Memory screen works out from the store's answers: where each search hit comes from,
// the stats it shows, profile names and the read-only queries it builds.
import { asArray, asRecord, num, str } from '../../lib/logic';

export interface SourceTurn {
  turnId: number;
  sessionId: string;
  tsMs: number | null;
}

// Whole numbers only, so a built query never carries text from outside.
const ids = (list: readonly unknown[]): number[] =>
  [...new Set(list.filter((v): v is number => typeof v === 'number' && Number.isSafeInteger(v)))];

// The read-only query that finds, for turn hits, their session, and for entity hits, the latest
// turn that mentioned them. Null when there is nothing to look up.
export function sourceQuery(turnIds: readonly unknown[], entityIds: readonly unknown[]): string | null {
  const t = ids(turnIds);
  const e = ids(entityIds);
  const parts: string[] = [];
  if (t.length) parts.push(`SELECT 'turn' AS hit_kind, id AS hit_id, id AS turn_id, session_id, ts_ms FROM turn WHERE id IN (${t.join(',')})`);
  if (e.length)
    parts.push(
      "SELECT 'entity' AS hit_kind, ed.to_id AS hit_id, t.id AS turn_id, t.session_id, MAX(t.ts_ms) AS ts_ms " +
        "FROM edge ed JOIN turn t ON t.id = ed.from_id " +
        `WHERE ed.rel = 'mentions' AND ed.from_kind = 'turn' AND ed.to_kind = 'entity' AND ed.to_id IN (${e.join(',')}) ` +
        'GROUP BY ed.to_id',
    );
  return parts.length ? parts.join(' UNION ALL ') : null;
}

// The answer of that query as "turn:<id>" / "entity:<id>" -> its source turn.
export function sourceMap(answer: unknown): Map<string, SourceTurn> {
  const out = new Map<string, SourceTurn>();
  const a = asRecord(answer);
  const cols = asArray<string>(a.columns).map((c) => (typeof c === 'string' ? c : str(asRecord(c).name)));
  for (const raw of asArray(a.rows)) {
    const row: Record<string, unknown> = Array.isArray(raw) ? Object.fromEntries(cols.map((c, i) => [c, raw[i]])) : asRecord(raw);
    const kind = str(row.hit_kind);
    const hit = num(row.hit_id);
    const turn = num(row.turn_id);
    if (!kind || hit === null || turn === null) continue;
    out.set(`${kind}:${hit}`, { turnId: turn, sessionId: str(row.session_id), tsMs: num(row.ts_ms) });
  }
  return out;
}

// The pinned and archived flags of one entity; the name is written as an SQL text literal.
export const flagsQuery = (name: string): string =>
  `SELECT pinned, archived FROM entity WHERE name = '${name.replace(/'/g, "''")}'`;

export function flagsOf(answer: unknown): { pinned: boolean; archived: boolean } | null {
  const a = asRecord(answer);
  const raw = asArray(a.rows)[0];
  if (raw === undefined) return null;
  const cols = asArray<string>(a.columns).map((c) => (typeof c === 'string' ? c : str(asRecord(c).name)));
  const row: Record<string, unknown> = Array.isArray(raw) ? Object.fromEntries(cols.map((c, i) => [c, raw[i]])) : asRecord(raw);
  return { pinned: Number(row.pinned) === 1, archived: Number(row.archived) === 1 };
}

export const STAT_LABELS: ReadonlyArray<[string, string]> = [
  ['turns', 'Turns'],
  ['entities', 'Entities'],
  ['topics', 'Topics'],
  ['edges', 'Links'],
  ['stances', 'Stances'],
  ['loose_ends_open', 'Open loose ends'],
  ['topics_warm', 'Open topics'],
  ['topics_cold', 'Cold topics'],
];

export function statEntries(stats: unknown): Array<{ key: string; label: string; value: number }> {
  const s = asRecord(stats);
  return STAT_LABELS.flatMap(([key, label]) => {
    const v = num(s[key]);
    return v === null ? [] : [{ key, label, value: v }];
  });
}

export interface Profile {
  profile: string;
  isActive: boolean;
  sizeBytes: number | null;
  mtimeMs: number | null;
}

export function profilesOf(answer: unknown): Profile[] {
  const list = Array.isArray(answer) ? answer : asArray(asRecord(answer).profiles);
  return list
    .map((p) => asRecord(p))
    .filter((p) => typeof p.profile === 'string')
    .map((p) => ({ profile: str(p.profile), isActive: p.is_active === true, sizeBytes: num(p.size_bytes ?? p.size), mtimeMs: num(p.mtime_ms) }));
}

// What a profile is called as typed: letters, digits, "-" and "_" are kept, as the store does.
export const profileIdFor = (typed: string): string => typed.replace(/[^A-Za-z0-9_-]/g, '');

export function sizeText(bytes: number | null): string {
  if (bytes === null) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Rows of a query answer as records keyed by column name.
export function queryTable(answer: unknown): { columns: string[]; rows: unknown[][]; count: number } {
  const a = asRecord(answer);
  const columns = asArray(a.columns).map((c) => (typeof c === 'string' ? c : str(asRecord(c).name)));
  const rows = asArray(a.rows).map((r) => (Array.isArray(r) ? r : columns.map((c) => asRecord(r)[c])));
  return { columns, rows, count: num(a.count) ?? rows.length };
}


// The name of an export file for this moment.
export function exportFileName(now: Date, profile: string | null): string {
  const day = now.toISOString().slice(0, 10);
  return `velmo-memory-${profile ? profileIdFor(profile) + '-' : ''}${day}.json`;
}

// An edge of a graph answer as the names at its ends.
export function edgeLines(graph: unknown): Array<{ key: string; from: string; rel: string; to: string; posterior: number | null }> {
  const g = asRecord(graph);
  const names = new Map<number, string>();
  for (const n of asArray(g.nodes)) {
    const r = asRecord(n);
    const id = num(r.id);
    if (id !== null) names.set(id, str(r.name));
  }
  return asArray(g.edges).map((e, i) => {
    const r = asRecord(e);
    const from = num(r.from);
    const to = num(r.to);
    return {
      key: `${from}-${str(r.rel)}-${to}-${i}`,
      from: (from !== null && names.get(from)) || `#${str(r.from)}`,
      rel: str(r.rel),
      to: (to !== null && names.get(to)) || `#${str(r.to)}`,
      posterior: num(r.bayes_posterior),
    };
  });
}

export interface Hit {
  key: string;
  kind: string;
  id: number | null;
  title: string;
  detail: string;
  score: string;
  tsMs: number | null;
  surface: string;
  entityKind: string;
}

// Search answers as one list: full-text turns, entities and topics, or the meaning search hits.
export function hitsOf(answer: unknown, semantic: boolean): Hit[] {
  const a = asRecord(answer);
  const rows: Array<Record<string, unknown>> = semantic
    ? asArray(a.hits).map(asRecord)
    : [
        ...asArray(a.turns).map((t) => ({ ...asRecord(t), kind: 'turn' })),
        ...asArray(a.entities).map((e) => ({ ...asRecord(e), kind: 'entity' })),
        ...asArray(a.topics).map((t) => ({ ...asRecord(t), kind: 'topic' })),
      ];
  return rows.map((r, i) => {
    const kind = r.kind === 'turn' || r.kind === 'topic' ? str(r.kind) : 'entity';
    const id = num(r.id);
    // Full-text ranks only order the hits; a meaning search's similarity is worth showing.
    const score = semantic ? num(r.cosine) : null;
    const title = kind === 'turn' ? str(r.user_gist) || str(r.assistant_gist) || `Turn ${id}` : kind === 'topic' ? str(r.label) : str(r.name);
    const detail = kind === 'turn' ? (str(r.user_gist) ? str(r.assistant_gist) : '') : kind === 'topic' ? str(r.state) : '';
    return {
      key: `${kind}:${id ?? i}`,
      kind,
      id,
      title,
      detail,
      score: score === null ? '' : score.toFixed(semantic ? 3 : 2),
      tsMs: num(r.ts_ms),
      surface: str(r.surface),
      entityKind: kind === 'entity' ? str(r.entity_kind) : '',
    };
  });
}

