// A loopback model server that streams scripted answers in the OpenAI-compatible and the
// Anthropic formats, tool calls included. Each streamed request takes the next reply of the
// script; one-shot requests (digest, self-critique) get fixed answers.
import { createServer } from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function openaiEvents({ text = [], calls = [] }) {
  const ev = (o) => `data: ${JSON.stringify(o)}\n\n`;
  const out = [ev({ choices: [{ index: 0, delta: { role: 'assistant' } }] })];
  for (const t of text) out.push(ev({ choices: [{ index: 0, delta: { content: t } }] }));
  calls.forEach((c, index) => {
    out.push(ev({ choices: [{ index: 0, delta: { tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] } }] }));
    const args = JSON.stringify(c.args);
    const half = Math.ceil(args.length / 2);
    out.push(ev({ choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: args.slice(0, half) } }] } }] }));
    out.push(ev({ choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: args.slice(half) } }] } }] }));
  });
  out.push(ev({ choices: [{ index: 0, delta: {}, finish_reason: calls.length ? 'tool_calls' : 'stop' }] }));
  out.push('data: [DONE]\n\n');
  return out;
}

function anthropicEvents({ text = [], calls = [] }) {
  const ev = (name, o) => `event: ${name}\ndata: ${JSON.stringify({ type: name, ...o })}\n\n`;
  const out = [ev('message_start', { message: { id: 'msg', role: 'assistant', content: [] } })];
  let index = 0;
  if (text.length) {
    out.push(ev('content_block_start', { index, content_block: { type: 'text', text: '' } }));
    for (const t of text) out.push(ev('content_block_delta', { index, delta: { type: 'text_delta', text: t } }));
    out.push(ev('content_block_stop', { index }));
    index++;
  }
  for (const c of calls) {
    out.push(ev('content_block_start', { index, content_block: { type: 'tool_use', id: c.id, name: c.name, input: {} } }));
    const args = JSON.stringify(c.args);
    const half = Math.ceil(args.length / 2);
    out.push(ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: args.slice(0, half) } }));
    out.push(ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: args.slice(half) } }));
    out.push(ev('content_block_stop', { index }));
    index++;
  }
  out.push(ev('message_delta', { delta: { stop_reason: calls.length ? 'tool_use' : 'end_turn' } }));
  out.push(ev('message_stop', {}));
  return out;
}

// `digest`: the digest a one-shot digest request gets; `models`: what GET /v1/models lists.
export async function startStreamingModel({ digest, models = ['fake-model'] }) {
  const requests = [];
  const script = [];
  let closed = [];
  let closeWaiters = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => {
      body += d;
      if (body.length > 4 << 20) req.destroy();
    });
    req.on('end', async () => {
      let json = {};
      try {
        json = JSON.parse(body);
      } catch {
        // answered below
      }
      const anthropic = req.url === '/v1/messages';
      requests.push({ url: req.url, headers: req.headers, json });
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }));
        return;
      }
      if (req.method !== 'POST' || (req.url !== '/v1/chat/completions' && !anthropic)) {
        res.writeHead(404);
        res.end();
        return;
      }
      if (json.stream !== true) {
        const system = String(json.system ?? json.messages?.[0]?.content ?? '');
        const text = system.includes('memory digest agent') ? '```json\n' + JSON.stringify(digest) + '\n```' : 'OK';
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(anthropic ? { content: [{ type: 'text', text }] } : { choices: [{ message: { role: 'assistant', content: text } }] }));
        return;
      }
      const reply = script.shift() ?? { text: ['(nothing scripted)'] };
      // A failing server: its status and a plain body, no stream.
      if (reply.status) {
        res.writeHead(reply.status, { 'content-type': 'text/plain' });
        res.end(reply.body ?? 'failed');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.flushHeaders();
      let gone = false;
      res.on('close', () => {
        gone = true;
        if (reply.hold) {
          closed.push(req.url);
          const w = closeWaiters;
          closeWaiters = [];
          w.forEach((f) => f());
        }
      });
      const events = (anthropic ? anthropicEvents : openaiEvents)(reply);
      const sent = reply.hold ? events.slice(0, 1 + (reply.text?.length ?? 0)) : events;
      // The events before the first text piece: the message's start (and Anthropic's text block).
      const firstText = anthropic ? 2 : 1;
      for (const [i, e] of sent.entries()) {
        if (reply.gate && i === firstText + reply.gate.after) await reply.gate.open;
        if (gone) return;
        res.write(e);
        await sleep(reply.delayMs ?? 15);
      }
      if (!reply.hold) res.end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    base: `${origin}/v1`,
    requests,
    // Queues replies for the next streamed requests: {text: [...], calls: [{id, name, args}], hold,
    // gate}, or {status, body} for a failure. `gate: {after, open}` streams the first `after` text
    // pieces, then waits for the promise `open` before the rest: the test sees the reply while it
    // is still streaming however slow the machine.
    script: (...replies) => script.push(...replies),
    streamed: () => requests.filter((r) => r.json.stream === true),
    // Resolves once `count` held streams have had their connection closed by the client.
    waitClosed: async (count) => {
      while (closed.length < count) await new Promise((r) => closeWaiters.push(r));
    },
    closedCount: () => closed.length,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}
