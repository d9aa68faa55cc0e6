// The Autonomy screen in a real Chromium against the real program in browser mode: a scope granted
// in the Permission Center counting down under Scope grants and revoked after a question, the
// Ambient Tasks page, the journal of recent actions (from a real perception store) with its
// filters, and a back end that has gone away. Screenshots light and dark at 880 x 560 go to
// $VELMO_TEST_ARTIFACTS.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-autonomy.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { openScreenSession, seedPerceptionStore } from './harness/screens.mjs';

describe('autonomy screen', { skip }, () => {
  let s;
  before(async () => {
    s = await openScreenSession('autonomy', (env) => {
      const t = Date.now() - 600_000;
      const actions = [];
      for (let i = 0; i < 60; i++)
        actions.push({ ts: t + i * 1000, category: 'file_ops', verb: 'move', target: `/home/me/inbox/report-${i}.pdf`, risk: 'WRITE', approved: true, exit_code: 0 });
      actions.push({ ts: t + 70_000, category: 'run_command', verb: 'run', command: 'rm -rf build', risk: 'WRITE', approved: false });
      actions.push({ ts: t + 80_000, category: 'run_command', verb: 'run', command: 'make test', risk: 'WRITE', approved: true, exit_code: 2 });
      seedPerceptionStore(env, { actions });
    });
  });
  after(async () => {
    await s?.close();
  });

  test('a granted scope counts down and is revoked after asking; the journal filters', async () => {
    const { page } = s;
    await s.go('Autonomy');
    await page.getByRole('heading', { name: 'Permission Center' }).waitFor();
    await s.shot('autonomy-permissions');
    await page.getByTestId('category-file_ops').getByRole('button', { name: '+1h' }).click();
    await page.getByTestId('category-file_ops').getByTestId('scope-line').waitFor();

    await page.getByRole('tab', { name: 'Scope grants' }).click();
    const timer = page.getByRole('timer', { name: 'File operations time left' });
    await timer.waitFor();
    const first = await timer.textContent();
    assert.match(first, /^(59:\d\d|1:00:00)$/);
    await page.waitForFunction((t) => document.querySelector('[role="timer"]')?.textContent !== t, first);
    await s.shot('autonomy-scopes');
    await page.getByRole('button', { name: 'Revoke File operations' }).click();
    await page.getByRole('dialog', { name: 'Revoke File operations?' }).getByRole('button', { name: 'Revoke', exact: true }).click();
    await page.getByText(/No scope is granted/).waitFor();
    assert.deepEqual((await s.ipc('perception_list_scopes')).value, []);

    await page.getByRole('tab', { name: 'Ambient tasks' }).click();
    await page.getByRole('heading', { name: 'Ambient Tasks' }).waitFor();
    await s.shot('autonomy-ambient');

    await page.getByRole('tab', { name: 'Recent actions' }).click();
    const list = page.getByRole('list', { name: 'Recent actions' });
    await page.getByRole('status').filter({ hasText: '62 actions' }).waitFor();
    // Only the rows in view are drawn.
    const drawn = await list.getByRole('listitem').count();
    assert.ok(drawn > 0 && drawn < 62, `${drawn} rows drawn`);
    await s.shot('autonomy-journal');
    await page.getByRole('combobox', { name: 'Outcome' }).selectOption('refused');
    await page.getByRole('status').filter({ hasText: '1 of 62 actions' }).waitFor();
    await list.getByText('rm -rf build').waitFor();
    await page.getByRole('combobox', { name: 'Outcome' }).selectOption('');
    await page.getByRole('combobox', { name: 'Kind' }).selectOption('run_command');
    await page.getByRole('searchbox', { name: 'Containing' }).fill('make');
    await page.getByRole('status').filter({ hasText: '1 of 62 actions' }).waitFor();
    await list.getByText('Failed').waitFor();
    assert.deepEqual(s.pageErrors, []);
  });

  test('when the back end is gone, Refresh says so in an error toast', async () => {
    const { page } = s;
    s.agent.child.kill('SIGTERM');
    await new Promise((r) => s.agent.child.once('exit', r));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByTestId('toast').filter({ hasText: /fetch|network|connection/i }).waitFor();
    // The toast stands where it hides nothing: not the tab strip, the navigation or any control.
    await page.getByRole('tablist').waitFor();
    assert.deepEqual(await s.controlsUnderToasts(), []);
    await s.shot('autonomy-offline');
  });
});
