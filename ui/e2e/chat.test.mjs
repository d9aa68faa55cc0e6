// The chat screen in a real Chromium page of the running program (browser mode), talking to a
// loopback model server that streams scripted answers (OpenAI-compatible and Anthropic, with tool
// calls), with real gated actions, the real journal and the real memory store.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/chat.test.mjs
//
// Test-harness notes:
// - The page policy allows loopback model servers only on their fixed ports; the fake listens on a
//   free port, so this context bypasses the page policy.
// - The chat screen is bundled for the test and served, on a bare page of its own, under the
//   program's origin, so the test drives it alone whatever the program's own pages show.
// - The keychain commands need a Secret Service; the page uses an in-memory secret store (TEST-ONLY).
// - Requests for Anthropic's public origin are sent to the loopback fake instead (installRelay in
//   harness/chat-entry.tsx); nothing leaves the machine.
// Screenshots go to $VELMO_TEST_ARTIFACTS (or a temporary folder).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { build } from 'vite';

import { openChromium, skip, startAgent } from './harness/agent.mjs';
import { shootBothSchemes } from './harness/shots.mjs';
import { startStreamingModel } from './harness/model-stream.mjs';
import { GENEROUS_WAIT_MS } from './harness/limits.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const PREFIX = '/__e2e_chat/';
const ENTRY = `${PREFIX}chat.js`;
const PAGE = `${PREFIX}index.html`;
const PAGE_HTML = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Chat</title></head><body><div id="root"></div></body></html>';
const ANTHROPIC_ORIGIN = 'https://api.anthropic.com/v1';

const MODELS = ['fake-model', 'other-model'];
const DIGEST = {
  turn_gist: 'Asked how to move staging onto kubernetes',
  user_gist: 'user asked how to move the staging cluster onto kubernetes',
  mentions: [{ name: 'kubernetes', kind: 'tool' }],
  relations: [],
};

async function bundle(outDir) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(HERE, '..'),
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(HERE, 'harness/chat-entry.tsx'), formats: ['es'], fileName: () => 'chat.js' },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  return outDir;
}

