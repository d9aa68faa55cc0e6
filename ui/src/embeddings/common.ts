// What the embedding indexers need of memory, and the indexer loop both embedders share.
type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface NeedsEmbedding {
  turns?: { id: number; text: string }[];
  entities?: { id: number; text: string }[];
}

export interface EmbedMemory {
  needsEmbedding(limit: number): Promise<NeedsEmbedding | null>;
  storeEmbedding(targetKind: 'turn' | 'entity', targetId: number, vector: number[]): Promise<unknown>;
  semanticRecall(vector: number[], k: number, kind: 'turn' | 'entity' | 'both'): Promise<{ hits?: unknown[] } | null>;
  embeddingCoverage(): Promise<unknown>;
}

export const MIN_TEXT_CHARS = 3;

// The memory commands behind the bridge; the memory client offers the same operations.
export function bridgeMemory(invoke?: InvokeFn): EmbedMemory {
  const call = async (cmd: string, args: Record<string, unknown>) =>
    (invoke ?? ((await import('../bridge')).invoke as InvokeFn))(cmd, args);
  return {
    needsEmbedding: (limit) => call('memory_needs_embedding', { limit }) as Promise<NeedsEmbedding | null>,
    storeEmbedding: (targetKind, targetId, vector) => call('memory_store_embedding', { targetKind, targetId, vector }),
    semanticRecall: (vector, k, kind) =>
      call('memory_semantic_recall', { vector, k, kind }) as Promise<{ hits?: unknown[] } | null>,
    embeddingCoverage: () => call('memory_embedding_coverage', {}),
  };
}

export interface IndexCounts {
  indexed: number;
  skipped: number;
}

// Embeds and stores what memory lists as missing. Counts are kept in `counts` as they grow so a
// caller that swallows a failure can still answer what was reached.
export async function indexMissing(
  memory: EmbedMemory,
  limit: number,
  embed: (text: string) => Promise<number[] | null>,
  counts: IndexCounts,
): Promise<IndexCounts> {
  const todo = await memory.needsEmbedding(limit);
  if (!todo) return counts;
  const items: ['turn' | 'entity', { id: number; text: string }][] = [
    ...(todo.turns ?? []).map((t) => ['turn', t] as ['turn', { id: number; text: string }]),
    ...(todo.entities ?? []).map((e) => ['entity', e] as ['entity', { id: number; text: string }]),
  ];
  for (const [kind, item] of items) {
    const text = String(item.text ?? '').trim();
    if (text.length < MIN_TEXT_CHARS) {
      counts.skipped++;
      continue;
    }
    const vector = await embed(text);
    if (!vector) {
      counts.skipped++;
      continue;
    }
    await memory.storeEmbedding(kind, item.id, vector);
    counts.indexed++;
  }
  return counts;
}

export async function searchWith(
  memory: EmbedMemory,
  embed: (text: string) => Promise<number[] | null>,
  query: string,
  k: number,
): Promise<unknown[]> {
  const vector = await embed(query);
  if (!vector) return [];
  const r = await memory.semanticRecall(vector, k, 'both');
  return Array.isArray(r?.hits) ? r.hits : [];
}
