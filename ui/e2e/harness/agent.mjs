// The real program in browser mode for the browser tests, and the Chromium they drive it with.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { GENEROUS_WAIT_MS } from './limits.mjs';

export const BIN = process.env.VELMO_AGENT_BIN;
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
// The line browser mode prints once it listens.
export const START_LINE = /^velmo-agent serving (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]{64})$/m;

// Why the browser tests cannot run here, or false.
export const skip = !BIN ? 'VELMO_AGENT_BIN is not set' : !existsSync(CHROMIUM) ? `${CHROMIUM} is missing` : false;

// The environment of a fresh home for the program: HOME and its own XDG folders.
export function agentEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const v of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    env[v] = join(home, v.toLowerCase());
    mkdirSync(env[v], { recursive: true, mode: 0o700 });
  }
  return env;
}

// Starts `velmo-agent --serve 127.0.0.1:0` (or at `addr`) in a fresh home (a folder) or with a
// prepared environment; `started` resolves with its address once it prints it.
export function startAgent(homeOrEnv, bin = BIN, addr = '127.0.0.1:0') {
  const env = typeof homeOrEnv === 'string' ? agentEnv(homeOrEnv) : homeOrEnv;
  const child = spawn(bin, ['--serve', addr], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line within ${GENEROUS_WAIT_MS} ms; stderr: ${err}`)), GENEROUS_WAIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = START_LINE.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: `${m[1]}/?token=${m[3]}`, origin: m[1], port: Number(m[2]), token: m[3] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`velmo-agent exited with ${code}; stderr: ${err}`));
    });
  });
  // Ends the program (SIGTERM) and resolves once it has exited.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await exited;
  };
  return { child, started, stop };
}

// Debian's Chromium, headless, with a profile of its own inside `home`; `options` adds to or
// overrides the launch options (viewport, bypassCSP, ...). Answers the context and its first tab.
export async function openChromium(home, options = {}) {
  const context = await chromium.launchPersistentContext(join(home, 'chromium-profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    ...options,
  });
  // Every wait of the page (locators, navigation) gets the shared limit, not Playwright's 30 s.
  context.setDefaultTimeout(GENEROUS_WAIT_MS);
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page };
}

// Calls the back end the way the page's bridge does, with the page's own token.
export function pageIpc(page, cmd, args = {}) {
  return page.evaluate(
    async ([c, a]) => {
      const r = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': sessionStorage.getItem('velmo-bridge-token') },
        body: JSON.stringify({ cmd: c, args: a }),
      });
      return r.json();
    },
    [cmd, args],
  );
}

// Closes every toast on the page (they can cover what a test clicks next).
// Presses every Dismiss button shown now, at once: a toast that closes by itself meanwhile is no
// button to wait for (a click on it waited the whole limit for a button gone).
export async function dismissAllToasts(page) {
  await page.getByRole('button', { name: 'Dismiss' }).evaluateAll((buttons) => buttons.forEach((b) => b.click()));
}
