// The conversation memory store, one typed operation per back-end command, plus the two pieces of
// prompt context built from memory before a model call (the pre-warm pair and the stance block).
//
// Arguments go through unchanged: no defaults are added and an undefined argument is left out, so
// the back end applies its own default or refuses. A refused command rejects with the back end's
// text unchanged. When the bridge module cannot be loaded, an operation resolves to null.

export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// Loaded once, however many calls wait for it; a failed load is tried again by the next call.
let invokeFn: Promise<InvokeFn | null> | null = null;

function loadInvoke(): Promise<InvokeFn | null> {
  invokeFn ??= import('../bridge').then(
    (bridge): InvokeFn => (cmd, args) => (args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args)),
    () => {
      invokeFn = null;
      return null;
    },
  );
  return invokeFn;
}

function compact(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T | null> {
  const a = args === undefined ? undefined : compact(args);
  const fn = await loadInvoke();
  if (!fn) return null;
  return (await fn(cmd, a)) as T;
}

// ---- records -------------------------------------------------------------------------------------

export interface TurnRecord {
  session_id: string;
  ts: string;
  surface: string;
  provider: string;
  model: string;
  token_in?: number;
  token_out?: number;
  outcome?: string;
  intent?: string;
  user_gist?: string;
  assistant_gist?: string;
  project_id?: string | null;
  private?: boolean;
}

export interface DigestPayload {
  turn_gist: string;
  mentions?: Array<{ name: string; kind: string; role?: string }>;
  relations?: Array<{ from: string; rel: string; to: string }>;
  stance_signals?: Array<{ topic: string; position: string; polarity: string }>;
  topic_advances?: Array<{ topic: string; delta: number }>;
  loose_end_hint?: { action: string; topic: string; gist?: string } | null;
  [extra: string]: unknown;
}

export interface RecallTurn {
  kind?: 'turn';
  id: number;
  ts_ms?: number;
  surface?: string;
  user_gist?: string | null;
  assistant_gist?: string | null;
  relevance?: number;
}
export interface RecallEntity {
  kind?: string;
  id: number;
  name: string;
  entity_kind?: string;
  exposure?: number;
  relevance?: number;
}
export interface RecallTopic {
  kind?: 'topic';
  id: number;
  label: string;
  state?: string;
  ambient_score?: number;
  relevance?: number;
}
export interface RecallAnswer {
  turns: RecallTurn[];
  entities: RecallEntity[];
  topics: RecallTopic[];
}
export interface StancePosition {
  position: string;
  strength?: number;
  evidence_count?: number;
  last_evidence_ms?: number;
}
export interface StanceAnswer {
  topic: string;
  positions: StancePosition[];
}
export interface AmbientTopic {
  id: number;
  label: string;
  ambient_score?: number;
  state?: string;
  last_advance_ms?: number;
}
export interface LooseEnd {
  id: number;
  topic: string;
  gist?: string | null;
  dormant_from_ms?: number | null;
  status?: string;
}
export interface AnomalyEdge {
  rel: string;
  bayes_posterior: number;
  from_name: string;
  to_name: string;
  [extra: string]: unknown;
}
export interface ContextAnswer {
  recall?: Partial<RecallAnswer>;
  anomalies?: AnomalyEdge[];
  warm_topics?: AmbientTopic[];
  loose_ends?: LooseEnd[];
}
export interface MemoryStats {
  turns?: number;
  entities?: number;
  topics?: number;
  [extra: string]: unknown;
}
export type Json = Record<string, unknown>;

// ---- the 36 operations ----------------------------------------------------------------------------

export const memoryOpen = async (userId: string): Promise<void> => {
  await call('memory_open', { userId });
};
export const ingestTurn = (turn: TurnRecord, digest: DigestPayload) => call<number>('memory_ingest_turn', { turn, digest });
export const recall = (query: string, k?: number, sinceDays?: number) =>
  call<RecallAnswer>('memory_recall', { query, k, sinceDays });
export const entity = (name: string, sinceDays?: number) => call<Json>('memory_entity', { name, sinceDays });
export const findRelated = (name: string, hops?: number) => call<Json>('memory_find_related', { name, hops });
export const stance = (topicLabel: string) => call<StanceAnswer>('memory_stance', { topicLabel });
export const looseEnds = (matchText?: string, limit?: number) =>
  call<{ loose_ends: LooseEnd[] }>('memory_loose_ends', { matchText, limit });
export const recent = (range: string, surface?: string, k?: number) => call<Json>('memory_recent', { range, surface, k });
export const sessionsWithIntent = (intent: string, range?: string) =>
  call<Json>('memory_sessions_with_intent', { intent, range });
export const ambientTopics = (k?: number) => call<{ topics: AmbientTopic[] }>('memory_ambient_topics', { k });
export const anomalies = (threshold?: number, limit?: number) => call<Json>('memory_anomalies', { threshold, limit });
export const contextFor = (query: string, k?: number) => call<ContextAnswer>('memory_context_for', { query, k });
export const note = (topic: string, content: string, kind?: string) => call<Json>('memory_note', { topic, content, kind });
export const sessionSummary = (sessionId: string) => call<Json>('memory_session_summary', { sessionId });
export const byProject = (projectId: string, k?: number) => call<Json>('memory_by_project', { projectId, k });
export const stats = () => call<MemoryStats>('memory_stats');
export const neighborhood = (name: string, hops?: number) => call<Json>('memory_neighborhood', { name, hops });
export const forget = (name: string) => call<Json>('memory_forget', { name });
// Takes back the turn a session stored at `ts` (a question the user replaced), with its edges.
export const forgetTurn = (sessionId: string, ts: string) => call<Json>('memory_forget_turn', { sessionId, ts });
export const renameEntity = (from: string, to: string) => call<Json>('memory_rename_entity', { from, to });
export const statsAt = (asOfMs: number) => call<Json>('memory_stats_at', { asOfMs });
export const exportAll = () => call<Json>('memory_export_all');
export const importAll = (payload: unknown) => call<Json>('memory_import_all', { payload });
export const byKind = (kind: string, projectId?: string, k?: number) => call<Json>('memory_by_kind', { kind, projectId, k });
export const storeEmbedding = (targetKind: string, targetId: number, vector: number[]) =>
  call<Json>('memory_store_embedding', { targetKind, targetId, vector });
export const semanticRecall = (vector: number[], k?: number, kind?: string) =>
  call<Json>('memory_semantic_recall', { vector, k, kind });
export const embeddingCoverage = () => call<Json>('memory_embedding_coverage');
export const needsEmbedding = (limit?: number) => call<Json>('memory_needs_embedding', { limit });
export const query = (sql: string, limit?: number) => call<Json>('memory_query', { sql, limit });
export const clusters = (minSize?: number) => call<Json>('memory_clusters', { minSize });
export const listProfiles = () => call<Json>('memory_list_profiles');
export const currentProfile = () => call<Json>('memory_current_profile');
export const switchProfile = (userId: string) => call<Json>('memory_switch_profile', { userId });
export const setPin = (name: string, pinned: boolean) => call<Json>('memory_set_pin', { name, pinned });
export const setArchived = (name: string, archived: boolean) => call<Json>('memory_set_archived', { name, archived });
export const listArchived = (k?: number) => call<Json>('memory_list_archived', { k });
export const sweep = async (): Promise<void> => {
  await call('memory_sweep');
};

// ---- pre-warm pair --------------------------------------------------------------------------------

export const PREWARM_STOP_WORDS: ReadonlySet<string> = new Set(
  ('the and for with that this have been you your can could should would please make run show give into ' +
    'from about when where what which how why help need want add fix check look find use get').split(' '),
);
export const PREWARM_MIN_TEXT = 6;
export const PREWARM_MIN_WORD = 3;
export const PREWARM_MAX_WORDS = 6;
export const PREWARM_K = 5;
export const PREWARM_CACHE_MS = 30_000;
export const PREWARM_AUDIT_MAX = 20;
export const PREWARM_GIST_MAX = 240;
export const PREWARM_STANCE_PREFIX = 'approval:*:';
export const PREWARM_CONFLICT_NOTE = 'The user has previously rejected similar actions — consider before proposing them.';
export const CONTEXT_TOOL = 'memory_context_for';

export interface ChatToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}
export type PreWarmMessage =
  | { role: 'assistant'; content: null; tool_calls: ChatToolCall[] }
  | { role: 'tool'; tool_call_id: string; name: string; content: string };

