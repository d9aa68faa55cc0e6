// What the user approves is shown as it will be used. Hidden characters are those a reader would
// not see or that change what is seen around them: controls (line breaks, tabs, escape...), format
// characters (bidirectional controls, zero-width characters, tags), line or paragraph separators,
// every default-ignorable code point (variation selectors, the grapheme joiner, Mongolian free
// variation selectors, Hangul fillers...) and surrogates left without their other half. They are
// written out as \n, \t, \r or U+XXXX, the same forms the journal rows use (both follow the table
// in fixtures/hidden-characters.json).

const HIDDEN_CLASS = '\\p{Cc}\\p{Cf}\\p{Zl}\\p{Zp}\\p{Default_Ignorable_Code_Point}\\p{Cs}';
const HIDDEN = new RegExp(`[${HIDDEN_CLASS}]`, 'u');
const HIDDEN_ALL = new RegExp(`[${HIDDEN_CLASS}]`, 'gu');
// Characters that make an argument quoted in the one-line form: where it ends must stay plain.
const NEEDS_QUOTES = new RegExp(`[${HIDDEN_CLASS}\\p{Zs}"'\\\\]`, 'u');

export const HIDDEN_WARNING = 'This holds line breaks or hidden characters, shown here as \\n, \\t, \\r or U+ codes.';
export const SHOW_ALL_LABEL = 'Show all';
export const SHOW_LESS_LABEL = 'Show less';
// Beyond this many characters or lines, an argument shows its beginning until asked for all of it.
export const SHOWN_CHARS = 400;
export const SHOWN_LINES = 8;

const SHORT: Record<string, string> = { '\n': '\\n', '\t': '\\t', '\r': '\\r' };

// The written-out form of one hidden character.
export function markOf(ch: string): string {
  const short = SHORT[ch];
  if (short) return short;
  const cp = ch.codePointAt(0) ?? 0;
  return `U+${cp.toString(16).toUpperCase().padStart(4, '0')}`;
}

export const hasHidden = (s: string): boolean => HIDDEN.test(s);

const HIDDEN_ONE = new RegExp(`^[${HIDDEN_CLASS}]`, 'u');

// Whether the character that begins at UTF-16 index `i` is hidden (the second half of a surrogate
// pair begins none).
export function isHiddenUnit(s: string, i: number): boolean {
  const c = s.charCodeAt(i);
  if (c >= 0x20 && c < 0x7f) return false;
  if (c >= 0xdc00 && c <= 0xdfff && i > 0) {
    const b = s.charCodeAt(i - 1);
    if (b >= 0xd800 && b <= 0xdbff) return false;
  }
  return HIDDEN_ONE.test(String.fromCodePoint(s.codePointAt(i) ?? c));
}

// The text with each hidden character written out.
export function visibleText(s: string): string {
  return s.replace(HIDDEN_ALL, markOf);
}

// One argument as a single line shows it: unchanged when it is not empty and holds no blank, quote,
// backslash or hidden character; otherwise between double quotes, \" and \\ escaped.
export function shownArgument(s: string): string {
  if (s && !NEEDS_QUOTES.test(s)) return s;
  return `"${s.replace(/["\\]/g, (c) => `\\${c}`).replace(HIDDEN_ALL, markOf)}"`;
}

// A path or name as a single line shows it: unchanged unless it holds a hidden character.
export const shownName = (s: string): string => (hasHidden(s) ? shownArgument(s) : s);

// A program and its arguments on one line, as the journal row shows them.
export function shownCommand(program: string, args: readonly string[]): string {
  return `${shownArgument(program)} ${args.map(shownArgument).join(' ')}`;
}

export type VisiblePart = { text: string } | { mark: string; lineBreak: boolean };

// The text cut into plain runs and written-out hidden characters, for a page to draw the marks
// apart. With `keepBreaks` (a file's content) line breaks and tabs stay as they are.
export function visibleParts(s: string, keepBreaks = false): VisiblePart[] {
  const out: VisiblePart[] = [];
  let from = 0;
  for (const m of s.matchAll(HIDDEN_ALL)) {
    const ch = m[0];
    if (keepBreaks && (ch === '\n' || ch === '\t')) continue;
    const at = m.index ?? 0;
    if (at > from) out.push({ text: s.slice(from, at) });
    out.push({ mark: markOf(ch), lineBreak: ch === '\n' || ch === '\u2028' || ch === '\u2029' });
    from = at + ch.length;
  }
  if (from < s.length) out.push({ text: s.slice(from) });
  return out;
}

// Whether a warning line is due: content keeps its line breaks and tabs, so only the others count.
export function warnsOf(s: string, keepBreaks = false): boolean {
  return keepBreaks ? hasHidden(s.replace(/[\n\t]/g, '')) : hasHidden(s);
}

// Where a text is cut until asked for all of it: after `chars` UTF-16 units or `lines` lines, or
// before the written-out mark that would pass `marks` (with `keepBreaks` line breaks and tabs are
// not marked); null when it is short enough to show whole. Never between the two halves of a
// surrogate pair.
export function shortenAt(s: string, chars = SHOWN_CHARS, lines = SHOWN_LINES, marks = Infinity, keepBreaks = false): number | null {
  let at = s.length > chars ? chars : null;
  const end = at ?? s.length;
  let seen = 0;
  let marked = 0;
  for (let i = 0; i < end; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x0a && ++seen >= lines) {
      at = i;
      break;
    }
    if (marks !== Infinity && (c < 0x20 || c >= 0x7f) && !(keepBreaks && (c === 0x0a || c === 0x09)) && isHiddenUnit(s, i) && ++marked > marks) {
      at = i;
      break;
    }
  }
  if (at === null) return null;
  const code = s.charCodeAt(at - 1);
  return code >= 0xd800 && code <= 0xdbff ? at - 1 : at;
}
