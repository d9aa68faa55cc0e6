// The back end's streamed relay for model requests: `llm_stream_open` sends the request and passes
// the answer's bytes to the page as "llm:stream" events ({id, status} once, then {id, chunk} per
// arrival) and answers {id, status, cancelled} when the stream has ended; `llm_stream_cancel`
// closes the connection.
import { invoke, listen, type BridgeEvent } from '../bridge';

export const STREAM_OPEN_COMMAND = 'llm_stream_open';
export const STREAM_CANCEL_COMMAND = 'llm_stream_cancel';
export const STREAM_EVENT = 'llm:stream';
// After the answer, events still on their way (browser mode sends them on another connection)
// are waited for until none has come for this long, and no longer than the cap.
export const STREAM_QUIET_MS = 60;
export const STREAM_SETTLE_CAP_MS = 1000;


export interface StreamRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface StreamSink {
  status(code: number): void;
  chunk(text: string): void;
  // True once the content said it is complete; then no late event is waited for.
  complete(): boolean;
}

export interface StreamEnd {
  status: number;
  cancelled: boolean;
}

export interface StreamHandle {
  id: string;
  done: Promise<StreamEnd>;
  cancel(): Promise<boolean>;
}

let seq = 0;
export function newStreamId(): string {
  seq = (seq + 1) % 1_000_000;
  const rand = Math.random().toString(36).slice(2, 10);
  return `chat_${Date.now().toString(36)}_${seq}_${rand}`;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function openStream(req: StreamRequest, sink: StreamSink): StreamHandle {
  const id = newStreamId();
  let lastEvent = Date.now();
  let sawStatus = false;
  const unlisten = listen(STREAM_EVENT, (e: BridgeEvent<unknown>) => {
    const p = e.payload as { id?: unknown; status?: unknown; chunk?: unknown } | null;
    if (!p || p.id !== id) return;
    lastEvent = Date.now();
    if (typeof p.chunk === 'string') sink.chunk(p.chunk);
    else if (typeof p.status === 'number' && !sawStatus) {
      sawStatus = true;
      sink.status(p.status);
    }
  });
  const done = (async (): Promise<StreamEnd> => {
    try {
      let ans: { status?: unknown; cancelled?: unknown } | null;
      try {
        ans = (await invoke(STREAM_OPEN_COMMAND, { id, url: req.url, headers: req.headers, body: req.body })) as {
          status?: unknown;
          cancelled?: unknown;
        } | null;
      } catch (e) {
        // The kill switch ends an open stream with its own refusal: the turn was stopped, not broken.
        const text = e instanceof Error ? e.message : String(e);
        if (sawStatus && text.includes('(kill switch)')) return { status: 0, cancelled: true };
        throw e;
      }
      const status = typeof ans?.status === 'number' ? ans.status : 0;
      if (!sawStatus && status) {
        sawStatus = true;
        sink.status(status);
      }
      const started = Date.now();
      while (!sink.complete() && Date.now() - started < STREAM_SETTLE_CAP_MS) {
        if (Date.now() - Math.max(lastEvent, started) >= STREAM_QUIET_MS) break;
        await sleep(STREAM_QUIET_MS / 3);
      }
      return { status, cancelled: ans?.cancelled === true };
    } finally {
      unlisten();
    }
  })();
  return {
    id,
    done,
    cancel: async () => {
      const ans = (await invoke(STREAM_CANCEL_COMMAND, { id })) as { cancelled?: unknown } | null;
      return ans?.cancelled === true;
    },
  };
}
