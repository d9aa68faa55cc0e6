// Fails the build when the modules under src/ import each other in a loop, or when a module imports
// from a folder above its own. Every import counts: static, type-only and dynamic ones, because a
// loop through any of them makes load order and reasoning depend on each other.
//
// The folders, lowest first; a module may import from its own folder and from the ones below it:
//   lib        parts and helpers several screens share (no import of anything of ours but lib)
//   services   back end, settings, models, memory and the other non-visual services
//   features   a folder per screen or page
//   shell      the application frame: navigation, screens list, startup
//   main       the page entry points
//
//   node scripts/check-imports.mjs            (run by `npm run build`)
import { readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { listModules, resolveSpecifier, specifiers } from './check-reachable.mjs';

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const SERVICES = ['bridge', 'settings', 'theme', 'models', 'memory', 'embeddings', 'digest', 'plugins', 'sync', 'remote', 'diagnostics', 'media', 'world', 'ambient', 'permissions', 'intel'];
const FEATURES = ['chat', 'screens', 'views', 'overlay'];

// The level of a module from its first folder under src/.
export function levelOf(rel) {
  const top = rel.split('/')[1];
  if (top === 'lib') return 0;
  if (SERVICES.includes(top)) return 1;
  if (FEATURES.includes(top)) return 2;
  if (top === 'shell') return 3;
  if (top === 'main') return 4;
  return -1;
}

export function graph() {
  const rel = (p) => relative(UI, p).split('\\').join('/');
  const edges = new Map();
  for (const f of listModules()) {
    const to = [];
    for (const s of specifiers(readFileSync(f, 'utf8'))) {
      const p = resolveSpecifier(f, s);
      // packages and files outside src/ are not ours to order
      if (p && /\.(tsx?|jsx?|mjs)$/.test(p) && rel(p).startsWith('src/')) to.push(rel(p));
    }
    edges.set(rel(f), [...new Set(to)]);
  }
  return edges;
}

// Strongly connected parts of more than one module (or a module importing itself), by Tarjan.
export function cycles(edges) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const out = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index++);
    stack.push(v);
    on.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!edges.has(w)) continue;
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1 || (edges.get(v) ?? []).includes(v)) out.push(part.sort());
    }
  };
  for (const v of edges.keys()) if (!idx.has(v)) visit(v);
  return out;
}

export function upward(edges) {
  const bad = [];
  for (const [from, tos] of edges) {
    for (const to of tos) {
      const a = levelOf(from);
      const b = levelOf(to);
      if (a < 0 || b < 0 || b > a) bad.push(`${from} -> ${to}`);
    }
  }
  return bad;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const edges = graph();
  const loops = cycles(edges);
  const up = upward(edges);
  for (const part of loops) console.error(`check-imports: these modules import each other in a loop:\n  ${part.join('\n  ')}`);
  for (const e of up) console.error(`check-imports: imports from a folder above its own (or from one that has no place): ${e}`);
  if (loops.length || up.length) process.exit(1);
}