export interface PreWarmAuditRecord {
  at: number;
  query: string;
  hit_count: number;
  payload: Record<string, unknown>;
}

const prewarmCache = new Map<string, { at: number; msgs: PreWarmMessage[] }>();
let prewarmAudit: PreWarmAuditRecord[] = [];

// The memory query of a user message, or null when it has nothing worth looking up.
export function preWarmQuery(userText: string | null | undefined): string | null {
  const text = (userText ?? '').trim();
  if (text.length < PREWARM_MIN_TEXT) return null;
  const words = text
    .split(/\s+/)
    .filter((w) => w.length >= PREWARM_MIN_WORD && !PREWARM_STOP_WORDS.has(w.toLowerCase()))
    .slice(0, PREWARM_MAX_WORDS);
  return words.length ? words.join(' ').toLowerCase() : null;
}

const list = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const cut = (v: unknown, n: number): string => (typeof v === 'string' ? v : '').slice(0, n);
const isoOrNull = (ms: number | null | undefined): string | null => (ms ? new Date(ms).toISOString() : null);

// A conflict: at least two approve/reject records, at least half of them rejections.
export function stanceConflict(name: string, answer: StanceAnswer | null): { name: string; approve: number; reject: number } | null {
  const positions = list(answer?.positions);
  const r = positions.find((p) => p.position === 'reject')?.evidence_count ?? 0;
  const a = positions.find((p) => p.position === 'approve')?.evidence_count ?? 0;
  if (r + a >= 2 && r / (r + a) >= 0.5) return { name, approve: a, reject: r };
  return null;
}

