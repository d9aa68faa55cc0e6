#!/usr/bin/env node
// Find and search in the chat of the real program in browser mode, in Debian's Chromium: the time
// from a key typed into "Find in chat" on a 1,000-message chat to its "N of M" drawn, and from a key
// typed into "Search chats" over 200 chats to the chat list drawn again. Figures and ratios to the
// goals are printed; nothing is asserted. Run by hand (no model and no keychain needed):
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node bench/find-bench.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BIN, openChromium, skip, startAgent } from '../e2e/harness/agent.mjs';

const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 1000);
const CHATS = Number(process.env.BENCH_CHATS ?? 200);
const PER_CHAT = 20;
const GOAL_FIND_MS = 50;
const GOAL_SEARCH_MS = 100;
const FIND_WORDS = ['cluster', 'ingress', 'rollout', 'zzzz'];
const SEARCH_WORDS = ['kubernetes', 'helm chart', 'topic42', 'nothing'];

if (skip) {
  console.log(`find-bench: skipped (${skip})`);
  process.exit(0);
}

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : 0;
};
const line = (v) => `median ${pct(v, 50).toFixed(1)} ms, p95 ${pct(v, 95).toFixed(1)} ms, max ${Math.max(0, ...v).toFixed(1)} ms (${v.length} keys)`;

const PARAS = [
  'The staging cluster runs three nodes; move the stateless services first and keep the database where it is.',
  'Use `kubectl apply -f` with the manifests in `deploy/`, then watch the rollout:\n\n```sh\nkubectl rollout status deploy/web\n```',
  '| step | tool |\n|---|---|\n| build | docker |\n| ship | helm |',
  '- check the ingress\n- check the certificates\n- check the logs for errors',
];

// Stored chats: one long chat (the one on screen) and many short ones.
function seed() {
  const now = Date.now();
  const out = {};
  const sessions = [];
  const put = (id, title, n, topic) => {
    const items = [];
    for (let i = 0; i < n; i++) {
      if (i % 2 === 0) items.push({ kind: 'user', id: `${id}u${i}`, text: `Question ${i} on ${topic}: how do I move service ${i} onto the new kubernetes cluster?`, ts: now + i });
      else items.push({ kind: 'assistant', id: `${id}a${i}`, turnId: `${id}t${i}`, text: `Answer ${i}. ${PARAS[i % PARAS.length]}\n\n${PARAS[(i + 1) % PARAS.length]}`, ts: now + i, state: 'done' });
    }
    sessions.push({ id, title, createdAt: now, updatedAt: now + n, private: false });
    out[`velmo.chat.session.${id}`] = JSON.stringify({ items, plan: null });
  };
  put('s_long', 'A long chat', MESSAGES, 'migration');
  for (let c = 0; c < CHATS - 1; c++) put(`s_${c}`, `Chat ${c}`, PER_CHAT, `topic${c}${c % 3 ? ' and the helm chart' : ''}`);
  out['velmo.chat.sessions'] = JSON.stringify(sessions);
  out['velmo.chat.active_session'] = JSON.stringify('s_long');
  return out;
}

// In the page: each key typed into `field` is timed from its keydown to the last change it caused
// in `target` (with the layout done), once nothing changed for a while.
const WATCH = ({ field, target }) => {
  const w = (window.__watch = { down: 0, last: 0 });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof Element && e.target.matches(field)) {
      w.down = performance.now();
      w.last = 0;
    }
  }, true);
  new MutationObserver(() => {
    if (!w.down) return;
    void document.querySelector(target)?.getBoundingClientRect();
    w.last = performance.now();
  }).observe(document.querySelector(target) ?? document.body, { childList: true, subtree: true, characterData: true });
};

async function timeKeys(page, selectors, field, words) {
  await page.evaluate(WATCH, selectors);
  const times = [];
  for (const word of words) {
    await field.fill('');
    await page.waitForTimeout(300);
    for (const ch of word) {
      await field.press(ch === ' ' ? 'Space' : ch);
      await page.waitForTimeout(250);
      const t = await page.evaluate(() => (window.__watch.last ? window.__watch.last - window.__watch.down : null));
      if (t !== null) times.push(t);
    }
  }
  return times;
}

const home = mkdtempSync(join(tmpdir(), 'velmo-find-bench-'));
const agent = startAgent(home, BIN);
let context;
try {
  const server = await agent.started;
  ({ context } = await openChromium(home, { viewport: { width: 1280, height: 800 } }));
  const page = context.pages()[0];
  await page.goto(server.url);
  // A model on this machine needs no key: the chat screen stands at start, not the first run.
  await page.evaluate((entries) => {
    localStorage.setItem('velmo.chat.provider', 'custom');
    localStorage.setItem('velmo.chat.custom_base_url', 'http://127.0.0.1:9/v1');
    localStorage.setItem('velmo.chat.model', 'bench-model');
    localStorage.setItem('velmo.chat.local_mode', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, seed());
  await page.reload();
  const log = page.getByRole('log', { name: 'Conversation' });
  await log.getByText(`Answer ${MESSAGES - 1}.`).waitFor({ timeout: 60_000 });
  await page.waitForTimeout(1500);

  await page.getByRole('textbox', { name: 'Message' }).press('Control+f');
  const find = page.getByRole('searchbox', { name: 'Find in chat' });
  await find.waitFor();
  const findTimes = await timeKeys(page, { field: 'input[aria-label="Find in chat"]', target: '.velmo-chat-find-status' }, find, FIND_WORDS);
  console.log(`\nFind in chat over ${MESSAGES} messages, from a key to "N of M" drawn`);
  console.log(`  ${line(findTimes)}`);
  console.log(`  p95 / goal ${GOAL_FIND_MS} ms: ${(pct(findTimes, 95) / GOAL_FIND_MS).toFixed(2)}x`);
  await find.press('Escape');

  const search = page.getByRole('searchbox', { name: 'Search chats' });
  const searchTimes = await timeKeys(page, { field: 'input[aria-label="Search chats"]', target: 'nav[aria-label="Chats"]' }, search, SEARCH_WORDS);
  console.log(`\nSearch chats over ${CHATS} chats (${PER_CHAT} messages each, one of ${MESSAGES}), from a key to the list drawn`);
  console.log(`  first key (the stored chats read once): ${searchTimes[0]?.toFixed(1)} ms`);
  console.log(`  ${line(searchTimes)}`);
  console.log(`  p95 / goal ${GOAL_SEARCH_MS} ms: ${(pct(searchTimes, 95) / GOAL_SEARCH_MS).toFixed(2)}x`);
} finally {
  await context?.close();
  await agent.stop();
  rmSync(home, { recursive: true, force: true });
}
