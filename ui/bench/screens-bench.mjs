#!/usr/bin/env node
// The screens of the real program in browser mode, in Debian's Chromium, on an empty store and on a
// store of 50,000 memory turns and 20,000 world entities, in one run:
//   1. the time from pressing a screen's navigation button to the screen settled (its heading
//      shown, no back-end call in flight, no progress bar or loading placeholder), beside the
//      empty store's time (goal: at most 300 ms more);
//   2. script bytes each screen loads on its first visit;
//   3. a 10,000-row virtual list (the screens' own list component, rows shaped like the World
//      screen's entities) scrolled end to end, and the Memory screen's SQL result at the back end's
//      1,000-row cap, with the long tasks Chromium reports meanwhile (goal: none above 50 ms).
// Figures and ratios are printed; nothing is asserted. Run by hand:
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent ../tests/run-session.sh node bench/screens-bench.mjs
//
// The memory store is filled through memory_ingest_turn, one turn per call (BENCH_BULK=1 imports
// the same turns with memory_import_all instead); the world model is learned by world_reingest_now
// from an activity journal of 20,000 foreground windows, written 2,000 at a time. BENCH_ONLY=list
// runs the virtual list's scroll (3a) alone, BENCH_LIST_RUNS times (default 1), without the program.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

import { build } from 'vite';

import { agentEnv, openChromium, skip, startAgent } from '../e2e/harness/agent.mjs';
import { seedPerceptionStore } from '../e2e/harness/screens.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const DIST = join(HERE, '..', 'dist');
const TURNS = Number(process.env.BENCH_TURNS ?? 50_000);
const WINDOWS = Number(process.env.BENCH_ENTITIES ?? 20_000);
const ROWS = 10_000;
const REPS = Number(process.env.BENCH_REPS ?? 3);
const BULK = process.env.BENCH_BULK === '1';
const ONLY_LIST = process.env.BENCH_ONLY === 'list';
const LIST_RUNS = Number(process.env.BENCH_LIST_RUNS ?? 1);
const GOAL_EXTRA_MS = 300;
const GOAL_LONG_TASK_MS = 50;
const SCREENS = ['Memory', 'World', 'Autonomy', 'Workspace', 'Machine', 'Media', 'Intelligence', 'Plugins', 'Settings'];

if (skip) {
  console.log(`screens-bench: skipped (${skip})`);
  process.exit(0);
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};
const distSize = (path) => {
  try {
    const buf = readFileSync(join(DIST, path));
    return { raw: buf.length, gz: gzipSync(buf, { level: 9 }).length };
  } catch {
    return null;
  }
};

// The back end's calls in flight, and long tasks, counted in the page from its first script.
const OBSERVE = () => {
  const b = (window.__bench = { pending: 0, longtasks: [] });
  const orig = window.fetch.bind(window);
  window.fetch = (...a) => {
    b.pending++;
    return orig(...a).finally(() => b.pending--);
  };
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) b.longtasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    // not offered by this browser
  }
};

// In the page: presses the navigation button `title` and answers the milliseconds until the screen
// has settled (the state holds over two frames and a short quiet time, so a chained call counts).
const OPEN = async (title) => {
  const b = window.__bench;
  const nav = document.querySelector('nav[aria-label="Screens"]');
  const button = [...nav.querySelectorAll('button')].find((x) => x.textContent.trim() === title);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const settled = () => {
    const h = document.querySelector('main h1');
    const body = document.querySelector('main .velmo-screen-body:not([hidden])');
    if (!h || h.textContent.trim() !== title || !body || b.pending > 0) return false;
    if (body.querySelector('[role="progressbar"], .vx-skeleton, [aria-busy="true"]')) return false;
    return ![...body.querySelectorAll('[role="status"]')].some((s) => /^Loading|^Reading/.test(s.textContent.trim()));
  };
  const t0 = performance.now();
  button.click();
  for (;;) {
    await frame();
    if (!settled()) continue;
    const at = performance.now();
    await frame();
    await frame();
    await new Promise((r) => setTimeout(r, 30));
    if (settled()) return at - t0;
  }
};

