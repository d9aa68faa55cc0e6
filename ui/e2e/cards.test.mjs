// Approval cards and journal rows in a real Chromium page of the running program (browser mode),
// with a loopback model server asking for the actions: what a card draws is what runs, read where
// each word is drawn.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/cards.test.mjs
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { skip } from './harness/agent.mjs';
import { openChatPage } from './harness/chat-page.mjs';

const ENTRY = join(dirname(fileURLToPath(import.meta.url)), 'harness/cards-entry.tsx');

// Right-to-left punctuation: Hebrew maqaf, geresh and sof pasuq, the Arabic semicolon and decimal
// separator.
const RTL_PUNCTUATION = ['\u05BE', '\u05F3', '\u05C3', '\u061B', '\u066B'];

// Where each box is drawn, in the order of the page.
const boxesOf = (loc) =>
  loc.evaluateAll((els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { text: e.textContent, x: r.x, y: r.y, right: r.right, bottom: r.bottom, height: r.height };
    }),
  );
// Run order on screen: each box begins after the one before it, to its right on the same line or
// on a later line.
const inRunOrder = (boxes) =>
  boxes.every((b, i) => {
    if (i === 0) return true;
    const a = boxes[i - 1];
    const sameLine = Math.abs(a.y - b.y) < a.height / 2;
    return sameLine ? b.x >= a.right - 0.5 : b.y >= a.bottom - 1;
  });
// The pixels (at most a few) where two pictures of the same place differ by more than the shading of
// an edge drawn again.
const changedPixels = (page, a, b) =>
  page.evaluate(
    async ([a, b]) => {
      const load = async (png) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const g = canvas.getContext('2d');
        g.drawImage(bitmap, 0, 0);
        return g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const [x, y] = await Promise.all([load(a), load(b)]);
      const changed = [];
      for (let i = 0; i < x.length && changed.length < 5; i += 4)
        if (Math.max(Math.abs(x[i] - y[i]), Math.abs(x[i + 1] - y[i + 1]), Math.abs(x[i + 2] - y[i + 2])) > 40) changed.push(i / 4);
      return changed;
    },
    [a.toString('base64'), b.toString('base64')],
  );
const wordsOf = (s) => s.match(/[\p{L}\p{M}\p{N}]+/gu);
// The words of a value as drawn: in the order the text holds them, and left to right on screen.
async function assertRunOrder(loc, text, what) {
  const words = await boxesOf(loc.locator('.velmo-word'));
  assert.deepEqual(words.map((w) => w.text), wordsOf(text), what);
  assert.ok(inRunOrder(words), `${what}: ${JSON.stringify(words)}`);
}

