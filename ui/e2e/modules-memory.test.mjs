// The memory, model and digest modules in a real Chromium page of the running program (browser
// mode), with loopback stand-ins for the model servers:
// - a one-shot call on the direct path to a provider,
// - a loopback model server that refuses foreign page origins (as Ollama does) reached only
//   through the back end's llm_post_json relay,
// - a digest stored in the real memory store and read back with memory_recall.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
//
// Test-harness notes:
// - The page policy allows loopback model servers only on their fixed ports (and the account
//   service over https); the fakes listen on free ports, so this context bypasses the page policy.
// - The modules are bundled for the test and served under the page's own origin.
// - The keychain commands are not in the back end yet: the page uses an in-memory secret store
//   (injected below, marked TEST-ONLY).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { build } from 'vite';

import { startModelFake } from './harness/fakes.mjs';
import { CHROMIUM_ARGS, openChromium, skip, startAgent } from './harness/agent.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const MODULES_PATH = '/__e2e/modules.js';
// The page's browser resolves this name to loopback: a fake reached under it stands for a remote
// provider, which the page calls itself (loopback servers it reaches through the back end).
const REMOTE_HOST = 'provider.e2e.test';
const asRemote = (base) => base.replace('//127.0.0.1:', `//${REMOTE_HOST}:`);

const DIGEST = {
  turn_gist: 'Moved the staging cluster to kubernetes',
  user_gist: 'user asked how to move staging onto kubernetes',
  mentions: [
    { name: 'kubernetes', kind: 'tool' },
    { name: 'staging', kind: 'project' },
  ],
  relations: [{ from: 'staging', rel: 'uses', to: 'kubernetes' }],
  stance_signals: [{ topic: 'deploys', position: 'prefers helm charts', polarity: 'reinforce' }],
  // incomplete: the digest step drops it rather than losing the turn
  loose_end_hint: { topic: 'staging migration' },
};


async function bundleModules(outDir) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(HERE, '..'),
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(HERE, 'harness/modules-entry.ts'), formats: ['es'], fileName: () => 'modules.js' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  return readFileSync(join(outDir, 'modules.js'), 'utf8');
}

