// Fails the build when a module under src/ is reachable from no page: such a module is tested but
// never shipped (the bundler leaves out what no page imports). Walks the imports from the scripts
// the two pages name; tests and their fixtures do not count as importers.
//
//   node scripts/check-reachable.mjs            (run by `npm run build`)
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const SRC = join(UI, 'src');
const PAGES = ['index.html', 'overlay.html'];

// Modules that wait for the screen that will use them, with the reason. Keep this list short: an
// entry here is a module the program does not ship yet.
export const WAITING = {
  'src/remote/uplink.ts': 'session events of a chat session (Chat screen)',
  'src/remote/index.ts': 'session events of a chat session (Chat screen)',
};

const isTest = (p) => /\.test\.[cm]?[jt]sx?$/.test(p) || /[\\/]fixtures[\\/]/.test(p);

export function listModules(dir = SRC) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...listModules(p));
    else if (/\.(tsx?|jsx?|mjs)$/.test(name) && !name.endsWith('.d.ts') && !isTest(p)) out.push(p);
  }
  return out;
}

// Every module specifier of a file: static imports and re-exports, side-effect imports, and
// dynamic imports with a literal specifier.
export function specifiers(text) {
  const found = [];
  const patterns = [
    /\bimport\s+(?:type\s+)?[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bexport\s+(?:type\s+)?[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) found.push(m[1]);
  return found;
}

const EXTS = ['', '.ts', '.tsx', '.js', '.mjs', '/index.ts', '/index.tsx'];
export function resolveSpecifier(from, spec) {
  if (!spec.startsWith('.') && !spec.startsWith('/')) return null; // a package
  const clean = spec.replace(/[?#].*$/, '');
  const base = spec.startsWith('/') ? join(UI, clean) : resolve(dirname(from), clean);
  for (const ext of EXTS) {
    const p = base + ext;
    if (existsSync(p) && statSync(p).isFile()) return p;
  }
  return null;
}

export function pageEntries() {
  const entries = [];
  for (const page of PAGES) {
    const html = readFileSync(join(UI, page), 'utf8');
    for (const m of html.matchAll(/<script[^>]*\bsrc="([^"]+)"/g)) {
      const p = resolveSpecifier(join(UI, page), m[1]);
      if (p) entries.push(p);
    }
  }
  return entries;
}

export function reachable(entries) {
  const seen = new Set();
  const stack = [...entries];
  while (stack.length) {
    const f = stack.pop();
    if (seen.has(f)) continue;
    seen.add(f);
    if (!/\.(tsx?|jsx?|mjs)$/.test(f)) continue;
    for (const s of specifiers(readFileSync(f, 'utf8'))) {
      const p = resolveSpecifier(f, s);
      if (p && !seen.has(p)) stack.push(p);
    }
  }
  return seen;
}

export function check() {
  const seen = reachable(pageEntries());
  const rel = (p) => relative(UI, p).split('\\').join('/');
  const unshipped = listModules().filter((p) => !seen.has(p)).map(rel);
  const failing = unshipped.filter((p) => !Object.hasOwn(WAITING, p));
  const shipped = Object.keys(WAITING).filter((p) => !unshipped.includes(p));
  return { unshipped, failing, shipped };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { unshipped, failing, shipped } = check();
  for (const p of shipped) console.log(`check-reachable: ${p} ships now; take it off the waiting list`);
  for (const p of unshipped.filter((x) => !failing.includes(x))) console.log(`check-reachable: waiting: ${p} (${WAITING[p]})`);
  if (failing.length) {
    console.error('check-reachable: these modules are imported by no page (only tests reach them), so the program does not ship them:');
    for (const p of failing) console.error(`  ${p}`);
    process.exit(1);
  }
}
