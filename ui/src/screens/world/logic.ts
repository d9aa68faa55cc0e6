// Reading the world model's answers for the World screen.
import { asArray, asRecord, num, str } from '../../lib/logic';

export interface WorldEntity {
  id: number;
  kind: string;
  canonical: string;
  display: string;
  firstSeen: number | null;
  lastSeen: number | null;
  seenCount: number;
  aliases: string[];
  neighborCount: number;
}

// An entity record of the world commands, or null when it has no id.
export function entityOf(v: unknown): WorldEntity | null {
  const r = asRecord(v);
  const id = num(r.id);
  if (id === null) return null;
  return {
    id,
    kind: str(r.kind),
    canonical: str(r.canonical),
    display: str(r.display),
    firstSeen: num(r.first_seen),
    lastSeen: num(r.last_seen),
    seenCount: num(r.seen_count) ?? 0,
    aliases: asArray(r.top_aliases).filter((a): a is string => typeof a === 'string' && a !== str(r.canonical) && a !== str(r.display)),
    neighborCount: num(r.neighbor_count) ?? 0,
  };
}

export const KIND_FILTERS: ReadonlyArray<{ value: string; label: string }> = [
  { value: '', label: 'All' },
  { value: 'app', label: 'Apps' },
  { value: 'file', label: 'Files' },
  { value: 'url', label: 'Web addresses' },
  { value: 'person', label: 'People' },
  { value: 'project', label: 'Projects' },
];

// Entity counts by kind, largest first; anything that is not a count is left out.
export function kindCounts(byKind: unknown): Array<{ kind: string; count: number }> {
  return Object.entries(asRecord(byKind))
    .map(([kind, v]) => ({ kind, count: num(v) ?? -1 }))
    .filter((c) => c.count >= 0)
    .sort((a, b) => b.count - a.count || a.kind.localeCompare(b.kind));
}
