// On-device embeddings in a real Chromium page served by the real program in browser mode: a tiny
// BERT-shaped model made by fixtures/make-tiny-model.py (Debian's python3-onnx) runs in the page's
// own WebAssembly runtime, its vectors go into the real memory store, and semantic recall finds
// them again. The model lies in the program's data folder, which the program serves as "/models/".
// Nothing may be fetched from outside the page's origin. How the page is set up:
// harness/embed-page.mjs.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { CHROMIUM, MODEL_ID, RUNTIME, openEmbedPage, pythonHasOnnx } from './harness/embed-page.mjs';

const BIN = process.env.VELMO_AGENT_BIN;
const DIM = 384;

const skip = !BIN ? 'VELMO_AGENT_BIN is not set'
  : !existsSync(CHROMIUM) ? `${CHROMIUM} is missing`
  : !pythonHasOnnx() ? 'python3-onnx is not installed'
  : false;

describe('on-device embeddings in the browser', { skip }, () => {
  let ctx;

  before(async () => {
    ctx = await openEmbedPage(BIN);
  });

  after(async () => {
    await ctx?.close();
  });

  test('the model folder answers only for files inside it, never with the page', async () => {
    const { page } = ctx;
    const got = await page.evaluate(async (id) => {
      const probe = async (path) => {
        const r = await fetch(path);
        return [path, r.status, (await r.text()).includes('<html') ? 'page' : 'text'];
      };
      return Promise.all([`/models/${id}/absent.json`, '/models/absent/', `/models/${id}/..%2Fconfig.json`, `/models/${id}%2Fconfig.json`].map(probe));
    }, MODEL_ID);
    assert.deepEqual(got, [
      [`/models/${MODEL_ID}/absent.json`, 404, 'text'],
      ['/models/absent/', 403, 'text'],
      [`/models/${MODEL_ID}/..%2Fconfig.json`, 403, 'text'],
      [`/models/${MODEL_ID}%2Fconfig.json`, 403, 'text'],
    ]);
  });

  test('vectors are normalised, stored in memory and found again; nothing leaves the origin', async () => {
    const notes = [
      ['ferry', 'the ferry leaves the harbour at nine for the island trip'],
      ['pasta', 'cook the pasta with garlic tomato and basil for dinner'],
      ['deploy', 'the nginx config on staging logs an error after the deploy build'],
    ];
    const { page, origin, requests, responses, violations } = ctx;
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
    const c = r.coverage;
    assert.ok(c.turn_total >= notes.length && c.turn_indexed === c.turn_total && c.entity_indexed === c.entity_total, JSON.stringify(c));
    const top = (hits) => JSON.stringify(hits[0] ?? null);
    assert.ok(r.hits.length > 0, JSON.stringify(r));
    assert.match(top(r.hits), /ferry leaves the harbour/, JSON.stringify(r.hits));
    assert.match(top(r.hitsPasta), /pasta with garlic/, JSON.stringify(r.hitsPasta));

    // The model files came from the program's data folder, typed by extension.
    const served = (name) => responses.find((x) => x.url === `${origin}/models/${MODEL_ID}/${name}`);
    assert.deepEqual(
      ['config.json', 'tokenizer.json', 'onnx/model_quantized.onnx'].map((n) => [n, served(n)?.status, served(n)?.type]),
      [
        ['config.json', 200, 'application/json'],
        ['tokenizer.json', 200, 'application/json'],
        ['onnx/model_quantized.onnx', 200, 'application/octet-stream'],
      ],
      JSON.stringify(responses, null, 1),
    );
    for (const path of Object.keys(RUNTIME)) assert.ok(requests.includes(`${origin}${path}`), requests.join('\n'));
    const foreign = requests.filter((u) => !u.startsWith(`${origin}/`) && !/^(data|blob):/.test(u));
    assert.deepEqual(foreign, []);
    assert.deepEqual(violations, []);
  });
});
