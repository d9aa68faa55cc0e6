// At start: check that the memory store answers and has not shrunk since the last run.
import { readJson, storageKey, writeJson } from '../settings/storage';
import { hooks } from './hooks';

export const STARTUP_STATS_KEY = storageKey('memory', 'startup_check.stats');
export const STARTUP_LAST_KEY = storageKey('memory', 'startup_check.last');
export const STARTUP_TAG = 'memory-check';
export const STARTUP_TOAST_MS = 12_000;
export const STARTUP_SLOW_MS = 2000;
export const STARTUP_SLOW_MIN_TURNS = 100;
export const SHRINK_TITLE = 'Memory data shrank vs last session';
export const FAIL_TITLE = "Memory subsystem didn't respond";
export const FAIL_BODY = 'Recall, tools, and cross-turn continuity will be degraded. Try restarting; if it persists, contact us.';
// No answer at all means the bridge is unreachable: that is a failure, not an empty store.
export const NO_STATS_ERROR = 'memory bridge unreachable';
export const FAIL_MESSAGE_MAX = 100;

export interface StartupCounts {
  turns: number;
  entities: number;
  topics: number;
}

export type StartupResult = ({ ok: true; latencyMs: number } & StartupCounts) | { ok: false; error: string };

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function previousCounts(): StartupCounts | null {
  const v = readJson<Record<string, unknown>>(STARTUP_STATS_KEY);
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  return { turns: count(v.turns), entities: count(v.entities), topics: count(v.topics) };
}

function messageOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function runMemoryStartupCheck(): Promise<StartupResult> {
  const started = Date.now();
  let answer: Record<string, unknown> | null;
  try {
    const { stats } = await import('../memory/client');
    answer = (await stats()) as Record<string, unknown> | null;
    if (!answer || typeof answer !== 'object') throw NO_STATS_ERROR;
  } catch (err) {
    const msg = messageOf(err);
    const latencyMs = Date.now() - started;
    hooks.addBreadcrumb(STARTUP_TAG, `FAIL ${msg.slice(0, FAIL_MESSAGE_MAX)}`);
    writeJson(STARTUP_LAST_KEY, { at: Date.now(), latencyMs, ok: false, err: msg });
    hooks.toast.push('err', FAIL_TITLE, { body: FAIL_BODY, ttlMs: STARTUP_TOAST_MS });
    return { ok: false, error: msg };
  }
  const latencyMs = Date.now() - started;
  const now: StartupCounts = { turns: count(answer.turns), entities: count(answer.entities), topics: count(answer.topics) };
  const prev = previousCounts();
  if (prev && (now.turns < prev.turns || now.entities < prev.entities || now.topics < prev.topics)) {
    hooks.addBreadcrumb(
      STARTUP_TAG,
      `data shrank vs last boot · turns ${prev.turns}→${now.turns} · entities ${prev.entities}→${now.entities}`,
    );
    hooks.toast.push('warn', SHRINK_TITLE, {
      body: `Previously ${prev.turns} turns · now ${now.turns}. This is unusual — screenshot Settings → Memory for us.`,
      ttlMs: STARTUP_TOAST_MS,
    });
  }
  if (latencyMs > STARTUP_SLOW_MS && now.turns > STARTUP_SLOW_MIN_TURNS) {
    hooks.addBreadcrumb(STARTUP_TAG, `slow boot ${latencyMs}ms with ${now.turns} turns`);
  }
  writeJson(STARTUP_STATS_KEY, now);
  writeJson(STARTUP_LAST_KEY, { at: Date.now(), latencyMs, ok: true });
  hooks.addBreadcrumb(STARTUP_TAG, `ok · ${now.turns}t/${now.entities}e/${now.topics}p · ${latencyMs}ms`);
  return { ok: true, ...now, latencyMs };
}
