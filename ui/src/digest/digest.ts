// After each finished turn: a model distils the turn into a structured digest, which the memory
// store takes together with the turn; every fifth stored digest of a session also stores a short
// session summary.
import { getSettings } from '../settings';
import type { DigestPayload, TurnRecord } from '../memory/client';
import { DIGEST_JSON_SCHEMA, DIGEST_RETRY_SUFFIX, DIGEST_SYSTEM_PROMPT, SESSION_SUMMARY_SYSTEM_PROMPT } from './prompt';

export interface TurnToDigest {
  private?: boolean;
  user_text: string;
  assistant_text: string;
  session_id: string;
  surface: string;
  ts: string;
  token_in?: number;
  token_out?: number;
}

export const DIGEST_TEXT_MAX = 4000;
export const DIGEST_TEMPERATURE = 0.1;
export const DIGEST_MAX_TOKENS = [700, 500] as const;
export const SUMMARY_EVERY = 5;
export const SUMMARY_ROWS = 10;
export const SUMMARY_ROW_MAX = 400;
export const SUMMARY_TEMPERATURE = 0.2;
export const SUMMARY_MAX_TOKENS = 250;
export const SUMMARY_MAX = 800;
export const SUMMARY_GIST_MAX = 200;
export const SUMMARY_PROVIDER = 'system';
export const SUMMARY_MODEL = 'session_summary';
export const SUMMARY_SURFACE = 'chat';
export const SUMMARY_TOPIC_PREFIX = 'session_summary_';
export const SUMMARY_TOPIC_DELTA = 0.05;
// The store raises a stance only for this polarity.
export const SUPPORTING_POLARITY = 'supporting';
export const RAISING_POLARITIES: ReadonlySet<string> = new Set(['reinforce', 'new']);

// The JSON text inside a model answer: a ```json fence, else any fence, else the outermost braces,
// else the whole text.
export function extractJson(text: string): string {
  const tagged = /```json\s*([\s\S]*?)```/i.exec(text);
  if (tagged) return tagged[1].trim();
  const fenced = /```([\s\S]*?)```/.exec(text);
  if (fenced) return fenced[1].trim();
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  if (first !== -1 && last > first) return text.slice(first, last + 1);
  return text;
}

