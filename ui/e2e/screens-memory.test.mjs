// The Memory screen in a real Chromium against the real program in browser mode, on a real memory
// store filled through the memory commands: search with source turns, the dossier, forgetting
// (gone from full-text, vector and graph results at once), export and import, and the read-only
// SQL box with its refusal. Screenshots light and dark at 880 x 560 go to $VELMO_TEST_ARTIFACTS.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-memory.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';
import { openScreenSession } from './harness/screens.mjs';

const TURNS = [
  {
    turn: { session_id: 'sess-alpha', ts: '2026-03-02T10:15:00Z', surface: 'chat', provider: 'custom', model: 'fake', user_gist: 'how do I move staging onto kubernetes', assistant_gist: 'use helm charts for the staging cluster' },
    digest: {
      turn_gist: 'Moved the staging cluster to kubernetes',
      mentions: [{ name: 'kubernetes', kind: 'tool' }, { name: 'staging', kind: 'project' }],
      relations: [{ from: 'staging', rel: 'uses', to: 'kubernetes' }],
      stance_signals: [{ topic: 'deploys', position: 'prefers helm charts', polarity: 'reinforce' }],
      topic_advances: [{ topic: 'deploys', delta: 1 }],
      loose_end_hint: { action: 'open', topic: 'staging migration', gist: 'the database move is still to do' },
    },
  },
  {
    turn: { session_id: 'sess-beta', ts: '2026-03-05T16:40:00Z', surface: 'chat', provider: 'custom', model: 'fake', user_gist: 'the grafana board for staging is empty', assistant_gist: 'the exporter was not scraped' },
    digest: {
      turn_gist: 'Grafana board empty',
      mentions: [{ name: 'grafana', kind: 'tool' }, { name: 'staging', kind: 'project' }],
      relations: [{ from: 'staging', rel: 'uses', to: 'grafana' }],
    },
  },
];

