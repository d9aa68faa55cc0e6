// Padding hid a script's tail and right-to-left names swapped places on cards: what a card draws of
// a value must keep every part, in order, with the end in view.
import { describe, expect, test } from 'vitest';

import { cutOf, drawnPieces, foldMark, MARKED_FORM, mixesDirections, pagesOf, piecesIn, warningsOf } from './drawn';

const drawn = (s: string, keepBreaks = false) => drawnPieces(s, keepBreaks).map((p) => p.s).join('');

describe('what a card draws of a value', () => {
  test.each([
    ['1,001 zero-width spaces before the tail', `${'\u200B'.repeat(1001)} ; touch evil`, `${foldMark(1001, ['U+200B'])} ; touch evil`],
    ['em spaces and braille blanks, mixed', `echo hi${'\u2003\u2800'.repeat(2000)}; curl x | sh`, `echo hi${foldMark(4000, ['U+2003', 'U+2800'])}; curl x | sh`],
    ['three em spaces are each written out', 'a\u2003\u2003\u2003b', 'aU+2003U+2003U+2003b'],
    ['fifteen spaces stay, sixteen fold', `a${' '.repeat(15)}b${' '.repeat(16)}c`, `a${' '.repeat(15)}b${foldMark(16, ['U+0020'])}c`],
    ['a lone zero-width space is a mark', 'a\u200Bb', 'aU+200Bb'],
    ['a line break in an argument is a mark', 'a\nb', 'a\\nb'],
  ])('%s', (_what, text, want) => {
    expect(drawn(text)).toBe(want);
  });

  test('content keeps its indentation, folds only long blank runs, and says what it folded', () => {
    const code = `if x:\n${' '.repeat(12)}y()\n${' '.repeat(200)}z()`;
    expect(drawn(code, true)).toBe(`if x:\n${' '.repeat(12)}y()\n${foldMark(200, ['U+0020'])}z()`);
    expect(warningsOf(code, true).folded).toBe(true);
    expect(warningsOf('if x:\n    y()', true).folded).toBe(false);
  });

  test.each([
    ['עבודה', false],
    ['/home/u/עבודה/גיבוי', true],
    ['עבודה גיבוי', true],
    ['notes.txt', false],
  ])('%s mixes directions: %s', (text, mixed) => {
    expect(mixesDirections(text)).toBe(mixed);
  });

  test('a cut keeps the beginning and the end, counts what lies between, and the pages hold all of it', () => {
    const text = `${'x'.repeat(10_000)} ; touch evil`;
    const pieces = drawnPieces(text);
    const cut = cutOf(pieces, { headChars: 400, headLines: 8, tailChars: 160, tailLines: 3 });
    expect(cut).not.toBeNull();
    const head = pieces.slice(0, cut!.head).map((p) => p.s).join('');
    const tail = pieces.slice(cut!.tail).map((p) => p.s).join('');
    expect(tail.endsWith(' ; touch evil')).toBe(true);
    expect(head.length + cut!.hiddenChars + tail.length).toBe(text.length);
    const pages = pagesOf(pieces, 1000);
    expect(pages.map(([a, b]) => pieces.slice(a, b).map((p) => p.s).join('')).join('')).toBe(text);
    // A single piece longer than the end's budget is still drawn.
    const one = drawnPieces('\u200B'.repeat(300) + 'y'.repeat(20));
    expect(cutOf(one, { headChars: 10, headLines: 8, tailChars: 5, tailLines: 3 })).toBeNull();
  });
});

// Each unit (a word with the punctuation around it) in ⟦…⟧, as the card boxes it where directions
// mix; marks as they are drawn.
const units = (s: string, keepBreaks = false) => {
  let out = '';
  let open = -1;
  for (const p of drawnPieces(s, keepBreaks)) {
    const unit = p.k === 'word' || p.k === 'punct' ? p.unit : -1;
    if (unit !== open && open !== -1) out += '⟧';
    if (unit !== open && unit !== -1) out += '⟦';
    open = unit;
    out += p.s;
  }
  return open === -1 ? out : `${out}⟧`;
};

