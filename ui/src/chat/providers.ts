// Where a chat request goes and how its body looks, per provider: OpenAI-compatible chat
// completions for every provider but Anthropic, whose messages API takes its own shape.
import { ANTHROPIC_PROVIDERS, ANTHROPIC_VERSION, NOT_CONFIGURED, callSettings } from '../models';
import type { Settings } from '../settings';
import type { WireFormat } from './sse';

export const ANTHROPIC_MAX_TOKENS = 4096;

export interface ToolCallRef {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

// A part of a question: text, or an image as a data URL (the chat-completions form).
export type ContentPart = { type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } };
export type UserContent = string | ContentPart[];

// An attached text file as the model reads it.
export const attachedText = (name: string, text: string) => `Attached file "${name}":\n\n${text}`;

// The conversation as we keep it for the model (the chat-completions form).
export type ModelMessage =
  | { role: 'system'; content: string }
  | { role: 'user'; content: UserContent }
  | { role: 'assistant'; content: string | null; tool_calls?: ToolCallRef[] }
  | { role: 'tool'; tool_call_id: string; name: string; content: string };

export interface FunctionTool {
  type: 'function';
  function: { name: string; description: string; parameters: Record<string, unknown> };
}

export interface ChatEndpoint {
  format: WireFormat;
  url: string;
  headers: Record<string, string>;
  model: string;
  provider: string;
}

export type EndpointAnswer = { ok: true; endpoint: ChatEndpoint } | { ok: false; error: string };

export function resolveEndpoint(s: Settings): EndpointAnswer {
  const c = callSettings(s);
  if (!c.model || (!c.key && !c.keyless) || !c.directBase) return { ok: false, error: NOT_CONFIGURED };
  const base = c.directBase.replace(/\/+$/, '');
  if (ANTHROPIC_PROVIDERS.has(c.provider)) {
    return {
      ok: true,
      endpoint: {
        format: 'anthropic',
        provider: c.provider,
        model: c.model,
        url: `${base}/messages`,
        headers: {
          'content-type': 'application/json',
          accept: 'text/event-stream',
          'x-api-key': c.key,
          'anthropic-version': ANTHROPIC_VERSION,
        },
      },
    };
  }
  const headers: Record<string, string> = { 'content-type': 'application/json', accept: 'text/event-stream' };
  if (c.key) headers.authorization = `Bearer ${c.key}`;
  return { ok: true, endpoint: { format: 'openai', provider: c.provider, model: c.model, url: `${base}/chat/completions`, headers } };
}

function parseArgs(text: string): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(text || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

type Block = Record<string, unknown>;

// A content part in Anthropic's form: images as base64 sources.
function anthropicPart(p: ContentPart): Block {
  if (p.type === 'text') return { type: 'text', text: p.text };
  const m = /^data:([^;,]+);base64,(.*)$/s.exec(p.image_url.url);
  return m ? { type: 'image', source: { type: 'base64', media_type: m[1], data: m[2] } } : { type: 'image', source: { type: 'url', url: p.image_url.url } };
}

// Anthropic: system text apart, tool calls as tool_use blocks, tool answers as tool_result blocks
// in a user message, and neighbouring messages of one role merged (the API wants them alternating).
export function toAnthropic(messages: ReadonlyArray<ModelMessage>): { system: string; messages: Array<{ role: string; content: Block[] }> } {
  const system: string[] = [];
  const out: Array<{ role: string; content: Block[] }> = [];
  const add = (role: string, blocks: Block[]) => {
    if (!blocks.length) return;
    const last = out[out.length - 1];
    if (last && last.role === role) last.content.push(...blocks);
    else out.push({ role, content: [...blocks] });
  };
  for (const m of messages) {
    if (m.role === 'system') {
      if (m.content) system.push(m.content);
    } else if (m.role === 'user') {
      add('user', typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content.map(anthropicPart));
    } else if (m.role === 'assistant') {
      const blocks: Block[] = [];
      if (m.content) blocks.push({ type: 'text', text: m.content });
      for (const c of m.tool_calls ?? []) blocks.push({ type: 'tool_use', id: c.id, name: c.function.name, input: parseArgs(c.function.arguments) });
      add('assistant', blocks);
    } else {
      add('user', [{ type: 'tool_result', tool_use_id: m.tool_call_id, content: m.content }]);
    }
  }
  return { system: system.join('\n\n'), messages: out };
}

export function requestBody(ep: ChatEndpoint, messages: ReadonlyArray<ModelMessage>, tools: ReadonlyArray<FunctionTool>): string {
  if (ep.format === 'anthropic') {
    const a = toAnthropic(messages);
    const body: Record<string, unknown> = { model: ep.model, max_tokens: ANTHROPIC_MAX_TOKENS, stream: true, messages: a.messages };
    if (a.system) body.system = a.system;
    if (tools.length) {
      body.tools = tools.map((t) => ({ name: t.function.name, description: t.function.description, input_schema: t.function.parameters }));
    }
    return JSON.stringify(body);
  }
  const body: Record<string, unknown> = { model: ep.model, stream: true, messages };
  if (tools.length) body.tools = tools;
  return JSON.stringify(body);
}
