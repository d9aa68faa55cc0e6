// The application frame in a real Chromium against the real program in browser mode: first run
// with a loopback model server, the kill switch, every menu id, the overlay's question, and
// settings that survive a restart. Screenshots of each state, light and dark, at the window's
// minimum size, go to $VELMO_TEST_ARTIFACTS.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/frame.test.mjs
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { agentEnv, dismissAllToasts, openChromium, pageIpc, skip, startAgent } from './harness/agent.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const MIN = { width: 880, height: 560 };

// An OpenAI-compatible model server on loopback: a model list and chat completions.
async function startLocalModelServer() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => {
      body += d;
      if (body.length > 1 << 20) req.destroy();
    });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      const json = (status, v) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      if (req.method === 'GET' && req.url === '/v1/models') return json(200, { object: 'list', data: [{ id: 'fake-llama', object: 'model' }] });
      if (req.method === 'POST' && req.url === '/v1/chat/completions')
        return json(200, { choices: [{ index: 0, message: { role: 'assistant', content: 'ready' }, finish_reason: 'stop' }] });
      json(404, { error: 'not found' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}/v1`;
  return { base, requests, close: () => new Promise((r) => server.close(r)) };
}

describe('application frame', { skip }, () => {
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), 'velmo-e2e-frame-'));
  let home;
  let env;
  let agent;
  let server;
  let context;
  let page;
  let model;
  const pageErrors = [];

  const shot = (name, p = page) => shootBothSchemes(p, (scheme) => join(artifacts, `frame-${name}-${scheme}.png`));
  const heading = (p = page) => p.getByRole('main').getByRole('heading', { level: 1 });
  const nav = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name, exact: true });
  const toast = (text) => page.getByTestId('toast').filter({ hasText: text });
  // Calls the back end the way the page's bridge does, with this tab's token.
  const ipc = (cmd, args = {}) =>
    pageIpc(page, cmd, args);
  const dismissToasts = async () => {
    await dismissAllToasts(page);
  };

  async function open() {
    ({ context, page } = await openChromium(home, { viewport: MIN }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) pageErrors.push(m.text());
    });
    await page.goto(server.url);
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    await page.waitForSelector('html[data-velmo-events="open"]', { state: 'attached' });
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-frame-'));
    env = agentEnv(home);
    model = await startLocalModelServer();
    agent = startAgent(env);
    server = await agent.started;
    await open();
  });

  after(async () => {
    await context?.close();
    if (agent?.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    await model?.close();
    if (home) rmSync(home, { recursive: true, force: true });
    console.log(`screenshots in ${artifacts}`);
  });

  test('first run: a local model server at any OpenAI-compatible address becomes the model', async () => {
    await heading().filter({ hasText: 'Welcome to Velmo Agent' }).waitFor();
    for (const name of ['Use a local model server', 'Use a provider key', 'Sign in']) await page.getByRole('button', { name, exact: true }).waitFor();
    await shot('first-run');

    await page.getByRole('button', { name: 'Use a local model server' }).click();
    // Both usual ports are looked at through the back end and each gets an answer.
    await page.getByRole('listitem').filter({ hasText: '127.0.0.1:11434' }).filter({ hasNotText: 'Looking' }).waitFor();
    await page.getByRole('listitem').filter({ hasText: '127.0.0.1:1234' }).waitFor();
    await page.getByRole('textbox', { name: 'Base address' }).fill(model.base);
    await page.getByRole('button', { name: 'Look for models' }).click();
    await page.getByRole('status').filter({ hasText: '1 model found.' }).waitFor();
    assert.equal(await page.getByRole('combobox', { name: 'Model' }).inputValue(), 'fake-llama');
    await shot('first-run-local');

    await page.getByRole('button', { name: 'Use this model' }).click();
    await heading().filter({ hasText: /^Chat$/ }).waitFor();
    await toast('Model ready: fake-llama').waitFor();
    // The first keys typed after the first run land in the message box.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Message');
    await page.getByRole('button', { name: /^Model: custom · fake-llama · Local Mode/ }).waitFor();
    // The test turn reached the server through the back end, not from the page's origin.
    assert.ok(model.requests.some((r) => r.method === 'POST' && r.url === '/v1/chat/completions' && r.body.includes('fake-llama')));
    await shot('chat');
  });

  test('the kill switch shows only what the back end reports', async () => {
    const ks = page.getByRole('switch', { name: 'Kill switch' });
    await page.getByText('Assistant may act').waitFor();
    assert.equal(await ks.getAttribute('aria-checked'), 'false');
    await ks.click();
    await page.getByText('Assistant stopped').waitFor();
    assert.equal(await ks.getAttribute('aria-checked'), 'true');
    assert.equal((await ipc('perception_state')).value.kill_switch, true);
    await shot('kill-switch-on');
    // A refused action says why, in the back end's own words.
    await ipc('plugin:event|emit', { event: 'menu:open_logs', payload: null });
    await page.getByTestId('toast').filter({ hasText: /kill switch|No log folder/i }).waitFor();
    await ks.click();
    await page.getByText('Assistant may act').waitFor();
    assert.equal((await ipc('perception_state')).value.kill_switch, false);
    await dismissToasts();
  });

  test('every menu id reaches its handler', async () => {
    const menu = (id) => ipc('plugin:event|emit', { event: `menu:${id}`, payload: null });
    const chatIds = ['new_session', 'close_session', 'export_transcript', 'run_turn', 'cancel_turn', 'approve_all', 'reject_all'];
    for (const id of chatIds) {
      await nav('Settings').click();
      await heading().filter({ hasText: 'Settings' }).waitFor();
      await menu(id);
      await heading().filter({ hasText: /^Chat$/ }).waitFor();
    }

    await menu('settings');
    await heading().filter({ hasText: 'Settings' }).waitFor();
    await nav('Chat').click();
    await menu('sign_in');
    await page.getByRole('heading', { name: 'Account' }).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === 'Account');
    await shot('settings-account');

    const toasts = [
      ['new_window', 'A second window is not available'],
      ['find_in_workspace', 'Open a folder first'],
      ['toggle_context_rail', 'This screen has no context rail.'],
      ['switch_project', 'Switching projects is not available yet'],
      ['check_updates', /up to date|available|Could not check for updates/],
      ['open_folder', /Could not open a folder|Workspace folder/],
      ['open_logs', /./],
      ['zoom_in', 'Zoom 110%'],
      ['zoom_out', 'Zoom 100%'],
    ];
    for (const [id, text] of toasts) {
      await dismissToasts();
      await menu(id);
      await toast(text).first().waitFor();
    }
    // The issue report goes to the clipboard, or, where the clipboard refuses, into a dialog.
    await dismissToasts();
    await menu('report_issue');
    const report = page.getByRole('dialog', { name: 'Report Issue' });
    await Promise.race([toast('clipboard').first().waitFor(), report.waitFor()]);
    if (await report.isVisible()) {
      assert.match(await report.getByRole('textbox', { name: 'Report details' }).inputValue(), /^Velmo Agent 1\.8\.72\n/);
      await shot('report');
      await page.keyboard.press('Escape');
      await report.waitFor({ state: 'detached' });
    }
    await menu('zoom_in');
    await toast('Zoom 110%').first().waitFor();
    assert.equal(await page.locator('.velmo-frame').evaluate((e) => getComputedStyle(e).zoom), '1.1');
    await menu('actual_size');
    await toast('Zoom 100%').first().waitFor();
    await dismissToasts();

    await menu('toggle_sidebar');
    await page.getByRole('navigation', { name: 'Screens' }).waitFor({ state: 'detached' });
    await menu('toggle_sidebar');
    await page.getByRole('navigation', { name: 'Screens' }).waitFor();

    await menu('find');
    const find = page.getByRole('searchbox', { name: 'Find in page' });
    await find.waitFor();
    assert.ok(await find.evaluate((e) => e === document.activeElement), 'the find field takes the focus');
    await find.fill('zz-nowhere');
    await find.press('Enter');
    await page.getByRole('search').getByRole('status').filter({ hasText: 'No match' }).waitFor();
    await find.fill('memory sync');
    await find.press('Enter');
    await page.getByRole('search').getByRole('status').filter({ hasText: /^1 of \d+$/ }).waitFor();
    assert.ok(await find.evaluate((e) => e === document.activeElement), 'the focus stays in the find field');
    // The match was scrolled into view.
    const seen = await page.getByRole('heading', { name: 'Memory sync' }).boundingBox();
    assert.ok(seen && seen.y > 0 && seen.y < MIN.height, JSON.stringify(seen));
    await shot('find');
    await find.press('Escape');
    await find.waitFor({ state: 'detached' });

    for (const [id, title] of [['docs', 'Velmo Agent Help'], ['release_notes', 'Release Notes']]) {
      await menu(id);
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `${title} takes the focus`);
      await shot(id);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
  });

  test('a question from the overlay brings the chat forward', async () => {
    await nav('Settings').click();
    await heading().filter({ hasText: 'Settings' }).waitFor();
    const overlay = await context.newPage();
    await overlay.setViewportSize({ width: 640, height: 320 });
    await overlay.goto(`${server.origin}/overlay.html?token=${server.token}`);
    await overlay.waitForSelector('html[data-velmo-events="open"]', { state: 'attached' });
    // Listens on the page's event stream, and answers once the stream is open (not after a guessed time).
    await page.evaluate(
      () =>
        new Promise((opened) => {
          const src = new EventSource(`/events?token=${sessionStorage.getItem('velmo-bridge-token')}&label=main`);
          window.__velmoHeardAsk = new Promise((resolve) => {
            src.onmessage = (m) => {
              const msg = JSON.parse(m.data);
              if (msg.event === 'chat:ask') {
                src.close();
                resolve(msg.payload);
              }
            };
          });
          src.onopen = () => opened();
        }),
    );
    const heard = page.evaluate(() => window.__velmoHeardAsk);
    await overlay.getByRole('textbox', { name: 'Ask Velmo' }).fill('What is on my screen?');
    await shot('overlay', overlay);
    await overlay.getByRole('button', { name: 'Ask' }).click();
    assert.deepEqual(await heard, { text: 'What is on my screen?' });
    await heading().filter({ hasText: /^Chat$/ }).waitFor();
    await overlay.close();
  });

  test('settings survive a restart of the program', async () => {
    await nav('Settings').click();
    await page.getByRole('radio', { name: 'Dark' }).check();
    await page.getByRole('button', { name: 'Zoom in' }).click();
    await page.getByRole('textbox', { name: 'Digest model' }).fill('digest-mini');
    await page.getByRole('switch', { name: 'Local Mode' }).click();
    assert.equal(await page.getByRole('switch', { name: 'Local Mode' }).getAttribute('aria-checked'), 'false');
    await shot('settings');

    await context.close();
    agent.child.kill('SIGTERM');
    await new Promise((r) => agent.child.once('exit', r));
    // The same address again, so the page keeps its origin and with it its storage.
    agent = startAgent(env, undefined, `127.0.0.1:${server.port}`);
    server = await agent.started;
    await open();

    await heading().filter({ hasText: /^Chat$/ }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await page.locator('.velmo-frame').evaluate((e) => getComputedStyle(e).zoom), '1.1');
    await nav('Settings').click();
    assert.equal(await page.getByRole('textbox', { name: 'Digest model' }).inputValue(), 'digest-mini');
    assert.equal(await page.getByRole('switch', { name: 'Local Mode' }).getAttribute('aria-checked'), 'false');
    assert.equal(await page.getByRole('textbox', { name: 'Model', exact: true }).inputValue(), 'fake-llama');
    assert.equal(await page.getByRole('radio', { name: 'Dark' }).isChecked(), true);
    // Back to the system's theme and the actual size for the remaining pictures.
    await page.getByRole('radio', { name: 'Follow the system' }).check();
    await page.getByRole('button', { name: 'Actual size' }).click();
    await shot('settings-after-restart');
    await nav('Media').click();
    await page.getByText('No images or videos yet.', { exact: false }).waitFor();
    await shot('media');
    await nav('Developer console').click();
    await heading().filter({ hasText: 'Developer console' }).waitFor();
    await page.getByTestId('version').filter({ hasText: 'v1.8.72' }).waitFor();
    await shot('console');
    // The command list is walked with the arrows, Home and End like any list box; Enter picks.
    const commands = page.getByRole('listbox', { name: 'Commands' });
    const options = commands.getByRole('option');
    await options.first().focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await options.nth(1).evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('End');
    const last = options.last();
    assert.equal(await last.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Enter');
    assert.equal(await last.getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Home');
    assert.equal(await options.first().evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(pageErrors, []);
  });
});