async function fill(ipc, env) {
  const t0 = Date.now();
  const names = Array.from({ length: 2000 }, (_, i) => `service-${i}`);
  if (BULK) {
    const now = Date.now();
    const turn = [];
    for (let i = 1; i <= TURNS; i++)
      turn.push({ id: i, session_id: `s${Math.floor(i / 20)}`, surface: 'chat', ts_ms: now - (TURNS - i) * 60_000, digest_at_ms: now,
        user_gist: `question ${i} about ${names[i % names.length]}`, assistant_gist: `answer ${i}`, turn_gist: `turn ${i}`,
        intent: null, outcome: null, token_in: 0, token_out: 0, provider: 'p', model: 'm', private: 0, project_id: null, embedding: null });
    const r = await ipc('memory_import_all', { payload: { version: 1, exported_at_ms: now, turn, edge: [], entity: [], loose_end: [], stance: [], topic: [] } });
    if (!r.ok) throw new Error(`memory_import_all: ${r.error}`);
  } else {
    let next = 0;
    const worker = async () => {
      while (next < TURNS) {
        const i = next++;
        const name = names[i % names.length];
        const r = await ipc('memory_ingest_turn', {
          turn: { session_id: `s${Math.floor(i / 20)}`, surface: 'chat', ts: new Date(Date.now() - (TURNS - i) * 1000).toISOString(),
            user_gist: `question ${i} about ${name}`, assistant_gist: `answer ${i}`, provider: 'p', model: 'm' },
          digest: { turn_gist: `turn ${i}`, user_gist: `question ${i} about ${name}`, mentions: [{ name, kind: 'tool' }], relations: [] },
        });
        if (!r.ok) throw new Error(`memory_ingest_turn: ${r.error}`);
      }
    };
    await Promise.all(Array.from({ length: 4 }, worker));
  }
  const memoryMs = Date.now() - t0;
  const t1 = Date.now();
  // A pass of the world model reads the newest 2,000 events of the journal: the journal grows by
  // that much between passes, as it would while someone works.
  const BATCH = 2000;
  const apps = ['gedit', 'libreoffice', 'evince', 'code'];
  const start = Date.now() - WINDOWS * 30_000;
  let passes = 0;
  for (let from = 0; from < WINDOWS; from += BATCH) {
    const events = [];
    for (let i = from; i < Math.min(WINDOWS, from + BATCH); i++)
      events.push({ ts: start + i * 30_000, app: apps[i % apps.length], window_title: `report-${i}.txt - ${apps[i % apps.length]}` });
    seedPerceptionStore(env, { events });
    const learned = await ipc('world_reingest_now');
    if (!learned.ok) throw new Error(`world_reingest_now: ${learned.error}`);
    passes++;
  }
  const world = (await ipc('world_stats')).value ?? {};
  const mem = (await ipc('memory_stats')).value ?? {};
  console.log(`  filled: ${mem.turns} turns, ${mem.entities} memory entities in ${(memoryMs / 1000).toFixed(1)} s (${BULK ? 'memory_import_all' : 'memory_ingest_turn, one turn a call'});`);
  const entities = Object.values(world.entities_by_kind ?? {}).reduce((a, b) => a + Number(b), 0);
  console.log(`          ${entities} world entities (${JSON.stringify(world.entities_by_kind ?? {})}) learned in ${((Date.now() - t1) / 1000).toFixed(1)} s (${passes} passes of world_reingest_now)`);
}

