// Action tools: a gated action the model asks for becomes an approval card (with what a file write
// would replace, for its diff); once approved it runs with the card's one-off token, and the
// user's decision is remembered as a stance.
import { isNativeShell } from '../bridge';
import {
  cardById,
  findJournalRow,
  finishCard,
  KILL_SWITCH_ON,
  PREVIEW_READ_BYTES,
  requestApproval,
  STOPPED_BY_CANCEL,
  STOPPED_BY_KILL_SWITCH,
  STORED_TEXT_MAX,
  type ApprovalCard,
} from './approvals';
import { loneSurrogateText } from './cardTexts';
import { contentFacts } from './content';
import type { ToolCallRef } from './providers';
import { appendItem, metaOf, newItemId } from './sessions';
import {
  actionEntity,
  actionPath,
  commandLine,
  mapVerbArgs,
  parseToolArguments,
  ToolArgsError,
  type ActionSpec,
  type Toolset,
} from './tools';
import { asText, deps, errText, isKilled, KILL_SWITCH_PATTERN, noteRefusal, notice, SURFACE, type RunningTurn } from './turnContext';

export const APPROVAL_STANCE_PREFIX = 'approval:*:';
export const APPROVAL_STANCE_POLARITY = 'supporting';

// `size`: the file's size when `previous` holds only its beginning.
export type Preview = { previous: string | null; state: ApprovalCard['previousState']; size?: number };

// What a file write would replace, for the card's diff.
export async function previewFor(toolset: Toolset, call: ToolCallRef): Promise<Preview> {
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

async function readPrevious(path: string): Promise<Preview> {
  // In a browser the page reads no files: nothing to ask, and nothing to claim about the file.
  if (!isNativeShell()) return { previous: null, state: 'browser' };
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

// The first half of a surrogate pair standing alone in any text of the arguments, with where it is
// ("content", "args[2]"). Such text has no UTF-8 form: the back end could never be given it.
export function loneSurrogate(v: unknown, at = 'the arguments'): { at: string; code: string } | null {
  if (typeof v === 'string') {
    const m = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.exec(v);
    return m ? { at, code: `U+${m[0].charCodeAt(0).toString(16).toUpperCase()}` } : null;
  }
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) {
      const found = loneSurrogate(v[i], `${at}[${i}]`);
      if (found) return found;
    }
  } else if (v && typeof v === 'object') {
    for (const [k, x] of Object.entries(v)) {
      const found = loneSurrogate(x, k);
      if (found) return found;
    }
  }
  return null;
}

export async function runAction(turn: RunningTurn, spec: ActionSpec, call: ToolCallRef, preview: Preview): Promise<string> {
  if (isKilled()) return asText({ error: KILL_SWITCH_ON });
  let args: Record<string, unknown>;
  try {
    args = mapVerbArgs(spec, parseToolArguments(call.function.arguments));
  } catch (e) {
    const msg = e instanceof ToolArgsError || e instanceof SyntaxError ? e.message : errText(e);
    notice(turn.sessionId, `${spec.verb}: ${msg}`, 'warn');
    return asText({ error: `invalid arguments: ${msg}` });
  }
  // Refused before any card: approving it could only fail, with a reason that is not the true one.
  const lone = loneSurrogate(args);
  if (lone) {
    const msg = loneSurrogateText(lone.at, lone.code);
    notice(turn.sessionId, `${spec.verb}: ${msg}`, 'warn');
    return asText({ error: `invalid arguments: ${msg}` });
  }
  const { previous, state: previousState, size: previousSize } = preview;
  const content = typeof args.content === 'string' ? args.content : typeof args.text === 'string' ? args.text : null;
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
    content,
    ...(content !== null && content.length > STORED_TEXT_MAX ? { contentSize: contentFacts(content) } : {}),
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