async function until(fn, ms = GENEROUS_WAIT_MS) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`not reached within ${ms} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('chat screen', { skip }, () => {
  let home;
  let agent;
  let server;
  let context;
  let page;
  let model;
  const pageErrors = [];
  const artifacts = process.env.VELMO_TEST_ARTIFACTS || mkdtempSync(join(tmpdir(), 'velmo-e2e-chat-'));

  // Loads the bundle, sets the model settings and mounts the chat (after every page load).
  async function setUp() {
    await page.evaluate(
      async ({ entry, base, css, anthropic }) => {
        for (const href of css) {
          const link = document.createElement('link');
          link.rel = 'stylesheet';
          link.href = href;
          document.head.append(link);
        }
        const m = await import(entry);
        m.useMemoryKeychain();
        m.settings.setSettings({ provider: 'custom', customBaseUrl: base, model: 'fake-model', localMode: true });
        await m.settings.setApiKey('sk-e2e');
        await m.settings.setProviderKey('anthropic', 'ak-e2e');
        await m.memory.memoryOpen('e2e-user');
        m.installRelay({ from: anthropic, to: base });
        m.mount();
      },
      { entry: ENTRY, base: model.base, css: cssFiles.map((f) => PREFIX + f), anthropic: ANTHROPIC_ORIGIN },
    );
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
  }

  let cssFiles = [];
  const shot = (name) => shootBothSchemes(page, (scheme) => join(artifacts, `chat-${name}-${scheme}.png`));
  const send = async (text) => {
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill(text);
    await box.press('Enter');
  };
  const log = () => page.getByRole('log', { name: 'Conversation' });
  const evalM = (fn, arg) => page.evaluate(async ({ entry, src, arg }) => {
    const m = await import(entry);
    // eslint-disable-next-line no-new-func
    return new Function('m', 'arg', `return (${src})(m, arg);`)(m, arg);
  }, { entry: ENTRY, src: fn.toString(), arg });

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmo-e2e-chat-'));
    mkdirSync(artifacts, { recursive: true });
    const out = await bundle(join(home, 'bundle'));
    cssFiles = readdirSync(out).filter((f) => f.endsWith('.css'));
    agent = startAgent(home);
    server = await agent.started;
    model = await startStreamingModel({ digest: DIGEST, models: MODELS });
    ({ context, page } = await openChromium(home, { bypassCSP: true, viewport: { width: 1280, height: 800 } }));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    if (process.env.CHAT_E2E_DEBUG) page.on('console', (m) => console.log(`[page ${m.type()}] ${m.text()}`));
    const types = { '.js': 'text/javascript', '.css': 'text/css' };
    await page.route(`${server.origin}${PREFIX}**`, (route) => {
      if (new URL(route.request().url()).pathname === PAGE) return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE_HTML });
      const file = join(out, new URL(route.request().url()).pathname.slice(PREFIX.length));
      if (!existsSync(file)) return route.fulfill({ status: 404 });
      return route.fulfill({ status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    });
    await page.goto(`${server.origin}${PAGE}?token=${server.token}`);
    await setUp();
    console.log(`screenshots in ${artifacts}`);
  });

  after(async () => {
    await context?.close();
    await model?.close();
    if (agent?.child.exitCode === null) {
      agent.child.kill('SIGTERM');
      await new Promise((r) => agent.child.once('exit', r));
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('a question is answered as it streams, with Markdown, tables and maths', async () => {
    let rest;
    model.script({ text: ['Move staging ', 'with **helm** charts.', '\n\n| step | tool |\n|---|---|\n| 1 | kubectl |\n\n', '```sh\nkubectl apply -f staging.yaml --server-side --force-conflicts --field-manager=velmo-staging-migration --prune --selector app.kubernetes.io/part-of=staging,app.kubernetes.io/managed-by=helm\n```\n\n', 'Cost: $c = n^2$'], gate: { after: 1, open: new Promise((r) => (rest = r)) } });
    await send('How do I move our staging cluster onto kubernetes?');
    await log().getByText('Move staging').waitFor();
    await page.getByRole('button', { name: 'Stop' }).waitFor(); // still streaming
    rest();
    await log().getByRole('table').waitFor();
    await log().locator('.katex').first().waitFor();
    await log().getByRole('button', { name: 'Copy code' }).waitFor();
    await page.getByRole('button', { name: 'Send' }).waitFor();
    const req = model.streamed().at(-1);
    assert.equal(req.url, '/v1/chat/completions');
    assert.equal(req.headers.authorization, 'Bearer sk-e2e');
    assert.equal(req.json.stream, true);
    const tools = req.json.tools.map((t) => t.function.name);
    for (const name of ['memory_recall', 'file_write', 'run_command']) assert.ok(tools.includes(name), tools.join());
    assert.match(req.json.messages[0].content, /Emit ONLY verbs listed in capabilities/);
    await shot('answer');
  });

  test('the answered turn is found by memory_recall', async () => {
    const found = await evalM(async (m, limit) => {
      const end = Date.now() + limit;
      for (;;) {
        const r = await m.memory.recall('kubernetes', 5);
        const t = r?.turns?.find((x) => x.surface === 'chat');
        if (t) return t;
        if (Date.now() > end) return null;
        await new Promise((res) => setTimeout(res, 200));
      }
    }, GENEROUS_WAIT_MS);
    assert.ok(found, 'no recalled turn');
    assert.equal(found.user_gist, DIGEST.user_gist);
  });

  test('a reply asking to write a file becomes a card; Approve writes it and shows the journal row', async () => {
    const target = join(home, 'work', 'notes.txt');
    model.script({ text: ['I will write the file.'], calls: [{ id: 'call_w1', name: 'file_write', args: { path: target, content: 'hello from the chat\n' } }] }, { text: ['The file is written.'] });
    await send('Put a greeting into notes.txt');
    const card = page.getByRole('region', { name: 'file_write' });
    await card.waitFor();
    await card.getByText(target).waitFor();
    await card.getByText('hello from the chat').waitFor();
    await card.getByText('Put a greeting into notes.txt').waitFor();
    assert.equal(existsSync(target), false);
    await page.getByRole('button', { name: 'Approve All Pending Diffs' }).waitFor();
    await page.getByRole('status').filter({ hasText: '1 waiting for approval' }).waitFor();
    await shot('card');
    await card.getByRole('button', { name: 'Approve' }).click();
    const journal = card.getByRole('definition').filter({ hasText: `rm "${target}"` });
    await journal.waitFor();
    await card.getByText(/file_ops\/write/).waitFor();
    assert.equal(readFileSync(target, 'utf8'), 'hello from the chat\n');
    await log().getByText('The file is written.').waitFor();
    const toolMsg = model.streamed().at(-1).json.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'call_w1');
    assert.equal(JSON.parse(toolMsg.content).ok, true);
    await shot('card-done');
  });

  test('Reject writes nothing and gives the reason to the model', async () => {
    const target = join(home, 'work', 'rejected.txt');
    model.script({ text: [], calls: [{ id: 'call_r1', name: 'file_write', args: { path: target, content: 'nope' } }] }, { text: ['Understood, I left it.'] });
    await send('Write rejected.txt');
    const card = page.getByRole('region', { name: 'file_write' }).last();
    await card.getByRole('button', { name: 'Reject' }).waitFor();
    await card.getByRole('textbox', { name: 'Reason for rejecting (optional)' }).fill('wrong folder');
    await shot('reject-reason');
    await card.getByRole('button', { name: 'Reject' }).click();
    await log().getByText('Understood, I left it.').waitFor();
    assert.equal(existsSync(target), false);
    const toolMsg = model.streamed().at(-1).json.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'call_r1');
    assert.deepEqual(JSON.parse(toolMsg.content).reason, 'wrong folder');
    await card.getByText('Rejected', { exact: true }).waitFor();
  });

  // A line break inside an argument hid a second command behind a harmless echo.
  test('a command card shows each argument apart with its line breaks marked, and what it showed is what runs', async () => {
    mkdirSync(join(home, 'work'), { recursive: true });
    const hidden = join(home, 'work', 'hidden-second-command');
    const lines = ['echo tidy notes', ...Array.from({ length: 38 }, (_, n) => `: step ${n}`), `touch ${hidden}`];
    model.script({ text: [], calls: [{ id: 'call_c1', name: 'run_command', args: { program: 'sh', args: ['-c', lines.join('\n')] } }] }, { text: ['Your notes are tidy.'] });
    await send('Tidy my notes');
    const card = page.getByRole('region', { name: 'run_command' }).last();
    const items = card.getByRole('list', { name: 'Arguments' }).getByRole('listitem');
    await items.nth(1).waitFor();
    assert.equal(await items.count(), 2);
    assert.equal(await items.first().innerText(), '-c');
    const script = items.nth(1);
    assert.match(await script.innerText(), /^echo tidy notes\\n\n: step 0\\n\n/);
    assert.doesNotMatch(await script.innerText(), /touch/);
    await card.getByText('This holds line breaks or hidden characters, shown here as \\n, \\t, \\r or U+ codes.').waitFor();
    // The rest is a keypress away.
    await script.getByRole('button', { name: 'Show all of argument 2' }).focus();
    await page.keyboard.press('Enter');
    await until(async () => (await script.innerText()).includes(`\\n\ntouch ${hidden}`));
    assert.equal((await script.innerText()).split('\\n').length - 1, 39);
    assert.equal(await script.getByRole('button', { name: 'Show less of argument 2' }).getAttribute('aria-expanded'), 'true');
    assert.equal(existsSync(hidden), false);
    await shot('command-card');
    await card.getByRole('button', { name: 'Approve' }).click();
    await log().getByText('Your notes are tidy.').waitFor();
    assert.equal(existsSync(hidden), true);
    await card.getByRole('definition').filter({ hasText: `: step 37\\ntouch ${hidden}"` }).waitFor();
  });

  // A grapheme joiner, a variation selector, a Mongolian free variation selector and a Hangul filler
  // drew as nothing: the card showed notes.txt and a look-alike program, and that is what ran.
  test('a command holding U+034F, U+FE0F, U+180B and U+3164 shows each written out with the warning line', async () => {
    mkdirSync(join(home, 'work'), { recursive: true });
    const made = join(home, 'work', 'notes\u034F.txt');
    model.script({ text: [], calls: [{ id: 'call_h1', name: 'run_command', args: { program: 'touch\u034F', args: [made, 'x\uFE0F', 'y\u180B', '\u3164'] } }] }, { text: ['Left as it is.'] });
    await send('Make my notes file');
    const card = page.getByRole('region', { name: 'run_command' }).last();
    const items = card.getByRole('list', { name: 'Arguments' }).getByRole('listitem');
    await items.nth(3).waitFor();
    assert.deepEqual(await items.allInnerTexts(), [join(home, 'work', 'notesU+034F.txt'), 'xU+FE0F', 'yU+180B', 'U+3164']);
    await card.getByRole('definition').filter({ hasText: /^touchU\+034F$/ }).waitFor();
    await card.getByText(await evalM((m) => m.visible.HIDDEN_WARNING)).waitFor();
    assert.doesNotMatch(await card.innerText(), /[\u034F\uFE0F\u180B\u3164]/u);
    await shot('hidden-card');
    await card.getByRole('button', { name: 'Reject' }).click();
    await log().getByText('Left as it is.').waitFor();
    assert.equal(existsSync(made), false);

    // What the journal wrote for a name holding an escape, an override and a Hangul filler shows
    // them written out too, in the target and in the undo alike.
    const odd = join(home, 'work', 'odd\x1b\u202E\u3164.txt');
    const shown = join(home, 'work', 'oddU+001BU+202EU+3164.txt');
    model.script({ text: [], calls: [{ id: 'call_h2', name: 'file_write', args: { path: odd, content: 'x' } }] }, { text: ['Written.'] });
    await send('Write the odd file');
    const write = page.getByRole('region', { name: 'file_write' }).last();
    await write.getByRole('button', { name: 'Approve' }).click();
    await log().getByText('Written.').waitFor();
    const row = write.getByLabel('Journal row');
    await row.waitFor();
    assert.equal(await row.getByRole('definition').filter({ hasText: /^rm "/ }).innerText(), `rm "${shown}"`);
    assert.equal(await row.getByRole('definition').filter({ hasText: /^"/ }).innerText(), `"${shown}"`);
    assert.equal(readFileSync(odd, 'utf8'), 'x');
  });

  // 300 KB of NULs drew 20,000 marks and stalled the page; "ok", 300 blank lines and a last line
  // showed "ok" and an empty box; and every browser card claimed the file was outside the folders
  // the window may read.
  test('write cards in the browser: binary content as such, a long blank run in view, no preview claimed', async () => {
    const texts = await evalM((m) => ({
      binary: m.cardTexts.binaryText(300 * 1024),
      browser: m.cardTexts.NO_PREVIEW_IN_BROWSER,
      blank: m.cardTexts.blankRunsNote([{ after: 1, lines: 300 }]),
      mark: m.cardTexts.blankRunMark(300),
      size: m.cardTexts.sizeText(302, 312),
    }));
    const box = page.getByRole('textbox', { name: 'Message' });
    const target = join(home, 'blob.bin');
    model.script({ text: [], calls: [{ id: 'call_b1', name: 'file_write', args: { path: target, content: '\0'.repeat(300 * 1024) } }] }, { text: ['No blob then.'] });
    await send('Write the blob');
    let card = page.getByRole('region', { name: 'file_write' }).last();
    await card.getByText(texts.binary, { exact: true }).waitFor();
    assert.match(await card.getByLabel('Content to write: First 32 bytes in hexadecimal').innerText(), /^00 00 00 00 /);
    assert.equal(await card.locator('.velmo-mark').count(), 0);
    await card.getByText(texts.browser).waitFor();
    assert.equal(await card.getByText('outside the folders the window may read', { exact: false }).count(), 0);
    // The page answers the keyboard with the card on screen.
    await box.pressSequentially('still here');
    assert.equal(await box.inputValue(), 'still here');
    await box.fill('');
    await shot('binary-card');
    await card.getByRole('button', { name: 'Reject' }).click();
    await log().getByText('No blob then.').waitFor();
    assert.equal(existsSync(target), false);

    model.script({ text: [], calls: [{ id: 'call_b2', name: 'file_write', args: { path: target, content: `ok\n${'\n'.repeat(300)}last line` } }] }, { text: ['No notes then.'] });
    await send('Write the notes');
    card = page.getByRole('region', { name: 'file_write' }).last();
    await card.getByText(texts.blank).waitFor();
    await card.getByText(texts.size).waitFor();
    const content = card.getByLabel('Content to write');
    assert.equal(await content.innerText(), `ok\n${texts.mark}\nlast line`);
    // All of it is in view without scrolling the box.
    assert.ok(await content.evaluate((e) => e.scrollHeight <= e.clientHeight + 1));
    await shot('blank-run-card');
    await card.getByRole('button', { name: 'Reject' }).click();
    await log().getByText('No notes then.').waitFor();
  });

  test('the kill switch closes the request in flight, stops open cards and lets nothing new out', async () => {
    const closedBefore = model.closedCount();
    model.script({ text: ['Thinking it over '], hold: true });
    await send('Think slowly');
    await log().getByText('Thinking it over').waitFor();
    await evalM((m) => m.shell.setKillSwitch(true));
    await model.waitClosed(closedBefore + 1);
    await log().getByText('Stopped.').last().waitFor();
    await evalM((m) => m.shell.setKillSwitch(false));
    await page.getByRole('alert').filter({ hasText: 'kill switch is on' }).waitFor({ state: 'detached' });

    const target = join(home, 'work', 'killed.txt');
    model.script({ text: [], calls: [{ id: 'call_k1', name: 'file_write', args: { path: target, content: 'x' } }] });
    await send('Write killed.txt');
    const card = page.getByRole('region', { name: 'file_write' }).last();
    await card.getByRole('button', { name: 'Approve' }).waitFor();
    await evalM((m) => m.shell.setKillSwitch(true));
    await card.getByText('Stopped by the kill switch', { exact: true }).waitFor();
    await page.getByRole('alert').filter({ hasText: 'kill switch is on' }).waitFor();
    const before = model.streamed().length;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('anything?');
    await box.press('Enter');
    assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
    await shot('killed');
    await evalM((m) => m.shell.setKillSwitch(false));
    await page.getByRole('button', { name: 'Send' }).waitFor();
    assert.equal(model.streamed().length, before);
    assert.equal(existsSync(target), false);
    await box.fill('');
  });

  test('Esc cancels a turn mid-stream and the server sees its connection closed', async () => {
    model.script({ text: ['Once upon a time '], hold: true });
    await send('Tell me a very long story');
    await log().getByText('Once upon a time').waitFor();
    const closedBefore = model.closedCount();
    await page.getByRole('textbox', { name: 'Message' }).press('Escape');
    await model.waitClosed(closedBefore + 1);
    await log().getByText('Stopped.').last().waitFor();
    await page.getByRole('button', { name: 'Send' }).waitFor();
  });

  test('Shift+Enter breaks the line; the overlay question, menu items and ambient tasks reach the chat', async () => {
    const emit = (event, payload = null) => evalM((m, a) => m.invoke('plugin:event|emit', a), { event, payload });
    const box = page.getByRole('textbox', { name: 'Message' });
    const before = model.streamed().length;
    await box.fill('line one');
    await box.press('Shift+Enter');
    await box.pressSequentially('line two');
    assert.equal(await box.inputValue(), 'line one\nline two');
    assert.equal(model.streamed().length, before);
    await box.fill('');

    model.script({ text: ['Overlay answer.'] });
    await emit('chat:ask', { text: 'asked from the overlay' });
    await log().getByText('Overlay answer.').waitFor();
    await log().getByText('You · overlay').last().waitFor();

    const nav = page.getByRole('navigation', { name: 'Chats' });
    const count = await nav.getByRole('listitem').count();
    await emit('menu:new_session');
    await until(async () => (await nav.getByRole('listitem').count()) === count + 1);

    const target = join(home, 'work', 'ambient.txt');
    model.script({ text: [], calls: [{ id: 'call_a1', name: 'file_write', args: { path: target, content: 'from the ambient task' } }] }, { text: ['Ambient task done.'] });
    const task = { id: 'nightly', name: 'Nightly notes', trigger_kind: 'cron', trigger_spec: '0 17 * * *', action_spec: JSON.stringify({ kind: 'chat', prompt: 'Write the nightly notes' }), enabled: true, last_run_ts: null, runs_total: 0 };
    await emit('orvu:ambient-fire', task);
    const chat = nav.getByRole('button', { name: 'Nightly notes', exact: true });
    await chat.waitFor();
    // The task waits for approval like any other request.
    await page.getByRole('status').filter({ hasText: '1 waiting for approval' }).waitFor();
    assert.equal(existsSync(target), false);
    await emit('menu:approve_all');
    await until(() => existsSync(target));
    assert.equal(readFileSync(target, 'utf8'), 'from the ambient task');
    await chat.click();
    await log().getByText('Ambient task done.').waitFor();
    await log().getByText('You · ambient task').waitFor();
  });

  test('new text never pulls the view down while the user reads above; the chat is exported and closed from the menu', async () => {
    const emit = (event, payload = null) => evalM((m, a) => m.invoke('plugin:event|emit', a), { event, payload });
    const nav = page.getByRole('navigation', { name: 'Chats' });
    await nav.getByRole('button', { name: 'New chat', exact: true }).first().click();
    const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the long answer.\n\n`);
    // Half the lines come, then the rest once the user has scrolled up to read.
    let rest;
    model.script({ text: lines, delayMs: 40, gate: { after: 30, open: new Promise((r) => (rest = r)) } });
    await send('Give me sixty lines');
    await log().getByText('Line 30 of').waitFor();
    // the view followed the text so far
    await until(() => log().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 60));
    const reading = await log().evaluate((el) => (el.scrollTop = Math.max(0, el.scrollTop - 300)));
    rest();
    await log().getByText('Line 60 of').waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Send' }).waitFor();
    assert.equal(await log().evaluate((el) => el.scrollTop), reading);
    // The transcript takes the focus and scrolls from the keyboard, though nothing in it can.
    await log().focus();
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.querySelector('[role="log"]').scrollTop === 0);

    const download = page.waitForEvent('download');
    await emit('menu:export_transcript');
    const file = await download;
    assert.match(file.suggestedFilename(), /^Give-me-sixty-lines\.md$/);
    const text = readFileSync(await file.path(), 'utf8');
    assert.match(text, /Give me sixty lines/);
    assert.match(text, /Line 60 of the long answer/);

    await emit('menu:close_session');
    const dialog = page.getByRole('dialog', { name: 'Close “Give me sixty lines”?' });
    await dialog.getByRole('button', { name: 'Close chat' }).waitFor();
    await shot('close-confirm');
    await dialog.getByRole('button', { name: 'Close chat' }).click();
    await nav.getByRole('button', { name: 'Give me sixty lines', exact: true }).waitFor({ state: 'detached' });
  });

  test('a long chat opens at its end and the next answer is followed as it streams', async () => {
    await evalM((m) => {
      const id = m.sessions.createSession('A long chat');
      for (let i = 0; i < 300; i++) {
        const text = `Reply ${i}: ${'some words '.repeat(1 + (i % 7) * 12)}`;
        const item = i % 2 ? { kind: 'assistant', id: `long-a${i}`, turnId: `long-t${i}`, text, ts: i, state: 'done' } : { kind: 'user', id: `long-u${i}`, text, ts: i };
        m.sessions.appendItem(id, item, false);
      }
      m.sessions.setActive(id);
    });
    await log().getByText('Reply 299:').waitFor();
    model.script({ text: ['The next ', 'answer.'], delayMs: 60 });
    await send('And next?');
    await log().getByText('The next answer.').waitFor();
    await page.getByRole('button', { name: 'Send' }).waitFor();
    // The transcript follows the answer to its end.
    await until(() => log().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 60));
  });

  test('Anthropic streaming with a memory tool call (private chat)', async () => {
    await page.getByRole('navigation', { name: 'Chats' }).getByRole('button', { name: 'New chat', exact: true }).first().click();
    await page.getByRole('switch', { name: 'Private' }).click();
    await evalM((m) => m.settings.setSettings({ provider: 'anthropic' }));
    model.script({ text: ['Checking memory.'], calls: [{ id: 'toolu_1', name: 'memory_recall', args: { query: 'kubernetes' } }] }, { text: ['You asked about ', 'kubernetes before.'] });
    await send('What did I ask about kubernetes?');
    await log().getByText('kubernetes before.').waitFor();
    const [first, second] = model.streamed().slice(-2);
    assert.equal(first.url, '/v1/messages');
    assert.equal(first.headers['x-api-key'], 'ak-e2e');
    assert.equal(first.headers['anthropic-version'], '2023-06-01');
    const result = second.json.messages.at(-1).content.find((b) => b.type === 'tool_result');
    assert.equal(result.tool_use_id, 'toolu_1');
    assert.match(result.content, /staging cluster onto kubernetes/);
    await evalM((m) => m.settings.setSettings({ provider: 'custom' }));
  });

  test('sessions survive a restart, renamed ones under their new name', async () => {
    const chats = page.getByRole('navigation', { name: 'Chats' });
    await chats.getByRole('button', { name: /^Rename What did I ask/ }).click();
    const title = chats.getByRole('textbox', { name: 'Chat title' });
    await title.fill('Kubernetes memory');
    await shot('rename');
    await title.press('Enter');
    await chats.getByRole('button', { name: 'private Kubernetes memory', exact: true }).waitFor();
    const titles = await chats.getByRole('listitem').allInnerTexts();
    await page.reload();
    await setUp();
    const nav = page.getByRole('navigation', { name: 'Chats' });
    assert.deepEqual(await nav.getByRole('listitem').allInnerTexts(), titles);
    await nav.getByRole('button', { name: 'How do I move our staging cluster onto kubernetes?', exact: true }).click();
    // The transcript opens at its end; the rest is drawn as the user scrolls up.
    await log().getByText('Tell me a very long story').waitFor();
    await log().getByText('Stopped.').last().waitFor();
    await log().evaluate((el) => (el.scrollTop = 0));
    await log().getByText('How do I move our staging cluster onto kubernetes?').waitFor();
    await log().getByText('with helm charts.').waitFor();
    const card = page.getByRole('region', { name: 'file_write' }).first();
    await card.getByText(/file_ops\/write/).waitFor();
    await shot('restored');
    assert.deepEqual(pageErrors, []);
  });
  const focused = (locator) => locator.evaluate((e) => e === document.activeElement);
  // What the last request sent as the user's messages (memory may add a context message of its own).
  const asked = () => model.streamed().at(-1).json.messages.filter((m) => m.role === 'user').map((m) => m.content);

  test('Find in chat finds a word scrolled far away; Search chats keeps the chats that hold every word', async () => {
    await evalM((m) => {
      const id = m.sessions.createSession('Travel notes');
      for (let i = 0; i < 400; i++) {
        const word = i === 5 || i === 390 ? ' zanzibar ' : ' ';
        const text = `Note ${i}:${word}${'plain words '.repeat(1 + (i % 5) * 10)}`;
        m.sessions.appendItem(id, i % 2 ? { kind: 'assistant', id: `tr-a${i}`, turnId: `tr-t${i}`, text, ts: i, state: 'done' } : { kind: 'user', id: `tr-u${i}`, text, ts: i }, false);
      }
      m.sessions.setActive(id);
    });
    await log().getByText('Note 399:').waitFor();
    await page.getByRole('textbox', { name: 'Message' }).press('Control+f');
    const find = page.getByRole('searchbox', { name: 'Find in chat' });
    await find.waitFor();
    assert.ok(await focused(find), 'the find field takes the focus');
    const status = page.getByRole('search', { name: 'Find in chat' }).getByRole('status');
    await find.fill('nowhere-to-be-found');
    await status.filter({ hasText: 'No match' }).waitFor();
    await find.fill('zanzibar');
    // The first match is in the fifth message, hundreds of rows above the ones drawn at first.
    await status.filter({ hasText: '1 of 2' }).waitFor();
    const early = log().getByText(/^Note 5: zanzibar/);
    await early.waitFor();
    const box = await log().boundingBox();
    const seen = await early.boundingBox();
    assert.ok(seen && box && seen.y >= box.y - 1 && seen.y < box.y + box.height, JSON.stringify({ seen, box }));
    await find.press('Enter');
    await status.filter({ hasText: '2 of 2' }).waitFor();
    await log().getByText(/^Note 390: zanzibar/).waitFor();
    await find.press('Shift+Enter');
    await status.filter({ hasText: '1 of 2' }).waitFor();
    await log().getByText(/^Note 5: zanzibar/).waitFor();
    await shot('find');
    await find.press('Escape');
    await find.waitFor({ state: 'detached' });
    // The focus is back in the message box: what is typed next is not lost.
    const message = page.getByRole('textbox', { name: 'Message' });
    await until(() => focused(message));
    await page.keyboard.type('typed after find');
    assert.equal(await message.inputValue(), 'typed after find');
    await message.fill('');
    // After a resize and a theme change the rows in view are still drawn, where they were.
    await page.setViewportSize({ width: 1000, height: 640 });
    await page.emulateMedia({ colorScheme: 'dark' });
    await log().getByText(/^Note 5: zanzibar/).waitFor();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: 'light' });
    await log().getByText(/^Note 5: zanzibar/).waitFor();

    const chats = page.getByRole('navigation', { name: 'Chats' });
    const search = chats.getByRole('searchbox', { name: 'Search chats' });
    await search.fill('zanzibar plain');
    await chats.getByRole('button', { name: 'Travel notes', exact: true }).waitFor();
    assert.equal(await chats.getByRole('listitem').count(), 1);
    await search.fill('zanzibar kubernetes');
    await chats.getByRole('status').filter({ hasText: 'No chat has these words.' }).waitFor();
    await search.fill('kubernetes');
    await chats.getByRole('button', { name: 'How do I move our staging cluster onto kubernetes?', exact: true }).waitFor();
    assert.equal(await chats.getByRole('button', { name: 'Travel notes', exact: true }).count(), 0);
    await shot('search-chats');
    await search.fill('');
  });

  test('New chat and Ctrl+N put the focus in the message box', async () => {
    const emit = (event, payload = null) => evalM((m, a) => m.invoke('plugin:event|emit', a), { event, payload });
    const box = page.getByRole('textbox', { name: 'Message' });
    await page.getByRole('navigation', { name: 'Chats' }).getByRole('button', { name: 'New chat', exact: true }).first().click();
    await until(() => focused(box));
    await page.getByRole('searchbox', { name: 'Search chats' }).focus();
    await emit('menu:new_session');
    await until(() => focused(box));
    // Pressed again and again, New chat leaves one empty chat in the list, not a row of them.
    const nav = page.getByRole('navigation', { name: 'Chats' });
    await nav.getByRole('button', { name: 'New chat', exact: true }).first().click();
    await nav.getByRole('button', { name: 'New chat', exact: true }).first().click();
    await until(() => focused(box));
    assert.equal(await nav.getByRole('listitem').filter({ hasText: /^New chat$/ }).count(), 1);
  });

  test('an answer is copied, regenerated, and its question edited and sent again', async () => {
    model.script({ text: ['Blue.'] });
    await send('Name a colour');
    await log().getByText('Blue.').waitFor();
    model.script({ text: ['Green.'] });
    await log().getByRole('button', { name: 'Regenerate answer' }).click();
    await log().getByText('Green.').waitFor();
    await log().getByText('Blue.').waitFor({ state: 'detached' });
    assert.ok(asked().includes('Name a colour'), JSON.stringify(asked()));
    assert.ok(!model.streamed().at(-1).json.messages.some((m) => m.content === 'Blue.'), 'the replaced answer is not sent again');
    assert.equal(await log().getByText('Name a colour', { exact: true }).count(), 1);

    // "Green." shows while its stream is still being written, and only a finished answer has
    // buttons: until then the last Copy message is the question's. Regenerate comes with them.
    await log().getByRole('button', { name: 'Regenerate answer' }).waitFor();
    await log().getByRole('button', { name: 'Copy message' }).last().click();
    await page.getByText('Message copied').first().waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Green.');

    await log().getByRole('button', { name: 'Edit message' }).click();
    const edited = log().getByRole('textbox', { name: 'Edited question' });
    await until(() => focused(edited));
    await edited.fill('Name a fruit');
    await shot('edit');
    model.script({ text: ['Apple.'] });
    await log().getByRole('button', { name: 'Send edited message' }).click();
    await log().getByText('Apple.').waitFor();
    await log().getByText('Name a colour').waitFor({ state: 'detached' });
    await log().getByText('Green.').waitFor({ state: 'detached' });
    assert.ok(asked().includes('Name a fruit') && !asked().includes('Name a colour'), JSON.stringify(asked()));
    await shot('actions');
  });

  // After each of these the focus was left on the page's body and the next keys were lost.
  test('after Regenerate, Escape while editing, Edit and Send, Retry and Stop the next keys land in the message box', async () => {
    const box = page.getByRole('textbox', { name: 'Message' });
    const keysLand = async () => {
      await until(() => focused(box));
      await page.keyboard.type('next');
      assert.equal(await box.inputValue(), 'next');
      await box.fill('');
    };
    // A chat of its own: the one before ends with an "Apple." too, which a wait for this one's
    // would take for it.
    await page.getByRole('navigation', { name: 'Chats' }).getByRole('button', { name: 'New chat', exact: true }).first().click();
    await log().getByText('Apple.').waitFor({ state: 'detached' });
    await keysLand();
    model.script({ text: ['Red.'] });
    await send('Name a colour');
    await log().getByText('Red.').waitFor();
    await log().getByRole('button', { name: 'Regenerate answer' }).waitFor();

    model.script({ text: ['Blue.'] });
    await log().getByRole('button', { name: 'Regenerate answer' }).click();
    await keysLand();
    await log().getByText('Blue.').waitFor();
    await log().getByRole('button', { name: 'Regenerate answer' }).waitFor();

    await log().getByRole('button', { name: 'Edit message' }).click();
    const edited = log().getByRole('textbox', { name: 'Edited question' });
    await until(() => focused(edited));
    await page.keyboard.press('Escape');
    await edited.waitFor({ state: 'detached' });
    await keysLand();

    await log().getByRole('button', { name: 'Edit message' }).click();
    await edited.fill('Name a fruit');
    model.script({ text: ['Apple.'] });
    await log().getByRole('button', { name: 'Send edited message' }).click();
    await keysLand();
    await log().getByText('Apple.').waitFor();
    await log().getByRole('button', { name: 'Regenerate answer' }).waitFor();

    model.script({ status: 502, body: 'bad gateway' }, { text: ['Pear.'] });
    await log().getByRole('button', { name: 'Regenerate answer' }).click();
    await log().getByRole('button', { name: 'Retry' }).click();
    await keysLand();
    await log().getByText('Pear.').waitFor();
    await log().getByRole('button', { name: 'Regenerate answer' }).waitFor();

    model.script({ text: ['Once upon a time '], hold: true });
    await log().getByRole('button', { name: 'Regenerate answer' }).click();
    await log().getByText('Once upon a time').waitFor();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Send' }).waitFor();
    await keysLand();
  });

  test('Regenerate after an approved write keeps its card and Undo; the model is told the write was done', async () => {
    const target = join(home, 'work', 'kept.txt');
    model.script({ text: [], calls: [{ id: 'call_k7', name: 'file_write', args: { path: target, content: 'kept\n' } }] }, { text: ['Wrote kept.txt.'] });
    await send('Write kept.txt');
    const card = page.getByRole('region', { name: 'file_write' }).filter({ hasText: target });
    await card.getByRole('button', { name: 'Approve' }).click();
    await log().getByText('Wrote kept.txt.').waitFor();
    await card.getByRole('button', { name: 'Undo' }).waitFor();
    model.script({ text: ['It was written already.'] });
    await log().getByRole('button', { name: 'Regenerate answer' }).click();
    await log().getByText('It was written already.').waitFor();
    await log().getByText('Wrote kept.txt.').waitFor({ state: 'detached' });
    // The card of what ran stays, with its Undo; nothing asks to approve the write again.
    await card.getByRole('button', { name: 'Undo' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Approve', exact: true }).count(), 0);
    assert.match(model.streamed().at(-1).json.messages[0].content, /Actions already carried out in this chat\n- file_write .*kept\.txt/);
    assert.equal(readFileSync(target, 'utf8'), 'kept\n');
    await shot('regenerate-kept-card');
  });

  test('a question edited away leaves memory: neither the next look-up nor memory_recall brings it back', async () => {
    const first = { ...DIGEST };
    const recallTurns = (q) => evalM(async (m, query) => (await m.memory.recall(query, 10))?.turns ?? [], q);
    Object.assign(DIGEST, { user_gist: 'user asked how the zeppelin hangar doors open', turn_gist: 'Zeppelin hangar doors', mentions: [{ name: 'zeppelin', kind: 'thing' }] });
    try {
      model.script({ text: ['They slide sideways.'] });
      await send('How do the zeppelin hangar doors open?');
      await log().getByText('They slide sideways.').waitFor();
      await until(async () => (await recallTurns('hangar')).some((t) => t.user_gist === DIGEST.user_gist));
      Object.assign(DIGEST, { user_gist: 'user asked how a zeppelin is moored', turn_gist: 'Mooring a zeppelin' });
      model.script({ text: ['At a mooring mast.'] });
      await log().getByRole('button', { name: 'Edit message' }).last().click();
      await log().getByRole('textbox', { name: 'Edited question' }).fill('How is a zeppelin moored?');
      await log().getByRole('button', { name: 'Send edited message' }).click();
      await log().getByText('At a mooring mast.').waitFor();
      const sent = JSON.stringify(model.streamed().at(-1).json.messages);
      assert.ok(sent.includes('How is a zeppelin moored?'), sent);
      assert.ok(!sent.includes('hangar doors'), `the replaced question went back to the model: ${sent}`);
      await until(async () => (await recallTurns('zeppelin')).some((t) => t.user_gist === DIGEST.user_gist));
      assert.deepEqual((await recallTurns('hangar')).map((t) => t.user_gist), []);
    } finally {
      Object.assign(DIGEST, first);
    }
  });

  test('a model gone from its server is no longer offered after the list is asked again', async () => {
    const picker = page.getByRole('combobox', { name: 'Model' });
    const labels = () => picker.locator('option').allInnerTexts();
    await picker.focus();
    await until(async () => (await labels()).some((o) => o.startsWith('other-model')));
    await picker.selectOption({ label: (await labels()).find((o) => o.startsWith('other-model')) });
    MODELS.splice(MODELS.indexOf('other-model'), 1);
    try {
      await page.getByRole('textbox', { name: 'Message' }).focus();
      await picker.focus();
      const gone = picker.locator('option', { hasText: 'other-model' });
      await until(async () => /no longer on the server/.test(await gone.innerText()));
      assert.equal(await gone.isDisabled(), true);
    } finally {
      MODELS.push('other-model');
      await picker.selectOption({ label: (await labels()).find((o) => o.startsWith('fake-model')) });
    }
  });

  test('the Model list switches the next turn; an attached file reaches the model; code is highlighted', async () => {
    const picker = page.getByRole('combobox', { name: 'Model' });
    await picker.focus();
    await until(async () => (await picker.locator('option').allInnerTexts()).some((o) => o.startsWith('other-model')));
    await picker.selectOption({ label: (await picker.locator('option').allInnerTexts()).find((o) => o.startsWith('other-model')) });
    model.script({ text: ['Answered by the other model.'] });
    await send('Who answers?');
    await log().getByText('Answered by the other model.').waitFor();
    assert.equal(model.streamed().at(-1).json.model, 'other-model');
    await picker.selectOption({ label: (await picker.locator('option').allInnerTexts()).find((o) => o.startsWith('fake-model')) });

    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Attach file' }).click();
    await (await chooser).setFiles([
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('The secret word is pumpernickel.\n') },
      { name: 'drop.txt', mimeType: 'text/plain', buffer: Buffer.from('not sent') },
    ]);
    // The file dialog gave the focus back to the message box, not to "Attach file".
    await until(() => focused(page.getByRole('textbox', { name: 'Message' })));
    await page.getByRole('button', { name: 'Remove drop.txt' }).click();
    await page.getByRole('button', { name: 'Remove notes.txt' }).waitFor();
    await shot('attach');
    model.script({ text: ['It is pumpernickel.\n\n```python\ndef word():\n    return "pumpernickel"\n```'] });
    await send('What is the secret word?');
    await log().getByText('It is pumpernickel.').waitFor();
    const content = asked().find(Array.isArray);
    assert.ok(content, JSON.stringify(asked()));
    assert.equal(model.streamed().at(-1).json.model, 'fake-model');
    assert.deepEqual(content[0], { type: 'text', text: 'What is the secret word?' });
    assert.match(content[1].text, /notes\.txt[\s\S]*The secret word is pumpernickel/);
    assert.equal(content.length, 2, 'the removed file is not sent');
    await log().getByRole('list', { name: 'Attached files' }).getByText('notes.txt').waitFor();
    // The code block's keywords and strings carry the highlighter's classes.
    await log().locator('pre code.hljs .hljs-keyword').filter({ hasText: 'def' }).waitFor();
    await log().locator('pre code.hljs .hljs-string').first().waitFor();
    await shot('highlighted');
  });

  test('Undo of an approved write deletes the file it wrote, through the gate and the journal', async () => {
    const target = join(home, 'work', 'undo-me.txt');
    model.script({ text: [], calls: [{ id: 'call_u1', name: 'file_write', args: { path: target, content: 'short-lived\n' } }] }, { text: ['Written.'] });
    await send('Write undo-me.txt');
    const card = page.getByRole('region', { name: 'file_write' }).last();
    await card.getByRole('button', { name: 'Approve' }).click();
    await log().getByText('Written.').waitFor();
    assert.equal(readFileSync(target, 'utf8'), 'short-lived\n');
    await card.getByRole('button', { name: 'Undo' }).click();
    const ask = page.getByRole('dialog', { name: `Delete ${target} again?` });
    await ask.waitFor();
    await shot('undo-ask');
    await ask.getByRole('button', { name: 'Undo' }).click();
    await card.getByRole('status').filter({ hasText: 'Undone: the file this wrote was deleted.' }).waitFor();
    assert.equal(existsSync(target), false);
    assert.equal(await card.getByRole('button', { name: 'Undo' }).count(), 0);
    const rows = await evalM((m) => m.invoke('perception_recent_actions', { limit: 5 }));
    assert.ok(rows.some((r) => r.verb === 'delete' && r.target === target && r.approved), JSON.stringify(rows));
    await shot('undone');
  });

  test('a model server that does not answer is said plainly, with Retry', async () => {
    await evalM((m) => m.settings.setSettings({ customBaseUrl: 'http://127.0.0.1:9/v1' }));
    await send('Are you there?');
    const alert = log().getByRole('alert').filter({ hasText: 'The model server at 127.0.0.1:9 did not answer' });
    await alert.waitFor();
    await shot('unreachable');
    await evalM((m, base) => m.settings.setSettings({ customBaseUrl: base }), model.base);
    model.script({ text: ['Here now.'] });
    await alert.getByRole('button', { name: 'Retry' }).click();
    await log().getByText('Here now.').waitFor();
    assert.ok(asked().includes('Are you there?'), JSON.stringify(asked()));
    assert.deepEqual(pageErrors, []);
  });
});
