// The kill switch against a command the user approved, in a real Chromium on the real program in
// browser mode: the model (a loopback fake) asks for `sleep 3600` with a ten-minute limit, so only the
// switch or the limit ends it however slow the machine is; the user approves, opens the Memory
// screen while it runs and presses the kill switch. The card says the switch stopped it, the
// process group is gone and the journal row says it was stopped.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/kill-switch.test.mjs
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { agentEnv, openChromium, pageIpc, skip, startAgent } from './harness/agent.mjs';
import { startStreamingModel } from './harness/model-stream.mjs';
import { MIN } from './harness/screens.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const STOPPED = 'Stopped by the kill switch';
const STOPPED_ERROR = 'stopped by the kill switch';

// /proc/<pid>/stat after the name: state, ppid, pgrp, ... (null when the process is gone).
function statOf(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, ppid, pgrp] = line.slice(line.lastIndexOf(')') + 2).split(' ');
    return { state, ppid: Number(ppid), pgrp: Number(pgrp) };
  } catch {
    return null;
  }
}

const livePids = () =>
  readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map(Number)
    .filter((pid) => {
      const s = statOf(pid);
      return s && s.state !== 'Z' && s.state !== 'X';
    });

// The `sleep 3600` the program started itself: a child of the keeper an approved command runs
// beneath, itself the program's own child (so no other test's sleep).
function sleepOf(agentPid) {
  return livePids().find((pid) => {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8') !== 'sleep\u00003600\u0000') return false;
      const keeper = statOf(pid)?.ppid;
      return keeper !== undefined && statOf(keeper)?.ppid === agentPid;
    } catch {
      return false;
    }
  });
}

const groupMembers = (pgid) => livePids().filter((pid) => statOf(pid)?.pgrp === pgid);

async function until(what, fn, ms = GENEROUS_WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`not reached within ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('the kill switch during an approved command', { skip }, () => {
  let model;
  let home;
  let agent;
  let context;
  let page;
  const pageErrors = [];
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), 'velmo-e2e-kill-'));
  const heading = () => page.getByRole('main').getByRole('heading', { level: 1 });
  const go = async (name) => {
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name, exact: true }).click();
    await heading().filter({ hasText: new RegExp(`^${name}$`) }).waitFor();
  };
  const ipc = (cmd, args = {}) => pageIpc(page, cmd, args);
  const shot = (name) => shootBothSchemes(page, (scheme) => join(artifacts, `kill-switch-${name}-${scheme}.png`));

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    model = await startStreamingModel({ digest: { turn_gist: 'slept', mentions: [], relations: [] } });
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-kill-'));
    agent = startAgent(agentEnv(home));
    const server = await agent.started;
    ({ context, page } = await openChromium(home, { viewport: MIN }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource|Failed to fetch/.test(m.text())) pageErrors.push(m.text());
    });
    // A model is chosen before the page loads (a loopback server needs no key), so the chat opens
    // without the first-run steps.
    await context.addInitScript(({ base }) => {
      if (location.protocol !== 'http:') return;
      const put = (k, v) => localStorage.getItem(k) ?? localStorage.setItem(k, v);
      put('velmo.chat.provider', 'custom');
      put('velmo.chat.model', 'fake-model');
      put('velmo.chat.custom_base_url', base);
      put('velmo.chat.local_mode', '1');
    }, { base: model.base });
    await page.goto(server.url);
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    // The frame opens the memory profile at start; the Memory screen lists it.
    await until('a memory profile', async () => (await ipc('memory_current_profile')).value?.profile);
  });

  after(async () => {
    // Whatever happened, nothing of the command is left running.
    const pid = agent && sleepOf(agent.child.pid);
    if (pid) process.kill(-pid, 'SIGKILL');
    await context?.close();
    if (agent && agent.child.exitCode === null && agent.child.signalCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    await model?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('the card says the switch stopped it, the process is gone and the Memory screen answered meanwhile', async () => {
    model.script({ calls: [{ id: 'call_sleep', name: 'run_command', args: { program: 'sleep', args: ['3600'], timeout_ms: 600_000 } }] });
    await heading().filter({ hasText: /^Chat$/ }).waitFor();
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('wait an hour');
    await box.press('Enter');

    const card = page.getByRole('region', { name: 'run_command' });
    await card.getByRole('button', { name: 'Approve' }).waitFor();
    // The limit the model asked for, as a person reads it.
    await card.getByRole('definition').filter({ hasText: /^10 min$/ }).waitFor();
    await shot('card-waiting');
    await card.getByRole('button', { name: 'Approve' }).click();
    await card.getByRole('status').filter({ hasText: 'Running…' }).waitFor();
    const sleeper = await until('the sleep started', () => sleepOf(agent.child.pid));
    const group = statOf(sleeper).pgrp;

    // The rest of the program answers while the command runs.
    await go('Memory');
    await page.getByRole('list', { name: 'Profiles' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    assert.ok(statOf(sleeper), 'the command had ended before the Memory screen showed its list');
    await shot('memory-meanwhile');

    await page.getByRole('switch', { name: 'Kill switch' }).click();
    await page.getByText('Assistant stopped').waitFor({ timeout: GENEROUS_WAIT_MS });
    await until('the process group is gone', () => groupMembers(group).length === 0);

    await go('Chat');
    await card.getByRole('status').filter({ hasText: STOPPED }).waitFor({ timeout: GENEROUS_WAIT_MS });
    assert.equal(await card.getByText('Done', { exact: true }).count(), 0);
    await shot('card-stopped');

    const rows = (await ipc('perception_recent_actions', { limit: 5 })).value;
    const row = rows.find((r) => r.category === 'run_command');
    assert.ok(row, JSON.stringify(rows));
    assert.equal(row.command, 'sleep 3600');
    assert.equal(row.error, STOPPED_ERROR);
    assert.equal(row.exit_code, null);
    // Ended by the switch, before the limit would have ended it.
    assert.ok(row.duration_ms < 600_000, `ran ${row.duration_ms} ms`);
    assert.deepEqual(pageErrors, []);
  });
});
