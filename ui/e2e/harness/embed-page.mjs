// A real page of the program in browser mode with the on-device embedder loaded, a tiny generated
// model placed in the program's data folder (which the program serves as "/models/"), and a log of
// every request the page makes. Used by the end-to-end test and the throughput benchmark.
//
// The embedder is not yet wired into a screen, so it is bundled (with the bridge) and evaluated in
// the page. The real build embeds the runtime under hashed asset names; this bundle asks for fixed
// ones, which are answered from onnxruntime-web's files (page.route on the page origin). The
// page's policy stays in force.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import { build } from 'vite';

import { CHROMIUM, CHROMIUM_ARGS, agentEnv, startAgent } from './agent.mjs';
import { GENEROUS_WAIT_MS } from './limits.mjs';

export { CHROMIUM };

export const PYTHON = '/usr/bin/python3';
export const MODEL_ID = 'all-MiniLM-L6-v2';
const UI = join(dirname(fileURLToPath(import.meta.url)), '../..');
// Where the bundle expects the runtime and its loader module; the real build names them
// /assets/<hash>.wasm and /assets/<hash>.mjs.
const RUNTIME_DIR = join(UI, 'node_modules/onnxruntime-web/dist');
export const RUNTIME = {
  '/assets/ortwasm0.wasm': { file: 'ort-wasm-simd-threaded.wasm', type: 'application/wasm' },
  '/assets/ortglue0.mjs': { file: 'ort-wasm-simd-threaded.mjs', type: 'text/javascript' },
};
const runtimePath = (file) => Object.keys(RUNTIME).find((p) => RUNTIME[p].file === file);
const RUNTIME_ID = '\0runtime-url:';

export function pythonHasOnnx() {
  try {
    execFileSync(PYTHON, ['-c', 'import onnx'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const APP_ID = 'io.tandu.velmo-agent';


// Where the program looks for on-device models: "models" in its data folder.
export const modelsFolder = (env) => join(env.XDG_DATA_HOME, APP_ID, 'models');


// The embedder as one script that sets window.__velmoTest. The runtime's ?url imports become
// fixed page paths instead of inlined data URLs (library builds inline every asset).
async function bundleEmbedder() {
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
          return m && runtimePath(m[1]) ? RUNTIME_ID + m[1] : null;
        },
        load: (id) => (id.startsWith(RUNTIME_ID) ? `export default ${JSON.stringify(runtimePath(id.slice(RUNTIME_ID.length)))};` : null),
      },
    ],
    build: {
      write: false,
      minify: false,
      lib: { entry: join(UI, 'e2e/fixtures/embeddings-entry.ts'), formats: ['iife'], name: '__velmoTest' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  return (Array.isArray(res) ? res[0] : res).output.find((o) => o.type === 'chunk').code;
}

// Starts the program with a fresh home, makes the model, opens the page with the embedder loaded
// and memory opened. `close()` ends everything and removes the home.
export async function openEmbedPage(bin) {
  const home = mkdtempSync(join(tmpdir(), 'velmo-e2e-embed-'));
  const env = agentEnv(home);
  let agent;
  let browser;
  const close = async () => {
    await browser?.close();
    if (agent && agent.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    rmSync(home, { recursive: true, force: true });
  };
  try {
    execFileSync(PYTHON, [join(UI, 'e2e/fixtures/make-tiny-model.py'), join(modelsFolder(env), MODEL_ID)]);
    agent = startAgent(env, bin);
    const [code, { url, origin }] = await Promise.all([bundleEmbedder(), agent.started]);
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    const context = await browser.newContext();
    context.setDefaultTimeout(GENEROUS_WAIT_MS);
    const page = await context.newPage();
    const requests = [];
    const violations = [];
    const responses = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('response', (r) => responses.push({ url: r.url(), status: r.status(), type: r.headers()['content-type'] ?? '' }));
    page.on('console', (m) => {
      if (m.text().startsWith('csp-violation ')) violations.push(m.text());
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
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    // The app opens its own memory once it has started; the test's profile is opened after that.
    await page.getByText('Memory: local', { exact: true }).waitFor({ timeout: GENEROUS_WAIT_MS });
    await page.evaluate(code);
    await page.evaluate(() => window.__velmoTest.invoke('memory_open', { userId: 'alice' }));
    return { page, origin, requests, responses, violations, close };
  } catch (e) {
    await close();
    throw e;
  }
}
