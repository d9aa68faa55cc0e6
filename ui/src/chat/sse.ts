// Streamed model answers: a server-sent-events reader that takes text in pieces cut anywhere, and
// the two streaming formats we speak (OpenAI-compatible chat completions and Anthropic messages),
// folded into one running result: text so far, tool calls with their argument text, stop reason.

export interface SseEvent {
  event: string;
  data: string;
}

// Reads "event:" / "data:" fields line by line; an empty line ends an event. Lines may end in
// CR LF, LF or CR; a CR at the very end of a piece is held back until the next piece shows whether
// an LF follows.
export class SseReader {
  private buf = '';
  private data: string[] = [];
  private event = '';

  push(piece: string): SseEvent[] {
    this.buf += piece;
    const out: SseEvent[] = [];
    let start = 0;
    for (;;) {
      let i = start;
      while (i < this.buf.length && this.buf[i] !== '\n' && this.buf[i] !== '\r') i++;
      if (i >= this.buf.length) break;
      if (this.buf[i] === '\r' && i + 1 >= this.buf.length) break; // CR LF may be split
      const line = this.buf.slice(start, i);
      start = this.buf[i] === '\r' && this.buf[i + 1] === '\n' ? i + 2 : i + 1;
      this.line(line, out);
    }
    this.buf = this.buf.slice(start);
    return out;
  }

  // The stream has ended: a last event without its closing empty line still counts.
  end(): SseEvent[] {
    const out: SseEvent[] = [];
    if (this.buf) {
      const rest = this.buf.replace(/\r$/, '');
      this.buf = '';
      for (const l of rest.split(/\r\n|\r|\n/)) this.line(l, out);
    }
    this.line('', out);
    return out;
  }

