// After an assistant reply: audit it against memory and warn when it contradicts what memory holds.
import { hooks } from './hooks';
import { SELF_CRITIQUE_SYSTEM_PROMPT } from './prompt';

export const CRITIQUE_MIN_REPLY = 40;
export const CRITIQUE_INTERVAL_MS = 60_000;
export const CRITIQUE_QUERY_MAX = 240;
export const CRITIQUE_MIN_EVIDENCE = 3;
export const CRITIQUE_GIST_MAX = 200;
export const CRITIQUE_USER_MAX = 500;
export const CRITIQUE_REPLY_MAX = 1500;
export const CRITIQUE_MAX_TOKENS = 120;
export const CRITIQUE_FLAG_MAX = 200;
export const CRITIQUE_TOAST_TITLE = 'Memory check flagged this response';
export const CRITIQUE_TOAST_MS = 12_000;
export const CRITIQUE_NOTE_TOPIC_PREFIX = 'self_critique_';
export const CRITIQUE_NOTE_PREFIX = 'Self-critique flagged: ';

let lastStart = Number.NEGATIVE_INFINITY;

// The flag in an audit answer, or null when the answer raises none.
export function critiqueFlag(text: string | null | undefined): string | null {
  const t = (text ?? '').trim();
  if (!t || /^ok$/i.test(t) || t.length > CRITIQUE_FLAG_MAX) return null;
  return t;
}

export async function fireSelfCritique(assistantText: string | null | undefined, userText: string | null | undefined): Promise<void> {
  if (!assistantText || assistantText.length < CRITIQUE_MIN_REPLY) return;
  const now = Date.now();
  if (now - lastStart < CRITIQUE_INTERVAL_MS) return;
  lastStart = now;
  try {
    const mem = await import('../memory/client');
    const user = userText ?? '';
    const ctx = await mem.contextFor(user.slice(0, CRITIQUE_QUERY_MAX), 5);
    if (!ctx) return;
    const entities = Array.isArray(ctx.recall?.entities) ? ctx.recall.entities : [];
    const entries: string[] = [];
    for (const e of entities.slice(0, 5)) {
      if (!e.name) continue;
      const ans = await mem.stance(e.name).catch(() => null);
      const positions = Array.isArray(ans?.positions) ? ans.positions : [];
      for (const p of positions.slice(0, 2)) {
        if ((p.evidence_count ?? 0) >= CRITIQUE_MIN_EVIDENCE) entries.push(`${e.name}=${p.position}`);
      }
    }
    if (!entities.length && !entries.length) return;
    const turns = Array.isArray(ctx.recall?.turns) ? ctx.recall.turns : [];
    const dossier = {
      entities: entities.slice(0, 5).map((e) => ({ name: e.name, kind: e.entity_kind ?? e.kind })),
      stances: entries,
      past_gists: turns.slice(0, 3).map((t) => (t.user_gist || t.assistant_gist || '').slice(0, CRITIQUE_GIST_MAX)),
    };
    const { oneShotQuery } = await import('../models/oneshot');
    const r = await oneShotQuery({
      systemPrompt: SELF_CRITIQUE_SYSTEM_PROMPT,
      userPrompt: JSON.stringify({
        user_msg: user.slice(0, CRITIQUE_USER_MAX),
        assistant_msg: assistantText.slice(0, CRITIQUE_REPLY_MAX),
        memory: dossier,
      }),
      temperature: 0,
      maxTokens: CRITIQUE_MAX_TOKENS,
    });
    if (!r.ok) return;
    const flag = critiqueFlag(r.text);
    if (!flag) return;
    hooks.toast.warn(CRITIQUE_TOAST_TITLE, { body: flag, ttlMs: CRITIQUE_TOAST_MS });
    await mem.note(CRITIQUE_NOTE_TOPIC_PREFIX + Date.now(), CRITIQUE_NOTE_PREFIX + flag, 'note').catch(() => {});
  } catch {
    // the audit is advisory: it ends silently
  }
}