// One store: the program in a fresh home, filled or not, and the screens opened REPS times.
async function measure(label, filled) {
  const home = mkdtempSync(join(tmpdir(), `velmo-screens-bench-${label}-`));
  const env = agentEnv(home);
  const agent = startAgent(env);
  let context;
  try {
    const server = await agent.started;
    const ipc = async (cmd, args = {}) => {
      const r = await fetch(`${server.origin}/ipc`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': server.token, Origin: server.origin },
        body: JSON.stringify({ cmd, args }),
      });
      return r.json();
    };
    const opened = await ipc('memory_open', { userId: 'local' });
    if (!opened.ok) throw new Error(`memory_open: ${opened.error}`);
    if (filled) await fill(ipc, env);

    ({ context } = await openChromium(home, { viewport: { width: 1280, height: 800 } }));
    const page = context.pages()[0];
    await page.addInitScript(OBSERVE);
    const times = Object.fromEntries(SCREENS.map((s) => [s, []]));
    const scripts = Object.fromEntries(SCREENS.map((s) => [s, new Map()]));
    let current = null;
    page.on('response', async (res) => {
      if (!current || res.request().resourceType() !== 'script') return;
      const into = scripts[current];
      const path = new URL(res.url()).pathname;
      try {
        into.set(path, (await res.body()).length);
      } catch {
        into.set(path, 0);
      }
    });
    for (let rep = 0; rep < REPS; rep++) {
      await page.goto(server.url);
      await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: 30_000 });
      // The world model answers the desktop window only; the bench stands in for it, and its calls
      // travel over /ipc like every other.
      await page.evaluate(() => {
        document.documentElement.dataset.velmoNative = '1';
      });
      for (const title of SCREENS) {
        current = rep === 0 ? title : null;
        times[title].push(await page.evaluate(OPEN, title));
        await page.waitForTimeout(100);
        current = null;
      }
    }

    let scroll = null;
    if (filled) scroll = await scrollRows(page);
    return { times, scripts, scroll };
  } finally {
    await context?.close();
    if (agent.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    rmSync(home, { recursive: true, force: true });
  }
}

// Scrolls the scroll box `region` top to bottom by the wheel, then jumps about; answers the long
// tasks meanwhile and the rows drawn at the end.
async function scrollThrough(page, region) {
  await page.waitForTimeout(500);
  const since = await page.evaluate(() => performance.now());
  const box = await region.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 200));
  const t0 = Date.now();
  let steps = 0;
  const stepAt = [];
  for (;;) {
    stepAt.push(await page.evaluate(() => performance.now()));
    await page.mouse.wheel(0, 600);
    steps++;
    if (steps % 20 === 0) {
      const atEnd = await region.evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 2);
      if (atEnd || steps > 20_000) break;
    }
    await page.waitForTimeout(8);
  }
  const wheelMs = Date.now() - t0;
  for (const f of [0.25, 0.75, 0.1, 0.9, 0]) {
    await region.evaluate((e, frac) => {
      e.scrollTop = frac * e.scrollHeight;
    }, f);
    await page.waitForTimeout(60);
  }
  const drawn = await region.evaluate((e) => e.querySelectorAll('tbody tr, .velmo-vlist-row').length);
  const longtasks = await page.evaluate((t) => window.__bench.longtasks.filter((x) => x.start >= t), since);
  // The wheel step each long task began in (0: before the first wheel step; past the last: the jumps).
  for (const t of longtasks) t.step = stepAt.filter((at) => at <= t.start).length;
  return { steps, wheelMs, drawn, longtasks };
}

// The Memory screen's SQL box answering as many rows as the back end gives (it caps a query at
// 1,000) into its virtual table.
async function scrollRows(page) {
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Memory', exact: true }).click();
  await page.getByRole('tab', { name: 'SQL' }).click();
  await page.getByRole('textbox', { name: 'Query (Ctrl+Enter runs it)' }).fill('SELECT id, session_id, user_gist, ts_ms FROM turn ORDER BY id');
  await page.getByRole('spinbutton', { name: 'Row limit' }).fill(String(ROWS));
  await page.getByRole('button', { name: 'Run query' }).click();
  const status = page.getByRole('status').filter({ hasText: /\d+ rows?$/ });
  await status.waitFor({ timeout: 60_000 });
  const rows = Number(/(\d+)/.exec(await status.textContent())[1]);
  return { rows, ...(await scrollThrough(page, page.getByRole('region', { name: 'Query result' }))) };
}

