// One non-streamed model call: relayed through the account service, or sent straight to the
// user's provider with the user's own key. Never throws: every failure is {ok: false, error}.
import { getSettings, normaliseBaseUrl, type Settings } from '../settings';
import { isLoopbackUrl } from './loopback';
import type { ChatContentPart, ChatMessage, RunnerConfig, TurnResult } from './runner';

export const NOT_CONFIGURED = 'LLM not configured — open Settings and set provider + API key + model';
export const NO_BACKEND_URL = 'no backend URL configured';
export const BACKEND_HTML_SUFFIX = ' · backend returned HTML (route may not be proxied — check nginx or backend URL)';
export const EMPTY_LLM_RESPONSE = 'empty LLM response';
export const UNREACHABLE_SUFFIX =
  ' · cloud backend unreachable and no provider key configured. Open Settings → Providers to set a key so we can call the provider directly.';
export const EMPTY_DIRECT_MESSAGE = 'provider returned empty message (Local Mode direct call)';
export const NETWORK_FAILURE_PATTERN = /failed to fetch|networkerror|load failed|typeerror/i;
export const ONESHOT_CHAT_PATH = '/oneshot/chat';
export const HISTORY_LIMIT = 10;
export const DEFAULT_TEMPERATURE = 0.3;
export const DEFAULT_MAX_TOKENS = 800;
export const OLLAMA_PROVIDER = 'ollama';
export const CUSTOM_PROVIDER = 'custom';

// Direct chat bases by provider id.
export const PROVIDER_BASES: Readonly<Record<string, string>> = Object.freeze({
  openai: 'https://api.openai.com/v1',
  gpt: 'https://api.openai.com/v1',
  deepseek: 'https://api.deepseek.com/v1',
  anthropic: 'https://api.anthropic.com/v1',
  claude: 'https://api.anthropic.com/v1',
  zhipu: 'https://open.bigmodel.cn/api/paas/v4',
  glm: 'https://open.bigmodel.cn/api/paas/v4',
  moonshot: 'https://api.moonshot.cn/v1',
  kimi: 'https://api.moonshot.cn/v1',
  qwen: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  dashscope: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  google: 'https://generativelanguage.googleapis.com/v1beta/openai',
  gemini: 'https://generativelanguage.googleapis.com/v1beta/openai',
  groq: 'https://api.groq.com/openai/v1',
  mistral: 'https://api.mistral.ai/v1',
  openrouter: 'https://openrouter.ai/api/v1',
  ollama: 'http://127.0.0.1:11434/v1',
});

export interface OneShotRequest {
  systemPrompt: string;
  userPrompt: string;
  history?: ReadonlyArray<{ role: string; content: string }>;
  temperature?: number;
  maxTokens?: number;
  signal?: AbortSignal;
  imageDataUrl?: string;
}

export interface OneShotResult {
  ok: boolean;
  text: string;
  error?: string;
  latencyMs: number;
}

// What one call needs of the settings.
export interface CallSettings {
  provider: string;
  key: string;
  // A model server on this machine needs no key: Ollama's usual address, or a custom server on a
  // loopback address (LM Studio, llama.cpp, ...), where the key is optional.
  keyless: boolean;
  model: string;
  customBase: string;
  directBase: string;
  directPossible: boolean;
  authBearer: string;
  backendUrl: string;
  localMode: boolean;
}

export function resolveLocalBaseUrl(provider: string): string {
  return PROVIDER_BASES[provider.trim().toLowerCase()] ?? '';
}

export function callSettings(s: Settings): CallSettings {
  const provider = s.provider.trim().toLowerCase();
  const key = s.providerKeys[s.provider] || s.providerKeys[provider] || s.apiKey || '';
  const customBase = provider === CUSTOM_PROVIDER ? normaliseBaseUrl(s.customBaseUrl) : '';
  const directBase = customBase || resolveLocalBaseUrl(provider);
  const keyless = provider === OLLAMA_PROVIDER || (provider === CUSTOM_PROVIDER && isLoopbackUrl(directBase));
  return {
    provider,
    key,
    keyless,
    model: s.model.trim(),
    customBase,
    directBase,
    directPossible: directBase !== '' && (key !== '' || keyless),
    authBearer: s.authBearer,
    backendUrl: normaliseBaseUrl(s.backendUrl),
    localMode: s.localMode,
  };
}

function messageOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function relayHeaders(authBearer: string): Record<string, string> {
  const h: Record<string, string> = { 'Content-Type': 'application/json' };
  if (authBearer) h.Authorization = `Bearer ${authBearer}`;
  return h;
}

