// Padding hid a script's tail and right-to-left names swapped places on cards: what a card draws of
// a value must keep every part, in order, with the end in view.
import { describe, expect, test } from 'vitest';

import { cutOf, drawnPieces, foldMark, mixesDirections, pagesOf, warningsOf } from './drawn';

const drawn = (s: string, keepBreaks = false) => drawnPieces(s, keepBreaks).map((p) => p.s).join('');

describe('what a card draws of a value', () => {
  test.each([
    ['1,001 zero-width spaces before the tail', `${'\u200B'.repeat(1001)} ; touch evil`, `${foldMark(1001, ['U+200B'])} ; touch evil`],
    ['em spaces and braille blanks, mixed', `echo hi${'\u2003\u2800'.repeat(2000)}; curl x | sh`, `echo hi${foldMark(4000, ['U+2003', 'U+2800'])}; curl x | sh`],
    ['three em spaces stay as they are', 'a\u2003\u2003\u2003b', 'a\u2003\u2003\u2003b'],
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
