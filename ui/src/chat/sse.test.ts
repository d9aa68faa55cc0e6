import { describe, expect, test } from 'vitest';

import { anthropicStream, cut, openaiStream } from './fixtures/fakes';
import { SseReader, StreamDecoder, type WireFormat } from './sse';

const CALL = { id: 'call_1', name: 'file_write', args: JSON.stringify({ path: '/tmp/ünï.txt', content: 'line 1\nline "2" 🎉' }) };
const TEXT = ['Hello', ' wörld ', '🎉 **bold**', '\n\n| a | b |\n|---|---|'];

function decode(format: WireFormat, pieces: string[]) {
  const d = new StreamDecoder(format);
  d.status(200);
  let shown = '';
  for (const p of pieces) shown += d.push(p);
  shown += d.end();
  return { shown, result: d.result() };
}

describe('streamed answers', () => {
  const cases: Array<[WireFormat, string]> = [
    ['openai', openaiStream(TEXT, [CALL, { id: 'call_2', name: 'memory_recall', args: '{"query":"nginx"}' }])],
    ['anthropic', anthropicStream(TEXT, [CALL, { id: 'toolu_2', name: 'memory_recall', args: '{"query":"nginx"}' }])],
  ];

  test.each(cases)('%s: the same result however the stream is cut', (format, stream) => {
    const whole = decode(format, [stream]);
    expect(whole.result.error).toBeNull();
    expect(whole.result.finished).toBe(true);
    expect(whole.result.text).toBe(TEXT.join(''));
    expect(whole.shown).toBe(TEXT.join(''));
    expect(whole.result.toolCalls.map((c) => c.name)).toEqual(['file_write', 'memory_recall']);
    expect(JSON.parse(whole.result.toolCalls[0].arguments)).toEqual(JSON.parse(CALL.args));
    expect(whole.result.toolCalls[0].id).toBe(CALL.id);
    // Every two-piece cut (inside "data:", between CR and LF, inside a surrogate pair's text) and
    // some many-piece cuts give the same result.
    for (let i = 1; i < stream.length; i++) {
      expect(decode(format, [stream.slice(0, i), stream.slice(i)]).result).toEqual(whole.result);
    }
    for (const sizes of [[1], [2, 3], [7, 1, 13], [64]]) {
      const r = decode(format, cut(stream, sizes));
      expect(r.result).toEqual(whole.result);
      expect(r.shown).toBe(whole.shown);
    }
  });

  test('an answer outside 2xx is an error with the provider message, never a reply', () => {
    const d = new StreamDecoder('openai');
    d.status(401);
    d.push('{"error":{"message":"Incorrect API');
    d.push(' key"}}');
    d.end();
    expect(d.result()).toMatchObject({ text: '', error: 'HTTP 401: Incorrect API key', toolCalls: [] });
    const a = new StreamDecoder('anthropic');
    a.status(529);
    a.push('overloaded');
    expect(a.result().error).toBe('HTTP 529: overloaded');
  });

  test('errors sent inside the stream end it', () => {
    const o = decode('openai', ['data: {"choices":[{"delta":{"content":"par"}}]}\n\n', 'data: {"error":{"message":"rate limited"}}\n\n']);
    expect(o.result).toMatchObject({ text: 'par', error: 'rate limited', finished: false });
    const a = decode('anthropic', ['event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n']);
    expect(a.result.error).toBe('Overloaded');
  });

  test('a last event without its closing blank line still counts; junk lines are skipped', () => {
    const r = decode('openai', ['data: not json\n\nretry: 10\n', 'id: 3\ndata: {"choices":[{"delta":{"content":"ok"}}]}']);
    expect(r.result.text).toBe('ok');
    expect(r.result.finished).toBe(false);
  });

  test.each([
    ['openai', '{"choices":[{"message":{"content":"whole","tool_calls":[{"id":"c","function":{"name":"memory_recall","arguments":"{}"}}]}}]}', { text: 'whole', error: null, calls: 1 }],
    ['anthropic', '{"content":[{"type":"text","text":"whole"},{"type":"tool_use","id":"t","name":"memory_recall","input":{"query":"q"}}]}', { text: 'whole', error: null, calls: 1 }],
    ['openai', '{"error":"model \'x\' not found"}', { text: '', error: "model 'x' not found", calls: 0 }],
    ['openai', '<html>gateway</html>', { text: '', error: 'the model server sent no stream: <html>gateway</html>', calls: 0 }],
  ] as const)('%s: an answer that is not a stream is read whole or reported (%s)', (format, body, want) => {
    const r = decode(format, [body.slice(0, 7), body.slice(7)]).result;
    expect({ text: r.text, error: r.error, calls: r.toolCalls.length }).toEqual(want);
  });

  test('an OpenAI server that sends whole argument objects', () => {
    const r = decode('openai', [
      'data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"memory_recall","arguments":{"query":"x"}}}]}}]}\n\ndata: [DONE]\n\n',
    ]);
    expect(r.result.toolCalls).toEqual([{ id: 'c', name: 'memory_recall', arguments: '{"query":"x"}' }]);
  });
});

describe('SseReader', () => {
  test('multi-line data, CR-only line ends and comments', () => {
    const r = new SseReader();
    const evs = [...r.push('event: a\rdata: 1\rdata: 2\r'), ...r.push('\r: note\n\ndata:3\n\n'), ...r.end()];
    expect(evs).toEqual([
      { event: 'a', data: '1\n2' },
      { event: 'message', data: '3' },
    ]);
  });
});
