import { baseUrl, deps, errorMessage, installId, type UsageEntry } from './deps';

export const TELEMETRY_OPT_IN_KEY = 'velmo.telemetry.opt_in';
export const TELEMETRY_LAST_SUBMIT_KEY = 'velmo.telemetry.last_submit_ms';
export const TELEMETRY_VERSION = '1.8.57';
export const TELEMETRY_PATH = '/api/telemetry/submit';
export const WEEK_MS = 604_800_000;
export const TICK_FIRST_MS = 120_000;
export const TICK_EVERY_MS = 86_400_000;
export const MSG_OPT_IN = 'opt-in required';
export const MSG_NOT_DUE = 'next submission not yet due';
export const MSG_NO_AGGREGATE = 'failed to collect aggregate';

export interface TelemetryAggregate {
  install_id: string;
  version: string;
  window_days: number;
  turn_count: number;
  error_count: number;
  top_providers: { provider: string; count: number }[];
  avg_latency_ms: number | null;
  platform: string;
}

export function isOptedIn(): boolean {
  try {
    return deps().storage().getItem(TELEMETRY_OPT_IN_KEY) === '1';
  } catch {
    return false;
  }
}

export function setOptedIn(on: boolean): void {
  try {
    deps().storage().setItem(TELEMETRY_OPT_IN_KEY, on ? '1' : '0');
  } catch {
    // a refusing storage leaves the choice as it was
  }
}

export function aggregate(entries: readonly UsageEntry[], now: number, id: string, platform: string): TelemetryAggregate {
  const since = now - WEEK_MS;
  const kept = entries.filter((e) => Number(e.tsMs ?? e.ts ?? 0) >= since);
  const counts = new Map<string, number>();
  let sum = 0;
  let n = 0;
  for (const e of kept) {
    const p = e.provider || 'unknown';
    counts.set(p, (counts.get(p) ?? 0) + 1);
    if (typeof e.latencyMs === 'number' && Number.isFinite(e.latencyMs)) {
      sum += e.latencyMs;
      n += 1;
    }
  }
  // Map keeps first-occurrence order and sort is stable, so ties keep that order.
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([provider, count]) => ({ provider, count }));
  return {
    install_id: id,
    version: TELEMETRY_VERSION,
    window_days: 7,
    turn_count: kept.length,
    error_count: kept.filter((e) => Boolean(e.error)).length,
    top_providers: top,
    avg_latency_ms: n === 0 ? null : Math.round(sum / n),
    platform: platform || 'unknown',
  };
}

export async function previewNextPayload(): Promise<TelemetryAggregate | null> {
  try {
    const d = deps();
    await d.loadChatStore();
    let entries: UsageEntry[] = [];
    try {
      entries = await d.loadUsageEntries();
    } catch {
      entries = [];
    }
    return aggregate(Array.isArray(entries) ? entries : [], d.now(), installId(), d.navigator()?.platform ?? '');
  } catch {
    return null;
  }
}

export async function submitTelemetryIfDue(force = false): Promise<{ sent: boolean; msg: string }> {
  if (!isOptedIn()) return { sent: false, msg: MSG_OPT_IN };
  const d = deps();
  try {
    const now = d.now();
    const last = Number(d.storage().getItem(TELEMETRY_LAST_SUBMIT_KEY) ?? 0) || 0;
    if (!force && now - last < WEEK_MS) return { sent: false, msg: MSG_NOT_DUE };
    const agg = await previewNextPayload();
    if (!agg) return { sent: false, msg: MSG_NO_AGGREGATE };
    const res = await d.fetch((await baseUrl()) + TELEMETRY_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(agg),
      credentials: 'omit',
    });
    if (!res.ok) return { sent: false, msg: `HTTP ${res.status}` };
    d.storage().setItem(TELEMETRY_LAST_SUBMIT_KEY, String(now));
    return { sent: true, msg: `Sent · window ${agg.window_days}d · ${agg.turn_count} turns` };
  } catch (e) {
    return { sent: false, msg: errorMessage(e) };
  }
}

let tickerOn = false;
// The page's timers are called through wrappers: called as methods of another object, the
// browser's own setTimeout throws "Illegal invocation".
const pageTimers = {
  setTimeout: (fn: () => void, ms: number) => globalThis.setTimeout(fn, ms),
  setInterval: (fn: () => void, ms: number) => globalThis.setInterval(fn, ms),
};
export function installTelemetryTicker(timers: Pick<typeof globalThis, 'setTimeout' | 'setInterval'> | typeof pageTimers = pageTimers): void {
  if (tickerOn) return;
  tickerOn = true;
  timers.setTimeout(() => void submitTelemetryIfDue(), TICK_FIRST_MS);
  timers.setInterval(() => void submitTelemetryIfDue(), TICK_EVERY_MS);
}
