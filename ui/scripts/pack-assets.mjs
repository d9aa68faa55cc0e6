#!/usr/bin/env node
// Packs a built interface folder into the asset table that the program embeds.
//
//   node pack-assets.mjs <dist dir> <output dir>
//
// Writes into <output dir>:
//   assets.bin          every file as its own brotli stream (quality 11, 22-bit window), in key order
//   assets_blob.S       the blob, linked in with .incbin
//   assets_table.cpp    the entries (key, offset and size in the blob, uncompressed size) and one
//                       "'sha256-<base64>'" per script module
//   assets_index.json   the same entries as JSON (tests and tooling)
// Each file's brotli stream is kept in node_modules/.cache/pack-assets under the hash of its content,
// so packing the same interface again (a second build tree, a rebuild after a small change) compresses
// only what changed.
// A file is rewritten only when its content changes, so an unchanged interface relinks nothing.
//
// The build fails when the folder breaks what the pages rely on: a built name that is not
// "/assets/" + 8 characters of [A-Za-z0-9_-] + extension, a page naming a file that is not there,
// an inline script (the page policy admits module files only), or an overlay page whose inline
// style lost its nonce placeholder.

import { createHash } from 'node:crypto';
import {
  existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync,
} from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

export const STYLE_NONCE_PLACEHOLDER = '__VELMO_STYLE_NONCE__';
const BUILT_NAME = /^\/assets\/[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+$/;
const SAFE_KEY = /^\/[\x21-\x7e]+$/;

function fail(msg) {
  console.error(`pack-assets: ${msg}`);
  process.exit(1);
}

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    const st = statSync(full);
    if (st.isDirectory()) out.push(...walk(full));
    else if (st.isFile()) out.push(full);
  }
  return out;
}

function keyOf(dist, file) {
  return '/' + relative(dist, file).split(sep).join('/');
}

// Byte order, as the C++ side compares keys.
function byKey(a, b) {
  return Buffer.compare(Buffer.from(a.key), Buffer.from(b.key));
}

function compress(buf) {
  return brotliCompressSync(buf, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: buf.length,
    },
  });
}

