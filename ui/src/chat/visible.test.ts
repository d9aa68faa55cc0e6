import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { describe, expect, test } from 'vitest';

import { hasHidden, shortenAt, shownArgument, shownCommand, shownName, visibleParts, visibleText, warnsOf } from './visible';

// The one table of hidden characters the journal rows on the back end are checked against too.
interface Table {
  hidden: string[];
  shown: string[];
  cases: Array<{ text: string; visible: string; argument: string }>;
  page: Array<{ units: string[]; visible: string; argument: string }>;
}
const TABLE = JSON.parse(readFileSync(join(__dirname, 'fixtures/hidden-characters.json'), 'utf8')) as Table;
const codePoints = (ranges: string[]) =>
  ranges.flatMap((r) => {
    const [first, last = first] = r.split('..').map((x) => parseInt(x, 16));
    return Array.from({ length: last - first + 1 }, (_, n) => first + n);
  });
const CASES: Array<[string, string, string]> = [
  ...TABLE.cases.map((c): [string, string, string] => [c.text, c.visible, c.argument]),
  ...TABLE.page.map((c): [string, string, string] => [String.fromCharCode(...c.units.map((u) => parseInt(u, 16))), c.visible, c.argument]),
];

describe('visible form', () => {
  test('every code point the table calls hidden is written out on its own, and no other', () => {
    const mark = (cp: number) => (cp === 0x0a ? '\\n' : cp === 0x09 ? '\\t' : cp === 0x0d ? '\\r' : `U+${cp.toString(16).toUpperCase().padStart(4, '0')}`);
    const wrong = codePoints(TABLE.hidden).filter((cp) => visibleText(String.fromCodePoint(cp)) !== mark(cp));
    expect(wrong.map((cp) => cp.toString(16))).toEqual([]);
    const marked = codePoints(TABLE.shown).filter((cp) => hasHidden(String.fromCodePoint(cp)));
    expect(marked.map((cp) => cp.toString(16))).toEqual([]);
  });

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