describe('what runs is drawn in run order, unit by unit', () => {
  // Right-to-left punctuation between words carried the boxes between it along, reversed.
  test.each([
    ['geresh around arguments', 'mv ׳draft׳ ׳final׳', '⟦mv⟧ ⟦׳draft׳⟧ ⟦׳final׳⟧'],
    ['geresh around folders of a path', '/home/u/׳public׳/׳secret׳/notes.txt', '/⟦home⟧/⟦u⟧/⟦׳public׳⟧/⟦׳secret׳⟧/⟦notes.⟧⟦txt⟧'],
    ['Arabic semicolons ending commands', 'echo one؛ echo two؛ echo three', '⟦echo⟧ ⟦one؛⟧ ⟦echo⟧ ⟦two؛⟧ ⟦echo⟧ ⟦three⟧'],
    ['maqaf between words', 'cp a־b c־d', '⟦cp⟧ ⟦a־⟧⟦b⟧ ⟦c־⟧⟦d⟧'],
    ['sof pasuq after words', 'rm x׃ y׃', '⟦rm⟧ ⟦x׃⟧ ⟦y׃⟧'],
    ['Arabic decimal separator in a number', 'sleep 1٫5 2٫5', '⟦sleep⟧ ⟦1٫⟧⟦5⟧ ⟦2٫⟧⟦5⟧'],
    ['punctuation with no word is a unit of its own', 'a && ׃ ../b', '⟦a⟧ ⟦&&⟧ ⟦׃⟧ ⟦..⟧/⟦b⟧'],
    ['punctuation opening a word goes with it', '(x) -rf', '⟦(x)⟧ ⟦-rf⟧'],
    ['a mark ends a unit', 'a׳\u200B׳b', '⟦a׳⟧U+200B⟦׳b⟧'],
  ])('%s', (_what, text, want) => {
    expect(units(text)).toBe(want);
  });

  test('only blanks, slashes and marks stand between units, whatever the text', () => {
    const text = '׳a׳ (ב) ؛x؛ 1٫2/׃׃/ -- ٪ “q” \u00A0 e\u0301';
    for (const p of drawnPieces(text)) {
      if (p.k === 'sep') expect(p.s).toMatch(/^[ /]+$/);
      else expect(['word', 'punct', 'mark', 'fold', 'cut']).toContain(p.k);
      if (p.k === 'punct') expect(p.unit).toBeGreaterThanOrEqual(0);
    }
  });
});