export async function buildPreWarmMessages(userText?: string | null): Promise<PreWarmMessage[]> {
  const q = preWarmQuery(userText);
  if (q === null) return [];
  const cached = prewarmCache.get(q);
  if (cached && Date.now() - cached.at < PREWARM_CACHE_MS) return cached.msgs;
  try {
    const ctx = await contextFor(q, PREWARM_K);
    const turns = list(ctx?.recall?.turns);
    const entities = list(ctx?.recall?.entities);
    const topics = list(ctx?.recall?.topics);
    const warm = list(ctx?.warm_topics);
    const anomalyEdges = list(ctx?.anomalies);
    const loose = list(ctx?.loose_ends);
    if (!turns.length && !entities.length && !topics.length && !warm.length && !loose.length) {
      prewarmCache.set(q, { at: Date.now(), msgs: [] });
      return [];
    }
    let conflicts: Array<{ name: string; approve: number; reject: number }> = [];
    try {
      const found = await Promise.all(
        entities.slice(0, 5).map(async (e) => {
          if (!e.name) return null;
          const ans = await stance(PREWARM_STANCE_PREFIX + e.name).catch(() => null);
          return stanceConflict(e.name, ans);
        }),
      );
      conflicts = found.filter((c): c is NonNullable<typeof c> => c !== null);
    } catch {
      conflicts = [];
    }
    const now = Date.now();
    const payload: Record<string, unknown> = {
      turns: turns.slice(0, 3).map((t) => ({
        ts: isoOrNull(t.ts_ms),
        surface: t.surface,
        user_gist: cut(t.user_gist, PREWARM_GIST_MAX),
        assistant_gist: cut(t.assistant_gist, PREWARM_GIST_MAX),
      })),
      entities: entities.slice(0, 5).map((e) => ({ name: e.name, kind: e.entity_kind ?? e.kind })),
      topics: topics.slice(0, 3).map((t) => ({ label: t.label, state: t.state })),
      warm_topics: warm.slice(0, 3).map((t) => ({ label: t.label, ambient_score: t.ambient_score })),
      loose_ends: loose.slice(0, 3).map((l) => ({
        topic: l.topic,
        dormant_days: l.dormant_from_ms ? Math.floor((now - l.dormant_from_ms) / 86_400_000) : null,
      })),
      anomaly_edges: anomalyEdges.slice(0, 3).map((a) => ({ from: a.from_name, to: a.to_name, rel: a.rel, bayes_posterior: a.bayes_posterior })),
      user_stance_conflicts: conflicts,
    };
    if (conflicts.length) payload.note = PREWARM_CONFLICT_NOTE;
    const id = `_prewarm_${q.slice(0, 12).replace(/\s+/g, '_')}_${Math.floor(now / 1000)}`;
    const msgs: PreWarmMessage[] = [
      {
        role: 'assistant',
        content: null,
        tool_calls: [{ id, type: 'function', function: { name: CONTEXT_TOOL, arguments: JSON.stringify({ query: q, k: PREWARM_K }) } }],
      },
      { role: 'tool', tool_call_id: id, name: CONTEXT_TOOL, content: JSON.stringify(payload) },
    ];
    prewarmCache.set(q, { at: now, msgs });
    const hitCount = turns.length + entities.length + topics.length + warm.length + loose.length + anomalyEdges.length;
    prewarmAudit.push({ at: now, query: q, hit_count: hitCount, payload });
    if (prewarmAudit.length > PREWARM_AUDIT_MAX) prewarmAudit = prewarmAudit.slice(-PREWARM_AUDIT_MAX);
    return msgs;
  } catch {
    return [];
  }
}

