// Choosing how the assistant reaches a model: a model server on this machine (the usual ports, or
// any OpenAI-compatible base address), or a provider with the user's key. The page cannot fetch
// other origins, so looking for servers goes through the back end's `net_probe`.
import { invoke } from '../bridge';
import { errorText } from '../lib/errorText';
import { normaliseBaseUrl, normaliseProviderId, setProviderKey, setSettings } from '../settings';
import { CUSTOM_PROVIDER, OLLAMA_PROVIDER } from './oneshot';

export interface LocalServer {
  name: string;
  base: string;
}

export const LOCAL_SERVERS: readonly LocalServer[] = [
  { name: 'Ollama', base: 'http://127.0.0.1:11434/v1' },
  { name: 'LM Studio', base: 'http://127.0.0.1:1234/v1' },
];

// Providers with a known chat endpoint, as the settings list them.
export const KEY_PROVIDERS: ReadonlyArray<{ id: string; name: string; model: string }> = [
  { id: 'openai', name: 'OpenAI', model: 'gpt-4o-mini' },
  { id: 'anthropic', name: 'Anthropic', model: 'claude-3-5-haiku-latest' },
  { id: 'google', name: 'Google Gemini', model: 'gemini-1.5-flash' },
  { id: 'deepseek', name: 'DeepSeek', model: 'deepseek-chat' },
  { id: 'mistral', name: 'Mistral', model: 'mistral-small-latest' },
  { id: 'groq', name: 'Groq', model: 'llama-3.1-8b-instant' },
  { id: 'openrouter', name: 'OpenRouter', model: 'openai/gpt-4o-mini' },
  { id: 'moonshot', name: 'Moonshot', model: 'moonshot-v1-8k' },
  { id: 'qwen', name: 'Qwen (DashScope)', model: 'qwen-plus' },
  { id: 'zhipu', name: 'Zhipu GLM', model: 'glm-4-flash' },
];

export { CUSTOM_PROVIDER, OLLAMA_PROVIDER } from './oneshot';
export const MSG_NO_SERVER = 'Nothing answers here.';
export const MSG_NOT_A_MODEL_SERVER = 'Something answers here, but not like a model server.';
export const MSG_BAD_BASE = 'Enter an address that starts with http:// or https://.';
export const MSG_NO_MODEL = 'Choose or type a model name.';

export type ProbeResult = { ok: true; models: string[] } | { ok: false; error: string };

// Model ids out of an OpenAI-style model list. The probe answers only the first bytes of the body,
// so a long list may be cut: read whole `"id": "..."` pairs wherever they are.
export function parseModelIds(text: string): string[] {
  try {
    const v = JSON.parse(text) as { data?: Array<{ id?: unknown }>; models?: Array<{ name?: unknown; model?: unknown }> };
    const ids = [
      ...(Array.isArray(v.data) ? v.data.map((m) => m?.id) : []),
      ...(Array.isArray(v.models) ? v.models.map((m) => m?.name ?? m?.model) : []),
    ].filter((x): x is string => typeof x === 'string' && x.length > 0);
    return [...new Set(ids)];
  } catch {
    const ids = [...text.matchAll(/"id"\s*:\s*"((?:[^"\\]|\\.)+)"/g)].map((m) => m[1]);
    return [...new Set(ids)];
  }
}

export function isHttpBase(base: string): boolean {
  try {
    const u = new URL(base);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// Asks `<base>/models` for the server's models.
export async function probeModels(base: string): Promise<ProbeResult> {
  const b = normaliseBaseUrl(base);
  if (!isHttpBase(b)) return { ok: false, error: MSG_BAD_BASE };
  let answer: { ok?: boolean; status?: number; first_bytes?: string; error?: string | null };
  try {
    answer = ((await invoke('net_probe', { url: `${b}/models` })) ?? {}) as typeof answer;
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
  if (!answer.ok) {
    const status = Number(answer.status ?? 0);
    return { ok: false, error: status === 0 ? MSG_NO_SERVER : answer.error || `HTTP ${status}` };
  }
  const models = parseModelIds(String(answer.first_bytes ?? ''));
  return models.length > 0 || /"(data|models|object)"/.test(String(answer.first_bytes ?? ''))
    ? { ok: true, models }
    : { ok: false, error: MSG_NOT_A_MODEL_SERVER };
}

export async function probeLocalServers(): Promise<Array<LocalServer & { result: ProbeResult }>> {
  return Promise.all(LOCAL_SERVERS.map(async (s) => ({ ...s, result: await probeModels(s.base) })));
}

export interface ModelChoice {
  provider: string;
  model: string;
  base: string; // '' for a provider's own endpoint
  key: string; // '' for none
  localMode: boolean;
}

// The provider id a local server is used under: the usual Ollama address is "ollama" (no key, a
// known endpoint), any other address "custom" with its base.
export function localChoice(base: string, model: string, key = ''): ModelChoice {
  const b = normaliseBaseUrl(base);
  const ollama = b === LOCAL_SERVERS[0].base && !key;
  return { provider: ollama ? OLLAMA_PROVIDER : CUSTOM_PROVIDER, model: model.trim(), base: ollama ? '' : b, key, localMode: true };
}

// One short turn with the chosen settings; resolves to the reply or rejects with the reason.
export async function testModel(c: ModelChoice, signal?: AbortSignal): Promise<string> {
  const { LocalTurnRunner, resolveLocalBaseUrl } = await import('./index');
  const baseUrl = c.base || resolveLocalBaseUrl(c.provider);
  const runner = new LocalTurnRunner({ provider: c.provider, baseUrl, apiKey: c.key, model: c.model });
  const turn = runner.turn([{ role: 'user', content: 'Reply with the single word: ready' }], { maxTokens: 16, timeoutMs: 60_000 });
  const aborted = new Promise<never>((_, reject) => {
    signal?.addEventListener('abort', () => reject('cancelled'), { once: true });
  });
  const r = await Promise.race([turn, aborted]);
  if (r.type === 'message') return r.content.trim();
  if (r.type === 'tool_call') return `[tool_call: ${r.name}]`;
  throw 'the model answered with an empty message';
}

// Stores the choice: plain settings in local storage, the key only in the keychain. Resolves to
// null, or to the keychain's text when the key could not be stored (it still works for this run).
export async function saveModelChoice(c: ModelChoice): Promise<string | null> {
  const provider = normaliseProviderId(c.provider);
  setSettings({ provider, model: c.model.trim(), customBaseUrl: c.base, localMode: c.localMode });
  if (!c.key) return null;
  try {
    await setProviderKey(provider, c.key);
    return null;
  } catch (e) {
    return errorText(e);
  }
}
