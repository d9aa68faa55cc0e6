// What the screen tests share: the program in browser mode in a fresh home, Chromium at the
// window's minimum size, the page's bridge for set-up calls, toasts and screenshots.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { agentEnv, dismissAllToasts, openChromium, pageIpc, startAgent } from './harness/agent.mjs';
import { controlsUnderToasts } from './harness/screens.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

export const MIN = { width: 880, height: 560 };

export async function startScreens(name, extraEnv = {}) {
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), `velmo-e2e-${name}-`));
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), `velmo-e2e-${name}-home-`));
  const env = { ...agentEnv(home), ...extraEnv };
  const agent = startAgent(env);
  const server = await agent.started;
  const { context, page } = await openChromium(home, { viewport: MIN });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push(m.text());
  });
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });

  const s = {
    home,
    env,
    page,
    problems,
    artifacts,
    ipc: (cmd, args = {}) =>
      pageIpc(page, cmd, args),
    nav: async (title) => {
      await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: title, exact: true }).click();
      await page.getByRole('main').getByRole('heading', { level: 1, name: title }).waitFor();
    },
    toast: (text) => page.getByTestId('toast').filter({ hasText: text }),
    controlsUnderToasts: () => controlsUnderToasts(page),
    dismissToasts: async () => {
    await dismissAllToasts(page);
  },
    shot: (shotName) => shootBothSchemes(page, (scheme) => join(artifacts, `screen-${shotName}-${scheme}.png`)),
    close: async () => {
      await context.close().catch(() => undefined);
      if (agent.child.exitCode === null) {
        agent.child.kill('SIGTERM');
        await new Promise((r) => agent.child.once('exit', r));
      }
      rmSync(home, { recursive: true, force: true });
      console.log(`screenshots in ${artifacts}`);
    },
  };
  return s;
}
