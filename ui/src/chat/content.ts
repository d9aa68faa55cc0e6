// What a card can tell about a text before drawing it: its size as it will be written, whether it
// is mostly control characters (drawn as binary, not as thousands of marks) and its long runs of
// blank lines.
// A run of at least this many blank lines is drawn as one marked line.
export const BLANK_RUN_MIN = 8;
// How many bytes of binary content are shown in hexadecimal.
export const HEX_HEAD_BYTES = 32;

export interface ContentFacts {
  // Lines (a last line without a line break counts), bytes in UTF-8 and UTF-16 units.
  lines: number;
  bytes: number;
  chars: number;
  // Mostly NULs and other control characters (line breaks, tabs and carriage returns aside).
  binary: boolean;
}

// The length in UTF-8 of the UTF-16 unit at `i` (a surrogate pair counts 4 at its first half and 0
// at its second; a surrogate alone is written as U+FFFD, 3 bytes).
function utf8Bytes(s: string, i: number): number {
  const c = s.charCodeAt(i);
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xd800 && c <= 0xdbff) {
    const d = s.charCodeAt(i + 1);
    return d >= 0xdc00 && d <= 0xdfff ? 4 : 3;
  }
  if (c >= 0xdc00 && c <= 0xdfff) {
    const b = s.charCodeAt(i - 1);
    return b >= 0xd800 && b <= 0xdbff ? 0 : 3;
  }
  return 3;
}

export function contentFacts(s: string): ContentFacts {
  let bytes = 0;
  let breaks = 0;
  let controls = 0;
  let chars = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const size = utf8Bytes(s, i);
    bytes += size;
    if (size === 0) continue;
    chars++;
    if (c === 0x0a) breaks++;
    // Only what text never holds counts against it: control characters (NUL, ESC...), halves of
    // surrogate pairs and the replacement character of bytes that were not UTF-8. Format
    // characters (joiners, tags of emoji flags, marks of direction) are text.
    else if (c !== 0x09 && c !== 0x0d && (c < 0x20 || (c >= 0x7f && c < 0xa0) || c === 0xfffd || (size === 3 && c >= 0xd800 && c <= 0xdfff))) controls++;
  }
  const lines = s.length === 0 ? 0 : breaks + (s.endsWith('\n') ? 0 : 1);
  return { lines, bytes, chars: s.length, binary: controls * 2 > chars };
}

// The first bytes of the text in UTF-8, as hexadecimal pairs.
export function hexHead(s: string, count = HEX_HEAD_BYTES): string {
  // Enough characters for `count` bytes, whatever their size.
  const bytes = new TextEncoder().encode(s.slice(0, count));
  return [...bytes.subarray(0, count)].map((b) => b.toString(16).padStart(2, '0')).join(' ');
}

export type ContentPiece = { text: string } | { blankLines: number };

// Characters that draw as empty space (every space of Unicode, tabs, the Mongolian vowel separator,
// the braille blank, Hangul fillers) or as nothing at all (zero-width characters, joiners,
// variation selectors, tags...), as regular expression class contents. Line breaks are not among
// them.
export const BLANK_CLASS = '\\t\\v\\f\\p{Zs}\\u180E\\u2800\\u3164\\u115F\\u1160\\uFFA0';
export const INVISIBLE_CLASS = '\\u200B-\\u200D\\u2060-\\u2064\\uFEFF\\u034F\\u180B-\\u180F\\uFE00-\\uFE0F\\u{E0000}-\\u{E0FFF}\\u{1D173}-\\u{1D17A}';

// The text cut into runs to draw and long runs of blank lines (lines holding nothing but blank or
// invisible characters), each run with the number of the line it follows.
export function blankRuns(s: string, min = BLANK_RUN_MIN): { pieces: ContentPiece[]; runs: Array<{ after: number; lines: number }> } {
  const pieces: ContentPiece[] = [];
  const runs: Array<{ after: number; lines: number }> = [];
  // Whole blank lines, each with its line break, at least `min` in a row.
  const re = new RegExp(`(?:^|(?<=\\n))(?:[\\r${BLANK_CLASS}${INVISIBLE_CLASS}]*\\n){${min},}`, 'gu');
  let from = 0;
  // Line breaks before `from`, counted as the runs are found.
  let line = 0;
  for (const m of s.matchAll(re)) {
    const at = m.index ?? 0;
    const lines = m[0].split('\n').length - 1;
    for (let i = s.indexOf('\n', from); i !== -1 && i < at; i = s.indexOf('\n', i + 1)) line++;
    if (at > from) pieces.push({ text: s.slice(from, at) });
    pieces.push({ blankLines: lines });
    runs.push({ after: line, lines });
    line += lines;
    from = at + m[0].length;
  }
  if (from < s.length) pieces.push({ text: s.slice(from) });
  return { pieces, runs };
}
