// The program in browser mode with a Chromium tab at the window's minimum size, for the tests of
// one screen each: navigation, back-end calls with the tab's token, toasts and screenshots.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { agentEnv, dismissAllToasts, openChromium, pageIpc, startAgent } from './agent.mjs';
import { shootBothSchemes } from './shots.mjs';
import { GENEROUS_WAIT_MS } from './limits.mjs';

export const MIN = { width: 880, height: 560 };
const IDENTIFIER = 'io.tandu.velmo-agent';

// The perception store of a home, filled before the program starts: foreground events (the world
// model's source) and journal actions. The tables are the program's own; it adds the rest.
export function seedPerceptionStore(env, { events = [], actions = [] }) {
  const db = join(env.XDG_DATA_HOME, IDENTIFIER, 'orvu', 'perception.db');
  mkdirSync(dirname(db), { recursive: true });
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript('''
CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, kind TEXT NOT NULL,
  app TEXT, window_title TEXT, detail TEXT);
CREATE TABLE IF NOT EXISTS actions (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, category TEXT NOT NULL,
  verb TEXT NOT NULL, target TEXT, command TEXT, risk TEXT NOT NULL, approved INTEGER NOT NULL, scope_grant TEXT,
  exit_code INTEGER, duration_ms INTEGER, error TEXT, rollback TEXT);
''')
data = json.loads(sys.stdin.read())
db.executemany('INSERT INTO events (ts, kind, app, window_title, detail) VALUES (?, ?, ?, ?, ?)',
               [(e['ts'], e.get('kind', 'foreground'), e.get('app'), e.get('window_title'), e.get('detail')) for e in data['events']])
for a in data['actions']:
    db.execute('INSERT INTO actions (ts, category, verb, target, command, risk, approved, exit_code, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
               (a['ts'], a['category'], a['verb'], a.get('target'), a.get('command'), a['risk'], 1 if a['approved'] else 0,
                a.get('exit_code'), a.get('error')))
db.commit()
`;
  // The rows go through standard input: a command-line argument holds at most 128 KiB.
  execFileSync('python3', ['-c', script, db], { input: JSON.stringify({ events, actions }), maxBuffer: 1 << 26 });
  return db;
}

// Starts the program in a fresh home (after `prepare(env)`) and opens a tab on it.
export async function openScreenSession(prefix, prepare = () => undefined) {
  const home = mkdtempSync(join(tmpdir(), `velmo-e2e-${prefix}-`));
  const env = agentEnv(home);
  await prepare(env);
  const agent = startAgent(env);
  const server = await agent.started;
  const { context, page } = await openChromium(home, { viewport: MIN, acceptDownloads: true });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|Failed to fetch/.test(m.text())) pageErrors.push(m.text());
  });
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || join(home, 'artifacts');
  mkdirSync(artifacts, { recursive: true });

  const s = {
    home,
    env,
    agent,
    server,
    context,
    page,
    pageErrors,
    artifacts,
    heading: () => page.getByRole('main').getByRole('heading', { level: 1 }),
    nav: (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name, exact: true }),
    toast: (text) => page.getByTestId('toast').filter({ hasText: text }),
    async go(name) {
      await s.nav(name).click();
      await s.heading().filter({ hasText: new RegExp(`^${name}$`) }).waitFor();
    },
    // Calls the back end the way the page's bridge does, with this tab's token.
    ipc: (cmd, args = {}) =>
      pageIpc(page, cmd, args),
    async dismissToasts() {
    await dismissAllToasts(page);
  },
    // The shown controls (buttons, tabs, fields, links) that a toast lies over, by name.
    controlsUnderToasts: () => controlsUnderToasts(page),
    shot: (name) => shootBothSchemes(page, (scheme) => join(artifacts, `screens-${name}-${scheme}.png`)),
    async close() {
      await context?.close();
      if (agent.child.exitCode === null && agent.child.signalCode === null) {
        agent.child.kill('SIGTERM');
        await new Promise((r) => agent.child.once('exit', r));
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
  return s;
}

// The shown controls of the page outside the toasts whose box a toast overlaps, by role and name.
export function controlsUnderToasts(page) {
  return page.evaluate(() => {
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    // The part of an element its scrolling ancestors leave in view (null when none is).
    const inView = (el) => {
      let r = el.getBoundingClientRect();
      r = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflow === 'visible') continue;
        const c = a.getBoundingClientRect();
        r = { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom) };
      }
      return r.left < r.right && r.top < r.bottom ? r : null;
    };
    const toasts = [...document.querySelectorAll('[data-testid="toast"]')].map(inView).filter(Boolean);
    const controls = [...document.querySelectorAll('button, a[href], input, select, textarea, [role="tab"], [role="switch"]')]
      .filter((el) => !el.closest('[data-testid="toasts"]') && el.getClientRects().length > 0);
    return controls
      .filter((el) => {
        const r = inView(el);
        return r && toasts.some((t) => overlaps(t, r));
      })
      .map((el) => `${el.getAttribute('role') || el.tagName.toLowerCase()} ${el.getAttribute('aria-label') || el.textContent.trim()}`);
  });
}
