// The chat screen, bundled for a test, on a bare page of its own under the running program's origin
// (browser mode), talking to a loopback model server with scripted answers: the program, the model
// server and Chromium started together and ended together.
//
// - The page policy allows loopback model servers only on their fixed ports; the fake listens on a
//   free port, so this context bypasses the page policy.
// - The keychain commands need a Secret Service; the page uses an in-memory secret store (TEST-ONLY).
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { build } from 'vite';

import { openChromium, startAgent } from './agent.mjs';
import { startStreamingModel } from './model-stream.mjs';
import { shootBothSchemes } from './shots.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));

async function bundle(entry, outDir) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(HERE, '../..'),
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry, formats: ['es'], fileName: () => 'page.js' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  return outDir;
}

// Starts it all in a fresh home with `entry` (a module exporting `mount`, `useMemoryKeychain`,
// `settings` and `memory` as harness/chat-entry.tsx does) and answers the page and its helpers.
export async function openChatPage(name, entry, { viewport = { width: 1280, height: 800 } } = {}) {
  const prefix = `/__e2e_${name}/`;
  const script = `${prefix}page.js`;
  const html = `${prefix}index.html`;
  const home = mkdtempSync(join(tmpdir(), `velmo-e2e-${name}-`));
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || join(home, 'artifacts');
  mkdirSync(artifacts, { recursive: true });
  const out = await bundle(entry, join(home, 'bundle'));
  const css = readdirSync(out).filter((f) => f.endsWith('.css')).map((f) => prefix + f);
  const agent = startAgent(home);
  const server = await agent.started;
  const model = await startStreamingModel({ digest: { turn_gist: 'A test turn', user_gist: 'user asked for a test', mentions: [], relations: [] }, models: ['fake-model'] });
  const { context, page } = await openChromium(home, { bypassCSP: true, viewport });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const types = { '.js': 'text/javascript', '.css': 'text/css' };
  await page.route(`${server.origin}${prefix}**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === html) return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Chat</title></head><body><div id="root"></div></body></html>' });
    const file = join(out, path.slice(prefix.length));
    if (!existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
  await page.goto(`${server.origin}${html}?token=${server.token}`);

  const s = {
    home,
    page,
    model,
    pageErrors,
    // Calls `fn(module, arg)` in the page with the bundled module.
    evalM: (fn, arg) =>
      page.evaluate(
        async ({ script, src, arg }) => {
          const m = await import(script);
          // eslint-disable-next-line no-new-func
          return new Function('m', 'arg', `return (${src})(m, arg);`)(m, arg);
        },
        { script, src: fn.toString(), arg },
      ),
    log: () => page.getByRole('log', { name: 'Conversation' }),
    async send(text) {
      const box = page.getByRole('textbox', { name: 'Message' });
      await box.fill(text);
      await box.press('Enter');
    },
    shot: (shotName) => shootBothSchemes(page, (scheme) => join(artifacts, `${name}-${shotName}-${scheme}.png`)),
    async close() {
      await context.close().catch(() => undefined);
      await model.close();
      await agent.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
  // The stylesheets, the model settings, and the chat mounted.
  await page.evaluate(
    async ({ script, base, css }) => {
      for (const href of css) {
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = href;
        document.head.append(link);
      }
      const m = await import(script);
      m.useMemoryKeychain();
      m.settings.setSettings({ provider: 'custom', customBaseUrl: base, model: 'fake-model', localMode: true });
      await m.settings.setApiKey('sk-e2e');
      await m.memory.memoryOpen('e2e-user');
      m.mount();
    },
    { script, base: model.base, css },
  );
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  return s;
}