describe('memory, model and digest modules', { skip }, () => {
  let home;
  let agent;
  let server;
  let context;
  let page;
  let provider;
  let localServer;
  const pageErrors = [];

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-mod-'));
    const code = await bundleModules(join(home, 'bundle'));
    agent = startAgent(home);
    server = await agent.started;
    provider = await startModelFake({ checkOrigin: false, digest: DIGEST });
    localServer = await startModelFake({ checkOrigin: true, digest: DIGEST });
    ({ context, page } = await openChromium(home, { bypassCSP: true, args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP ${REMOTE_HOST} 127.0.0.1`] }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.route(`${server.origin}${MODULES_PATH}`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/javascript', body: code }),
    );
    // The app opens the memory of whoever is signed in once its first screen is up; the tests open
    // their own memory only after that, or the app's open would switch the store under them.
    const appMemoryOpened = page.waitForResponse(
      (res) => res.url().endsWith('/ipc') && (res.request().postData() ?? '').includes('"cmd":"memory_open"'),
      { timeout: GENEROUS_WAIT_MS },
    );
    await page.goto(server.url);
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    await appMemoryOpened;
    // TEST-ONLY: an in-memory keychain until the back end's secret commands exist.
    await page.evaluate(async (path) => {
      const m = await import(path);
      m.useMemoryKeychain();
    }, MODULES_PATH);
  });

  after(async () => {
    await context?.close();
    await provider?.close();
    await localServer?.close();
    if (agent?.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('a one-shot call reaches a provider directly with the user key', async () => {
    const r = await page.evaluate(
      async ({ path, base }) => {
        const m = await import(path);
        m.settings.setSettings({ provider: 'custom', customBaseUrl: base, model: 'fake-model', localMode: true });
        await m.settings.setProviderKey('custom', 'sk-e2e');
        return await m.models.oneShotQuery({ systemPrompt: 'be brief', userPrompt: 'ping' });
      },
      { path: MODULES_PATH, base: asRemote(provider.base) },
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.text, 'pong from fake');
    const post = provider.requests.find((q) => q.method === 'POST');
    assert.equal(post.authorization, 'Bearer sk-e2e');
    assert.equal(post.origin, server.origin);
    assert.deepEqual(JSON.parse(post.body).messages, [
      { role: 'system', content: 'be brief' },
      { role: 'user', content: 'ping' },
    ]);
  });

  test('a loopback model server refuses the page, so calls to it go through the back end', async () => {
    const r = await page.evaluate(
      async ({ path, base, remote }) => {
        const m = await import(path);
        // Called by the page itself (under the remote name), then under its loopback address.
        m.settings.setSettings({ provider: 'custom', customBaseUrl: remote, model: 'fake-model', localMode: true });
        await m.settings.setProviderKey('custom', 'sk-e2e');
        const fromPage = await m.models.oneShotQuery({ systemPrompt: 's', userPrompt: 'ping' });
        m.settings.setSettings({ customBaseUrl: base });
        const viaBackend = await m.models.oneShotQuery({ systemPrompt: 's', userPrompt: 'ping' });
        return { fromPage, viaBackend };
      },
      { path: MODULES_PATH, base: localServer.base, remote: asRemote(localServer.base) },
    );
    // The server answers the page's origin with 403 (no CORS headers), which the page sees as a
    // failed fetch.
    assert.deepEqual([r.fromPage.ok, r.fromPage.error], [false, 'Failed to fetch']);
    assert.ok(localServer.requests.some((q) => q.origin === server.origin), JSON.stringify(localServer.requests));
    // Through the back end's llm_post_json relay: the server sees no page origin, and answers.
    assert.deepEqual([r.viaBackend.ok, r.viaBackend.text], [true, 'pong from fake'], JSON.stringify(r.viaBackend));
    const relayed = localServer.requests.filter((q) => q.method === 'POST').at(-1);
    assert.deepEqual(
      { url: relayed.url, origin: relayed.origin, authorization: relayed.authorization },
      { url: '/v1/chat/completions', origin: null, authorization: 'Bearer sk-e2e' },
    );
    assert.deepEqual(JSON.parse(relayed.body).messages, [
      { role: 'system', content: 's' },
      { role: 'user', content: 'ping' },
    ]);
    assert.equal(localServer.requests.filter((q) => q.origin === null).length, 1, JSON.stringify(localServer.requests));
  });

  test('a digested turn lands in the real memory store and is recalled', async () => {
    const r = await page.evaluate(
      async ({ path, base }) => {
        const m = await import(path);
        m.settings.setSettings({ provider: 'custom', customBaseUrl: base, model: 'digest-model', localMode: true, workspaceFolder: '/home/e2e/proj' });
        await m.memory.memoryOpen('e2e-user');
        await m.digest.digestTurn({
          user_text: 'How do I move our staging cluster onto kubernetes?',
          assistant_text: 'Write helm charts for each service and point staging at the new cluster.',
          session_id: 'e2e-session-1',
          surface: 'chat',
          ts: new Date().toISOString(),
          token_in: 20,
          token_out: 40,
        });
        return {
          recall: await m.memory.recall('kubernetes', 5),
          stance: await m.memory.stance('deploys'),
          stats: await m.digest.runMemoryStartupCheck(),
        };
      },
      { path: MODULES_PATH, base: asRemote(provider.base) },
    );
    const turn = r.recall.turns.find((t) => t.user_gist === DIGEST.user_gist);
    assert.ok(turn, JSON.stringify(r.recall));
    assert.equal(turn.surface, 'chat');
    assert.ok(r.recall.entities.some((e) => e.name === 'kubernetes'), JSON.stringify(r.recall.entities));
    // a "reinforce" signal raised the stance above its starting strength
    assert.equal(r.stance.positions[0].position, 'prefers helm charts');
    assert.ok(r.stance.positions[0].strength > 0.5, JSON.stringify(r.stance));
    assert.equal(r.stats.ok, true);
    assert.ok(r.stats.turns >= 1);
    const digestCall = provider.requests.filter((q) => q.method === 'POST').at(-1);
    assert.match(JSON.parse(digestCall.body).messages[0].content, /^You are Velmo's memory digest agent\./);
    assert.deepEqual(pageErrors, []);
  });
});
