// On-device embeddings in a real Chromium page served by the real program in browser mode: a tiny
// BERT-shaped model made by fixtures/make-tiny-model.py (Debian's python3-onnx) runs in the page's
// own WebAssembly runtime, its vectors go into the real memory store, and semantic recall finds
// them again. Nothing may be fetched from outside the page's origin.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
//
// The embedder is not yet wired into a screen, so the test bundles it (with the bridge) and
// evaluates the bundle in the page. The program does not yet serve a model folder, so the test
// answers the page's own "/models/" and runtime requests from the generated files (page.route on
// the page origin); the page's policy stays in force.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';
import { build } from 'vite';

const BIN = process.env.VELMO_AGENT_BIN;
const CHROMIUM = '/usr/bin/chromium';
const PYTHON = '/usr/bin/python3';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
const START_LINE = /^velmo-agent serving (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]{64})$/m;
const UI = join(dirname(fileURLToPath(import.meta.url)), '..');
const MODEL_ID = 'all-MiniLM-L6-v2';
const DIM = 384;
// Where the test bundle expects the runtime and its loader module; the real build names them
// /assets/<hash>.wasm and /assets/<hash>.mjs.
const RUNTIME_DIR = join(UI, 'node_modules/onnxruntime-web/dist');
const RUNTIME = {
  '/assets/ortwasm0.wasm': { file: 'ort-wasm-simd-threaded.wasm', type: 'application/wasm' },
  '/assets/ortglue0.mjs': { file: 'ort-wasm-simd-threaded.mjs', type: 'text/javascript' },
};
const runtimePath = (file) => Object.keys(RUNTIME).find((p) => RUNTIME[p].file === file);

