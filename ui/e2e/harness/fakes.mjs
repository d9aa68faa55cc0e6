// Loopback stand-ins for the outside services the interface modules talk to.
import { createServer } from 'node:http';

// Like a language-model server's OpenAI-compatible API. With `checkOrigin`, it behaves like Ollama:
// a request whose Origin is not its own loopback origin gets 403. Without, it answers browser pages
// as a remote provider does (CORS open). Digest requests get a digest in a ```json fence.
export async function startModelFake({ checkOrigin, digest }) {
  const requests = [];
  let origin = '';
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => {
      body += d;
      if (body.length > 1 << 20) req.destroy();
    });
    req.on('end', () => {
      const h = req.headers;
      requests.push({ method: req.method, url: req.url, origin: h.origin ?? null, authorization: h.authorization ?? null, body });
      if (checkOrigin && h.origin && h.origin !== origin) {
        res.writeHead(403, { 'content-type': 'text/plain' });
        res.end('forbidden origin');
        return;
      }
      const cors = checkOrigin
        ? {}
        : {
            'access-control-allow-origin': h.origin ?? '*',
            'access-control-allow-headers': 'authorization, content-type',
            'access-control-allow-methods': 'POST, OPTIONS',
          };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors);
        res.end();
        return;
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, cors);
        res.end();
        return;
      }
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {
        // answered below as a plain reply
      }
      const system = String(parsed.messages?.[0]?.content ?? '');
      const content = system.includes('memory digest agent') ? '```json\n' + JSON.stringify(digest) + '\n```' : 'pong from fake';
      res.writeHead(200, { 'content-type': 'application/json', ...cors });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, base: `${origin}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
}
