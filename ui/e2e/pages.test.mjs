// The interface pages against the real back end in browser mode, driven in Debian's Chromium:
// the Permission Center and Ambient Tasks pages change real back-end state, every page and the SVG
// map are photographed, and the editor loads without a request outside the page's origin.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openChromium, skip, startAgent } from './harness/agent.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const KILLED_TEXT = 'Orvu paused (kill switch)';


describe('interface pages in browser mode', { skip }, () => {
  let home;
  let agent;
  let server;
  let context;
  let page;
  const problems = [];
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), 'velmo-e2e-pages-'));

  // Calls a command the way the page bridge does, with this tab's token.
  const ipc = (cmd, args = {}) =>
    page.evaluate(
      async ([cmd, args]) => {
        const res = await fetch('/ipc', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': sessionStorage.getItem('velmo-bridge-token') },
          body: JSON.stringify({ cmd, args }),
        });
        return res.json();
      },
      [cmd, args],
    );
  const open = async (name) => {
    await page.goto(`${server.origin}/?page=${name}`);
    await page.waitForSelector(`[data-harness="${name}"]`);
  };
  const shot = (name) => shootBothSchemes(page, (scheme) => join(artifacts, `page-${name}-${scheme}.png`));

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-pages-home-'));
    agent = startAgent(home);
    server = await agent.started;
    mkdirSync(artifacts, { recursive: true });
    ({ context, page } = await openChromium(home, { viewport: { width: 1280, height: 860 } }));
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    // The token arrives once; the tab keeps it for every page opened later.
    await page.goto(`${server.origin}/?page=permissions&token=${server.token}`);
    await page.getByTestId('permission-center').waitFor();
  });

  after(async () => {
    await context?.close();
    if (agent?.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    if (home) rmSync(home, { recursive: true, force: true });
    console.log(`screenshots in ${artifacts}`);
  });

  test('Permission Center grants a scope, lists it and lets it expire', async () => {
    await open('permissions');
    const row = page.getByTestId('category-open_app');
    await row.getByRole('button', { name: '+1h' }).click();
    await row.getByTestId('scope-line').filter({ hasText: /^✓ Scope active — expires in (59m|1h 0m)$/ }).waitFor();
    const listed = await ipc('perception_list_scopes');
    assert.equal(listed.ok, true);
    assert.deepEqual(listed.value.map((s) => [s.category, s.note]), [['open_app', 'Granted via Permission Center · 1h']]);
    await shot('permissions');

    // A grant that ends while the page is open disappears at the next render. The page's clock is
    // the test's: the grant lies well ahead for the back end, and the page's time is set shortly
    // before its end and then past it, however long the machine takes in between.
    const ends = Date.now() + 10 * 60_000;
    assert.equal((await ipc('perception_grant_scope', { grant: { category: 'file_ops', allow_until: ends, allow_paths: '/tmp', allow_pattern: null, note: 'e2e' } })).ok, true);
    try {
      await page.clock.setFixedTime(ends - 30_000);
      await open('permissions');
      await page.getByTestId('category-file_ops').getByText('✓ Scope active — expires in 0m · restricted to /tmp').waitFor();
      await page.clock.setFixedTime(ends + 1000);
      await open('permissions');
      await page.getByTestId('category-file_ops').getByRole('button', { name: 'Revoke File operations', disabled: true }).waitFor();
      assert.equal(await page.getByTestId('category-file_ops').getByTestId('scope-line').count(), 0);
    } finally {
      await page.clock.setSystemTime(Date.now());
      await ipc('perception_revoke_scope', { category: 'file_ops' });
    }

    await page.getByTestId('category-open_app').getByRole('button', { name: 'Revoke' }).click();
    await page.getByTestId('category-open_app').getByRole('button', { name: 'Revoke Launch applications', disabled: true }).waitFor();
  });

  test('the kill switch shows the back end state and refuses a gated action', async () => {
    await open('permissions');
    await page.getByTestId('kill-state').filter({ hasText: 'Orvu is active' }).waitFor();
    await page.getByTestId('kill-button').click();
    await page.getByTestId('kill-state').filter({ hasText: 'Orvu is paused' }).waitFor();
    assert.deepEqual(await ipc('orvu_is_killed'), { ok: true, value: true });
    await shot('permissions-paused');

    const target = join(home, 'should-not-exist.txt');
    const res = await ipc('orvu_file_write', { a: { path: target, content: 'x', token: 'e2e' } });
    assert.match(JSON.stringify(res), new RegExp(KILLED_TEXT.replace(/[()]/g, '\\$&')));
    assert.equal(existsSync(target), false);

    await page.getByTestId('kill-button').click();
    await page.getByTestId('kill-state').filter({ hasText: 'Orvu is active' }).waitFor();
    assert.deepEqual(await ipc('orvu_is_killed'), { ok: true, value: false });
  });

  test('Ambient Tasks creates a task in the back end', async () => {
    await open('ambient');
    // The back end starts with its built-in (disabled) tasks.
    await page.getByTestId('ambient-row').filter({ hasText: 'Disk-full guard' }).waitFor();
    await page.getByTestId('new-task').click();
    await page.getByRole('button', { name: 'focus' }).click();
    await page.getByTestId('task-name').fill('Editor focus briefing');
    await shot('ambient-dialog');
    await page.getByTestId('task-create').click();
    await page.getByTestId('ambient-row').filter({ hasText: 'Editor focus briefing' }).waitFor();
    const list = await ipc('ambient_list');
    assert.equal(list.ok, true);
    const made = list.value.filter((t) => t.name === 'Editor focus briefing');
    assert.equal(made.length, 1);
    assert.match(made[0].id, /^u_[0-9a-z]+$/);
    assert.deepEqual([made[0].trigger_kind, made[0].trigger_spec, made[0].enabled], ['focus', 'cursor', true]);
    assert.deepEqual(JSON.parse(made[0].action_spec), { kind: 'chat', prompt: 'Summarize what I did today.' });
    await shot('ambient');
  });

  test('the SVG world map draws the countries from /geo/world-110m.json', async () => {
    await open('map');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="countries"] path').length === 177);
    assert.ok((await page.getByTestId('map-point').count()) >= 6);
    assert.ok((await page.getByTestId('map-label').count()) >= 3);
    await page.screenshot({ path: join(artifacts, 'svg-world-map.png') });
    for (const name of ['story', 'room', 'skeleton']) {
      await open(name);
      await page.waitForLoadState('networkidle');
      await shot(name);
    }
  });

  test('the editor loads with no request outside the page origin', async () => {
    const foreign = [];
    const onRequest = (r) => {
      const url = r.url();
      if (!url.startsWith(server.origin + '/') && !url.startsWith('data:') && !url.startsWith('blob:')) foreign.push(url);
    };
    page.on('request', onRequest);
    await open('editor');
    await page.locator('.monaco-editor .view-lines').waitFor({ timeout: GENEROUS_WAIT_MS });
    await page.locator('.monaco-editor .view-lines').getByText('Welcome to Velmo Agent').waitFor();
    await page.waitForLoadState('networkidle');
    await shot('editor');
    page.off('request', onRequest);
    assert.deepEqual(foreign, []);
    assert.deepEqual(problems, []);
  });
});
