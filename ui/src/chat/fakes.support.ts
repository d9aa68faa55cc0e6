// Test stand-ins for the chat: streamed answers in both wire formats, a scripted relay and the
// back end's action catalogue.
import type { StreamHandle, StreamRequest, StreamSink } from './relay';
import type { Capability } from './tools';

export const CATALOGUE: Capability[] = [
  ['open_app', 'WRITE', 'open_app', '{ "path": "absolute path to .exe/.app/binary", "args"?: ["..."], "cwd"?: "..." }'],
  ['run_command', 'WRITE', 'run_command', '{ "program": "powershell.exe|bash|node|...", "args": ["..."], "cwd"?: "...", "timeout_ms"?: 30000 }'],
  ['file_move', 'WRITE', 'file_ops', '{ "from": "abs path", "to": "abs path" }'],
  ['file_delete', 'WRITE', 'file_ops', '{ "path": "abs path" }'],
  ['file_write', 'WRITE', 'file_ops', '{ "path": "abs path", "content": "text", "append"?: false }'],
  ['kill_process', 'WRITE', 'kill_process', '{ "pid": 1234 }'],
  ['service_control', 'ADMIN', 'service_control', '{ "name": "service name", "verb": "start|stop|restart" }'],
  ['ui_click', 'WRITE', 'ui_control', '{ "name": "accessible label of button/link/menuitem", "role"?: "Button|Hyperlink|MenuItem|...", "class"?: "hint", "visible_only"?: true, "highlight"?: true, "highlight_duration_ms"?: 200 }'],
  ['ui_type', 'WRITE', 'ui_control', '{ "name": "accessible label of edit field", "text": "content to write", "role"?: "Edit|ComboBox", "capture_prior"?: true, "highlight"?: true }'],
  ['ui_select', 'WRITE', 'ui_control', '{ "name": "accessible label of list/tree/tab item", "role"?: "ListItem|TreeItem|TabItem", "highlight"?: true }'],
  ['ui_toggle', 'WRITE', 'ui_control', '{ "name": "accessible label of checkbox/toggle", "role"?: "CheckBox|Button", "highlight"?: true }'],
  ['ui_send_keys', 'WRITE', 'ui_control', `{ "keys": "sequence spec (literal chars · 'Ctrl+S' chords · '{Enter}' named keys · combine freely e.g. 'Ctrl+A{Delete}hello{Enter}')", "per_event_delay_ms"?: 5 }`],
].map(([verb, risk, category, args_schema]) => ({ verb, risk, category, args_schema, description: `${verb} description` }));

export const NOTES = [
  "Every action goes through user's approval card unless a matching scope grant is active.",
  'Emit ONLY verbs listed in capabilities. Never invent a verb.',
];

export interface ScriptedCall {
  id: string;
  name: string;
  args: string;
}

// An OpenAI-compatible stream: text pieces, then tool calls whose argument text comes in pieces.
export function openaiStream(text: string[], calls: ScriptedCall[] = [], argPieces = 3): string {
  const ev = (o: unknown) => `data: ${JSON.stringify(o)}\r\n\r\n`;
  let out = ev({ choices: [{ index: 0, delta: { role: 'assistant' } }] });
  for (const t of text) out += ev({ choices: [{ index: 0, delta: { content: t } }] });
  calls.forEach((c, index) => {
    out += ev({ choices: [{ index: 0, delta: { tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] } }] });
    const size = Math.max(1, Math.ceil(c.args.length / argPieces));
    for (let i = 0; i < c.args.length; i += size) {
      out += ev({ choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: c.args.slice(i, i + size) } }] } }] });
    }
  });
  out += ev({ choices: [{ index: 0, delta: {}, finish_reason: calls.length ? 'tool_calls' : 'stop' }] });
  return out + 'data: [DONE]\n\n';
}

export function anthropicStream(text: string[], calls: ScriptedCall[] = [], argPieces = 3): string {
  const ev = (name: string, o: unknown) => `event: ${name}\ndata: ${JSON.stringify(o)}\n\n`;
  let out = ev('message_start', { type: 'message_start', message: { id: 'msg_1', role: 'assistant', content: [] } });
  let index = 0;
  if (text.length) {
    out += ev('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
    out += ': keep-alive comment\n\n';
    out += ev('ping', { type: 'ping' });
    for (const t of text) out += ev('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: t } });
    out += ev('content_block_stop', { type: 'content_block_stop', index });
    index++;
  }
  for (const c of calls) {
    out += ev('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: c.id, name: c.name, input: {} } });
    const size = Math.max(1, Math.ceil(c.args.length / argPieces));
    for (let i = 0; i < c.args.length; i += size) {
      out += ev('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: c.args.slice(i, i + size) } });
    }
    out += ev('content_block_stop', { type: 'content_block_stop', index });
    index++;
  }
  out += ev('message_delta', { type: 'message_delta', delta: { stop_reason: calls.length ? 'tool_use' : 'end_turn' } });
  return out + ev('message_stop', { type: 'message_stop' });
}

export interface Reply {
  status?: number;
  chunks: string[];
  // Keep the stream open after the chunks until it is cancelled.
  hold?: boolean;
}

export interface FakeRelay {
  openStream(req: StreamRequest, sink: StreamSink): StreamHandle;
  requests: Array<StreamRequest & { json: Record<string, unknown> }>;
  cancelled: string[];
  // Resolves once a stream is being held open.
  holding(): Promise<void>;
}

// Answers each request with the next reply of the script (the last one repeats).
export function fakeRelay(script: Array<Reply | ((n: number) => Reply)>): FakeRelay {
  const requests: FakeRelay['requests'] = [];
  const cancelled: string[] = [];
  let holdWaiters: Array<() => void> = [];
  let n = 0;
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return {
    requests,
    cancelled,
    holding: () => new Promise((r) => holdWaiters.push(r)),
    openStream(req, sink) {
      const index = n++;
      const step = script[Math.min(index, script.length - 1)];
      const reply = typeof step === 'function' ? step(index) : step;
      requests.push({ ...req, json: JSON.parse(req.body) as Record<string, unknown> });
      const id = `fake_${index}`;
      let cancel: (() => void) | null = null;
      const done = (async () => {
        await tick();
        sink.status(reply.status ?? 200);
        for (const c of reply.chunks) {
          await tick();
          sink.chunk(c);
        }
        if (reply.hold) {
          await new Promise<void>((r) => {
            cancel = r;
            const w = holdWaiters;
            holdWaiters = [];
            w.forEach((f) => f());
          });
          return { status: reply.status ?? 200, cancelled: true };
        }
        return { status: reply.status ?? 200, cancelled: false };
      })();
      return {
        id,
        done,
        cancel: async () => {
          cancelled.push(id);
          const c = cancel as (() => void) | null;
          if (c) c();
          return c !== null;
        },
      };
    },
  };
}

// Cuts a text into pieces of the given sizes (cycling), to split streams at awkward places.
export function cut(text: string, sizes: number[]): string[] {
  const out: string[] = [];
  let i = 0;
  let k = 0;
  while (i < text.length) {
    const s = sizes[k++ % sizes.length];
    out.push(text.slice(i, i + s));
    i += s;
  }
  return out;
}