// Look-ups made before memory let go of something must not bring it back.
export function clearPreWarmCache(): void {
  prewarmCache.clear();
}

export function readPreWarmAudit(): PreWarmAuditRecord[] {
  return [...prewarmAudit];
}

// ---- user-stance block ----------------------------------------------------------------------------

export const STANCE_CACHE_MS = 60_000;
export const STANCE_MIN_STRENGTH = 0.65;
export const STANCE_TOPICS = 5;
export const STANCE_LINES_FROM = 3;
export const STANCE_LABEL_MAX = 60;
export const STANCE_BLOCK_HEADING = '## User stance (from memory)';
export const STANCE_BLOCK_FOOTER = 'Respect these when relevant; do not re-litigate.';

let stanceCache: { at: number; block: string } | null = null;

export async function collectStanceBlock(): Promise<string> {
  if (stanceCache && Date.now() - stanceCache.at < STANCE_CACHE_MS) return stanceCache.block;
  try {
    const topics = list((await ambientTopics(STANCE_TOPICS))?.topics);
    if (!topics.length) {
      stanceCache = { at: Date.now(), block: '' };
      return '';
    }
    const lines: string[] = [];
    for (const t of topics.slice(0, STANCE_LINES_FROM)) {
      if (!t.label) continue;
      const ans = await stance(t.label);
      const best = list(ans?.positions).find((p) => (p.strength ?? 0) >= STANCE_MIN_STRENGTH);
      if (best?.position) {
        lines.push(`- On ${t.label.slice(0, STANCE_LABEL_MAX)}: user leans "${best.position}" (strength ${(best.strength ?? 0).toFixed(2)})`);
      }
    }
    const block = lines.length ? `${STANCE_BLOCK_HEADING}\n${lines.join('\n')}\n\n${STANCE_BLOCK_FOOTER}` : '';
    stanceCache = { at: Date.now(), block };
    return block;
  } catch {
    return '';
  }
}
