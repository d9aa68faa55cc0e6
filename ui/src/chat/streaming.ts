// Streaming one model request: the reply shown as it arrives (redrawn now and then, and kept now
// and then so a crash loses at most the last seconds), the tool calls it asks for, and how it ended.
import { requestBody, type ChatEndpoint, type ModelMessage } from './providers';
import { setStreamingText, updateItem } from './sessions';
import { StreamDecoder, type StreamResult } from './sse';
import type { Toolset } from './tools';
import { deps, errText, type RunningTurn } from './turnContext';

export const STREAM_REDRAW_MS = 40;
export const STREAM_SAVE_MS = 2000;

export interface OnceResult extends StreamResult {
  cancelled: boolean;
}

export async function streamOnce(turn: RunningTurn, ep: ChatEndpoint, messages: ModelMessage[], toolset: Toolset, itemId: string): Promise<OnceResult> {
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
