// Browser mode end to end: the real program serves the built interface on loopback and Debian's
// Chromium, driven by playwright-core, uses it like a person would.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/
// Screenshots go to $VELMO_TEST_ARTIFACTS (or a temporary folder).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BIN, START_LINE, openChromium, skip, startAgent } from './harness/agent.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';



// A raw HTTP request, so that Host and Origin are exactly what the test says.
function rawRequest(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers, setHost: !('Host' in headers) }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data, headers: res.headers }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

describe('browser mode', { skip }, () => {
  let home;
  let agent;
  let server;
  let context;
  let page;
  const pageErrors = [];
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), 'velmo-e2e-shots-'));

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-'));
    agent = startAgent(home);
    server = await agent.started;
    mkdirSync(artifacts, { recursive: true });
    ({ context, page } = await openChromium(home, { viewport: { width: 1280, height: 800 } }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // Policy violations and failed loads show up as console errors.
    page.on('console', (m) => {
      if (m.type() === 'error') pageErrors.push(m.text());
    });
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

  test('the main page shows the back end version and keeps the token out of the address bar', async () => {
    await page.goto(server.url);
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Developer console' }).click();
    await page.getByTestId('version').filter({ hasText: 'v1.8.72' }).waitFor({ timeout: GENEROUS_WAIT_MS });
    assert.equal(await page.title(), 'Velmo Agent');
    assert.ok(!page.url().includes('token='), page.url());
  });

  test('the console answers a command and shows an error text exactly', async () => {
    const run = async (cmd, args) => {
      await page.getByTestId('cmd-input').fill(cmd);
      await page.getByTestId('args-input').fill(args);
      await page.getByTestId('run').click();
      // Wait for the answer to this very call.
      await page.locator('.velmo-console-result-head code', { hasText: cmd }).waitFor();
      await page.waitForSelector('[data-testid="run"]:not([disabled])');
      return {
        status: await page.getByTestId('result-status').textContent(),
        text: await page.getByTestId('result').textContent(),
      };
    };
    assert.deepEqual(await run('orvu_hide_overlay', '{}'), { status: 'answer', text: 'null' });
    assert.deepEqual(await run('nope_nope', '{}'), { status: 'error', text: 'Command nope_nope not found' });
    assert.deepEqual(await run('perception_recent_events', '{"limit": "x"}'), {
      status: 'error',
      text: 'invalid args `limit` for command `perception_recent_events`: invalid type: string "x", expected u64',
    });
  });

  test('events reach the page as they are sent', async () => {
    await page.waitForSelector('html[data-velmo-events="open"]', { state: 'attached' });
    await page.getByTestId('cmd-input').fill('plugin:event|emit');
    await page
      .getByTestId('args-input')
      .fill(JSON.stringify({ event: 'orvu:foreground', payload: { app: 'e2e-terminal', window_title: 'shell', ts_ms: 1 } }));
    await page.getByTestId('run').click();
    await page.getByTestId('events').locator('li', { hasText: 'orvu:foreground' }).filter({ hasText: 'e2e-terminal' }).waitFor();
    await shootBothSchemes(page, (scheme) => join(artifacts, `browser-mode-console-${scheme}.png`));
    assert.deepEqual(pageErrors, []);
  });

  test('the overlay page shows the foreground app it hears about', async () => {
    await page.goto(`${server.origin}/overlay.html`);
    await page.getByTestId('overlay-app').waitFor();
    await page.waitForSelector('html[data-velmo-events="open"]', { state: 'attached' });
    // The token stayed with this tab: post the event the way the page bridge does.
    await page.evaluate(async () => {
      await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': sessionStorage.getItem('velmo-bridge-token') },
        body: JSON.stringify({ cmd: 'plugin:event|emit', args: { event: 'orvu:foreground', payload: { app: 'Overlay Probe', window_title: 't', ts_ms: 2 } } }),
      });
    });
    await page.getByTestId('overlay-app').filter({ hasText: 'Overlay Probe' }).waitFor();
    await shootBothSchemes(page, (scheme) => join(artifacts, `browser-mode-overlay-${scheme}.png`));
    assert.deepEqual(pageErrors, []);
  });

  test('calls without the token, from another origin or for another host are refused', async () => {
    const body = JSON.stringify({ cmd: 'plugin:app|version', args: {} });
    const json = { 'Content-Type': 'application/json' };
    const cases = [
      ['no token', { ...json }, 403],
      ['wrong token', { ...json, 'X-Velmo-Token': '0'.repeat(64) }, 403],
      ['foreign origin', { ...json, 'X-Velmo-Token': server.token, Origin: 'http://evil.test' }, 403],
      ['rebound host', { ...json, 'X-Velmo-Token': server.token, Host: `evil.test:${server.port}` }, 403],
      ['our page', { ...json, 'X-Velmo-Token': server.token, Origin: server.origin }, 200],
    ];
    for (const [name, headers, status] of cases) {
      const res = await rawRequest(server.port, { method: 'POST', path: '/ipc', headers, body });
      assert.equal(res.status, status, name);
      if (status === 200) assert.deepEqual(JSON.parse(res.body), { ok: true, value: '1.8.72' });
      else assert.ok(!res.body.includes('1.8.72'), name);
    }
    const events = await rawRequest(server.port, { path: '/events' });
    assert.equal(events.status, 403);
  });

  test('the program refuses to listen beyond loopback', async () => {
    const child = spawn(BIN, ['--serve', '0.0.0.0:0'], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: home } });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const code = await new Promise((r) => child.on('exit', r));
    assert.equal(code, 2);
    assert.match(err, /loopback/);
  });
});
