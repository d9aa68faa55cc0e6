// The Intelligence screen in a real Chromium against the real program in browser mode: a small
// situation pasted and shown as the guided briefing, the world map (over the embedded country
// outlines) and the situation room; bad JSON refused with a toast; a situation file chosen; Local
// Mode switched on in Settings shows the cloud gate. Screenshots light and dark at 880 x 560 go to
// $VELMO_TEST_ARTIFACTS.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-intelligence.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { startScreens } from './screens-common.mjs';

const SITUATION = {
  headline: 'Strait watch',
  story: {
    title: 'Red Sea shipping briefing',
    points: [
      { title: 'Transits through Bab-el-Mandeb fall', caption: 'Container transits fell for a third week.', panels: ['geo'], stat: { value: '-38%', dir: 'down', label: 'weekly transits', spark: [100, 92, 81, 70, 62] }, marker_at: [12.6, 43.3] },
      { title: 'Naval escorts expand', caption: 'More patrols announced.' },
    ],
  },
  geo: {
    points: [
      { lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb strait', sev: 'crit', layer: 'routes' },
      { lat: 21.5, lon: 39.2, label: 'Jeddah port', sev: 'med', layer: 'ports' },
    ],
  },
  map: { layers: [{ id: 'routes', label: 'Shipping lanes', color: '#4c8dff' }, { id: 'ports', label: 'Transport hubs', color: '#ff9d2e' }] },
  room: {
    n: 1, overall_threat: 'high', counts: { high: 1 }, feeds: ['news wire'],
    points: [{ id: 'red-sea', lat: 12.6, lon: 43.3, label: 'Bab-el-Mandeb', sev: 'high' }],
    rooms: [{ id: 'red-sea', need: 'Red Sea shipping', accent: '#ff4d5e', headline: 'Transits down a third', threat_level: 'high' }],
    risks: [{ entity: 'Container lines', level: 'high', score: 78, tracker: 'Red Sea shipping' }],
  },
};

describe('Intelligence screen', { skip }, () => {
  let s;
  before(async () => {
    s = await startScreens('intelligence');
  });
  after(async () => {
    await s?.close();
  });

  test('a pasted situation shows as briefing, map and room; bad JSON is refused', async () => {
    const { page } = s;
    await s.nav('Intelligence');
    await page.getByText('No situation loaded yet.', { exact: false }).waitFor();
    await s.shot('intelligence-empty');

    const area = page.getByRole('textbox', { name: 'Situation JSON' });
    await area.fill('{"story": {"points": [');
    await page.getByRole('button', { name: 'Load situation' }).click();
    await s.toast('The situation is not valid JSON').waitFor();
    assert.equal(await page.getByRole('tablist', { name: 'Intelligence views' }).count(), 0);
    await s.shot('intelligence-bad-json');
    await s.dismissToasts();

    await area.fill(JSON.stringify(SITUATION));
    await page.getByRole('button', { name: 'Load situation' }).click();
    await s.toast('Situation loaded.').waitFor();
    const panel = page.getByRole('tabpanel', { name: 'Guided briefing' });
    await panel.getByRole('heading', { name: 'Transits through Bab-el-Mandeb fall' }).waitFor();
    await panel.getByRole('button', { name: 'Shipping lanes' }).waitFor();
    await s.dismissToasts();
    await s.shot('intelligence-story');
    // The next beat has no panel data: its panel says so under its title, once.
    await panel.getByRole('button', { name: 'Next beat' }).click();
    await panel.getByRole('heading', { name: 'Naval escorts expand' }).waitFor();
    await panel.getByText('no detail for this panel').waitFor();
    await s.shot('intelligence-story-next-beat');
    await panel.getByRole('button', { name: 'Previous beat' }).click();

    // Keyboard: the arrow moves to the map, End to the room, Home back to the briefing.
    await page.getByRole('tab', { name: 'Guided briefing' }).focus();
    await page.keyboard.press('ArrowRight');
    const map = page.getByRole('tabpanel', { name: 'World map' });
    await map.getByRole('button', { name: 'Transport hubs' }).waitFor();
    await map.locator('svg path').nth(20).waitFor(); // the country outlines loaded
    await s.shot('intelligence-map');

    await page.keyboard.press('End');
    const room = page.getByRole('tabpanel', { name: 'Situation room' });
    await room.getByText('WORLD THREAT · HIGH').waitFor();
    await room.getByRole('button', { name: /^HIGH Red Sea shipping/ }).waitFor();
    await s.shot('intelligence-room');
    await page.keyboard.press('Home');
    assert.equal(await page.getByRole('tab', { name: 'Guided briefing' }).getAttribute('aria-selected'), 'true');
  });

  test('a chosen situation file loads; Local Mode shows the cloud gate', async () => {
    const { page } = s;
    const one = { ...SITUATION, story: { points: [{ title: 'From the file', caption: 'Loaded from disk.' }] } };
    await page.getByText('Load another situation').click();
    await page.getByLabel('Situation file').setInputFiles({ name: 'strait.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(one)) });
    await page.getByRole('tabpanel', { name: 'Guided briefing' }).getByRole('heading', { name: 'From the file' }).waitFor();

    await s.nav('Settings');
    await page.getByRole('switch', { name: 'Local Mode' }).click();
    await s.nav('Intelligence');
    await page.getByRole('status').filter({ hasText: 'Intelligence Center runs on our servers' }).waitFor();
    await page.getByText('Switch to Cloud Mode in Settings → Local Mode', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Load situation' }).count(), 0);
    await s.shot('intelligence-local-mode');
    assert.deepEqual(s.problems, []);
  });
});
