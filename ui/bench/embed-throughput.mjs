#!/usr/bin/env node
// Texts per second of the on-device embedder and its indexer, in a real Chromium page of the
// program (browser mode) with the tiny generated model. Run by hand; the test command skips it.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node bench/embed-throughput.mjs [texts]
//
// "embed" is the model alone (one text at a time, as the indexer calls it); "indexer" adds the
// memory round trips (memory_needs_embedding, one memory_store_embedding per text).
import { openEmbedPage } from '../e2e/harness/embed-page.mjs';

const BIN = process.env.VELMO_AGENT_BIN;
if (!BIN) {
  console.error('VELMO_AGENT_BIN is not set');
  process.exit(2);
}
const N = Math.max(20, Number(process.argv[2] ?? 200) | 0);
const WORDS = 'the ferry leaves harbour nine boat island trip pasta garlic recipe tomato dinner server nginx config staging deploy log error build'.split(' ');

const ctx = await openEmbedPage(BIN);
try {
  const r = await ctx.page.evaluate(async ([n, words]) => {
    const t = window.__velmoTest;
    const text = (i) => Array.from({ length: 12 }, (_, j) => words[(i * 7 + j * 3) % words.length]).join(' ');
    const warm = await t.embeddings.warmup();
    if (!warm.ok) throw new Error(warm.msg);
    let t0 = performance.now();
    for (let i = 0; i < n; i++) await t.embeddings.embedLocal(text(i));
    const embedMs = performance.now() - t0;
    for (let i = 0; i < n; i++) await t.invoke('memory_note', { topic: `note ${i}`, content: text(i) });
    let indexed = 0;
    t0 = performance.now();
    for (;;) {
      const c = await t.embeddings.runLocalEmbedIndexer(50);
      indexed += c.indexed;
      if (c.indexed === 0) break;
    }
    const indexMs = performance.now() - t0;
    return { embedMs, indexMs, indexed };
  }, [N, WORDS]);
  const rate = (count, ms) => (count / (ms / 1000)).toFixed(1);
  console.log(`embed:   ${N} texts in ${r.embedMs.toFixed(0)} ms = ${rate(N, r.embedMs)} texts/s`);
  console.log(`indexer: ${r.indexed} texts (turns and entities) in ${r.indexMs.toFixed(0)} ms = ${rate(r.indexed, r.indexMs)} texts/s`);
} finally {
  await ctx.close();
}
