// What every part of a turn shares: what it reaches outside the chat (the back end, settings, the
// relay, memory, digests, plugins), the state of a running turn, and how tool results and
// failures are put into words for the model and the chat.
import { invoke as bridgeInvoke } from '../bridge';
import { digestTurn as realDigestTurn, fireSelfCritique as realFireSelfCritique } from '../digest';
import {
  buildPreWarmMessages as realPreWarm,
  clearPreWarmCache,
  collectStanceBlock as realStanceBlock,
  executeMemoryTool as realExecuteMemoryTool,
  forgetTurn as realForgetTurn,
  ingestTurn as realIngestTurn,
} from '../memory';
import type { DigestPayload, TurnRecord } from '../memory/client';
import { useShellStore } from '../permissions/shellStore';
import { collectPluginSystemPrompt, enabledPlugins, type PluginRecord } from '../plugins';
import { getSettings as realGetSettings, type Settings } from '../settings';
import type { UserContent } from './providers';
import { openStream as realOpenStream, type StreamHandle, type StreamRequest, type StreamSink } from './relay';
import { appendItem, newItemId } from './sessions';

export const TOOL_RESULT_MAX = 12_000;
export const SURFACE = 'chat';
export const KILL_SWITCH_PATTERN = /kill switch/i;

// What a turn reaches outside the chat.
export interface TurnDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  getSettings(): Settings;
  openStream(req: StreamRequest, sink: StreamSink): StreamHandle;
  buildPreWarmMessages(text: string): Promise<unknown[]>;
  collectStanceBlock(): Promise<string>;
  executeMemoryTool(name: string, args: Record<string, unknown>): Promise<unknown>;
  ingestTurn(turn: TurnRecord, digest: DigestPayload): Promise<unknown>;
  digestTurn: typeof realDigestTurn;
  fireSelfCritique: typeof realFireSelfCritique;
  // Takes a stored turn (its session and time) back out of memory.
  forgetTurn(sessionId: string, ts: string): Promise<unknown>;
  pluginPrompt(): string;
  // The enabled plugin that offers a tool of this name, if any.
  pluginOf(tool: string): PluginRecord | null;
}

export const deps: TurnDeps = {
  invoke: (cmd, args) => bridgeInvoke(cmd, args ?? {}),
  getSettings: realGetSettings,
  openStream: realOpenStream,
  buildPreWarmMessages: realPreWarm as (t: string) => Promise<unknown[]>,
  collectStanceBlock: realStanceBlock,
  executeMemoryTool: realExecuteMemoryTool,
  ingestTurn: realIngestTurn as TurnDeps['ingestTurn'],
  digestTurn: realDigestTurn,
  fireSelfCritique: realFireSelfCritique,
  forgetTurn: async (sessionId, ts) => {
    const r = (await realForgetTurn(sessionId, ts)) as { ok?: unknown; error?: unknown } | null;
    // A look-up cached before would still carry the turn.
    clearPreWarmCache();
    if (r && r.ok === false) throw typeof r.error === 'string' ? r.error : 'refused';
    return r;
  },
  pluginPrompt: () => {
    try {
      return collectPluginSystemPrompt();
    } catch {
      return '';
    }
  },
  pluginOf: (tool) => enabledPlugins().find((r) => (r.manifest.tools ?? []).some((t) => t.function?.name === tool)) ?? null,
};

// A turn while it runs: what it asks, and what stops it.
export interface RunningTurn {
  id: string;
  sessionId: string;
  userItemId: string;
  userText: string;
  // Settles once memory has let go of what this turn replaced; its look-up waits for that.
  replaced: Promise<void>;
  // What the model is sent as the question: the text, and the attached files as content parts.
  userContent: UserContent;
  cancelled: boolean;
  why: string | null;
  stream: StreamHandle | null;
  done: Promise<void>;
}

export const isKilled = () => useShellStore.getState().killed;

export function errText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// A refusal by the kill switch anywhere in the back end turns the switch on here too.
export function noteRefusal(text: string): void {
  if (KILL_SWITCH_PATTERN.test(text) && !isKilled()) useShellStore.getState().setKilled(true);
}

export function notice(sessionId: string, text: string, tone: 'info' | 'warn' | 'error' = 'warn'): void {
  appendItem(sessionId, { kind: 'notice', id: newItemId(), text, tone });
}

export function clip(text: string): string {
  return text.length > TOOL_RESULT_MAX ? `${text.slice(0, TOOL_RESULT_MAX)}\n… [truncated]` : text;
}

export function asText(v: unknown): string {
  if (typeof v === 'string') return clip(v);
  try {
    return clip(JSON.stringify(v ?? null));
  } catch {
    return clip(String(v));
  }
}
