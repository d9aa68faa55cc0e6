// Embeddings through the current model provider's own endpoint, with the user's key.
import { bridgeMemory, indexMissing, searchWith, type EmbedMemory, type IndexCounts } from './common';

export const EMBEDDING_ENDPOINTS: Readonly<Record<string, { url: string; model: string }>> = {
  openai: { url: 'https://api.openai.com/v1/embeddings', model: 'text-embedding-3-small' },
  deepseek: { url: 'https://api.deepseek.com/v1/embeddings', model: 'deepseek-embedding' },
  zhipu: { url: 'https://open.bigmodel.cn/api/paas/v4/embeddings', model: 'embedding-2' },
  dashscope: { url: 'https://dashscope.aliyuncs.com/compatible-mode/v1/embeddings', model: 'text-embedding-v3' },
  moonshot: { url: 'https://api.moonshot.cn/v1/embeddings', model: 'moonshot-v1-embedding' },
};

export const PROVIDER_INPUT_MAX_CHARS = 8000;
export const DEFAULT_INDEX_LIMIT = 20;
export const DEFAULT_SEARCH_K = 8;

export interface ProviderSettings {
  provider: string;
  providerKeys: Record<string, string>;
  apiKey: string;
}

export interface ProviderEmbedDeps {
  settings?: () => ProviderSettings | Promise<ProviderSettings>;
  fetch?: typeof fetch;
  memory?: EmbedMemory;
}

async function settingsOf(deps: ProviderEmbedDeps): Promise<ProviderSettings> {
  if (deps.settings) return deps.settings();
  const { getSettings } = await import('../settings');
  const s = getSettings();
  return { provider: s.provider, providerKeys: s.providerKeys, apiKey: s.apiKey };
}

function endpointFor(provider: string) {
  return Object.prototype.hasOwnProperty.call(EMBEDDING_ENDPOINTS, provider) ? EMBEDDING_ENDPOINTS[provider] : null;
}

export async function providerSupportsEmbedding(deps: ProviderEmbedDeps = {}): Promise<boolean> {
  return endpointFor((await settingsOf(deps)).provider) !== null;
}

export async function embedWithProvider(text: string, deps: ProviderEmbedDeps = {}): Promise<number[] | null> {
  try {
    const s = await settingsOf(deps);
    const ep = endpointFor(s.provider);
    const key = (s.providerKeys?.[s.provider] || s.apiKey || '').trim();
    if (!ep || !key) return null;
    const res = await (deps.fetch ?? fetch)(ep.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
      body: JSON.stringify({ input: text.slice(0, PROVIDER_INPUT_MAX_CHARS), model: ep.model }),
    });
    if (!res.ok) return null;
    const ans = (await res.json()) as { data?: { embedding?: unknown }[] } | null;
    const v = ans?.data?.[0]?.embedding;
    return Array.isArray(v) && v.length > 0 ? (v as number[]) : null;
  } catch {
    return null;
  }
}

let running = false;

export async function runEmbedIndexer(limit = DEFAULT_INDEX_LIMIT, deps: ProviderEmbedDeps = {}): Promise<IndexCounts> {
  if (running) return { indexed: 0, skipped: 0 };
  running = true;
  try {
    return await indexMissing(deps.memory ?? bridgeMemory(), limit, (t) => embedWithProvider(t, deps), {
      indexed: 0,
      skipped: 0,
    });
  } finally {
    running = false;
  }
}

export async function semanticSearch(query: string, k = DEFAULT_SEARCH_K, deps: ProviderEmbedDeps = {}): Promise<unknown[]> {
  return searchWith(deps.memory ?? bridgeMemory(), (t) => embedWithProvider(t, deps), query, k);
}