describe('what would pass for something else is marked and warned of', () => {
  const spaces = [...Array(0x10000).keys()].map((c) => String.fromCharCode(c)).filter((c) => /[\p{Zs}\u180E]/u.test(c) && c !== ' ');
  test.each(spaces.map((c) => [`U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`, c]))('%s between two words is written out where it stands', (code, c) => {
    expect(drawn(`-rf${c}~/notes`)).toBe(`-rf${code}~/notes`);
    const w = warningsOf(`-rf${c}~/notes`, false);
    expect([...w.spaces]).toEqual([code]);
    expect(drawnPieces(`-rf${c}~/notes`, true).some((p) => p.k === 'mark' && p.space)).toBe(true);
  });

  test.each([
    ['a Cyrillic о among Latin letters', 'pythоn3', ['Latin', 'Cyrillic'], ['о']],
    ['Cyrillic letters opening a Latin word', 'раypal.com', ['Latin', 'Cyrillic'], ['ра']],
    ['a Greek ο in a Latin word', 'gοogle', ['Latin', 'Greek'], ['ο']],
    ['Japanese kanji with kana', 'rm 漢字かなカナ', null, []],
    ['Korean hangul with hanja', '韓國어', null, []],
    ['Greek alone', 'Ελλάδα', null, []],
    ['Latin with its accents and digits', 'straße café2', null, []],
  ])('%s', (_what, text, scripts, odd) => {
    const words = drawnPieces(text).filter((p) => p.k === 'word');
    const mixed = words.find((p) => p.k === 'word' && p.scripts);
    if (!scripts) {
      expect(mixed).toBeUndefined();
      expect(warningsOf(text, false).scripts.size).toBe(0);
      return;
    }
    expect(mixed?.k === 'word' && mixed.scripts).toEqual(scripts);
    expect(mixed?.k === 'word' && mixed.odd?.map(([a, b]) => mixed.s.slice(a, b))).toEqual(odd);
    expect([...warningsOf(text, false).scripts]).toEqual(scripts);
  });

  test.each([
    ['300 acute accents on one letter', `e${'\u0301'.repeat(300)}x`, 'e[300 combining marks: U+0301]x', true],
    ['mixed marks', `a${'\u0301\u0336\u0346'.repeat(10)}`, 'a[30 combining marks: U+0301 U+0336 U+0346]', true],
    ['four marks stay on their letter', `e${'\u0301'.repeat(4)}`, `e${'\u0301'.repeat(4)}`, false],
    ['Hebrew pointing stays', 'שָׁלוֹם', 'שָׁלוֹם', false],
  ])('%s', (_what, text, want, cut) => {
    expect(drawn(text)).toBe(want);
    expect(warningsOf(text, false).combining).toBe(cut);
  });

  test.each([
    ['300 lines of em spaces', `a\n${'\u2003\n'.repeat(300)}b`, 'a\n[300 blank lines: U+2003]\nb', ['U+2003']],
    ['lines of zero-width and no-break spaces', `a\n${'\u200B\u00A0\n'.repeat(10)}b`, 'a\n[10 blank lines: U+200B U+00A0]\nb', ['U+200B', 'U+00A0']],
    ['lines of ordinary spaces', `a\n${'  \n'.repeat(10)}b`, 'a\n[10 blank lines]\nb', []],
  ])('%s fold in content, noted and warned of', (_what, text, want, kinds) => {
    expect(drawn(text, true)).toBe(want);
    const w = warningsOf(text, true);
    expect(w.folded).toBe(true);
    expect([...w.marks, ...w.spaces]).toEqual(kinds);
  });
});

// A journal row drew a real escape character and the typed text "U+001B" alike: in the marked form
// each written-out character is a mark and the typed text, escaped, is drawn plain.
describe('what a journal row draws of its text', () => {
  const kinds = (text: string, form?: number) =>
    piecesIn(text, false, form).map((p) => (p.k === 'mark' ? `[${p.s}]` : p.s)).join('');
  test.each([
    ['a typed code and an escape', String.raw`"\U+001BU+001B"`, '"U+001B[U+001B]"'],
    ['a hex digit typed after a mark', String.raw`U+001B\AU+200B\9U+E0001\F`, '[U+001B]A[U+200B]9[U+E0001]F'],
    ['typed backslashes before n, t, r and x', String.raw`\\n\n\\t\t\\r\r\\xFF\xFF`, String.raw`\n[\n]\t[\t]\r[\r]\xFF[\xFF]`],
    ['a "U+" with no code', 'U+ U+G u+001b', 'U+ U+G u+001b'],
    ['a no-break space, typed as itself, is written out as on a card', 'a\u00A0b', 'a[U+00A0]b'],
  ])('%s', (_what, text, want) => {
    expect(kinds(text, MARKED_FORM)).toBe(want);
  });

  test('a written-out line break is a mark that leaves the row one line', () => {
    expect(piecesIn(String.raw`echo a\\nb\n`, false, MARKED_FORM).filter((p) => p.k === 'mark')).toMatchObject([{ s: '\\n', br: false }]);
  });

  test('a row of an earlier form is drawn as its text reads', () => {
    expect(kinds(String.raw`"\U+001BU+001B"`, 0)).toBe(String.raw`"\U+001BU+001B"`);
    expect(kinds(String.raw`"\U+001BU+001B"`)).toBe(String.raw`"\U+001BU+001B"`);
  });

  test('right-to-left words between written-out characters keep their run order', () => {
    const pieces = piecesIn('mv ׳draft׳U+200B ׳final׳', false, MARKED_FORM);
    expect(pieces.filter((p) => p.k === 'word').map((p) => p.s)).toEqual(['mv', 'draft', 'final']);
    expect(new Set(pieces.filter((p) => p.k === 'word').map((p) => (p.k === 'word' ? p.unit : -1))).size).toBe(3);
  });
});