// The virtual list with ROWS rows on a blank page of its own.
async function scrollList() {
  const out = mkdtempSync(join(tmpdir(), 'velmo-list-bench-'));
  const home = mkdtempSync(join(tmpdir(), 'velmo-list-bench-home-'));
  let context;
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      root: join(HERE, '..'),
      define: { 'process.env.NODE_ENV': '"production"' },
      build: {
        outDir: out,
        emptyOutDir: true,
        lib: { entry: join(HERE, 'list-entry.tsx'), formats: ['iife'], name: 'velmoListBench', fileName: () => 'list.js' },
      },
    });
    const files = readdirSync(out);
    ({ context } = await openChromium(home, { viewport: { width: 1280, height: 800 } }));
    const page = context.pages()[0];
    await page.setContent('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
    await page.evaluate(OBSERVE);
    for (const f of files.filter((x) => x.endsWith('.css'))) await page.addStyleTag({ content: readFileSync(join(out, f), 'utf8') });
    await page.addScriptTag({ content: readFileSync(join(out, 'list.js'), 'utf8') });
    await page.evaluate((n) => window.velmoListBench.mount(n), ROWS);
    const region = page.getByRole('region', { name: 'Entities' });
    await region.getByRole('button', { name: 'report-0.txt, file' }).waitFor();
    return { rows: ROWS, ...(await scrollThrough(page, region)) };
  } finally {
    await context?.close();
    rmSync(out, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
}

const report = (title, sc) => {
  const longest = sc.longtasks.reduce((m, t) => Math.max(m, t.duration), 0);
  const over = sc.longtasks.filter((t) => t.duration > GOAL_LONG_TASK_MS);
  console.log(`\n${title}: ${sc.rows} rows, ${sc.steps} wheel steps of 600 px in ${(sc.wheelMs / 1000).toFixed(1)} s, then jumps`);
  console.log(`  rows drawn at the end: ${sc.drawn} of ${sc.rows}`);
  console.log(`  long tasks: ${sc.longtasks.length}, above ${GOAL_LONG_TASK_MS} ms: ${over.length}, longest ${longest.toFixed(0)} ms; longest / goal: ${(longest / GOAL_LONG_TASK_MS).toFixed(2)}x`);
  if (over.length) console.log(`  above the goal at wheel step: ${over.map((t) => `${t.step} (${t.duration.toFixed(0)} ms)`).join(', ')}`);
};

// ---- run ------------------------------------------------------------------------------------

if (ONLY_LIST) {
  for (let run = 1; run <= LIST_RUNS; run++) report(`3a. Scrolling the virtual list, run ${run} of ${LIST_RUNS}`, await scrollList());
  process.exit(0);
}

console.log(`Screens: ${TURNS} turns and ${WINDOWS} foreground windows beside an empty store; ${REPS} visits of each screen`);
const empty = await measure('empty', false);
const full = await measure('full', true);

console.log('\n1. Time to open each screen (median of the visits; the first visit loads the screen\'s script)');
console.log(`  ${'screen'.padEnd(13)} ${'empty'.padStart(9)} ${'filled'.padStart(9)} ${'extra'.padStart(9)}  extra / goal ${GOAL_EXTRA_MS} ms   first visit empty / filled`);
let worst = 0;
for (const s of SCREENS) {
  const e = median(empty.times[s]);
  const f = median(full.times[s]);
  worst = Math.max(worst, f - e);
  console.log(`  ${s.padEnd(13)} ${e.toFixed(0).padStart(6)} ms ${f.toFixed(0).padStart(6)} ms ${(f - e).toFixed(0).padStart(6)} ms  ${((f - e) / GOAL_EXTRA_MS).toFixed(2).padStart(6)}x            ${empty.times[s][0].toFixed(0)} / ${full.times[s][0].toFixed(0)} ms`);
}
console.log(`  largest extra / goal: ${(worst / GOAL_EXTRA_MS).toFixed(2)}x`);

console.log('\n2. Script each screen loads on its first visit (beyond what the frame loaded)');
const distFiles = [];
const walk = (dir) => {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (/\.m?js$/.test(e.name)) distFiles.push(p.slice(DIST.length));
  }
};
try {
  walk(DIST);
} catch {
  // no ui/dist: sizes as served only
}
for (const s of SCREENS) {
  const files = [...empty.scripts[s].entries()];
  const raw = files.reduce((t, [, n]) => t + n, 0);
  const gz = files.reduce((t, [p]) => t + (distSize(p)?.gz ?? 0), 0);
  console.log(`  ${s.padEnd(13)} ${String(files.length).padStart(3)} files ${kib(raw).padStart(11)} (gzip ${kib(gz)})`);
}
if (distFiles.length) {
  const all = distFiles.reduce((t, p) => t + (distSize(p)?.raw ?? 0), 0);
  console.log(`  all script in ui/dist: ${distFiles.length} files, ${kib(all)}`);
}

report('3a. Scrolling the virtual list (the screens\' list component, entity rows)', await scrollList());
report('3b. Scrolling the Memory screen\'s SQL result (the back end answers at most 1,000 rows)', full.scroll);