function pythonHasOnnx() {
  try {
    execFileSync(PYTHON, ['-c', 'import onnx'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = !BIN ? 'VELMO_AGENT_BIN is not set'
  : !existsSync(CHROMIUM) ? `${CHROMIUM} is missing`
  : !pythonHasOnnx() ? 'python3-onnx is not installed'
  : false;

function startAgent(home) {
  const env = { ...process.env, HOME: home };
  for (const v of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    env[v] = join(home, v.toLowerCase());
    mkdirSync(env[v], { recursive: true, mode: 0o700 });
  }
  const child = spawn(BIN, ['--serve', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no start line within 30 s')), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = START_LINE.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: `${m[1]}/?token=${m[3]}`, origin: m[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`velmo-agent exited with ${code}`)));
  });
  return { child, started };
}

// The embedder as one script that sets window.__velmoTest. The runtime's ?url imports become
// fixed page paths instead of inlined data URLs (library builds inline every asset).
async function bundleModules() {
  const res = await build({
    configFile: false,
    root: UI,
    logLevel: 'silent',
    define: { 'process.env.NODE_ENV': '"production"' },
    resolve: { alias: [{ find: /^onnxruntime-web$/, replacement: 'onnxruntime-web/wasm' }] },
    plugins: [
      {
        name: 'runtime-url',
        enforce: 'pre',
        resolveId: (id) => {
          const m = /([^/]+)\?url$/.exec(id);
          return m && runtimePath(m[1]) ? `\0runtime-url:${m[1]}` : null;
        },
        load: (id) =>
          id.startsWith('\0runtime-url:') ? `export default ${JSON.stringify(runtimePath(id.slice('\0runtime-url:'.length)))};` : null,
      },
    ],
    build: {
      write: false,
      minify: false,
      lib: { entry: join(UI, 'e2e/fixtures/embeddings-entry.ts'), formats: ['iife'], name: '__velmoTest' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  const out = (Array.isArray(res) ? res[0] : res).output.find((o) => o.type === 'chunk');
  return out.code;
}

const CONTENT_TYPES = { json: 'application/json', onnx: 'application/octet-stream' };

describe('on-device embeddings in the browser', { skip }, () => {
  let home;
  let agent;
  let browser;
  let page;
  let origin;
  let modelsDir;
  const requests = [];
  const violations = [];

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-embed-'));
    modelsDir = join(home, 'models');
    execFileSync(PYTHON, [join(UI, 'e2e/fixtures/make-tiny-model.py'), join(modelsDir, MODEL_ID)]);
    let code;
    agent = startAgent(home);
    [code, { origin }] = await Promise.all([bundleModules(), agent.started]);
    const { url } = await agent.started;
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    const context = await browser.newContext();
    page = await context.newPage();
    page.on('request', (r) => requests.push(r.url()));
    page.on('console', (m) => {
      if (m.text().startsWith('csp-violation ')) violations.push(m.text());
    });
    // Stands in for the program's model folder and its embedded runtime, on the page's own origin.
    await page.route(`${origin}/models/**`, (route) => {
      const rel = decodeURIComponent(new URL(route.request().url()).pathname.slice('/models/'.length));
      const file = normalize(join(modelsDir, rel));
      if (!file.startsWith(modelsDir + '/') || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
      const ext = file.split('.').pop();
      return route.fulfill({ status: 200, contentType: CONTENT_TYPES[ext] ?? 'application/octet-stream', body: readFileSync(file) });
    });
    for (const [path, { file, type }] of Object.entries(RUNTIME)) {
      await page.route(`${origin}${path}`, (route) =>
        route.fulfill({ status: 200, contentType: type, body: readFileSync(join(RUNTIME_DIR, file)) }),
      );
    }
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.log(`csp-violation ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    await page.goto(url);
    await page.getByTestId('version').waitFor({ timeout: 15_000 });
    await page.evaluate(code);
    await page.evaluate(() => window.__velmoTest.invoke('memory_open', { userId: 'alice' }));
  });

  after(async () => {
    await browser?.close();
    if (agent && agent.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('vectors are normalised, stored in memory and found again; nothing leaves the origin', async () => {
    const notes = [
      ['ferry', 'the ferry leaves the harbour at nine for the island trip'],
      ['pasta', 'cook the pasta with garlic tomato and basil for dinner'],
      ['deploy', 'the nginx config on staging logs an error after the deploy build'],
    ];
    const r = await page.evaluate(async (notes) => {
      const t = window.__velmoTest;
      for (const [topic, content] of notes) await t.invoke('memory_note', { topic, content });
      const warm = await t.embeddings.warmup();
      const vec = await t.embeddings.embedLocal('ferry tickets for the morning boat');
      const first = await t.embeddings.runLocalEmbedIndexer(50);
      const second = await t.embeddings.runLocalEmbedIndexer(50);
      const coverage = await t.invoke('memory_embedding_coverage', {});
      const hits = await t.embeddings.semanticSearchLocal('harbour ferry boat', 3);
      const hitsPasta = await t.embeddings.semanticSearchLocal('garlic pasta recipe', 3);
      return { warm, vec, first, second, coverage, hits, hitsPasta };
    }, notes);

    assert.deepEqual(r.warm, { ok: true, msg: 'Model loaded and cached' });
    assert.equal(r.vec.length, DIM);
    const norm = Math.sqrt(r.vec.reduce((s, x) => s + x * x, 0));
    assert.ok(Math.abs(norm - 1) < 1e-4, `norm ${norm}`);

    assert.ok(r.first.indexed >= notes.length, JSON.stringify(r));
    assert.equal(r.second.indexed, 0, JSON.stringify(r.second));
    const top = (hits) => JSON.stringify(hits[0] ?? null);
    assert.ok(r.hits.length > 0, JSON.stringify(r));
    assert.match(top(r.hits), /ferry leaves the harbour/, JSON.stringify(r.hits));
    assert.match(top(r.hitsPasta), /pasta with garlic/, JSON.stringify(r.hitsPasta));

    const modelFiles = requests.filter((u) => u.startsWith(`${origin}/models/${MODEL_ID}/`));
    assert.ok(modelFiles.some((u) => u.endsWith('/onnx/model_quantized.onnx')), requests.join('\n'));
    for (const path of Object.keys(RUNTIME)) assert.ok(requests.includes(`${origin}${path}`), requests.join('\n'));
    const foreign = requests.filter((u) => !u.startsWith(`${origin}/`) && !/^(data|blob):/.test(u));
    assert.deepEqual(foreign, []);
    assert.deepEqual(violations, []);
  });
});