// Failure text of a relay answer outside 2xx.
export function httpFailure(status: number, contentType: string, bodyText: string): string {
  const plain = `HTTP ${status}`;
  if (contentType.toLowerCase().includes('text/html')) return plain + BACKEND_HTML_SUFFIX;
  try {
    const j = JSON.parse(bodyText) as Record<string, unknown> | null;
    if (j && typeof j === 'object') {
      for (const k of ['detail', 'error']) {
        const v = j[k];
        if (typeof v === 'string' && v) return v;
        if (v && typeof v === 'object') return JSON.stringify(v);
      }
    }
  } catch {
    // not JSON
  }
  return plain;
}

async function directCall(req: OneShotRequest, cs: CallSettings, started: number): Promise<OneShotResult> {
  const latency = () => Math.round(Date.now() - started);
  try {
    const { LocalTurnRunner } = await import('./runner');
    const cfg: RunnerConfig = {
      provider: cs.provider,
      baseUrl: cs.directBase,
      apiKey: cs.key,
      model: cs.model,
      temperature: req.temperature ?? DEFAULT_TEMPERATURE,
    };
    const runner = new LocalTurnRunner(cfg);
    const user: ChatMessage = req.imageDataUrl
      ? {
          role: 'user',
          content: [
            { type: 'text', text: req.userPrompt },
            { type: 'image_url', image_url: { url: req.imageDataUrl } },
          ] satisfies ChatContentPart[],
        }
      : { role: 'user', content: req.userPrompt };
    const messages: ChatMessage[] = [
      { role: 'system', content: req.systemPrompt },
      ...(req.history ?? []).slice(-HISTORY_LIMIT),
      user,
    ];
    const out: TurnResult = await runner.turn(messages, {
      maxTokens: req.maxTokens ?? DEFAULT_MAX_TOKENS,
      temperature: req.temperature ?? DEFAULT_TEMPERATURE,
    });
    if (out.type === 'message' && out.content.trim()) return { ok: true, text: out.content.trim(), latencyMs: latency() };
    if (out.type === 'tool_call') return { ok: true, text: `[tool_call: ${out.name}]`, latencyMs: latency() };
    return { ok: false, text: '', error: EMPTY_DIRECT_MESSAGE, latencyMs: latency() };
  } catch (err) {
    return { ok: false, text: '', error: messageOf(err), latencyMs: latency() };
  }
}

export async function oneShotQuery(req: OneShotRequest): Promise<OneShotResult> {
  const started = Date.now();
  const fail = (error: string, latencyMs = Math.round(Date.now() - started)): OneShotResult => ({ ok: false, text: '', error, latencyMs });
  let cs: CallSettings;
  try {
    cs = callSettings(getSettings());
  } catch (err) {
    return fail(messageOf(err));
  }
  if ((!cs.keyless && !cs.key) || !cs.model) return fail(NOT_CONFIGURED);
  if (cs.localMode || (cs.directPossible && !cs.authBearer)) {
    return cs.directPossible ? directCall(req, cs, started) : fail(NOT_CONFIGURED);
  }
  if (!cs.backendUrl) return cs.directPossible ? directCall(req, cs, started) : fail(NO_BACKEND_URL, 0);

  const temperature = req.temperature ?? DEFAULT_TEMPERATURE;
  const body = {
    messages: [
      { role: 'system', content: req.systemPrompt },
      ...(req.history ?? []).slice(-HISTORY_LIMIT),
      { role: 'user', content: req.userPrompt },
    ],
    api_key: cs.key,
    provider: cs.provider,
    model: cs.model,
    base_url: cs.customBase,
    temperature,
    max_tokens: req.maxTokens ?? DEFAULT_MAX_TOKENS,
  };
  try {
    const res = await fetch(cs.backendUrl + ONESHOT_CHAT_PATH, {
      method: 'POST',
      headers: relayHeaders(cs.authBearer),
      body: JSON.stringify(body),
      signal: req.signal,
    });
    const text = await res.text();
    if (res.status < 200 || res.status >= 300) {
      return fail(httpFailure(res.status, res.headers.get('content-type') ?? '', text));
    }
    let ans: { ok?: unknown; text?: unknown; error?: unknown; latency_ms?: unknown } | null = null;
    try {
      ans = JSON.parse(text);
    } catch {
      ans = null;
    }
    if (ans && ans.ok === true && typeof ans.text === 'string' && ans.text.trim()) {
      const latencyMs = typeof ans.latency_ms === 'number' ? Math.round(ans.latency_ms) : Math.round(Date.now() - started);
      return { ok: true, text: ans.text.trim(), latencyMs };
    }
    return fail(typeof ans?.error === 'string' && ans.error ? ans.error : EMPTY_LLM_RESPONSE);
  } catch (err) {
    const msg = messageOf(err);
    if (NETWORK_FAILURE_PATTERN.test(msg)) {
      return cs.directPossible ? directCall(req, cs, started) : fail(msg + UNREACHABLE_SUFFIX);
    }
    return fail(msg);
  }
}
