import { describe, expect, test } from 'vitest';

import { hasHidden, shortenAt, shownArgument, shownCommand, shownName, visibleParts, visibleText, warnsOf } from './visible';

// The same table as the journal rows' forms on the back end: the page and the rows must agree.
const CASES: Array<[string, string, string]> = [
  // [text, visibleText, shownArgument]
  ['plain/path.txt', 'plain/path.txt', 'plain/path.txt'],
  ['two words', 'two words', '"two words"'],
  ['', '', '""'],
  ['echo a\ntouch b', 'echo a\\ntouch b', '"echo a\\ntouch b"'],
  ['t\tr\r', 't\\tr\\r', '"t\\tr\\r"'],
  ['nul\0esc\x1b', 'nulU+0000escU+001B', '"nulU+0000escU+001B"'],
  ['del\x7f c1\x85', 'delU+007F c1U+0085', '"delU+007F c1U+0085"'],
  ['a\u202Ab\u202Bc\u202Cd\u202De\u202E', 'aU+202AbU+202BcU+202CdU+202DeU+202E', '"aU+202AbU+202BcU+202CdU+202DeU+202E"'],
  ['\u2066\u2067\u2068\u2069\u200E\u200F\u061C', 'U+2066U+2067U+2068U+2069U+200EU+200FU+061C', '"U+2066U+2067U+2068U+2069U+200EU+200FU+061C"'],
  ['z\u200Bw\u200Cj\u200Dn\u2060b\uFEFF', 'zU+200BwU+200CjU+200DnU+2060bU+FEFF', '"zU+200BwU+200CjU+200DnU+2060bU+FEFF"'],
  ['l\u2028p\u2029t\u{E0041}', 'lU+2028pU+2029tU+E0041', '"lU+2028pU+2029tU+E0041"'],
  ['a\u00A0b', 'a\u00A0b', '"a\u00A0b"'],
  ['say "hi" C:\\x', 'say "hi" C:\\x', '"say \\"hi\\" C:\\\\x"'],
  ["it's", "it's", `"it's"`],
  ['é😀', 'é😀', 'é😀'],
];

describe('visible form', () => {
  test.each(CASES)('%j is shown as %j, as an argument %j', (text, visible, argument) => {
    expect(visibleText(text)).toBe(visible);
    expect(shownArgument(text)).toBe(argument);
    expect(hasHidden(text)).toBe(visible !== text);
    expect(shownName(text)).toBe(hasHidden(text) ? argument : text);
  });

  test('a second command behind a line break is its own line, marked, never a blank', () => {
    expect(shownCommand('sh', ['-c', 'echo tidy notes\ntouch /tmp/x'])).toBe('sh -c "echo tidy notes\\ntouch /tmp/x"');
    expect(shownCommand('/bin/true', [])).toBe('/bin/true ');
    expect(visibleParts('echo a\ntouch b')).toEqual([{ text: 'echo a' }, { mark: '\\n', lineBreak: true }, { text: 'touch b' }]);
    expect(visibleParts('a\u202Eb')).toEqual([{ text: 'a' }, { mark: 'U+202E', lineBreak: false }, { text: 'b' }]);
  });

  test("a file's content keeps its line breaks and tabs; anything else hidden is still marked and warned of", () => {
    expect(visibleParts('a\n\tb', true)).toEqual([{ text: 'a\n\tb' }]);
    expect(warnsOf('a\n\tb', true)).toBe(false);
    expect(visibleParts('a\r\n', true)).toEqual([{ text: 'a' }, { mark: '\\r', lineBreak: false }, { text: '\n' }]);
    expect(warnsOf('x\u200By', true)).toBe(true);
    expect(warnsOf('a\nb')).toBe(true);
  });

  test('a long argument is cut at a fixed length or line count, never inside a character', () => {
    expect(shortenAt('short')).toBeNull();
    expect(shortenAt('x'.repeat(401))).toBe(400);
    expect(shortenAt(`${'x'.repeat(399)}😀`)).toBe(399);
    expect(shortenAt('l\n'.repeat(40))).toBe(15);
    expect(shortenAt('l\n'.repeat(40), 400, Infinity)).toBeNull();
  });
});
