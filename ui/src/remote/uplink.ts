// Session events uploaded in order to the account service, with retries and an owner check.
import { joinUrl } from '../sync/base64';

export const ERR_MISSING = 'missing session_id or authBearer';
export const ERR_NO_TYPE = 'event_type required';
export const ERR_OWNER_CONFLICT = 'session_owned_by_other';
export const MAX_FAILURES = 5;
export const RETRY_BASE_MS = 500;
export const RETRY_CAP_MS = 40000;
export const FLUSH_POLL_MS = 50;

export interface UplinkConfig {
  backendUrl: string;
  sessionId: string;
  authBearer: string;
  ownerId?: string | null;
  turnId?: string | null;
  fetch?: typeof fetch;
}

export type PostResult =
  | { ok: true; seq?: unknown }
  | {
      ok: false;
      status?: number;
      error: string;
      ownerConflict?: { held_by: unknown; expires_at: unknown };
    };

const cut = (s: string) => s.slice(0, 200);

export function eventUrl(backendUrl: string, sessionId: string): string {
  return joinUrl(backendUrl, `/tarvo/session/${encodeURIComponent(sessionId)}/event`);
}

export async function postSessionEvent(cfg: UplinkConfig, eventType: string, payload: unknown): Promise<PostResult> {
  if (!cfg.sessionId || !cfg.authBearer) return { ok: false, error: ERR_MISSING };
  if (!eventType) return { ok: false, error: ERR_NO_TYPE };
  try {
    const res = await (cfg.fetch ?? fetch)(eventUrl(cfg.backendUrl, cfg.sessionId), {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        Authorization: `Bearer ${cfg.authBearer}`,
        'X-TRV-Token': cfg.authBearer,
      },
      body: JSON.stringify({
        event_type: eventType,
        payload: payload ?? null,
        owner_id: cfg.ownerId ?? null,
        turn_id: cfg.turnId ?? null,
      }),
    });
    if (res.status === 409) {
      let body: Record<string, unknown> = {};
      try {
        const v: unknown = await res.json();
        if (v && typeof v === 'object') body = v as Record<string, unknown>;
      } catch {
        // An unreadable body counts as empty.
      }
      const d = (body.detail && typeof body.detail === 'object' ? body.detail : body) as Record<string, unknown>;
      return {
        ok: false,
        status: 409,
        error: ERR_OWNER_CONFLICT,
        ownerConflict: { held_by: d.held_by ?? null, expires_at: d.expires_at ?? null },
      };
    }
    if (!res.ok) return { ok: false, status: res.status, error: cut(await res.text().catch(() => '')) };
    let seq: unknown;
    try {
      seq = ((await res.json()) as Record<string, unknown> | null)?.seq;
    } catch {
      seq = undefined;
    }
    return seq === undefined ? { ok: true } : { ok: true, seq };
  } catch (e) {
    return { ok: false, error: cut(e instanceof Error ? e.message : String(e)) };
  }
}

export function retryDelayMs(consecutiveFailures: number): number {
  return Math.min(RETRY_CAP_MS, RETRY_BASE_MS * 3 ** Math.min(4, consecutiveFailures - 1));
}

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class UplinkQueue {
  private queue: { type: string; payload: unknown }[] = [];
  private pumping = false;
  private consecutiveFailures = 0;
  private paused = false;
  private lastError: string | null = null;

  constructor(
    private readonly cfg: UplinkConfig,
    private readonly onIdle?: () => unknown,
    private readonly sleep: (ms: number) => Promise<void> = realSleep,
  ) {}

  push(type: string, payload: unknown): void {
    if (this.paused) return;
    this.queue.push({ type, payload });
    if (!this.pumping) void this.pump();
  }

  async flush(timeoutMs = 10000): Promise<void> {
    const end = Date.now() + timeoutMs;
    while (this.queue.length > 0 && Date.now() < end) await this.sleep(FLUSH_POLL_MS);
  }

  stats(): { queued: number; failures: number; paused: boolean; lastError: string | null } {
    return { queued: this.queue.length, failures: this.consecutiveFailures, paused: this.paused, lastError: this.lastError };
  }

  private async pump(): Promise<void> {
    this.pumping = true;
    try {
      while (this.queue.length > 0 && !this.paused) {
        const ev = this.queue[0];
        const r = await postSessionEvent(this.cfg, ev.type, ev.payload);
        if (r.ok) {
          this.queue.shift();
          this.consecutiveFailures = 0;
          this.lastError = null;
          continue;
        }
        this.lastError = r.error || `HTTP ${r.status}`;
        if (r.status === 409) {
          this.paused = true;
          this.queue = [];
          break;
        }
        this.consecutiveFailures++;
        if (this.consecutiveFailures >= MAX_FAILURES) {
          this.paused = true;
          break;
        }
        await this.sleep(retryDelayMs(this.consecutiveFailures));
      }
    } finally {
      this.pumping = false;
    }
    if (this.queue.length === 0) {
      try {
        await this.onIdle?.();
      } catch {
        // The owner's idle hook failing changes nothing here.
      }
    }
  }
}
