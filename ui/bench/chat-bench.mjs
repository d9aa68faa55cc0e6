#!/usr/bin/env node
// The chat screen of the real program in browser mode, in Debian's Chromium: the script bytes the
// page loads at start (beside all the script of ui/dist), the time each streamed update of a
// 1,000-message session takes (long tasks observed as well), and the page's process memory with
// that session. Figures and ratios are printed; nothing is asserted. Run by hand:
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent ../tests/run-session.sh npm run bench
//
// The keychain (a Secret Service: run-session.sh starts one) keeps the model key the chat needs;
// the model is a loopback fake that streams tokens (e2e/harness/model-stream.mjs).
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

import { BIN, openChromium, pageIpc, skip, startAgent } from '../e2e/harness/agent.mjs';
import { startStreamingModel } from '../e2e/harness/model-stream.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const DIST = join(HERE, '..', 'dist');
const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 1000);
const TOKENS = Number(process.env.BENCH_TOKENS ?? 300);
const TOKEN_DELAY_MS = 10;
const GOAL_UPDATE_MS = 8;
const GOAL_MEMORY_MB = 400;

if (skip) {
  console.log(`chat-bench: skipped (${skip})`);
  process.exit(0);
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const mib = (n) => `${(n / (1024 * 1024)).toFixed(1)} MiB`;
const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : 0;
};
const median = (v) => pct(v, 50);

// ---- the process tree of the Chromium that uses `profile` -----------------------------------

function procs() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      out.push({ pid: Number(name), ppid, cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function pssOf(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// The renderer processes (the web processes) of the Chromium whose profile is `profile`.
function renderers(profile) {
  const all = procs();
  // Chromium may rewrite its command line into one space-separated string.
  const args = (p) => p.cmd.join(' ').split(' ');
  const browser = all.find((p) => args(p).includes(`--user-data-dir=${profile}`) && !args(p).some((a) => a.startsWith('--type=')));
  if (!browser) return [];
  const below = new Set([browser.pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of all) if (!below.has(p.pid) && below.has(p.ppid)) (below.add(p.pid), (grew = true));
  }
  return all.filter((p) => below.has(p.pid) && args(p).includes('--type=renderer')).map((p) => ({ pid: p.pid, pss: pssOf(p.pid) }));
}

// ---- script in ui/dist ----------------------------------------------------------------------

function distScripts() {
  const files = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.m?js$/.test(e.name)) files.push(p.slice(DIST.length));
    }
  };
  walk(DIST);
  return files;
}

const fileSize = (path) => {
  const buf = readFileSync(join(DIST, path));
  return { raw: buf.length, gz: gzipSync(buf, { level: 9 }).length };
};

// ---- the seeded session ---------------------------------------------------------------------

const PARAS = [
  'The staging cluster runs **three** nodes; move the stateless services first and keep the database where it is.',
  'Use `kubectl apply -f` with the manifests in `deploy/`, then watch the rollout:\n\n```sh\nkubectl rollout status deploy/web\n```',
  '| step | tool |\n|---|---|\n| build | docker |\n| ship | helm |',
  '- check the ingress\n- check the certificates\n- check the logs for errors',
];

function seed(n) {
  const now = Date.now() - n * 60_000;
  const items = [];
  for (let i = 0; i < n; i++) {
    const ts = now + i * 60_000;
    if (i % 2 === 0) items.push({ kind: 'user', id: `u${i}`, text: `Question ${i}: how do I move service ${i} onto the new cluster?`, ts });
    else items.push({ kind: 'assistant', id: `a${i}`, turnId: `t${i}`, text: `Answer ${i}. ${PARAS[i % PARAS.length]}\n\n${PARAS[(i + 1) % PARAS.length]}`, ts, state: 'done' });
  }
  const session = { id: 's_bench', title: 'A long chat', createdAt: now, updatedAt: now + n * 60_000, private: false };
  return {
    'velmo.chat.sessions': JSON.stringify([session]),
    'velmo.chat.session.s_bench': JSON.stringify({ items, plan: null }),
    'velmo.chat.active_session': JSON.stringify('s_bench'),
  };
}