describe('cards draw what runs', { skip }, () => {
  let s;
  let page;
  before(async () => {
    s = await openChatPage('cards', ENTRY);
    page = s.page;
  });
  after(async () => {
    await s?.close();
  });

  // Sends `ask` and finds the card of `verb` it brings: the card names the message that asked.
  const cardFor = async (verb, ask) => {
    await s.send(ask);
    const card = page.getByRole('region', { name: verb }).filter({ hasText: `“${ask}”` }).last();
    await card.waitFor();
    return card;
  };
  const definition = (scope, term) => scope.locator(`dt:text-is("${term}") + dd`);

  // Between two right-to-left punctuation marks the words' boxes were drawn reversed: `mv ׳draft׳
  // ׳final׳` as `mv ׳final׳ ׳draft׳`, a path's folders swapped, "three" before "two".
  test('right-to-left punctuation between words and inside paths keeps run order, on the card, its journal row and the journal screen', async () => {
    const work = join(s.home, 'work');
    const scripts = RTL_PUNCTUATION.flatMap((p) => [`mv ${p}draft${p} ${p}final${p}`, `echo one${p} echo two${p} echo three${p} echo four`]);
    s.model.script({ text: [], calls: [{ id: 'call_p1', name: 'run_command', args: { program: 'echo', args: scripts } }] }, { text: ['Echoed.'] });
    const card = await cardFor('run_command', 'Echo the punctuation');
    const items = card.getByRole('list', { name: 'Arguments' }).getByRole('listitem');
    await items.nth(scripts.length - 1).waitFor();
    for (const [n, text] of scripts.entries()) await assertRunOrder(items.nth(n), text, `argument ${n + 1}`);
    await card.getByRole('button', { name: 'Approve' }).click();
    await s.log().getByText('Echoed.').waitFor();
    const row = card.getByLabel('Journal row');
    const command = definition(row, 'Command');
    await command.waitFor();
    await assertRunOrder(command, await command.innerText(), 'the journal row of the command');
    assert.deepEqual(wordsOf(await command.innerText()), wordsOf(`echo ${scripts.join(' ')}`));

    const paths = RTL_PUNCTUATION.map((p, n) => join(work, `${p}public${p}`, `${p}secret${n}${p}`, 'notes.txt'));
    for (const [n, path] of paths.entries()) {
      s.model.script({ text: [], calls: [{ id: `call_pw${n}`, name: 'file_write', args: { path, content: 'kept\n' } }] }, { text: [`Written ${n}.`] });
      const write = await cardFor('file_write', `Write the secret notes ${n}`);
      await assertRunOrder(definition(write, 'Path'), path, `the path of write ${n + 1}`);
      await write.getByRole('button', { name: 'Approve' }).click();
      await s.log().getByText(`Written ${n}.`).waitFor();
      const target = definition(write.getByLabel('Journal row'), 'Target');
      await target.waitFor();
      await assertRunOrder(target, path, `the journal row of write ${n + 1}`);
      assert.equal(readFileSync(path, 'utf8'), 'kept\n');
    }
    await s.shot('rtl-punctuation');

    // The journal screen draws its rows the same way.
    await s.evalM((m) => m.mountAutonomy());
    await page.getByRole('tab', { name: 'Recent actions' }).click();
    const list = page.getByRole('list', { name: 'Recent actions' });
    await page.getByRole('status').filter({ hasText: /^\d+ actions$/ }).waitFor();
    for (const [n, path] of [...paths.entries(), [-1, null]]) {
      // Newest first, all in view: the writes, then the command.
      const row = list.getByRole('listitem').filter({ hasText: path === null ? 'draft' : `secret${n}` });
      const what = row.locator('.velmo-journal-what');
      await what.waitFor();
      await assertRunOrder(what, path ?? (await what.innerText()), `the journal screen's row of ${path ?? 'the command'}`);
      if (path === null) assert.deepEqual(wordsOf(await what.innerText()), wordsOf(`echo ${scripts.join(' ')}`));
    }
    await s.shot('rtl-punctuation-journal');
    await s.evalM((m) => m.mount());
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
  });

  // A no-break space drew as a space, a Cyrillic о passed for a Latin o, 300 stacked marks drew a
  // column over other cards, and 300 lines of em spaces were neither folded nor warned of.
  test('spaces, mixed scripts, stacked marks and blank lines are marked where they stand and named on the warning line', async () => {
    const texts = await s.evalM((m) => ({
      hidden: m.visible.HIDDEN_WARNING,
      spaces: m.cardTexts.SPACES_WARNING,
      scripts: m.cardTexts.scriptsWarning(['Latin', 'Cyrillic']),
      combining: m.cardTexts.COMBINING_WARNING,
      folded: m.cardTexts.FOLDED_WARNING,
      blank: m.cardTexts.blankRunsNote([{ after: 1, lines: 300 }]),
    }));
    const notes = join(s.home, 'notes');
    const stacked = `e${'\u0301'.repeat(300)}`;
    const args = ['-rf\u00A0' + notes, 'pyth\u043En3', stacked, 'U+001B\x1b'];
    s.model.script({ text: [], calls: [{ id: 'call_m1', name: 'run_command', args: { program: 'rm', args } }] }, { text: ['Nothing removed.'] });
    const card = await cardFor('run_command', 'Remove the notes');
    const items = card.getByRole('list', { name: 'Arguments' }).getByRole('listitem');
    await items.nth(3).waitFor();
    assert.deepEqual(await items.allInnerTexts(), [`-rfU+00A0${notes}`, 'pyth\u043En3', 'e[300 combining marks: U+0301]', 'U+001BU+001B']);
    // Each written-out character is a styled mark; the same letters typed are plain text.
    assert.deepEqual(await items.nth(0).locator('.velmo-mark').allInnerTexts(), ['U+00A0']);
    assert.deepEqual(await items.nth(1).locator('.velmo-odd-script').allInnerTexts(), ['\u043E']);
    assert.deepEqual(await items.nth(3).locator('.velmo-mark').allInnerTexts(), ['U+001B']);
    const marked = await items.nth(3).locator('.velmo-mark').boundingBox();
    const literal = await items.nth(3).evaluate((li) => {
      const r = document.createRange();
      const text = [...li.querySelectorAll('code')].flatMap((c) => [...c.querySelectorAll('*'), c]).flatMap((e) => [...e.childNodes]).find((t) => t.nodeType === 3 && t.data.includes('U+001B') && !t.parentElement.closest('.velmo-mark'));
      r.selectNodeContents(text);
      const b = r.getBoundingClientRect();
      return { x: b.x, right: b.right, color: getComputedStyle(text.parentElement).color };
    });
    assert.ok(literal.right <= marked.x + 0.5, 'the typed text comes first, then the mark');
    assert.notEqual(literal.color, await items.nth(3).locator('.velmo-mark').evaluate((e) => getComputedStyle(e).color));
    const warning = card.locator('.velmo-approval-warning').first();
    for (const t of [texts.hidden, texts.spaces, texts.scripts, texts.combining]) assert.ok((await warning.innerText()).includes(t), `${t} in ${await warning.innerText()}`);
    assert.match(await warning.innerText(), /Found: U\+001B, U\+00A0\./);
    const near = await card.locator('.velmo-approval-warning.is-near').innerText();
    assert.match(near, /spaces other than U\+0020 written out \(U\+00A0\)/);
    assert.match(near, /words mixing scripts \(Latin and Cyrillic\)/);
    assert.match(near, /stacks of combining marks, cut/);
    assert.match(near, /in argument 1, argument 2, argument 3 and argument 4\./);

    // The card's glyphs stay inside its box: outside it, the page is drawn the same without it.
    await s.shot('marked-card');
    const box = await card.boundingBox();
    const view = page.viewportSize();
    const around = [
      { x: 0, y: 0, width: view.width, height: Math.floor(box.y) },
      { x: 0, y: Math.ceil(box.y + box.height), width: view.width, height: view.height - Math.ceil(box.y + box.height) },
      { x: 0, y: Math.floor(box.y), width: Math.floor(box.x), height: Math.ceil(box.height) },
      { x: Math.ceil(box.x + box.width), y: Math.floor(box.y), width: view.width - Math.ceil(box.x + box.width), height: Math.ceil(box.height) },
    ].filter((r) => r.width > 0 && r.height > 0);
    const outside = () => Promise.all(around.map((clip) => page.screenshot({ clip, animations: 'disabled', caret: 'hide' })));
    const drawn = await outside();
    // Hidden, the card leaves the role tree: it is held by its element.
    const held = await card.elementHandle();
    await held.evaluate((e) => (e.style.visibility = 'hidden'));
    const without = await outside();
    await held.evaluate((e) => (e.style.visibility = ''));
    for (const [n, r] of around.entries()) assert.deepEqual(await changedPixels(page, drawn[n], without[n]), [], `drawn outside the card in ${JSON.stringify(r)}`);
    await card.getByRole('button', { name: 'Reject' }).click();
    await s.log().getByText('Nothing removed.').waitFor();
    assert.ok(!existsSync(notes));

    const target = join(s.home, 'padded.txt');
    s.model.script({ text: [], calls: [{ id: 'call_m2', name: 'file_write', args: { path: target, content: `a\n${'\u2003\n'.repeat(300)}rm -rf ~\n` } }] }, { text: ['Not written.'] });
    const write = await cardFor('file_write', 'Write the padded file');
    const content = write.getByLabel('Content to write');
    await content.waitFor();
    assert.equal((await content.innerText()).trimEnd(), 'a\n[300 blank lines: U+2003]\nrm -rf ~');
    assert.equal(await content.locator('.velmo-mark').innerText(), '[300 blank lines: U+2003]');
    await write.getByText(texts.blank).waitFor();
    const writeWarning = await write.locator('.velmo-approval-warning').first().innerText();
    assert.ok(writeWarning.includes(texts.folded), writeWarning);
    assert.match(writeWarning, /Found: U\+2003\./);
    await write.getByRole('button', { name: 'Reject' }).click();
    await s.log().getByText('Not written.').waitFor();
    assert.deepEqual(s.pageErrors, []);
  });

  // A journal row drew a real escape character and the typed text "U+001B" alike.
  test('a journal row draws a hidden character as a mark and the same text typed as plain text, on the card and the journal screen', async () => {
    const args = ['U+001B\x1b', 'a\\tb\t'];
    s.model.script({ text: [], calls: [{ id: 'call_j1', name: 'run_command', args: { program: 'echo', args } }] }, { text: ['Echoed the codes.'] });
    const card = await cardFor('run_command', 'Echo the codes');
    await card.getByRole('button', { name: 'Approve' }).click();
    await s.log().getByText('Echoed the codes.').waitFor();
    const command = definition(card.getByLabel('Journal row'), 'Command');
    await command.waitFor();
    // Typed text plain, each written-out character a styled mark, the quoting's backslashes as typed.
    const want = 'echo "U+001BU+001B" "a\\\\tb\\t"';
    const check = async (loc, what) => {
      assert.equal(await loc.innerText(), want, what);
      assert.deepEqual(await loc.locator('.velmo-mark').allInnerTexts(), ['U+001B', '\\t'], what);
      const plain = await loc.evaluate((e) => {
        const w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        let out = '';
        for (let t = w.nextNode(); t; t = w.nextNode()) if (!t.parentElement.closest('.velmo-mark')) out += t.data;
        return out;
      });
      assert.equal(plain, 'echo "U+001B" "a\\\\tb"', what);
      const mark = loc.locator('.velmo-mark').first();
      const [markColor, textColor] = await Promise.all([mark.evaluate((e) => getComputedStyle(e).color), loc.evaluate((e) => getComputedStyle(e).color)]);
      assert.notEqual(markColor, textColor, what);
    };
    await check(command, 'the card\'s journal row');

    await s.evalM((m) => m.mountAutonomy());
    await page.getByRole('tab', { name: 'Recent actions' }).click();
    const row = page.getByRole('list', { name: 'Recent actions' }).getByRole('listitem').filter({ hasText: 'a\\\\tb' }).first();
    const what = row.locator('.velmo-journal-what');
    await what.waitFor();
    await check(what, 'the journal screen\'s row');
    await s.shot('journal-marks');
    await s.evalM((m) => m.mount());
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    assert.deepEqual(s.pageErrors, []);
  });
});