describe('memory screen', { skip }, () => {
  let s;
  before(async () => {
    s = await openScreenSession('memory');
    // The frame opens the profile at start; fill the store once it is there.
    const end = Date.now() + GENEROUS_WAIT_MS;
    for (;;) {
      const cur = await s.ipc('memory_current_profile');
      if ((cur.ok && cur.value?.profile) || Date.now() > end) break;
      await s.page.waitForTimeout(100);
    }
    for (const t of TURNS) {
      const r = await s.ipc('memory_ingest_turn', t);
      assert.ok(r.ok, JSON.stringify(r));
    }
  });
  after(async () => {
    await s?.close();
  });

  test('search shows the source turn, forgetting empties every kind of result at once', async () => {
    const { page } = s;
    await s.go('Memory');
    const stats = page.getByRole('definition').first();
    await stats.waitFor();
    await page.getByText('Turns', { exact: true }).waitFor();
    await s.shot('memory-overview');

    // The tabs work from the keyboard: one tab stop, arrows move and select.
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Search' }).getAttribute('aria-selected'), 'true');
    assert.ok(await page.getByRole('tab', { name: 'Search' }).evaluate((e) => e === document.activeElement));
    await page.keyboard.press('Tab');
    assert.ok(await page.getByRole('searchbox', { name: 'Search for' }).evaluate((e) => e === document.activeElement));
    await page.getByRole('searchbox', { name: 'Search for' }).fill('staging');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const results = page.getByRole('list', { name: 'Search results' });
    await results.getByText('how do I move staging onto kubernetes').waitFor();
    await results.getByText(/^Said .* · session sess-alpha/).waitFor();
    await results.getByText(/^Said .* · session sess-beta/).waitFor();
    // an entity hit names the turn that last mentioned it
    await results.getByText(/^Last mentioned .* · session sess-beta/).waitFor();
    await s.shot('memory-search');

    // The dossier, opened from a hit.
    await results.getByRole('button', { name: 'Open staging' }).click();
    await page.getByRole('heading', { name: /^staging/ }).waitFor();
    await page.getByRole('list', { name: 'Neighbourhood' }).getByRole('button', { name: 'kubernetes' }).waitFor();
    await page.getByRole('list', { name: 'Turns that mention it' }).getByText('the grafana board for staging is empty').waitFor();
    await s.shot('memory-entity');

    // Stances, loose ends and unusual links of the same store.
    await page.getByRole('tab', { name: 'Topics' }).click();
    await page.getByRole('button', { name: 'Stance on deploys' }).click();
    await page.getByRole('list', { name: 'Stance on deploys' }).getByText('prefers helm charts').waitFor();
    await page.getByRole('list', { name: 'Loose ends' }).getByText('the database move is still to do').waitFor();
    await s.shot('memory-topics');
    await page.getByRole('tab', { name: 'Entity' }).click();
    await page.getByRole('heading', { name: /^staging/ }).waitFor();

    // A vector for kubernetes, so the meaning search has something to find.
    const k8s = (await s.ipc('memory_entity', { name: 'kubernetes' })).value.entity;
    const vector = [0.9, 0.1, 0.3, 0.2];
    assert.ok((await s.ipc('memory_store_embedding', { targetKind: 'entity', targetId: k8s.id, vector })).ok);
    const vectorNames = async () => (await s.ipc('memory_semantic_recall', { vector, k: 10, kind: 'entity' })).value.hits.map((h) => h.name);
    assert.deepEqual(await vectorNames(), ['kubernetes']);

    await page.getByRole('list', { name: 'Neighbourhood' }).getByRole('button', { name: 'kubernetes' }).click();
    await page.getByRole('heading', { name: /^kubernetes/ }).waitFor();
    await page.getByRole('button', { name: 'Forget…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Forget kubernetes?' });
    await dialog.waitFor();
    await s.shot('memory-forget-confirm');
    await dialog.getByRole('button', { name: 'Forget', exact: true }).click();
    await s.toast('kubernetes forgotten.').waitFor();
    await page.getByText('Memory holds nothing under this name.').waitFor();

    // Right after: full-text, vector and graph all answer without it.
    await page.getByRole('tab', { name: 'Search' }).click();
    await page.getByRole('searchbox', { name: 'Search for' }).fill('kubernetes');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const after = page.getByRole('list', { name: 'Search results' });
    await after.getByText('how do I move staging onto kubernetes').waitFor(); // the turn itself stays
    assert.equal(await after.getByRole('button', { name: 'Open kubernetes' }).count(), 0);
    assert.deepEqual(await vectorNames(), []);
    const hood = (await s.ipc('memory_neighborhood', { name: 'staging', hops: 2 })).value;
    assert.deepEqual(hood.nodes.map((n) => n.name).sort(), ['grafana', 'staging']);
    assert.deepEqual(s.pageErrors, []);
  });

  test('export and import go through files; the SQL box shows rows and the store’s refusal', async () => {
    const { page } = s;
    await s.dismissToasts();
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByRole('button', { name: 'Tidy now' }).click();
    await s.toast('Memory tidied').waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export…' }).click()]);
    assert.match(download.suggestedFilename(), /^velmo-memory-.*\.json$/);
    const file = join(s.home, 'export.json');
    await download.saveAs(file);
    const doc = JSON.parse(readFileSync(file, 'utf8'));
    assert.ok(JSON.stringify(doc).includes('grafana'));
    await s.toast('Memory exported').waitFor();

    // Import into a new, empty profile.
    await page.getByRole('textbox', { name: 'New profile' }).fill('second');
    await page.getByRole('button', { name: 'Create and use' }).click();
    await s.toast('Profile second created and in use.').waitFor();
    await page.getByRole('list', { name: 'Profiles' }).getByText('in use').waitFor();
    // The import's answer is then the only toast.
    await s.dismissToasts();
    await page.getByTestId('toast').first().waitFor({ state: 'detached' });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import…' }).click()]);
    await chooser.setFiles(file);
    const confirm = page.getByRole('dialog', { name: 'Import this memory file?' });
    await confirm.getByRole('button', { name: 'Import' }).click();
    const imported = s.page.getByTestId('toast').last();
    await imported.waitFor();
    assert.match(await imported.textContent(), /Imported/);
    assert.equal((await s.ipc('memory_current_profile')).value.profile, 'second');
    assert.equal((await s.ipc('memory_entity', { name: 'grafana' })).value.entity.name, 'grafana');

    // A file that is not JSON is refused with a reason, and nothing is imported.
    const bad = join(s.home, 'bad.json');
    (await import('node:fs')).writeFileSync(bad, '{ not json');
    const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import…' }).click()]);
    await chooser2.setFiles(bad);
    await s.toast('bad.json is not a memory export').waitFor();
    await s.dismissToasts();

    await page.getByRole('tab', { name: 'SQL' }).click();
    const box = page.getByRole('textbox', { name: /^Query/ });
    await box.fill('SELECT name, kind FROM entity ORDER BY name');
    await page.getByRole('button', { name: 'Run query' }).click();
    const table = page.getByRole('region', { name: 'Query result' });
    await table.getByRole('cell', { name: 'grafana' }).waitFor();
    await s.shot('memory-sql');

    await box.fill('DELETE FROM entity');
    await box.press('Control+Enter');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const refused = (await s.ipc('memory_query', { sql: 'DELETE FROM entity' })).value;
    assert.equal(refused.ok, false);
    assert.equal(await alert.textContent(), refused.error);
    assert.equal((await s.ipc('memory_entity', { name: 'grafana' })).value.entity.name, 'grafana');
    await s.shot('memory-sql-refused');
  });
});
