// One chat turn: memory context before the request (pre-warm pair, stance block), the request
// streamed through the back end's relay, tool calls carried out (memory at once, gated actions
// through approval cards), results handed back until the model answers without a tool call or the
// round limit is hit; then the turn goes to memory unless the session is private.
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
import { collectPluginSystemPrompt, enabledPlugins, hasCapability, type PluginRecord } from '../plugins';
import { getSettings as realGetSettings, setSettings, type Settings } from '../settings';
import {
  cardById,
  findJournalRow,
  KILL_SWITCH_ON,
  PREVIEW_READ_BYTES,
  finishCard,
  requestApproval,
  stopPending,
  stoppedCardSays,
  STOPPED_BY_CANCEL,
  STOPPED_BY_KILL_SWITCH,
  type ApprovalCard,
} from './approvals';
import { actionRan } from './rollback';
import {
  attachedText,
  requestBody,
  resolveEndpoint,
  type ChatEndpoint,
  type ContentPart,
  type ModelMessage,
  type ToolCallRef,
  type UserContent,
} from './providers';
import { openStream as realOpenStream, type StreamHandle, type StreamRequest, type StreamSink } from './relay';
import {
  appendItem,
  itemsOf,
  truncateItems,
  metaOf,
  newItemId,
  setPlan,
  setRunning,
  setStreamingText,
  updateItem,
  useSessions,
  type Attachment,
  type ChatItem,
  type Plan,
} from './sessions';
import { StreamDecoder, type StreamResult, type StreamToolCall } from './sse';
import {
  actionEntity,
  actionPath,
  buildToolset,
  commandLine,
  mapVerbArgs,
  parseToolArguments,
  PLUGIN_HTTP_RUNTIME,
  ToolArgsError,
  type ActionSpec,
  type PlannerContext,
  type Toolset,
} from './tools';

export const MAX_TOOL_ROUNDS = 8;
export const HISTORY_MESSAGES = 20;
export const TOOL_RESULT_MAX = 12_000;
export const STREAM_REDRAW_MS = 40;
export const STREAM_SAVE_MS = 2000;
export const SURFACE = 'chat';
export const BASE_SYSTEM_PROMPT = [
  "You are Velmo, an assistant working on the user's own computer.",
  'Answer in Markdown. You can look things up in the user\'s memory with the memory tools, and act on the machine with the action tools; every action is shown to the user as an approval card first, and you get the result or the user\'s rejection back.',
  'Propose an action only when it helps with what the user asked. If an action is rejected, do not repeat it; take the reason into account.',
].join('\n');
export { KILL_SWITCH_ON };
export const TURN_BUSY = 'A reply is still being written in this chat.';
export const roundsLimitNotice = (n: number) => `Stopped after ${n} rounds of tool calls without a final answer. Ask again to continue.`;
export const PRIVATE_NO_MEMORY = 'This chat is private: nothing is written to memory.';
export const APPROVAL_STANCE_PREFIX = 'approval:*:';
export const APPROVAL_STANCE_POLARITY = 'supporting';
export const KILL_SWITCH_PATTERN = /kill switch/i;
// How model servers say that a model takes no tools (Ollama: "… does not support tools").
export const NO_TOOLS_PATTERN = /does not support tools|tools? (?:are|is) not supported|tool use is not supported|unsupported parameter:? *'?tools/i;
export const pluginToolGone = (tool: string) => `no enabled plugin offers the tool "${tool}" any more`;
export const pluginRuntimeMissing = (plugin: string, runtime: string) => `plugin "${plugin}" needs the runtime "${runtime}", which this version of Velmo Agent does not have`;
export const pluginNoEndpoint = (plugin: string, tool: string) => `plugin "${plugin}" names no http or https address for its tool "${tool}" under endpoints`;
export const pluginNoNetwork = (plugin: string, host: string) => `plugin "${plugin}" has not been granted network access to ${host} (Plugins screen)`;
export const pluginHttpFailed = (plugin: string, status: number, body: string) =>
  `plugin "${plugin}" answered HTTP ${status || 'without a status'}${body.trim() ? `: ${body.trim().slice(0, 500)}` : ''}`;