// Long tasks, long animation frames, and each streamed update: from the start of the timer task
// that carries it (the chat redraws streamed text from a timer) to its text in the page with the
// layout done.
const OBSERVE = () => {
  const b = (window.__bench = { longtasks: [], frames: [], updates: [], taskStart: 0 });
  for (const type of ['longtask', 'long-animation-frame']) {
    try {
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) (type === 'longtask' ? b.longtasks : b.frames).push({ start: e.startTime, duration: e.duration });
      }).observe({ type, buffered: true });
    } catch {
      // not offered by this browser
    }
  }
  const setTimeoutOrig = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (typeof fn !== 'function') return setTimeoutOrig(fn, ms, ...rest);
    return setTimeoutOrig(function (...a) {
      const start = performance.now();
      b.taskStart = start;
      // Cleared in a later task: a mutation outside this task is not charged to it.
      setTimeoutOrig(() => {
        if (b.taskStart === start) b.taskStart = 0;
      }, 0);
      return fn.apply(this, a);
    }, ms, ...rest);
  };
  let lastText = '';
  new MutationObserver((records) => {
    if (!b.armed) return;
    const block = document.querySelector('.velmo-stream');
    if (!block || !records.some((r) => block.contains(r.target) || r.target.contains?.(block))) return;
    const text = block.textContent;
    if (text === lastText) return;
    lastText = text;
    // Only text drawn by a timer task counts, each task once.
    if (!b.taskStart) return;
    void block.getBoundingClientRect();
    b.updates.push(performance.now() - b.taskStart);
    b.taskStart = 0;
  }).observe(document, { childList: true, subtree: true, characterData: true });
};

// ---- run ------------------------------------------------------------------------------------

