// Direct calls to a model provider's own chat API with the user's key: OpenAI-compatible
// (/chat/completions) and Anthropic (/messages) request forms.
//
// Model servers on this machine (loopback) are reached through the back end's `llm_post_json`:
// a local server such as Ollama refuses requests whose Origin is not in its own list, and the page's
// origin never is. Remote providers are called with the page's fetch.

import { errorText } from '../lib/errorText';
import { isLoopbackUrl } from './loopback';

export type FetchFn = typeof fetch;
export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export type ChatContentPart = { type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } };
export interface ChatMessage {
  role: string;
  content: string | ChatContentPart[] | null;
}

export interface RunnerConfig {
  provider: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  temperature?: number;
}

export interface TurnOptions {
  maxTokens?: number;
  temperature?: number;
  timeoutMs?: number;
}

export type TurnResult = { type: 'message'; content: string } | { type: 'tool_call'; name: string } | { type: 'empty' };

export const LLM_RELAY_COMMAND = 'llm_post_json';
export const ANTHROPIC_VERSION = '2023-06-01';
export const ANTHROPIC_PROVIDERS: ReadonlySet<string> = new Set(['anthropic', 'claude']);

export interface RunnerDeps {
  fetch?: FetchFn;
  invoke?: InvokeFn;
  // Whether a URL is reached through the back end (default: loopback hosts).
  viaBackend?: (url: string) => boolean;
}

interface HttpAnswer {
  status: number;
  contentType: string;
  body: unknown;
}

async function bridgeInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = await import('../bridge');
  return bridge.invoke(cmd, args);
}

function detailOf(body: unknown): string | null {
  if (!body || typeof body !== 'object') return null;
  const b = body as Record<string, unknown>;
  const e = b.error;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof (e as Record<string, unknown>).message === 'string') {
    return (e as Record<string, unknown>).message as string;
  }
  if (typeof b.detail === 'string') return b.detail;
  if (typeof b.raw === 'string' && b.raw.trim()) return b.raw.trim().slice(0, 300);
  return null;
}

export class LocalTurnRunner {
  private readonly cfg: RunnerConfig;
  private readonly deps: RunnerDeps;

  constructor(cfg: RunnerConfig, deps?: RunnerDeps) {
    this.cfg = cfg;
    this.deps = deps ?? {};
  }

  private dep<K extends keyof RunnerDeps>(k: K): RunnerDeps[K] {
    return this.deps[k];
  }

