// Memory sync and the remote-session inbox in a real Chromium page served by the real program in
// browser mode, against a loopback account-service fake started by this test.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
//
// The modules are not yet wired into a screen, so the test bundles them (with the bridge) and
// evaluates the bundle in the page. The page's policy only lets the page reach https and the fixed
// local model ports, so the context bypasses it for the fake's random loopback port.
// TEST ONLY: the back end's secret commands are not built yet; an in-memory secret store stands in
// for them on the page (every other command goes through the real bridge).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';
import { build } from 'vite';
import { CHROMIUM, CHROMIUM_ARGS, skip, startAgent } from './harness/agent.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..');


// The sync and remote modules as one script that sets window.__velmoTest.
async function bundleModules() {
  const res = await build({
    configFile: false,
    root: UI,
    logLevel: 'silent',
    // The settings store pulls in React, which reads the build mode.
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      lib: { entry: join(UI, 'e2e/fixtures/sync-remote-entry.ts'), formats: ['iife'], name: '__velmoTest' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  const out = (Array.isArray(res) ? res[0] : res).output.find((o) => o.type === 'chunk');
  return out.code;
}

const jwt = (payload) => `e30.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.sig`;
const TOKEN = jwt({ sub: 'alice' });

// The account-service fake: memory slots per user, and a command stream per session.
function startAccountFake() {
  const slots = new Map();
  const requests = [];
  const streams = [];
  const cors = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Headers': 'authorization, content-type, x-trv-token, accept',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
      const url = new URL(req.url, 'http://x');
      requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
      const send = (status, v) => res.writeHead(status, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(v));
      if (req.headers.authorization !== `Bearer ${TOKEN}`) return send(401, { error: 'unauthorised' });
      if (url.pathname === '/api/memory/upload') {
        const { user_id, payload_b64 } = JSON.parse(body);
        slots.set(user_id, payload_b64);
        return send(200, { ok: true, size_bytes: payload_b64.length, updated_at_ms: Date.now() });
      }
      if (url.pathname === '/api/memory/download') {
        const p = slots.get(url.searchParams.get('user_id'));
        return p ? send(200, { payload_b64: p, updated_at_ms: Date.now() }) : send(404, {});
      }
      const m = /^\/remote\/session\/([^/]+)\/stream$/.exec(url.pathname);
      if (m) {
        res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.flushHeaders();
        streams.push(res);
        return;
      }
      send(404, {});
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ server, slots, requests, streams, base: `http://127.0.0.1:${server.address().port}` }),
    ),
  );
}

describe('memory sync and remote session in the browser', { skip }, () => {
  const homes = [];
  const agents = [];
  let browser;
  let fake;
  let code;

  async function openProfile() {
    const home = mkdtempSync(join(tmpdir(), 'velmo-e2e-sync-'));
    homes.push(home);
    const agent = startAgent(home);
    agents.push(agent);
    const { url } = await agent.started;
    const context = await browser.newContext({ bypassCSP: true });
    context.setDefaultTimeout(GENEROUS_WAIT_MS);
    const page = await context.newPage();
    await page.goto(url);
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    // The app opens its own memory once it has started; the test's profile is opened after that.
    await page.getByText('Memory: local', { exact: true }).waitFor({ timeout: GENEROUS_WAIT_MS });
    await page.evaluate(code);
    await page.evaluate(async ([base, token]) => {
      await window.__velmoTest.setup(base, token);
      await window.__velmoTest.invoke('memory_open', { userId: 'alice' });
    }, [fake.base, TOKEN]);
    return page;
  }

  before(async () => {
    [code, fake] = await Promise.all([bundleModules(), startAccountFake()]);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  });

  after(async () => {
    for (const s of fake?.streams ?? []) s.destroy();
    fake?.server.close();
    await browser?.close();
    for (const a of agents) {
      if (a.child.exitCode === null) {
        a.child.kill('SIGTERM');
        await new Promise((r) => a.child.once('exit', r));
      }
    }
    for (const h of homes) rmSync(h, { recursive: true, force: true });
  });

  test('a push from one profile is pulled into a second one, and only an envelope crosses', async () => {
    const a = await openProfile();
    const key = await a.evaluate(async () => {
      const t = window.__velmoTest;
      await t.invoke('memory_note', { topic: 'zanzibar trip', content: 'ferry leaves at nine from the harbour' });
      const r = await t.sync.pushMemoryToServer();
      if (!r.ok) throw new Error(r.msg);
      return t.sync.getKeyForExport();
    });
    const stored = Buffer.from(fake.slots.get('alice'), 'base64');
    assert.equal(stored[0], 1);
    assert.ok(!stored.includes(Buffer.from('zanzibar')));

    const b = await openProfile();
    const result = await b.evaluate(async (k) => {
      const t = window.__velmoTest;
      const before = await t.sync.pullMemoryFromServer();
      const imported = await t.sync.setKeyFromImport(k);
      const pulled = await t.sync.pullMemoryFromServer();
      const recall = await t.invoke('memory_recall', { query: 'zanzibar' });
      return { before, imported, pulled, recall };
    }, key);
    assert.equal(result.before.ok, false);
    assert.match(result.before.msg, /^decrypt failed · no local key/);
    assert.deepEqual(result.imported, { ok: true });
    assert.equal(result.pulled.ok, true, result.pulled.msg);
    assert.ok(result.pulled.inserted.turn > 0, JSON.stringify(result.pulled));
    assert.ok(JSON.stringify(result.recall).includes('ferry leaves at nine'), JSON.stringify(result.recall));
  });

  test('a remote command arrives over the stream; one for another session is dropped', async () => {
    const page = await openProfile();
    const opened = fake.streams.length;
    await page.evaluate(() => window.__velmoTest.startInbox('sess-1'));
    const end = Date.now() + GENEROUS_WAIT_MS;
    while (fake.streams.length === opened && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    const stream = fake.streams.at(-1);
    const req = fake.requests.at(-1);
    assert.equal(req.path, '/remote/session/sess-1/stream');
    assert.equal(req.headers['x-trv-token'], TOKEN);
    const command = (over) => JSON.stringify({
      command_id: 'c1', session_id: 'sess-1', from_user_id: 'alice', kind: 'send_message', payload: { text: 'hello from afar' }, ...over,
    });
    stream.write(`data: ${command({ command_id: 'x', session_id: 'sess-2' })}\n\n`);
    // One event written in two pieces.
    const ev = `data: ${command()}\n\n`;
    stream.write(ev.slice(0, 17));
    await new Promise((r) => setTimeout(r, 100));
    stream.write(ev.slice(17));
    await page.waitForFunction(() => window.__velmoTest.received.length > 0, null, { timeout: GENEROUS_WAIT_MS });
    const got = await page.evaluate(() => window.__velmoTest.received);
    assert.deepEqual(got.map((c) => [c.command_id, c.payload.text]), [['c1', 'hello from afar']]);
    await page.evaluate(() => window.__velmoTest.stopInbox());
  });
});
