import { describe, expect, test } from 'vitest';

import { BLANK_RUN_MIN, blankRuns, contentFacts, hexHead } from './content';

describe('what a card tells about content before drawing it', () => {
  // The size is what will be written: bytes in UTF-8, as the back end writes the text.
  test.each<[string, string, number, number, boolean]>([
    ['nothing', '', 0, 0, false],
    ['one line without a break', 'ok', 1, 2, false],
    ['one line with its break', 'ok\n', 1, 3, false],
    ['blank lines count', 'a\n\n\nb', 4, 5, false],
    ['CR LF lines', 'a\r\nb\r\n', 2, 6, false],
    ['two- and three-byte characters', 'é€', 1, 5, false],
    ['a surrogate pair is one four-byte character', '😀', 1, 4, false],
    ['a lone surrogate is written as U+FFFD, three bytes', '\ud800', 1, 3, true],
    ['mostly NULs', 'ab\0\0\0', 1, 5, true],
    ['half control characters is not yet binary', 'ab\x01\x1b', 1, 4, false],
    ['tabs and line breaks are text', '\t\t\n\t\t\n', 2, 6, false],
  ])('%s', (_what, text, lines, bytes, binary) => {
    expect(contentFacts(text)).toEqual({ lines, bytes, chars: text.length, binary });
    expect(new TextEncoder().encode(text).length).toBe(bytes);
  });

  test('the hexadecimal head holds the first bytes only', () => {
    expect(hexHead('\0\x01\x1b\té')).toBe('00 01 1b 09 c3 a9');
    expect(hexHead('\0'.repeat(1000)).split(' ')).toHaveLength(32);
  });

  test('runs of blank lines from the least that counts, lines of blanks included, each with the line it follows', () => {
    const short = `a\n${'\n'.repeat(BLANK_RUN_MIN - 1)}b`;
    expect(blankRuns(short)).toEqual({ pieces: [{ text: short }], runs: [] });
    const text = `a\n${' \t\n'.repeat(BLANK_RUN_MIN)}b\nc\n${'\n'.repeat(20)}`;
    expect(blankRuns(text)).toEqual({
      pieces: [{ text: 'a\n' }, { blankLines: BLANK_RUN_MIN }, { text: 'b\nc\n' }, { blankLines: 20 }],
      runs: [
        { after: 1, lines: BLANK_RUN_MIN },
        { after: BLANK_RUN_MIN + 3, lines: 20 },
      ],
    });
    // Blank lines at the very start count as well.
    expect(blankRuns(`${'\n'.repeat(10)}x`).runs).toEqual([{ after: 0, lines: 10 }]);
  });
});
