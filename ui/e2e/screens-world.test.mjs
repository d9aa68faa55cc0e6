// The World screen in a real Chromium against the real program in browser mode, on a real world
// model built from a real activity journal: the native-only refusal, then stats, re-ingest,
// entities by kind with search, neighbours, resolve, the viewers and reset. Screenshots light and
// dark at 880 x 560 go to $VELMO_TEST_ARTIFACTS.
//
// Test-harness note: the world bridge answers only inside the desktop window. Browser mode has no
// such window, so after the refusal the test marks the page as native; the bridge's calls then
// travel over the same /ipc as every other command of the page.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-world.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { openScreenSession, seedPerceptionStore } from './harness/screens.mjs';

describe('world screen', { skip }, () => {
  let s;
  before(async () => {
    s = await openScreenSession('world', (env) => {
      const t = Date.now() - 3_600_000;
      const events = [
        { ts: t, app: 'gedit', window_title: 'budget.ods - gedit' },
        { ts: t + 20_000, app: 'firefox', window_title: 'Velmo releases - Mozilla Firefox' },
        { ts: t + 40_000, app: 'gedit', window_title: 'notes.txt - gedit' },
      ];
      seedPerceptionStore(env, { events });
    });
  });
  after(async () => {
    await s?.close();
  });

  test('outside the desktop window the screen says where to look; inside it shows the world model', async () => {
    const { page } = s;
    await s.go('World');
    await s.toast('world_stats requires the native desktop shell').waitFor();
    await page.getByText('The world model is reached from the desktop window only.', { exact: false }).waitFor();
    assert.equal(await s.toast('world_list_entities').count(), 0, 'one refusal, one toast');
    await s.shot('world-native-only');
    await s.dismissToasts();

    await page.evaluate(() => {
      document.documentElement.dataset.velmoNative = '1';
    });
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'What the assistant has seen' }).waitFor();
    await page.getByRole('button', { name: 'Re-ingest now' }).click();
    await s.toast('World model brought up to date.').waitFor();
    const list = page.getByRole('list', { name: 'Entities' });
    await list.getByRole('button', { name: /^budget\.ods file\b/ }).waitFor();
    const stats = (await s.ipc('world_stats')).value;
    assert.equal(stats.entities_by_kind.app, 2);
    await s.shot('world-entities');

    // By kind, then by name.
    await page.getByRole('combobox', { name: 'Kind' }).selectOption('app');
    // Apps were listed before the filter too: the list has changed once the files are gone.
    await list.getByRole('button', { name: /, file$/ }).first().waitFor({ state: 'detached' });
    await list.getByRole('button', { name: /^firefox app\b/ }).waitFor();
    assert.equal(await list.getByRole('button', { name: /, file$/ }).count(), 0);
    await page.getByRole('combobox', { name: 'Kind' }).selectOption('');
    await page.getByRole('searchbox', { name: 'Name contains' }).fill('notes');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await list.getByRole('button', { name: /^notes\.txt file\b/ }).click();
    await page.getByRole('list', { name: 'Neighbours' }).getByText('gedit', { exact: true }).waitFor();
    await s.shot('world-neighbours');

    await page.getByRole('tab', { name: 'Resolve' }).click();
    await page.getByRole('textbox', { name: 'Description' }).fill('the budget spreadsheet');
    await page.getByRole('button', { name: 'Resolve' }).click();
    await page.getByRole('list', { name: 'Resolved entities' }).getByText('budget.ods').first().waitFor();

    await page.getByRole('tab', { name: 'Planner context' }).click();
    const ctx = page.getByLabel('Planner context as JSON');
    await ctx.filter({ hasText: '"now_ms"' }).waitFor();
    await page.getByRole('checkbox', { name: 'Include the app bridge' }).check();
    await ctx.waitFor();
    await s.shot('world-planner');
    await page.getByRole('tab', { name: 'App bridge' }).click();
    await page.getByLabel('App bridge snapshot as JSON').or(page.getByText('The app bridge snapshot is empty.')).waitFor();

    await page.getByRole('switch', { name: 'Learn from activity' }).click();
    await s.toast('The world model stopped learning.').waitFor();
    assert.equal(await page.getByRole('switch', { name: 'Learn from activity' }).getAttribute('aria-checked'), 'false');

    await page.getByRole('tab', { name: 'Entities' }).click();
    await page.getByRole('button', { name: 'Reset…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reset the world model?' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await s.ipc('world_stats')).value.entities_by_kind.app, 2);
    await page.getByRole('button', { name: 'Reset…' }).click();
    await dialog.getByRole('button', { name: 'Reset', exact: true }).click();
    await s.toast('World model reset.').waitFor();
    await page.getByText(/The world model is empty/).waitFor();
    assert.deepEqual((await s.ipc('world_stats')).value.entities_by_kind, {});
    assert.deepEqual(s.pageErrors, []);
  });
});