  private line(line: string, out: SseEvent[]): void {
    if (line === '') {
      if (this.data.length) out.push({ event: this.event || 'message', data: this.data.join('\n') });
      this.data = [];
      this.event = '';
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.event = value;
  }
}

export type WireFormat = 'openai' | 'anthropic';

export const RAW_KEPT = 64_000;
export const NOT_A_STREAM = 'the model server sent no stream';

export interface StreamToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface StreamResult {
  text: string;
  toolCalls: StreamToolCall[];
  stopReason: string | null;
  // The stream said it was complete ([DONE] or message_stop).
  finished: boolean;
  error: string | null;
}

function parseJson(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function errorMessage(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (v && typeof v === 'object') {
    const m = (v as Record<string, unknown>).message;
    if (typeof m === 'string') return m;
  }
  return null;
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

// Folds a model's streamed answer, piece by piece, for one wire format. `push` answers the text
// added by that piece (for the screen); `result` is the state so far.
export class StreamDecoder {
  private readonly reader = new SseReader();
  private readonly calls = new Map<number, StreamToolCall>();
  private text = '';
  private stopReason: string | null = null;
  private finished = false;
  private error: string | null = null;
  // A non-2xx answer is not a stream: its body is kept as it comes.
  private failedStatus: number | null = null;
  private failedBody = '';

  constructor(private readonly format: WireFormat) {}

  status(code: number): void {
    if (code < 200 || code >= 300) this.failedStatus = code;
  }

  push(piece: string): string {
    if (this.failedStatus !== null) {
      if (this.failedBody.length < RAW_KEPT) this.failedBody += piece;
      return '';
    }
    if (!this.sawEvent && this.raw.length < RAW_KEPT) this.raw += piece;
    return this.events(this.reader.push(piece));
  }

  end(): string {
    if (this.failedStatus !== null) return '';
    const added = this.events(this.reader.end());
    if (!this.sawEvent && this.raw.trim()) this.notStreamed(this.raw.trim());
    return added;
  }

  // A server that ignored the stream request and answered one JSON document.
  private notStreamed(raw: string): void {
    const doc = parseJson(raw);
    if (doc?.error !== undefined) {
      this.error = errorMessage(doc.error) ?? 'model error';
      return;
    }
    const choice = obj(Array.isArray(doc?.choices) ? (doc.choices as unknown[])[0] : null);
    const message = obj(choice?.message);
    if (message) {
      if (typeof message.content === 'string') this.text += message.content;
      const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
      calls.forEach((c, n) => {
        const fn = obj(obj(c)?.function);
        if (!fn || typeof fn.name !== 'string') return;
        const args = typeof fn.arguments === 'string' ? fn.arguments : JSON.stringify(fn.arguments ?? {});
        this.calls.set(n, { id: typeof obj(c)?.id === 'string' ? (obj(c)?.id as string) : '', name: fn.name, arguments: args });
      });
      this.finished = true;
      return;
    }
    if (doc && Array.isArray(doc.content)) {
      (doc.content as unknown[]).forEach((b, n) => {
        const block = obj(b);
        if (block?.type === 'text' && typeof block.text === 'string') this.text += block.text;
        else if (block?.type === 'tool_use' && typeof block.name === 'string') {
          this.calls.set(n, { id: typeof block.id === 'string' ? block.id : '', name: block.name, arguments: JSON.stringify(block.input ?? {}) });
        }
      });
      this.finished = true;
      return;
    }
    this.error = `${NOT_A_STREAM}: ${raw.slice(0, 200)}`;
  }

  get done(): boolean {
    return this.finished || this.error !== null;
  }

  result(): StreamResult {
    let error = this.error;
    if (this.failedStatus !== null) {
      const body = this.failedBody.trim();
      const parsed = parseJson(body);
      const detail = parsed ? errorMessage(parsed.error) ?? errorMessage(parsed.detail) ?? errorMessage(parsed) : body.slice(0, 300);
      error = detail ? `HTTP ${this.failedStatus}: ${detail}` : `HTTP ${this.failedStatus}`;
    }
    const toolCalls = [...this.calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => ({ ...c }));
    return { text: this.text, toolCalls, stopReason: this.stopReason, finished: this.finished, error };
  }

  private events(evs: SseEvent[]): string {
    if (evs.length) this.sawEvent = true;
    let added = '';
    for (const ev of evs) added += this.format === 'anthropic' ? this.anthropic(ev) : this.openai(ev);
    return added;
  }

  private openai(ev: SseEvent): string {
    const data = ev.data.trim();
    if (data === '[DONE]') {
      this.finished = true;
      return '';
    }
    const msg = parseJson(data);
    if (!msg) return '';
    if (msg.error !== undefined) {
      this.error = errorMessage(msg.error) ?? 'model stream error';
      return '';
    }
    let added = '';
    const choices = Array.isArray(msg.choices) ? msg.choices : [];
    const choice = obj(choices[0]);
    if (!choice) return '';
    const delta = obj(choice.delta);
    if (delta) {
      if (typeof delta.content === 'string') added += delta.content;
      const calls = Array.isArray(delta.tool_calls) ? delta.tool_calls : [];
      for (let n = 0; n < calls.length; n++) {
        const c = obj(calls[n]);
        if (!c) continue;
        const index = typeof c.index === 'number' ? c.index : n;
        const fn = obj(c.function);
        let call = this.calls.get(index);
        if (!call) {
          call = { id: '', name: '', arguments: '' };
          this.calls.set(index, call);
        }
        if (typeof c.id === 'string' && c.id) call.id = c.id;
        if (fn && typeof fn.name === 'string' && fn.name) call.name = fn.name;
        if (fn && typeof fn.arguments === 'string') call.arguments += fn.arguments;
        // Some servers send the whole argument object rather than its text.
        else if (fn && obj(fn.arguments)) call.arguments += JSON.stringify(fn.arguments);
      }
    }
    if (typeof choice.finish_reason === 'string') this.stopReason = choice.finish_reason;
    this.text += added;
    return added;
  }

  private anthropic(ev: SseEvent): string {
    const msg = parseJson(ev.data);
    if (!msg) return '';
    const type = typeof msg.type === 'string' ? msg.type : ev.event;
    const index = typeof msg.index === 'number' ? msg.index : 0;
    switch (type) {
      case 'content_block_start': {
        const block = obj(msg.content_block);
        if (block?.type === 'tool_use') {
          const input = obj(block.input);
          this.calls.set(index, {
            id: typeof block.id === 'string' ? block.id : '',
            name: typeof block.name === 'string' ? block.name : '',
            // The input arrives as input_json_delta pieces; a non-empty start object is kept
            // only when no piece follows (see content_block_stop).
            arguments: '',
          });
          if (input && Object.keys(input).length) this.startInputs.set(index, JSON.stringify(input));
        } else if (block?.type === 'text' && typeof block.text === 'string' && block.text) {
          this.text += block.text;
          return block.text;
        }
        return '';
      }
      case 'content_block_delta': {
        const delta = obj(msg.delta);
        if (delta?.type === 'text_delta' && typeof delta.text === 'string') {
          this.text += delta.text;
          return delta.text;
        }
        if (delta?.type === 'input_json_delta' && typeof delta.partial_json === 'string') {
          const call = this.calls.get(index);
          if (call) call.arguments += delta.partial_json;
        }
        return '';
      }
      case 'content_block_stop': {
        const call = this.calls.get(index);
        const start = this.startInputs.get(index);
        if (call && !call.arguments && start) call.arguments = start;
        return '';
      }
      case 'message_delta': {
        const delta = obj(msg.delta);
        if (delta && typeof delta.stop_reason === 'string') this.stopReason = delta.stop_reason;
        return '';
      }
      case 'message_stop':
        this.finished = true;
        return '';
      case 'error':
        this.error = errorMessage(msg.error) ?? 'model stream error';
        return '';
      default:
        return '';
    }
  }

  private readonly startInputs = new Map<number, string>();
  private sawEvent = false;
  private raw = '';
}