// A usable digest: an object with a text turn_gist and a list of mentions.
export function parseDigest(text: string): DigestPayload | null {
  let v: unknown;
  try {
    v = JSON.parse(extractJson(text));
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const d = v as Record<string, unknown>;
  if (typeof d.turn_gist !== 'string' || !Array.isArray(d.mentions)) return null;
  return d as DigestPayload;
}

// Two things the store would get wrong as the model writes them: "reinforce"/"new" stances would
// lower the stance (the store raises only "supporting"), and a loose-end hint without action or
// topic would make the store refuse the whole turn.
export function prepareDigest(d: DigestPayload): DigestPayload {
  const out: DigestPayload = { ...d };
  if (Array.isArray(d.stance_signals)) {
    out.stance_signals = d.stance_signals.map((s) =>
      s && typeof s === 'object' && RAISING_POLARITIES.has(s.polarity) ? { ...s, polarity: SUPPORTING_POLARITY } : s,
    );
  }
  if ('loose_end_hint' in d) {
    const h = d.loose_end_hint as Record<string, unknown> | null | undefined;
    const complete = !!h && typeof h === 'object' && !Array.isArray(h) && typeof h.action === 'string' && !!h.action && typeof h.topic === 'string' && !!h.topic;
    if (!complete) out.loose_end_hint = null;
  }
  return out;
}

const sessionCounts = new Map<string, number>();

async function oneShot() {
  return (await import('../models/oneshot')).oneShotQuery;
}

export async function digestTurn(turn: TurnToDigest): Promise<void> {
  if (turn.private) return;
  const s = getSettings();
  const provider = s.digestProvider || s.provider;
  const model = s.digestModel || s.model;
  const userPrompt = JSON.stringify({
    user_msg: (turn.user_text ?? '').slice(0, DIGEST_TEXT_MAX),
    assistant_msg: (turn.assistant_text ?? '').slice(0, DIGEST_TEXT_MAX),
    schema_hint: DIGEST_JSON_SCHEMA,
  });
  const query = await oneShot();
  let digest: DigestPayload | null = null;
  for (let attempt = 0; attempt < 2 && !digest; attempt++) {
    const r = await query({
      systemPrompt: attempt === 0 ? DIGEST_SYSTEM_PROMPT : `${DIGEST_SYSTEM_PROMPT}\n\n${DIGEST_RETRY_SUFFIX}`,
      userPrompt,
      temperature: DIGEST_TEMPERATURE,
      maxTokens: DIGEST_MAX_TOKENS[attempt],
    });
    if (r.ok && r.text) digest = parseDigest(r.text);
  }
  if (!digest) return;

  const record: TurnRecord = {
    session_id: turn.session_id,
    surface: turn.surface,
    ts: turn.ts,
    user_gist: typeof digest.user_gist === 'string' ? digest.user_gist : digest.turn_gist,
    provider,
    model,
    private: false,
    project_id: s.workspaceFolder || null,
  };
  if (digest.assistant_gist !== undefined) record.assistant_gist = digest.assistant_gist as string;
  if (digest.intent !== undefined) record.intent = digest.intent as string;
  if (digest.outcome !== undefined) record.outcome = digest.outcome as string;
  if (turn.token_in !== undefined) record.token_in = turn.token_in;
  if (turn.token_out !== undefined) record.token_out = turn.token_out;

  const { ingestTurn } = await import('../memory/client');
  await ingestTurn(record, prepareDigest(digest));

  const n = (sessionCounts.get(turn.session_id) ?? 0) + 1;
  sessionCounts.set(turn.session_id, n);
  if (n % SUMMARY_EVERY === 0) void writeSessionSummary(turn.session_id).catch(() => {});
}

export function summaryTranscript(rows: ReadonlyArray<{ kind: string; content: string }>): string {
  return rows
    .slice(-SUMMARY_ROWS)
    .filter((r) => r.kind === 'user' || r.kind === 'assistant')
    .map((r) => `${r.kind === 'user' ? 'USER' : 'ASSISTANT'}: ${String(r.content ?? '').slice(0, SUMMARY_ROW_MAX)}`)
    .join('\n');
}

async function writeSessionSummary(sessionId: string): Promise<void> {
  const s = getSettings();
  if (s.sessionId !== sessionId) return;
  const text = summaryTranscript(s.rows);
  if (!text) return;
  const r = await (await oneShot())({
    systemPrompt: SESSION_SUMMARY_SYSTEM_PROMPT,
    userPrompt: text,
    temperature: SUMMARY_TEMPERATURE,
    maxTokens: SUMMARY_MAX_TOKENS,
  });
  if (!r.ok || !r.text.trim()) return;
  const summary = r.text.trim().slice(0, SUMMARY_MAX);
  const { ingestTurn } = await import('../memory/client');
  await ingestTurn(
    {
      session_id: sessionId,
      surface: SUMMARY_SURFACE,
      ts: new Date().toISOString(),
      assistant_gist: summary,
      token_in: 0,
      token_out: 0,
      provider: SUMMARY_PROVIDER,
      model: SUMMARY_MODEL,
      private: false,
    },
    {
      turn_gist: `Session summary (${sessionId.slice(0, 8)}): ${summary.slice(0, SUMMARY_GIST_MAX)}`,
      mentions: [],
      relations: [],
      stance_signals: [],
      topic_advances: [{ topic: SUMMARY_TOPIC_PREFIX + sessionId.slice(0, 12), delta: SUMMARY_TOPIC_DELTA }],
      loose_end_hint: null,
    },
  );
}