  private async post(url: string, headers: Record<string, string>, body: unknown, timeoutMs?: number): Promise<HttpAnswer> {
    const viaBackend = this.dep('viaBackend') ?? isLoopbackUrl;
    if (viaBackend(url)) {
      const invoke = this.dep('invoke') ?? bridgeInvoke;
      const args: Record<string, unknown> = { url, headers: Object.entries(headers), body };
      if (timeoutMs !== undefined) args.timeout_ms = timeoutMs;
      const res = (await invoke(LLM_RELAY_COMMAND, { args })) as { status?: number; content_type?: string; body?: unknown } | null;
      return { status: Number(res?.status ?? 0), contentType: String(res?.content_type ?? ''), body: res?.body ?? null };
    }
    const f = this.dep('fetch') ?? fetch;
    const init: RequestInit = {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify(body),
    };
    if (timeoutMs !== undefined && typeof AbortSignal !== 'undefined' && 'timeout' in AbortSignal) {
      init.signal = AbortSignal.timeout(timeoutMs);
    }
    const res = await f(url, init);
    const text = await res.text();
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = { raw: text };
    }
    return { status: res.status, contentType: res.headers.get('content-type') ?? '', body: parsed };
  }

  private check(ans: HttpAnswer): Record<string, unknown> {
    if (ans.status < 200 || ans.status >= 300) {
      const d = detailOf(ans.body);
      throw new Error(d ? `HTTP ${ans.status}: ${d}` : `HTTP ${ans.status}`);
    }
    return ans.body && typeof ans.body === 'object' ? (ans.body as Record<string, unknown>) : {};
  }

  async turn(messages: ChatMessage[], opts: TurnOptions = {}): Promise<TurnResult> {
    const base = this.cfg.baseUrl.replace(/\/+$/, '');
    const temperature = opts.temperature ?? this.cfg.temperature;
    if (ANTHROPIC_PROVIDERS.has(this.cfg.provider.trim().toLowerCase())) {
      return this.anthropicTurn(base, messages, opts, temperature);
    }
    const body: Record<string, unknown> = { model: this.cfg.model, messages, stream: false };
    if (temperature !== undefined) body.temperature = temperature;
    if (opts.maxTokens !== undefined) body.max_tokens = opts.maxTokens;
    const headers: Record<string, string> = {};
    if (this.cfg.apiKey) headers.Authorization = `Bearer ${this.cfg.apiKey}`;
    const json = this.check(await this.post(`${base}/chat/completions`, headers, body, opts.timeoutMs));
    const choice = Array.isArray(json.choices) ? (json.choices[0] as Record<string, unknown> | undefined) : undefined;
    const msg = (choice?.message ?? null) as Record<string, unknown> | null;
    const calls = msg?.tool_calls;
    if (Array.isArray(calls) && calls.length) {
      const fn = (calls[0] as { function?: { name?: unknown } }).function;
      if (typeof fn?.name === 'string') return { type: 'tool_call', name: fn.name };
    }
    const content = msg?.content;
    const text = typeof content === 'string' ? content : Array.isArray(content) ? textOfParts(content) : '';
    return text ? { type: 'message', content: text } : { type: 'empty' };
  }

  private async anthropicTurn(base: string, messages: ChatMessage[], opts: TurnOptions, temperature?: number): Promise<TurnResult> {
    const system = messages
      .filter((m) => m.role === 'system')
      .map((m) => (typeof m.content === 'string' ? m.content : textOfParts(m.content ?? [])))
      .join('\n\n');
    const rest = messages
      .filter((m) => m.role === 'user' || m.role === 'assistant')
      .map((m) => ({ role: m.role, content: typeof m.content === 'string' ? m.content : anthropicParts(m.content ?? []) }));
    const body: Record<string, unknown> = { model: this.cfg.model, max_tokens: opts.maxTokens ?? 1024, messages: rest };
    if (system) body.system = system;
    if (temperature !== undefined) body.temperature = temperature;
    const headers: Record<string, string> = {
      'x-api-key': this.cfg.apiKey,
      'anthropic-version': ANTHROPIC_VERSION,
      // Anthropic answers browser pages only with this explicit opt-in.
      'anthropic-dangerous-direct-browser-access': 'true',
    };
    const json = this.check(await this.post(`${base}/messages`, headers, body, opts.timeoutMs));
    const blocks = Array.isArray(json.content) ? (json.content as Array<Record<string, unknown>>) : [];
    const tool = blocks.find((b) => b.type === 'tool_use' && typeof b.name === 'string');
    if (tool) return { type: 'tool_call', name: tool.name as string };
    const text = blocks
      .filter((b) => b.type === 'text' && typeof b.text === 'string')
      .map((b) => b.text as string)
      .join('');
    return text ? { type: 'message', content: text } : { type: 'empty' };
  }
}

function textOfParts(parts: unknown[]): string {
  return parts
    .map((p) => (p && typeof p === 'object' && typeof (p as { text?: unknown }).text === 'string' ? (p as { text: string }).text : ''))
    .join('');
}

// "data:image/png;base64,AAAA" -> Anthropic's image block; other URLs are passed by reference.
function anthropicParts(parts: ChatContentPart[]): unknown[] {
  return parts.map((p) => {
    if (p.type === 'text') return { type: 'text', text: p.text };
    const m = /^data:([^;,]+);base64,(.*)$/s.exec(p.image_url.url);
    if (m) return { type: 'image', source: { type: 'base64', media_type: m[1], data: m[2] } };
    return { type: 'image', source: { type: 'url', url: p.image_url.url } };
  });
}

export { errorText as runnerErrorText };
