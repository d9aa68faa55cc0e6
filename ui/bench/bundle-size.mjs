#!/usr/bin/env node
// Interface bundle size per page: what each page loads up front (its entry script, the modules it
// preloads and its stylesheets), raw, gzip and brotli. Run by hand; the test command skips it.
//
//   node bench/bundle-size.mjs [--root <ui folder>] [--with-modules]
//
// --root measures another checkout's ui/ (its node_modules may be a link to this one's).
// --with-modules adds a build input that loads every feature folder on demand, as a page will, and
// lists the chunks that only those on-demand loads fetch; the page figures must not change.
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, gzipSync } from 'node:zlib';

import { build } from 'vite';

const args = process.argv.slice(2);
const rootArg = args.indexOf('--root');
const root = resolve(rootArg >= 0 ? args[rootArg + 1] : join(dirname(fileURLToPath(import.meta.url)), '..'));
const withModules = args.includes('--with-modules');
const MODULES = ['settings', 'memory', 'models', 'digest', 'embeddings', 'sync', 'remote', 'plugins'];
const PAGES = ['index.html', 'overlay.html'];

const out = mkdtempSync(join(tmpdir(), 'velmo-bundle-'));
const entry = join(root, 'src', '__all-modules.ts');
try {
  const input = Object.fromEntries(PAGES.map((p) => [p.replace('.html', ''), join(root, p)]));
  if (withModules) {
    // A side effect keeps the loads: an application build drops an entry's unused exports.
    const loads = MODULES.map((m) => `  ${m}: () => import('./${m}'),`).join('\n');
    writeFileSync(entry, `(globalThis as Record<string, unknown>).__velmoModules = {\n${loads}\n};\n`);
    input.modules = entry;
  }
  await build({
    root,
    configFile: join(root, 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir: out, emptyOutDir: true, manifest: true, rollupOptions: { input } },
  });

  const size = (rel) => {
    const buf = readFileSync(join(out, rel));
    return { raw: buf.length, gz: gzipSync(buf, { level: 9 }).length, br: brotliCompressSync(buf).length };
  };
  const add = (a, b) => ({ raw: a.raw + b.raw, gz: a.gz + b.gz, br: a.br + b.br });
  const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
  const line = (name, s) => console.log(`${name.padEnd(28)} ${kb(s.raw).padStart(12)} ${kb(s.gz).padStart(12)} ${kb(s.br).padStart(12)}`);

  console.log(`${'file'.padEnd(28)} ${'raw'.padStart(12)} ${'gzip'.padStart(12)} ${'brotli'.padStart(12)}`);
  const upFront = new Set();
  for (const page of PAGES) {
    const html = readFileSync(join(out, page), 'utf8');
    const refs = [...html.matchAll(/\b(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1].slice(1));
    let total = size(page);
    for (const r of refs) {
      upFront.add(r);
      total = add(total, size(r));
    }
    line(`${page} (${refs.length + 1} files)`, total);
  }
  if (withModules) {
    // Per feature folder: the files its own load fetches beyond what the pages already have (its
    // chunk and what that imports statically), then what it may load later on demand (the
    // embedder's runtime and model code, for one), with assets.
    const manifest = JSON.parse(readFileSync(join(out, '.vite/manifest.json'), 'utf8'));
    const closure = (keys, seen, lazy) => {
      for (const key of keys) {
        const e = manifest[key];
        if (!e || seen.has(e.file)) continue;
        seen.add(e.file);
        for (const a of [...(e.css ?? []), ...(e.assets ?? [])]) seen.add(a);
        closure([...(e.imports ?? []), ...(lazy ? e.dynamicImports ?? [] : [])], seen, lazy);
      }
      return seen;
    };
    const sum = (files) => files.reduce((t, f) => add(t, size(f)), { raw: 0, gz: 0, br: 0 });
    for (const m of MODULES) {
      const first = [...closure([`src/${m}/index.ts`], new Set(), false)].filter((f) => !upFront.has(f));
      const later = [...closure([`src/${m}/index.ts`], new Set(), true)].filter((f) => !upFront.has(f) && !first.includes(f));
      line(`  ${m}: on load (${first.length})`, sum(first));
      if (later.length) line(`  ${m}: later (${later.length})`, sum(later));
    }
  }
} finally {
  if (process.env.KEEP) console.log(out); else rmSync(out, { recursive: true, force: true });
  try {
    if (statSync(entry)) rmSync(entry);
  } catch {
    // not written
  }
}
