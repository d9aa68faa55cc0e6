// The Machine screen against the real program in browser mode: health figures that refresh only
// while the screen is on view, disks, services and start-up entries, a real registered process
// stopped from the screen (and one that had already ended), a real background task whose output
// follows as it grows and which is cancelled, and an application log followed at its end.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-machine.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { startScreens } from './screens-common.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const IDENTIFIER = 'io.tandu.velmo-agent';

describe('Machine screen', { skip }, () => {
  let s;
  const children = [];
  const healthCalls = [];

  // Waits for `cond` to hold, polling, with a limit only a fault reaches.
  const until = async (cond, what) => {
    const end = Date.now() + GENEROUS_WAIT_MS;
    while (!cond()) {
      if (Date.now() > end) assert.fail(`waited ${GENEROUS_WAIT_MS} ms for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  before(async () => {
    // The service manager and the cron table the screen asks are stand-ins that say what the test
    // expects: the user manager lists two services, the system one cannot be reached.
    const bin = mkdtempSync(join(tmpdir(), 'velmo-e2e-machine-bin-'));
    writeFileSync(
      join(bin, 'systemctl'),
      '#!/bin/sh\nif [ "$1" = --user ]; then\n  echo "backup-agent.service loaded active running Backup agent"\n' +
        '  echo "mail-sync.service loaded inactive dead Mail sync"\n  exit 0\nfi\necho "Failed to connect to bus" >&2\nexit 1\n',
      { mode: 0o755 },
    );
    writeFileSync(join(bin, 'crontab'), '#!/bin/sh\necho "*/5 * * * * /usr/bin/true nightly-check"\n', { mode: 0o755 });
    s = await startScreens('machine', { PATH: `${bin}:${process.env.PATH}` });
    s.page.on('request', (r) => {
      if (r.url().endsWith('/ipc') && (r.postData() ?? '').includes('"local_ops_health"')) healthCalls.push(Date.now());
    });
  });

  after(async () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    await s?.close();
  });

  const tab = (name) => s.page.getByRole('tab', { name }).click();

  test('health refreshes while shown and stops when another screen is shown', async () => {
    const { page } = s;
    // Every request of the page before this one has been seen once this one has.
    const seenUpTo = async () => {
      const mark = page.waitForRequest((r) => r.url().endsWith('/ipc') && (r.postData() ?? '').includes('"orvu_is_killed"'));
      await s.ipc('orvu_is_killed');
      await mark;
    };
    try {
      // The page's timers run on a clock the test moves: a refresh comes when the test lets the
      // interval pass, never when a busy machine happens to get to it. The clock keeps running
      // until it is paused, so it is paused a limit only a fault reaches ahead of the time read
      // from it (a pause behind the running clock is refused); whatever fails, the page's time
      // runs again for the cases after this one.
      await page.clock.install();
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + GENEROUS_WAIT_MS);
      await s.nav('Machine');
      await page.getByRole('progressbar', { name: 'CPU usage' }).waitFor();
      await page.getByRole('progressbar', { name: 'Memory used' }).waitFor();
      await page.getByRole('region', { name: 'Load' }).getByText(/\d+\.\d\d · \d+\.\d\d · \d+\.\d\d/).waitFor();
      // The interval the screen says it keeps.
      const said = await page.getByText(/refreshes every \d+ s while shown/).textContent();
      const every = Number(/refreshes every (\d+) s/.exec(said)[1]) * 1000;
      const first = healthCalls.length;
      await page.clock.runFor(every);
      await until(() => healthCalls.length > first, 'a refresh while the screen is shown');

      await s.nav('Settings');
      await seenUpTo();
      const atLeave = healthCalls.length;
      await page.clock.runFor(3 * every);
      await seenUpTo();
      assert.equal(healthCalls.length, atLeave, 'no health calls while the screen is hidden');
      await s.nav('Machine');
      await until(() => healthCalls.length > atLeave, 'polling to start again when shown');
    } finally {
      await page.clock.resume();
    }
    await s.shot('machine-health');
  });

  test('disks, services and start-up entries show what the back end reports', async () => {
    const { page } = s;
    // The tabs work from the keyboard, and the focused one shows it.
    await page.getByRole('tab', { name: 'Health' }).focus();
    await page.keyboard.press('ArrowRight');
    const disks = page.getByRole('tab', { name: 'Disks' });
    assert.equal(await disks.getAttribute('aria-selected'), 'true');
    assert.ok(await disks.evaluate((el) => el === document.activeElement && getComputedStyle(el).outlineStyle !== 'none'), 'the focused tab shows its focus');
    await page.getByRole('tabpanel', { name: 'Disks' }).waitFor();
    await page.getByRole('list', { name: 'Disks' }).getByRole('listitem').first().waitFor();
    await s.shot('machine-disks');
    await tab('Services');
    // The user manager's services are listed although the system manager could not be reached.
    const services = page.getByRole('list', { name: 'Services' });
    await services.getByText('backup-agent.service').waitFor();
    await services.getByText('mail-sync.service').waitFor();
    await s.shot('machine-services');
    await tab('Start-up');
    await page.getByRole('list', { name: 'Start-up entries' }).getByText(/nightly-check/).first().waitFor();
  });

  test('a registered process is stopped after a confirmation; one that already ended says so', async () => {
    const { page } = s;
    // It runs until the screen stops it (or the test ends it), however slow the machine.
    const live = spawn('sleep', ['3600'], { stdio: 'ignore' });
    children.push(live);
    const gone = spawn('true', [], { stdio: 'ignore' });
    await new Promise((r) => gone.once('exit', r));
    for (const [pid, command] of [[live.pid, 'sleep 3600'], [gone.pid, 'true']])
      assert.equal((await s.ipc('proc_registry_register', { pid, command, portBindings: [8080], sessionId: 'e2e' })).ok, true);

    await tab('Processes');
    const list = page.getByRole('list', { name: 'Registered processes' });
    await list.getByText('sleep 3600').waitFor();
    await s.shot('machine-processes');

    // Asked first; Cancel leaves it running.
    await page.getByRole('button', { name: `Stop process ${live.pid}` }).click();
    const dialog = page.getByRole('dialog', { name: `Stop process ${live.pid}?` });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(live.exitCode, null);
    const exited = new Promise((r) => live.once('exit', (_c, sig) => r(sig)));
    await page.getByRole('button', { name: `Stop process ${live.pid}` }).click();
    await dialog.getByRole('button', { name: 'Stop' }).click();
    await s.toast(`Process ${live.pid} stopped.`).waitFor();
    assert.equal(await exited, 'SIGTERM');

    await page.getByRole('button', { name: `Stop process ${gone.pid}` }).click();
    await page.getByRole('dialog', { name: `Stop process ${gone.pid}?` }).getByRole('button', { name: 'Stop' }).click();
    await s.toast(`Process ${gone.pid} could not be stopped`).waitFor();
    await s.dismissToasts();
  });

  test('a background task shows its output as it grows and is cancelled after a confirmation', async () => {
    const { page } = s;
    // The task writes half its lines, waits until the test has seen them shown, writes the rest
    // and its error, and then runs until it is cancelled: it grows while the screen shows it
    // however slow the machine, and it is still running when Cancel is pressed.
    const gate = join(mkdtempSync(join(tmpdir(), 'velmo-e2e-machine-task-')), 'go-on');
    const started = await s.ipc('local_bg_start', {
      command:
        'i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo "line $i"; done; ' +
        `while [ ! -e '${gate}' ]; do sleep 0.05; done; ` +
        'while [ $i -lt 400 ]; do i=$((i+1)); echo "line $i"; done; echo oops >&2; exec sleep 3600',
      label: 'counter',
    });
    assert.equal(started.ok, true);
    const pid = started.value.pid;
    await tab('Tasks');
    await page.getByRole('button', { name: /^counter running\b/ }).click();
    const out = page.getByRole('log', { name: 'Task output' });
    await out.filter({ hasText: 'line 200' }).waitFor();
    assert.doesNotMatch(await out.innerText(), /line 201/);
    writeFileSync(gate, '');
    await out.filter({ hasText: 'line 400' }).waitFor();
    await out.filter({ hasText: '--- standard error ---' }).waitFor();
    // The box follows the end of the output.
    assert.ok(await out.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 16), 'the output box is at its end');
    await s.shot('machine-task');

    await page.getByRole('button', { name: 'Cancel task' }).click();
    await page.getByRole('dialog', { name: 'Cancel this task?' }).getByRole('button', { name: 'Cancel task' }).click();
    await s.toast('Task cancelled.').waitFor();
    await page.getByRole('status', { name: 'Task state: completed' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Cancel task' }).isDisabled(), true);
    let alive = true;
    try {
      process.kill(pid, 0);
    } catch {
      alive = false;
    }
    assert.equal(alive, false, 'the task process is gone');
    await s.dismissToasts();
  });

  test("the application's log is followed at its end", async () => {
    const { page } = s;
    const dir = join(s.env.XDG_STATE_HOME, IDENTIFIER, 'logs');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'agent.log');
    writeFileSync(file, Array.from({ length: 200 }, (_, i) => `entry ${i}`).join('\n') + '\n');
    await tab('Logs');
    await page.getByRole('button', { name: /agent\.log/ }).click();
    const log = page.getByRole('log', { name: 'Log tail' });
    await log.filter({ hasText: 'entry 199' }).waitFor();
    appendFileSync(file, 'the newest entry\n');
    await log.filter({ hasText: 'the newest entry' }).waitFor();
    assert.ok(await log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 16));
    await s.shot('machine-logs');
    assert.deepEqual(s.problems, []);
  });
});