const home = mkdtempSync(join(tmpdir(), 'velmo-chat-bench-'));
const profile = join(home, 'chromium-profile');
const agent = startAgent(home, BIN);
let context;
let model;
try {
  const server = await agent.started;
  model = await startStreamingModel({ digest: { turn_gist: 'bench', user_gist: 'bench', mentions: [], relations: [] } });
  ({ context } = await openChromium(home, { bypassCSP: true, viewport: { width: 1280, height: 800 } }));
  const page = context.pages()[0];
  if (process.env.BENCH_DEBUG) page.on('console', (m) => console.log(`[page ${m.type()}] ${m.text()}`));
  const ipc = (cmd, args = {}) =>
    pageIpc(page, cmd, args);

  // First load: the model settings and key, so the chat screen (not the first run) stands at start.
  await page.goto(server.url);
  const stored = await ipc('ui_secret_set', { name: 'apikey', value: 'sk-bench' });
  if (!stored.ok) throw new Error(`the keychain refused the key (${JSON.stringify(stored.error)}); run under tests/run-session.sh`);
  await page.evaluate((base) => {
    localStorage.setItem('velmo.chat.provider', 'custom');
    localStorage.setItem('velmo.chat.custom_base_url', base);
    localStorage.setItem('velmo.chat.model', 'bench-model');
    localStorage.setItem('velmo.chat.local_mode', '1');
  }, model.base);

  // ---- 3. script loaded at start --------------------------------------------------------------
  const requested = new Map();
  const onResponse = async (res) => {
    const req = res.request();
    if (req.resourceType() !== 'script') return;
    const path = new URL(req.url()).pathname;
    try {
      requested.set(path, (await res.body()).length);
    } catch {
      requested.set(path, 0);
    }
  };
  page.on('response', onResponse);
  await page.reload();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await page.waitForLoadState('networkidle');
  await page.waitForTimeout(1000);
  page.off('response', onResponse);

  const all = distScripts();
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  const entry = [...html.matchAll(/<(?:script|link)[^>]+(?:src|href)="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  const sum = (files) => files.reduce((t, f) => {
    const s = fileSize(f);
    return { raw: t.raw + s.raw, gz: t.gz + s.gz };
  }, { raw: 0, gz: 0 });
  const atStart = [...requested.keys()].filter((p) => all.includes(p));
  const startSize = sum(atStart);
  const allSize = sum(all);
  console.log('\n3. Script loaded at start (the frame and the chat screen)');
  console.log(`  index.html names up front: ${entry.length} files, ${kib(sum(entry).raw)} (gzip ${kib(sum(entry).gz)})`);
  console.log(`  requested by the page until the composer is ready and the network idle: ${atStart.length} files, ${kib(startSize.raw)} (gzip ${kib(startSize.gz)})`);
  for (const p of atStart.sort((a, b) => fileSize(b).raw - fileSize(a).raw)) console.log(`    ${p.padEnd(48)} ${kib(fileSize(p).raw).padStart(11)}`);
  console.log(`  all script in ui/dist: ${all.length} files, ${kib(allSize.raw)} (gzip ${kib(allSize.gz)})`);
  console.log(`  loaded at start / all script: ${(startSize.raw / allSize.raw).toFixed(3)}x`);

  // ---- 4. and 5. a 1,000-message session --------------------------------------------------------
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, seed(MESSAGES));
  await page.addInitScript(OBSERVE);
  await page.reload();
  const log = page.getByRole('log', { name: 'Conversation' });
  await log.getByText(`Answer ${MESSAGES - 1}.`).waitFor();
  await page.waitForTimeout(3000);
  const heapBefore = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  const before = renderers(profile);

  const tokens = Array.from({ length: TOKENS }, (_, i) => (i % 40 === 39 ? '\n\n' : `word${i} `));
  model.script({ text: tokens, delayMs: TOKEN_DELAY_MS });
  await page.evaluate(() => {
    window.__bench.armed = true;
    window.__bench.since = performance.now();
  });
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Tell me more');
  await box.press('Enter');
  try {
    await log.getByText(`word${TOKENS - 1}`).waitFor({ timeout: 60_000 });
  } catch (e) {
    const tail = await page.evaluate(() => document.body.innerText.slice(-600));
    throw new Error(`the streamed answer did not arrive (model requests: ${JSON.stringify(model.requests.map((q) => [q.url, q.json.stream]))}); page ends with: ${tail}`, { cause: e });
  }
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 60_000 });
  const r = await page.evaluate(() => {
    const b = window.__bench;
    b.armed = false;
    const since = (e) => e.start >= b.since;
    return { updates: b.updates, longtasks: b.longtasks.filter(since), frames: b.frames.filter(since) };
  });
  await page.waitForTimeout(2000);
  const after = renderers(profile);
  const heapAfter = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);

  console.log(`\n4. Streamed updates on a ${MESSAGES}-message session (${TOKENS} tokens, one each ${TOKEN_DELAY_MS} ms)`);
  console.log(`  updates seen: ${r.updates.length}; per update: median ${median(r.updates).toFixed(2)} ms, p95 ${pct(r.updates, 95).toFixed(2)} ms, max ${Math.max(0, ...r.updates).toFixed(2)} ms`);
  console.log(`  long tasks while streaming: ${r.longtasks.length}${r.longtasks.length ? `, longest ${Math.max(...r.longtasks.map((t) => t.duration)).toFixed(0)} ms` : ''}`);
  console.log(`  long animation frames while streaming: ${r.frames.length}${r.frames.length ? `, longest ${Math.max(...r.frames.map((t) => t.duration)).toFixed(0)} ms` : ''}`);
  console.log(`  median update / goal ${GOAL_UPDATE_MS} ms: ${(median(r.updates) / GOAL_UPDATE_MS).toFixed(2)}x; p95 / goal: ${(pct(r.updates, 95) / GOAL_UPDATE_MS).toFixed(2)}x`);

  const biggest = (list) => list.reduce((m, p) => (p.pss > m ? p.pss : m), 0);
  console.log(`\n5. Page process (Chromium renderer) memory with ${MESSAGES} messages`);
  console.log(`  renderer PSS: ${mib(biggest(before))} loaded, ${mib(biggest(after))} after the streamed answer (renderers: ${after.length})`);
  console.log(`  JS heap used: ${mib(heapBefore)} loaded, ${mib(heapAfter)} after the streamed answer`);
  console.log(`  renderer PSS / goal ${GOAL_MEMORY_MB} MB: ${(biggest(after) / (GOAL_MEMORY_MB * 1e6)).toFixed(2)}x`);
} finally {
  await context?.close();
  await model?.close();
  if (agent.child.exitCode === null) {
    agent.child.kill('SIGTERM');
    await new Promise((r) => agent.child.once('exit', r));
  }
  rmSync(home, { recursive: true, force: true });
}
