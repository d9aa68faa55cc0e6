// The remote-session command inbox: a server-sent event stream read with its own rules.
// - Events end at "\n\n" only (a CRLF stream never splits; the service sends LF).
// - The first "data:" line of an event is its data; further data lines are ignored.
// - Commands addressed to another session or sent by another user are dropped.
import { joinUrl, tokenUserId } from '../sync/base64';

export const BACKOFF_MS: readonly number[] = [1000, 3000, 8000, 20000, 60000];
export const RECONNECT_AFTER_END_MS = 1000;
export const MAX_MESSAGE_CHARS = 32000;
export const REMOTE_KINDS = ['send_message', 'cancel', 'switch_pack', 'reload'] as const;
export const authFailedReason = (status: number) => `auth failed (HTTP ${status})`;
export const fatalReason = (text: string) => `fatal: ${text.slice(0, 200)}`;

export type RemoteKind = (typeof REMOTE_KINDS)[number];

export interface RemoteCommand {
  command_id: string;
  session_id: string;
  from_user_id: string;
  kind: RemoteKind;
  payload: Record<string, unknown>;
}

export interface InboxOptions {
  backendUrl: string;
  sessionId: string;
  authBearer: string;
  onCommand: (cmd: RemoteCommand) => unknown;
  onTransportError?: (err: unknown, delayMs: number) => void;
  onClose?: (reason: string) => void;
  fetch?: typeof fetch;
  // Waits; injectable so tests need no real time.
  sleep?: (ms: number) => Promise<void>;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function isRemoteCommand(v: unknown): v is RemoteCommand {
  if (!v || typeof v !== 'object') return false;
  const c = v as Record<string, unknown>;
  if (!nonEmpty(c.command_id) || !nonEmpty(c.session_id) || !nonEmpty(c.from_user_id)) return false;
  if (!REMOTE_KINDS.includes(c.kind as RemoteKind)) return false;
  const p = c.payload;
  if (!p || typeof p !== 'object' || Array.isArray(p)) return false;
  const payload = p as Record<string, unknown>;
  if (c.kind === 'send_message') {
    const t = payload.text;
    if (typeof t !== 'string' || t.trim() === '' || t.length > MAX_MESSAGE_CHARS) return false;
  }
  if (c.kind === 'switch_pack' && !nonEmpty(payload.pack_id)) return false;
  return true;
}

// Splits complete events off the front of the buffer; returns their data texts and the rest.
export function takeEvents(buffer: string): { data: string[]; rest: string } {
  const data: string[] = [];
  let rest = buffer;
  let at: number;
  while ((at = rest.indexOf('\n\n')) >= 0) {
    const event = rest.slice(0, at);
    rest = rest.slice(at + 2);
    const line = event.split('\n').find((l) => l.startsWith('data:'));
    const text = line === undefined ? '' : line.slice(5).trim();
    if (text) data.push(text);
  }
  return { data, rest };
}

export function streamUrl(backendUrl: string, sessionId: string): string {
  return joinUrl(backendUrl, `/remote/session/${encodeURIComponent(sessionId)}/stream`);
}

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function startRemoteInbox(opts: InboxOptions): () => void {
  let stopped = false;
  const doFetch = opts.fetch ?? fetch;
  const sleep = opts.sleep ?? realSleep;
  const userId = tokenUserId(opts.authBearer);

  const accepts = (cmd: RemoteCommand) => cmd.session_id === opts.sessionId && userId !== null && cmd.from_user_id === userId;

  async function handle(text: string): Promise<void> {
    let v: unknown;
    try {
      v = JSON.parse(text);
    } catch {
      return;
    }
    if (!isRemoteCommand(v) || !accepts(v)) return;
    try {
      await opts.onCommand(v);
    } catch {
      // A failing handler does not stop the inbox.
    }
  }

  async function loop(): Promise<void> {
    let failures = 0;
    const backOff = async (err: unknown) => {
      const delay = BACKOFF_MS[Math.min(failures, BACKOFF_MS.length - 1)];
      failures++;
      opts.onTransportError?.(err, delay);
      await sleep(delay);
    };
    while (!stopped) {
      let res: Response;
      try {
        res = await doFetch(streamUrl(opts.backendUrl, opts.sessionId), {
          method: 'GET',
          headers: {
            Accept: 'text/event-stream',
            Authorization: `Bearer ${opts.authBearer}`,
            'X-TRV-Token': opts.authBearer,
          },
        });
      } catch (err) {
        if (stopped) return;
        await backOff(err);
        continue;
      }
      if (res.status === 401 || res.status === 403) {
        opts.onClose?.(authFailedReason(res.status));
        return;
      }
      if (!res.ok || !res.body) {
        await backOff(new Error(`HTTP ${res.status}`));
        continue;
      }
      failures = 0;
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (stopped) return;
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          const { data, rest } = takeEvents(buffer);
          buffer = rest;
          for (const d of data) await handle(d);
        }
      } finally {
        try {
          reader.releaseLock();
        } catch {
          // Already released.
        }
      }
      if (stopped) return;
      await sleep(RECONNECT_AFTER_END_MS);
    }
  }

  loop().catch((err: unknown) => {
    opts.onClose?.(fatalReason(err instanceof Error ? err.message : String(err)));
  });
  return () => {
    stopped = true;
  };
}
