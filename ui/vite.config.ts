import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import type { OutputChunk } from 'rollup';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

import { GENEROUS_WAIT_MS } from './e2e/harness/limits.mjs';

// Built names are "/assets/" + 8 hash characters + extension; the asset table keys on them.
const NAME = 'assets/[hash:8]';

// The chat screen is what the main page shows first once a model is chosen: its modules are fetched
// beside the page's own script rather than after it has run, which saves a round of loading before
// the composer can be used. They still run only when the chat screen is shown.
const FIRST_SCREEN = /[\\/]src[\\/]chat[\\/]ChatScreen\.tsx$/;
function preloadFirstScreen(): Plugin {
  return {
    name: 'velmo-preload-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle || !ctx.filename.endsWith('index.html')) return html;
        const chunks = Object.values(bundle).filter((c): c is OutputChunk => c.type === 'chunk');
        const first = chunks.find((c) => c.isDynamicEntry && c.moduleIds.some((id) => FIRST_SCREEN.test(id)));
        if (!first) return html;
        const files = new Set<string>();
        const walk = (name: string) => {
          const c = bundle[name];
          if (files.has(name) || c?.type !== 'chunk') return;
          files.add(name);
          c.imports.forEach(walk);
        };
        walk(first.fileName);
        const css = [...files].flatMap((f) => [...((bundle[f] as OutputChunk).viteMetadata?.importedCss ?? [])]);
        const link = (rel: string, f: string) => ({ tag: 'link', attrs: { rel, crossorigin: true, href: `/${f}` }, injectTo: 'head' as const });
        return [
          ...[...files].filter((f) => !html.includes(`/${f}"`)).map((f) => link('modulepreload', f)),
          ...css.filter((f) => !html.includes(`/${f}"`)).map((f) => link('stylesheet', f)),
        ];
      },
    },
  };
}

const pkg = JSON.parse(readFileSync(resolve(__dirname, 'package.json'), 'utf8')) as { version: string };

export default defineConfig({
  base: '/',
  plugins: [react(), preloadFirstScreen()],
  resolve: {
    // The on-device embedder needs only the plain WebAssembly runtime (no WebGPU build).
    alias: [{ find: /^onnxruntime-web$/, replacement: 'onnxruntime-web/wasm' }],
  },
  define: { __VELMO_UI_VERSION__: JSON.stringify(pkg.version) },
  worker: {
    format: 'es',
    rollupOptions: { output: { entryFileNames: `${NAME}.js`, chunkFileNames: `${NAME}.js`, assetFileNames: `${NAME}[extname]` } },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        overlay: resolve(__dirname, 'overlay.html'),
      },
      output: {
        entryFileNames: `${NAME}.js`,
        chunkFileNames: `${NAME}.js`,
        assetFileNames: `${NAME}[extname]`,
        // One shared module with React and the bridge, preloaded by both pages.
        manualChunks(id) {
          if (/[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id)) return 'ui-lib';
          if (/[\\/]src[\\/]bridge[\\/]/.test(id)) return 'ui-lib';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // A test or hook that waits on a busy machine gets the limit every suite shares, not Vitest's 5 s.
    testTimeout: GENEROUS_WAIT_MS,
    hookTimeout: GENEROUS_WAIT_MS,
    // The same limit for the waits of Testing Library (findBy…, waitFor).
    provide: { generousWaitMs: GENEROUS_WAIT_MS },
    setupFiles: ['src/fixtures/waitLimit.ts'],
  },
});