export const NO_TOOLS_NOTICE = 'This model cannot use tools: it answers without memory lookups or actions.';
export const memoryKeepsReplaced = (e: string) => `Memory could not let go of the replaced question (it may still come up in later answers): ${e}`;
// What the model is told of the actions that ran for a question the user then asked again, so it
// neither asks for them a second time nor takes them as not done.
export const EARLIER_ACTIONS_HEADING = '## Actions already carried out in this chat';
export function earlierActionNote(c: ApprovalCard): string {
  const what = c.commandLine ?? c.path ?? JSON.stringify(c.args);
  const outcome = c.undone ? 'done, and since undone by the user' : c.status === 'done' ? 'done' : `it failed${c.error ? `: ${c.error}` : ''}`;
  return `${c.verb} ${what}, with the user's approval (${outcome}). Do not ask for it again unless the user asks.`;
}

// What a turn reaches outside this module.
interface TurnDeps {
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

const deps: TurnDeps = {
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

interface RunningTurn {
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

const turns = new Map<string, RunningTurn>();

export const isKilled = () => useShellStore.getState().killed;

function errText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// A refusal by the kill switch anywhere in the back end turns the switch on here too.
function noteRefusal(text: string): void {
  if (KILL_SWITCH_PATTERN.test(text) && !isKilled()) useShellStore.getState().setKilled(true);
}

function notice(sessionId: string, text: string, tone: 'info' | 'warn' | 'error' = 'warn'): void {
  appendItem(sessionId, { kind: 'notice', id: newItemId(), text, tone });
}

export function runningTurnOf(sessionId: string): string | null {
  return useSessions.getState().running[sessionId] ?? null;
}

export interface StartOptions {
  source?: 'overlay' | 'ambient';
  attachments?: Attachment[];
  replaced?: Promise<void>;
}

// Starts a turn; answers its id, or null when it was refused (kill switch, a turn already running,
// an empty message). The refusal is shown in the chat.
export function startTurn(sessionId: string, text: string, opts: StartOptions = {}): string | null {
  const t = text.trim();
  if ((!t && !opts.attachments?.length) || !metaOf(sessionId)) return null;
  if (isKilled()) {
    notice(sessionId, KILL_SWITCH_ON, 'error');
    return null;
  }
  if (runningTurnOf(sessionId)) {
    notice(sessionId, TURN_BUSY, 'info');
    return null;
  }
  const id = `t_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 8)}`;
  const userItem: ChatItem = {
    kind: 'user',
    id: newItemId(),
    text: t,
    ts: Date.now(),
    ...(opts.source ? { source: opts.source } : {}),
    ...(opts.attachments?.length ? { attachments: opts.attachments } : {}),
  };
  const history = historyOf(sessionId);
  appendItem(sessionId, userItem);
  setRunning(sessionId, id);
  const turn: RunningTurn = {
    id,
    sessionId,
    userItemId: userItem.id,
    replaced: opts.replaced ?? Promise.resolve(),
    userText: t,
    userContent: userContent(t, opts.attachments),
    cancelled: false,
    why: null,
    stream: null,
    done: Promise.resolve(),
  };
  turns.set(id, turn);
  turn.done = runTurn(turn, history)
    .catch((e) => notice(sessionId, errText(e), 'error'))
    .finally(() => {
      turns.delete(id);
      setRunning(sessionId, null);
    });
  return id;
}

// Asks the chat's last question again: its answer and everything after it are replaced. With a
// text, the question itself is replaced by it first (edit and send again). Answers the new turn's
// id, or null when it was refused.
export function retakeLastQuestion(sessionId: string, text?: string): string | null {
  if (!metaOf(sessionId) || runningTurnOf(sessionId)) return null;
  const items = itemsOf(sessionId);
  let at = items.length - 1;
  while (at >= 0 && items[at].kind !== 'user') at--;
  if (at < 0) return null;
  const asked = items[at] as Extract<ChatItem, { kind: 'user' }>;
  const next = text ?? asked.text;
  if (!next.trim() && !asked.attachments?.length) return null;
  if (isKilled()) {
    notice(sessionId, KILL_SWITCH_ON, 'error');
    return null;
  }
  // The cards of actions that ran stay (with their Undo): what they did is done.
  const kept = items.slice(at + 1).flatMap((i) => (i.kind === 'approval' && ranFor(i.cardId) ? [{ ...i, earlier: true }] : []));
  truncateItems(sessionId, at, kept);
  const replaced = asked.remembered ? forgetReplaced(sessionId, asked.remembered) : undefined;
  return startTurn(sessionId, next, { source: asked.source, attachments: asked.attachments, replaced });
}

function ranFor(cardId: string): boolean {
  const c = cardById(cardId);
  return !!c && actionRan(c);
}

// Turns being digested, by session and time: a replaced one is taken back once it is stored.
const digesting = new Map<string, Promise<void>>();
const turnKey = (sessionId: string, ts: string) => `${sessionId}\n${ts}`;

// The replaced question leaves memory as it leaves the chat. One still being digested is taken
// back once stored; the next turn does not wait for that digest.
function forgetReplaced(sessionId: string, ts: string): Promise<void> {
  const forget = () =>
    deps.forgetTurn(sessionId, ts).then(
      () => undefined,
      (e) => notice(sessionId, memoryKeepsReplaced(errText(e)), 'warn'),
    );
  const pending = digesting.get(turnKey(sessionId, ts));
  if (!pending) return forget();
  void pending.then(forget);
  return Promise.resolve();
}

export function turnDone(turnId: string): Promise<void> {
  return turns.get(turnId)?.done ?? Promise.resolve();
}

// Stops a turn: the request in flight is closed, its open cards are stopped and its queued tool
// calls are dropped.
export async function cancelTurn(sessionId: string, why = STOPPED_BY_CANCEL): Promise<boolean> {
  const turnId = runningTurnOf(sessionId);
  const turn = turnId ? turns.get(turnId) : undefined;
  if (!turn) return false;
  await stopTurn(turn, why);
  return true;
}

async function stopTurn(turn: RunningTurn, why: string): Promise<void> {
  if (turn.cancelled) return;
  turn.cancelled = true;
  turn.why = why;
  stopPending(why, (c) => c.turnId === turn.id);
  if (turn.stream) {
    try {
      await turn.stream.cancel();
    } catch {
      // the stream may have ended already
    }
  }
}

// The kill switch came on: every turn stops and every open card with it.
export async function stopEverything(why = STOPPED_BY_KILL_SWITCH): Promise<void> {
  stopPending(why);
  await Promise.all([...turns.values()].map((t) => stopTurn(t, why)));
}

// The question as the model gets it: plain text, or text and files as content parts.
function userContent(text: string, attachments: readonly Attachment[] | undefined): UserContent {
  if (!attachments?.length) return text;
  const parts: ContentPart[] = [];
  if (text) parts.push({ type: 'text', text });
  for (const a of attachments) {
    if (a.kind === 'image' && a.dataUrl) parts.push({ type: 'image_url', image_url: { url: a.dataUrl } });
    else if (a.kind === 'text') parts.push({ type: 'text', text: attachedText(a.name, a.text ?? '') });
  }
  return parts;
}

function historyOf(sessionId: string): ModelMessage[] {
  const out: ModelMessage[] = [];
  for (const i of itemsOf(sessionId)) {
    if (i.kind === 'user') out.push({ role: 'user', content: userContent(i.text, i.attachments) });
    else if (i.kind === 'assistant' && i.text.trim()) out.push({ role: 'assistant', content: i.text });
  }
  return out.slice(-HISTORY_MESSAGES);
}

function earlierActions(sessionId: string): string {
  const lines = itemsOf(sessionId).flatMap((i) => {
    const c = i.kind === 'approval' && i.earlier ? cardById(i.cardId) : undefined;
    return c ? [`- ${earlierActionNote(c)}`] : [];
  });
  return lines.length ? `${EARLIER_ACTIONS_HEADING}\n${lines.join('\n')}` : '';
}

async function plannerContext(): Promise<PlannerContext | null> {
  try {
    const ctx = (await deps.invoke('planner_context', {})) as PlannerContext | null;
    return ctx && typeof ctx === 'object' ? ctx : null;
  } catch {
    return null;
  }
}

export async function systemPrompt(ctx: PlannerContext | null): Promise<string> {
  const parts = [BASE_SYSTEM_PROMPT];
  const notes = (ctx?.notes ?? []).filter((n) => typeof n === 'string' && n.trim());
  if (notes.length) parts.push(`## Actions\n${notes.map((n) => `- ${n}`).join('\n')}`);
  let stance = '';
  try {
    stance = await deps.collectStanceBlock();
  } catch {
    stance = '';
  }
  if (stance) parts.push(stance);
  const plugins = deps.pluginPrompt();
  if (plugins) parts.push(plugins);
  return parts.join('\n\n');
}

async function runTurn(turn: RunningTurn, history: ModelMessage[]): Promise<void> {
  const sessionId = turn.sessionId;
  const ep = resolveEndpoint(deps.getSettings());
  if (!ep.ok) {
    notice(sessionId, ep.error, 'error');
    return;
  }
  const ctx = await plannerContext();
  let toolset = buildToolset(ctx);
  const system = [await systemPrompt(ctx), earlierActions(sessionId)].filter(Boolean).join('\n\n');
  let messages: ModelMessage[] = [{ role: 'system', content: system }, ...history, { role: 'user', content: turn.userContent }];
  const plain = [...messages];
  await turn.replaced;
  try {
    const pair = await deps.buildPreWarmMessages(turn.userText);
    if (Array.isArray(pair) && pair.length === 2) messages.push(...(pair as ModelMessage[]));
  } catch {
    // memory context is a help, not a condition
  }

  let finalText: string | null = null;
  let stopShown = false;
  let rounds = 0;
  for (; rounds < MAX_TOOL_ROUNDS; rounds++) {
    if (turn.cancelled) break;
    const itemId = newItemId();
    appendItem(sessionId, { kind: 'assistant', id: itemId, turnId: turn.id, text: '', ts: Date.now(), state: 'streaming' }, false);
    const res = await streamOnce(turn, ep.endpoint, messages, toolset, itemId);
    setStreamingText(itemId, null);
    if (turn.cancelled || res.cancelled) {
      // The cut reply carries the note that it stopped; no second one follows it.
      updateItem(sessionId, itemId, { text: res.text, state: 'cancelled' });
      stopShown = true;
      break;
    }
    if (res.error && rounds === 0 && toolset.tools.length && NO_TOOLS_PATTERN.test(res.error)) {
      // A model that takes no tools still answers: once more, without tools or tool messages.
      updateItem(sessionId, itemId, { text: '', state: 'done' });
      notice(sessionId, NO_TOOLS_NOTICE, 'info');
      toolset = { ...toolset, tools: [] };
      messages = plain;
      rounds--;
      continue;
    }
    if (res.error) {
      noteRefusal(res.error);
      updateItem(sessionId, itemId, { text: res.text, state: 'error', error: res.error });
      break;
    }
    updateItem(sessionId, itemId, { text: res.text, state: 'done' });
    if (!res.toolCalls.length) {
      finalText = res.text;
      break;
    }
    const calls: ToolCallRef[] = res.toolCalls.map((c, n) => ({
      id: c.id || `call_${turn.id}_${rounds}_${n}`,
      type: 'function',
      function: { name: c.name, arguments: c.arguments || '{}' },
    }));
    messages.push({ role: 'assistant', content: res.text || null, tool_calls: calls });
    // Old contents are read first, so the cards then appear in the order the model asked.
    const previews = await Promise.all(calls.map((c) => previewFor(toolset, c)));
    if (turn.cancelled) break;
    const results = await Promise.all(calls.map((c, n) => runToolCall(turn, toolset, c, previews[n])));
    if (turn.cancelled) break;
    calls.forEach((c, n) => messages.push({ role: 'tool', tool_call_id: c.id, name: c.function.name, content: results[n] }));
  }
  if (rounds >= MAX_TOOL_ROUNDS && !turn.cancelled) notice(sessionId, roundsLimitNotice(MAX_TOOL_ROUNDS), 'warn');
  // A card the stop caught says why on itself, just above where the notice would go.
  if (turn.cancelled && turn.why && !stopShown && !stoppedCardSays(turn.id, turn.why)) notice(sessionId, turn.why, 'info');

  syncTranscriptSettings(sessionId);
  if (finalText !== null && finalText.trim()) afterTurn(turn, finalText);
}

function syncTranscriptSettings(sessionId: string): void {
  const rows = itemsOf(sessionId)
    .filter((i) => i.kind === 'user' || (i.kind === 'assistant' && i.text))
    .map((i) => ({ kind: i.kind, content: i.kind === 'user' || i.kind === 'assistant' ? i.text : '' }));
  try {
    setSettings({ sessionId, rows });
  } catch {
    // settings are a convenience for the digest's summary
  }
}

function afterTurn(turn: RunningTurn, reply: string): void {
  if (metaOf(turn.sessionId)?.private) return;
  const ts = new Date().toISOString();
  // The question keeps the time it is stored under, so it can leave memory when it is replaced.
  updateItem(turn.sessionId, turn.userItemId, { remembered: ts });
  const key = turnKey(turn.sessionId, ts);
  const digest = deps
    .digestTurn({ private: false, user_text: turn.userText, assistant_text: reply, session_id: turn.sessionId, surface: SURFACE, ts })
    .catch((e) => console.warn('[chat] turn digest failed', e))
    .finally(() => digesting.delete(key));
  digesting.set(key, digest);
  void deps.fireSelfCritique(reply, turn.userText).catch(() => {});
}

interface OnceResult extends StreamResult {
  cancelled: boolean;
}

async function streamOnce(turn: RunningTurn, ep: ChatEndpoint, messages: ModelMessage[], toolset: Toolset, itemId: string): Promise<OnceResult> {
  const decoder = new StreamDecoder(ep.format);
  let shown = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  let saved = Date.now();
  const redraw = () => {
    timer = null;
    setStreamingText(itemId, shown);
    // What has arrived is kept now and then, so a crash loses at most the last seconds.
    if (Date.now() - saved >= STREAM_SAVE_MS) {
      saved = Date.now();
      updateItem(turn.sessionId, itemId, { text: shown });
    }
  };
  const handle = deps.openStream(
    { url: ep.url, headers: ep.headers, body: requestBody(ep, messages, toolset.tools) },
    {
      status: (c) => decoder.status(c),
      chunk: (piece) => {
        const added = decoder.push(piece);
        if (!added) return;
        shown += added;
        if (!timer) timer = setTimeout(redraw, STREAM_REDRAW_MS);
      },
      complete: () => decoder.done,
    },
  );
  turn.stream = handle;
  // Cancelled while the request was being prepared: close it at once.
  if (turn.cancelled) void handle.cancel().catch(() => {});
  let cancelled = false;
  let failure: string | null = null;
  try {
    const end = await handle.done;
    cancelled = end.cancelled;
  } catch (e) {
    failure = errText(e);
  } finally {
    turn.stream = null;
    if (timer) clearTimeout(timer);
  }
  decoder.end();
  const r = decoder.result();
  return { ...r, error: failure ?? r.error, cancelled: cancelled || turn.cancelled };
}

function clip(text: string): string {
  return text.length > TOOL_RESULT_MAX ? `${text.slice(0, TOOL_RESULT_MAX)}\n… [truncated]` : text;
}

function asText(v: unknown): string {
  if (typeof v === 'string') return clip(v);
  try {
    return clip(JSON.stringify(v ?? null));
  } catch {
    return clip(String(v));
  }
}

// Carries out one tool call and answers the text that goes back to the model.
// `size`: the file's size when `previous` holds only its beginning.
type Preview = { previous: string | null; state: ApprovalCard['previousState']; size?: number };

// What a file write would replace, for the card's diff.
async function previewFor(toolset: Toolset, call: ToolCallRef): Promise<Preview> {
  if (toolset.kinds.get(call.function.name) !== 'action' || call.function.name !== 'file_write') return { previous: null, state: 'n/a' };
  let args: Record<string, unknown>;
  try {
    args = parseToolArguments(call.function.arguments);
  } catch {
    return { previous: null, state: 'n/a' };
  }
  if (typeof args.path !== 'string' || args.append === true || args.append === 'true') return { previous: null, state: 'n/a' };
  return readPrevious(args.path);
}

async function runToolCall(turn: RunningTurn, toolset: Toolset, call: ToolCallRef, preview: Preview): Promise<string> {
  const name = call.function.name;
  const kind = toolset.kinds.get(name);
  if (turn.cancelled) return asText({ error: turn.why ?? STOPPED_BY_CANCEL });
  if (kind === 'action') return runAction(turn, toolset.actions.get(name) as ActionSpec, call, preview);
  const itemId = newItemId();
  appendItem(turn.sessionId, { kind: 'tool', id: itemId, turnId: turn.id, name, args: call.function.arguments, status: 'running' });
  let out: string;
  let ok = true;
  try {
    const args = parseToolArguments(call.function.arguments);
    if (kind === 'memory') {
      if (name === 'memory_note' && metaOf(turn.sessionId)?.private) throw PRIVATE_NO_MEMORY;
      out = asText(await deps.executeMemoryTool(name, args));
    } else if (kind === 'plan') {
      out = asText(runPlanTool(turn.sessionId, name, args));
    } else if (kind === 'plugin') {
      out = await runPluginTool(turn, name, args);
    } else {
      throw `unknown tool: ${name}`;
    }
  } catch (e) {
    ok = false;
    out = asText({ error: errText(e) });
  }
  updateItem(turn.sessionId, itemId, { status: ok ? 'done' : 'failed', result: out.slice(0, 2000) });
  return out;
}

// A plugin tool of the "http" runtime is a POST of its arguments, as JSON, to the address its
// manifest names for it under `endpoints`; the answer's text goes back to the model. The request
// goes through the back end's relay like a model request (plain http to loopback only, refused
// while the kill switch is on), and only to a host the user granted the plugin network access to.
async function runPluginTool(turn: RunningTurn, name: string, args: Record<string, unknown>): Promise<string> {
  const rec = deps.pluginOf(name);
  const tool = rec?.manifest.tools.find((t) => t.function?.name === name);
  if (!rec || !tool) throw pluginToolGone(name);
  const plugin = rec.manifest.id;
  if (tool.runtime !== PLUGIN_HTTP_RUNTIME) throw pluginRuntimeMissing(plugin, tool.runtime);
  const endpoints = rec.manifest.endpoints as Record<string, unknown> | undefined;
  const address = endpoints && typeof endpoints === 'object' ? endpoints[name] : undefined;
  let url: URL;
  try {
    if (typeof address !== 'string') throw new Error();
    url = new URL(address);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error();
  } catch {
    throw pluginNoEndpoint(plugin, name);
  }
  if (!hasCapability(rec, `network:${url.hostname}`)) throw pluginNoNetwork(plugin, url.hostname);
  if (isKilled()) throw KILL_SWITCH_ON;
  let status = 0;
  let text = '';
  const handle = deps.openStream(
    { url: url.href, headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/plain' }, body: JSON.stringify(args) },
    { status: (c) => void (status = c), chunk: (piece) => void (text += piece), complete: () => false },
  );
  turn.stream = handle;
  if (turn.cancelled) void handle.cancel().catch(() => {});
  try {
    const end = await handle.done;
    if (end.cancelled || turn.cancelled) throw turn.why ?? STOPPED_BY_CANCEL;
    status = status || end.status;
  } finally {
    turn.stream = null;
  }
  if (status < 200 || status >= 300) throw pluginHttpFailed(plugin, status, text);
  return clip(text);
}

function runPlanTool(sessionId: string, name: string, args: Record<string, unknown>): unknown {
  if (name === 'agent_plan_create') {
    const steps = Array.isArray(args.steps) ? args.steps.filter((s): s is string => typeof s === 'string').slice(0, 15) : [];
    if (steps.length < 2) throw 'a plan needs at least 2 steps';
    const plan: Plan = {
      title: String(args.title ?? ''),
      goal: String(args.goal ?? ''),
      steps: steps.map((title, n) => ({ id: `s${n + 1}`, title, status: n === 0 ? 'doing' : 'todo' })),
    };
    setPlan(sessionId, plan);
    return { ok: true, steps: plan.steps.map(({ id, title, status }) => ({ id, title, status })) };
  }
  const plan = useSessions.getState().plans[sessionId];
  if (!plan) throw 'no plan in this chat';
  const stepId = String(args.step_id ?? '');
  const status = String(args.status ?? '');
  if (!['todo', 'doing', 'done', 'skipped'].includes(status)) throw `unknown status: ${status}`;
  const at = plan.steps.findIndex((s) => s.id === stepId);
  if (at < 0) throw `unknown step: ${stepId}`;
  const steps = plan.steps.map((s, n) => (n === at ? { ...s, status: status as Plan['steps'][number]['status'], detail: typeof args.detail === 'string' ? args.detail : s.detail } : s));
  if (status === 'done' || status === 'skipped') {
    const next = steps.findIndex((s, n) => n > at && s.status === 'todo');
    if (next >= 0) steps[next] = { ...steps[next], status: 'doing' };
  }
  setPlan(sessionId, { ...plan, steps });
  return { ok: true, steps: steps.map(({ id, title, status: st }) => ({ id, title, status: st })) };
}

async function readPrevious(path: string): Promise<Preview> {
  // A pipe or a device is never read (the back end refuses it too, without waiting on it).
  let size: number | undefined;
  try {
    const info = (await deps.invoke('plugin:fs|stat', { path })) as { isFile?: unknown; size?: unknown } | null;
    if (info && typeof info === 'object') {
      if (info.isFile === false) return { previous: null, state: 'not-file' };
      if (typeof info.size === 'number') size = info.size;
    }
  } catch {
    // not known from the page: the read below says what it can
  }
  try {
    const text = await deps.invoke('plugin:fs|read_text_file', { path, options: { maxBytes: PREVIEW_READ_BYTES } });
    if (typeof text === 'string') return { previous: text, state: 'exists', ...(size !== undefined && size > PREVIEW_READ_BYTES ? { size } : {}) };
  } catch {
    // not readable from the page: maybe new, maybe outside the page's file scope
  }
  try {
    const exists = await deps.invoke('plugin:fs|exists', { path });
    if (exists === false) return { previous: null, state: 'new' };
  } catch {
    // unknown
  }
  return { previous: null, state: 'unknown' };
}

async function runAction(turn: RunningTurn, spec: ActionSpec, call: ToolCallRef, preview: Preview): Promise<string> {
  if (isKilled()) return asText({ error: KILL_SWITCH_ON });
  let args: Record<string, unknown>;
  try {
    args = mapVerbArgs(spec, parseToolArguments(call.function.arguments));
  } catch (e) {
    const msg = e instanceof ToolArgsError || e instanceof SyntaxError ? e.message : errText(e);
    notice(turn.sessionId, `${spec.verb}: ${msg}`, 'warn');
    return asText({ error: `invalid arguments: ${msg}` });
  }
  const { previous, state: previousState, size: previousSize } = preview;
  const cardId = `card_${Math.random().toString(36).slice(2, 10)}_${Date.now().toString(36)}`;
  appendItem(turn.sessionId, { kind: 'approval', id: newItemId(), turnId: turn.id, cardId });
  const decision = await requestApproval({
    id: cardId,
    sessionId: turn.sessionId,
    turnId: turn.id,
    askedBy: turn.userText,
    verb: spec.verb,
    category: spec.category,
    risk: spec.risk,
    command: spec.command,
    args,
    commandLine: commandLine(spec.verb, args),
    path: actionPath(spec.verb, args),
    cwd: typeof args.cwd === 'string' ? args.cwd : null,
    content: typeof args.content === 'string' ? args.content : typeof args.text === 'string' ? args.text : null,
    previous,
    previousState,
    ...(previousSize !== undefined ? { previousSize } : {}),
  });
  if (decision.kind === 'stopped') return asText({ status: 'stopped', error: decision.why });
  void rememberDecision(turn, spec, args, decision.kind === 'approve' ? 'approve' : 'reject');
  if (decision.kind === 'reject') {
    return asText({ status: 'rejected', message: 'The user rejected this action.', ...(decision.reason ? { reason: decision.reason } : {}) });
  }
  if (isKilled() || turn.cancelled) {
    const why = isKilled() ? STOPPED_BY_KILL_SWITCH : (turn.why ?? STOPPED_BY_CANCEL);
    finishCard(cardId, { stopped: why });
    return asText({ status: 'stopped', error: why });
  }
  const since = Date.now();
  // Whatever the action answers once the kill switch is on, the card never says it was done: the
  // switch is what the user last asked for (the answer and the journal row stay on the card).
  const stoppedByKillSwitch = () => isKilled() || turn.why === STOPPED_BY_KILL_SWITCH;
  try {
    const answer = await deps.invoke(spec.command, { a: { ...args, token: decision.token } });
    const card = cardById(cardId);
    const journal = card ? await findJournalRow(card, since) : null;
    const a = answer as { ok?: unknown; error?: unknown } | null;
    const failed = !!a && typeof a === 'object' && a.ok === false;
    const error = failed && typeof a?.error === 'string' ? a.error : undefined;
    finishCard(cardId, { answer, journal, failed, error, ...(stoppedByKillSwitch() ? { stopped: STOPPED_BY_KILL_SWITCH } : {}) });
    return asText(answer);
  } catch (e) {
    const text = errText(e);
    noteRefusal(text);
    const card = cardById(cardId);
    const journal = card ? await findJournalRow(card, since) : null;
    // The back end ended it (or refused it) because the switch came on.
    const killed = KILL_SWITCH_PATTERN.test(text) || stoppedByKillSwitch();
    finishCard(cardId, { error: text, journal, failed: true, ...(killed ? { stopped: STOPPED_BY_KILL_SWITCH } : {}) });
    return asText({ error: text });
  }
}

// An approval or a rejection is remembered as the user's stance on the thing acted on, so later
// turns are warned about actions the user tends to refuse.
async function rememberDecision(turn: RunningTurn, spec: ActionSpec, args: Record<string, unknown>, position: 'approve' | 'reject'): Promise<void> {
  if (metaOf(turn.sessionId)?.private) return;
  const entity = actionEntity(spec.verb, args);
  if (!entity) return;
  const s = deps.getSettings();
  const gist = `${position === 'approve' ? 'approved' : 'rejected'} ${spec.verb} on ${entity}`;
  const kind = spec.category === 'file_ops' ? 'file' : spec.category === 'run_command' ? 'command' : spec.category === 'service_control' ? 'service' : 'tool';
  try {
    await deps.ingestTurn(
      { session_id: turn.sessionId, ts: new Date().toISOString(), surface: SURFACE, provider: s.provider || 'system', model: s.model || 'approval', user_gist: gist, intent: 'build' },
      {
        turn_gist: gist,
        mentions: [{ name: entity, kind }],
        relations: [],
        stance_signals: [{ topic: `${APPROVAL_STANCE_PREFIX}${entity}`, position, polarity: APPROVAL_STANCE_POLARITY }],
      },
    );
  } catch (e) {
    console.warn('[chat] approval stance not stored', e);
  }
}

export type { StreamToolCall };
