// One chat turn: memory context before the request (pre-warm pair, stance block), the request
// streamed through the back end's relay, tool calls carried out (memory at once, gated actions
// through approval cards), results handed back until the model answers without a tool call or the
// round limit is hit; then the turn goes to memory unless the session is private.
import { setSettings } from '../settings';
import { cardById, KILL_SWITCH_ON, stopPending, stoppedCardSays, STOPPED_BY_CANCEL, STOPPED_BY_KILL_SWITCH, type ApprovalCard } from './approvals';
import { previewFor, runAction, type Preview } from './actionTools';
import { runPlanTool } from './planTools';
import { runPluginTool } from './pluginTools';
import { actionRan } from './rollback';
import { attachedText, resolveEndpoint, type ContentPart, type ModelMessage, type ToolCallRef, type UserContent } from './providers';
import { appendItem, itemsOf, truncateItems, metaOf, newItemId, setRunning, setStreamingText, updateItem, useSessions, type Attachment, type ChatItem } from './sessions';
import type { StreamToolCall } from './sse';
import { streamOnce } from './streaming';
import { buildToolset, parseToolArguments, type ActionSpec, type PlannerContext, type Toolset } from './tools';
import { asText, deps, errText, isKilled, noteRefusal, notice, SURFACE, type RunningTurn } from './turnContext';

export const MAX_TOOL_ROUNDS = 8;
export const HISTORY_MESSAGES = 20;
export const BASE_SYSTEM_PROMPT = [
  "You are Velmo, an assistant working on the user's own computer.",
  'Answer in Markdown. You can look things up in the user\'s memory with the memory tools, and act on the machine with the action tools; every action is shown to the user as an approval card first, and you get the result or the user\'s rejection back.',
  'Propose an action only when it helps with what the user asked. If an action is rejected, do not repeat it; take the reason into account.',
].join('\n');
export { KILL_SWITCH_ON };
// The parts of a turn name their own texts and limits; the chat reaches them here too.
export { APPROVAL_STANCE_POLARITY, APPROVAL_STANCE_PREFIX } from './actionTools';
export { pluginHttpFailed, pluginNoEndpoint, pluginNoNetwork, pluginRuntimeMissing, pluginToolGone } from './pluginTools';
export { STREAM_REDRAW_MS, STREAM_SAVE_MS } from './streaming';
export { isKilled, KILL_SWITCH_PATTERN, SURFACE, TOOL_RESULT_MAX } from './turnContext';
export const TURN_BUSY = 'A reply is still being written in this chat.';
export const roundsLimitNotice = (n: number) => `Stopped after ${n} rounds of tool calls without a final answer. Ask again to continue.`;
export const PRIVATE_NO_MEMORY = 'This chat is private: nothing is written to memory.';
// How model servers say that a model takes no tools (Ollama: "… does not support tools").
export const NO_TOOLS_PATTERN = /does not support tools|tools? (?:are|is) not supported|tool use is not supported|unsupported parameter:? *'?tools/i;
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

// The chat's turns: those running, by id, and the stored ones still being digested, by session and
// time (a replaced one is taken back once it is stored).
class ChatTurns {
  private readonly running = new Map<string, RunningTurn>();
  private readonly digesting = new Map<string, Promise<void>>();

  add(turn: RunningTurn): void {
    this.running.set(turn.id, turn);
  }
  get(turnId: string): RunningTurn | undefined {
    return this.running.get(turnId);
  }
  delete(turnId: string): void {
    this.running.delete(turnId);
  }
  all(): RunningTurn[] {
    return [...this.running.values()];
  }
  digest(sessionId: string, ts: string): Promise<void> | undefined {
    return this.digesting.get(ChatTurns.key(sessionId, ts));
  }
  // Keeps `digest` until it settles.
  digestStarted(sessionId: string, ts: string, digest: Promise<void>): void {
    const key = ChatTurns.key(sessionId, ts);
    this.digesting.set(key, digest.finally(() => this.digesting.delete(key)));
  }
  private static key(sessionId: string, ts: string): string {
    return `${sessionId}\n${ts}`;
  }
}

const turns = new ChatTurns();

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
  turns.add(turn);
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


// The replaced question leaves memory as it leaves the chat. One still being digested is taken
// back once stored; the next turn does not wait for that digest.
function forgetReplaced(sessionId: string, ts: string): Promise<void> {
  const forget = () =>
    deps.forgetTurn(sessionId, ts).then(
      () => undefined,
      (e) => notice(sessionId, memoryKeepsReplaced(errText(e)), 'warn'),
    );
  const pending = turns.digest(sessionId, ts);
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
  await Promise.all(turns.all().map((t) => stopTurn(t, why)));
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
  const digest = deps
    .digestTurn({ private: false, user_text: turn.userText, assistant_text: reply, session_id: turn.sessionId, surface: SURFACE, ts })
    .catch((e) => console.warn('[chat] turn digest failed', e));
  turns.digestStarted(turn.sessionId, ts, digest);
  void deps.fireSelfCritique(reply, turn.userText).catch(() => {});
}

// Carries out one tool call and answers the text that goes back to the model.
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

export type { StreamToolCall };