const COMPRESS_CACHE = join(dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', '.cache', 'pack-assets');

// Streams not used for this long are dropped after a pack.
const CACHE_KEEP_MS = 14 * 24 * 3600 * 1000;

// A kept stream is used only when it still unpacks to the same bytes; a new one is written under a
// name of its own and renamed into place, so trees packing side by side never read half a file.
function compressCached(buf) {
  const key = createHash('sha256').update('q11-w22\0').update(buf).digest('hex');
  const path = join(COMPRESS_CACHE, `${key}.br`);
  try {
    const kept = readFileSync(path);
    if (brotliDecompressSync(kept).equals(buf)) {
      const now = new Date();
      utimesSync(path, now, now);
      return kept;
    }
  } catch {
    // not kept yet, or unreadable: compress again
  }
  const z = compress(buf);
  try {
    mkdirSync(COMPRESS_CACHE, { recursive: true });
    const tmp = `${path}.${process.pid}.tmp`;
    writeFileSync(tmp, z);
    renameSync(tmp, path);
  } catch {
    // a cache that cannot be written only costs time
  }
  return z;
}

function pruneCache() {
  let names = [];
  try {
    names = readdirSync(COMPRESS_CACHE);
  } catch {
    return;
  }
  const oldest = Date.now() - CACHE_KEEP_MS;
  for (const name of names) {
    const path = join(COMPRESS_CACHE, name);
    try {
      if (statSync(path).mtimeMs < oldest) rmSync(path, { force: true });
    } catch {
      // gone already
    }
  }
}

function scriptHash(buf) {
  return `'sha256-${createHash('sha256').update(buf).digest('base64')}'`;
}

// Attribute values of src= and href= in a page, with the tag they sit in.
function pageReferences(html) {
  const refs = [];
  const tagRe = /<(script|link|img|source|iframe)\b([^>]*)>/gi;
  let m;
  while ((m = tagRe.exec(html))) {
    const attrRe = /\b(src|href)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/gi;
    let a;
    while ((a = attrRe.exec(m[2]))) refs.push(a[3] ?? a[4] ?? a[5]);
  }
  return refs;
}

function checkPage(key, html, keys) {
  for (const ref of pageReferences(html)) {
    if (!ref.startsWith('/') || ref.startsWith('//')) continue;
    const path = ref.split(/[?#]/)[0];
    if (!keys.has(path)) fail(`${key} names ${path}, which is not in the built folder`);
  }
  const scriptRe = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = scriptRe.exec(html))) {
    if (!/\bsrc\s*=/.test(m[1]) && m[2].trim() !== '') fail(`${key} has an inline script`);
  }
  if (key === '/overlay.html') {
    const styles = [...html.matchAll(/<style\b([^>]*)>/gi)];
    if (styles.length === 0 || !styles.every((s) => s[1].includes(`nonce="${STYLE_NONCE_PLACEHOLDER}"`))) {
      fail(`${key}: every inline style needs nonce="${STYLE_NONCE_PLACEHOLDER}"`);
    }
  }
}

function writeIfChanged(path, data) {
  const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
  if (existsSync(path) && readFileSync(path).equals(buf)) return;
  writeFileSync(path, buf);
}

function cString(s) {
  if (!SAFE_KEY.test(s) || s.includes('"') || s.includes('\\')) fail(`unsupported file name ${s}`);
  return `"${s}"`;
}

export function pack(distDir, outDir) {
  const dist = resolve(distDir);
  const out = resolve(outDir);
  if (!existsSync(join(dist, 'index.html'))) fail(`${dist} holds no index.html`);
  mkdirSync(out, { recursive: true });

  const files = walk(dist).map((file) => ({ key: keyOf(dist, file), data: readFileSync(file) }));
  files.sort(byKey);
  const keys = new Set(files.map((f) => f.key));

  for (const f of files) {
    if (!SAFE_KEY.test(f.key)) fail(`unsupported file name ${f.key}`);
    if (f.key.startsWith('/assets/') && !BUILT_NAME.test(f.key)) {
      fail(`${f.key} is not a built name ("/assets/" + 8 of [A-Za-z0-9_-] + extension)`);
    }
    if (f.key.endsWith('.html')) checkPage(f.key, f.data.toString('utf8'), keys);
  }

  const chunks = [];
  const entries = [];
  const hashes = [];
  let offset = 0;
  for (const f of files) {
    const z = compressCached(f.data);
    entries.push({ path: f.key, offset, size: z.length, usize: f.data.length });
    chunks.push(z);
    offset += z.length;
    if (f.key.endsWith('.js')) hashes.push(scriptHash(f.data));
  }
  const blob = Buffer.concat(chunks);
  pruneCache();

  const binPath = join(out, 'assets.bin');
  writeIfChanged(binPath, blob);

  writeIfChanged(
    join(out, 'assets_blob.S'),
    [
      '/* Generated by ui/scripts/pack-assets.mjs: the packed interface files. */',
      '    .section .rodata.velmo_assets, "a"',
      '    .balign 16',
      '    .globl velmo_assets_blob',
      '    .type velmo_assets_blob, @object',
      'velmo_assets_blob:',
      `    .incbin "${binPath}"`,
      '    .size velmo_assets_blob, . - velmo_assets_blob',
      '    .section .note.GNU-stack, "", @progbits',
      '',
    ].join('\n'),
  );

  const rows = entries.map((e) => `    {${cString(e.path)}, ${e.offset}u, ${e.size}u, ${e.usize}u},`);
  const hashRows = hashes.map((h) => `    "${h}",`);
  writeIfChanged(
    join(out, 'assets_table.cpp'),
    [
      '// Generated by ui/scripts/pack-assets.mjs from the built interface; do not edit.',
      '#include "config/assets_table.hpp"',
      '',
      'extern "C" const unsigned char velmo_assets_blob[];',
      '',
      'namespace velmo::config::assets::gen {',
      'namespace {',
      `const Entry kTable[${entries.length}] = {`,
      ...rows,
      '};',
      ...(hashes.length ? [`const std::string_view kHashes[${hashes.length}] = {`, ...hashRows, '};'] : []),
      '}  // namespace',
      '',
      'const Entry* const kEntries = kTable;',
      `const size_t kCount = ${entries.length};`,
      'const unsigned char* const kBlob = velmo_assets_blob;',
      `const size_t kBlobSize = ${blob.length};`,
      `const std::string_view* const kScriptHashes = ${hashes.length ? 'kHashes' : 'nullptr'};`,
      `const size_t kScriptHashCount = ${hashes.length};`,
      '}  // namespace velmo::config::assets::gen',
      '',
    ].join('\n'),
  );

  writeIfChanged(
    join(out, 'assets_index.json'),
    JSON.stringify({ blob: 'assets.bin', entries, script_hashes: hashes }, null, 1) + '\n',
  );

  return { entries, hashes, blobSize: blob.length };
}

const invokedDirectly = process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (invokedDirectly) {
  const [distDir, outDir] = process.argv.slice(2);
  if (!distDir || !outDir) fail('usage: pack-assets.mjs <dist dir> <output dir>');
  const r = pack(distDir, outDir);
  console.log(`pack-assets: ${r.entries.length} files, ${r.hashes.length} script modules, ${r.blobSize} compressed bytes`);
}
