// How a card draws a value so that what is on screen is what runs, in the order it runs:
// - right-to-left letters cannot carry their neighbours along: where a value holds any, it is drawn
//   as units, each a box of its own isolated from the others, left to right in the order of the
//   text; a unit is a word with the punctuation around it (of whatever direction), so between two
//   boxes stand only blanks, slashes and marks, which have no direction of their own (the card says
//   the value mixes directions);
// - every space other than U+0020 is written out where it stands, so one argument cannot pass for
//   two; a word whose letters mix scripts has the odd letters marked;
// - long runs of blank or invisible characters, lines of nothing else and stacks of combining marks
//   are folded into one written-out mark, so padding cannot push what follows out of view and marks
//   cannot draw over what is around them;
// - a long value is cut into its beginning and its end with what lies between counted, and all of
//   it can be drawn, a page at a time.
import { blankRunMark } from './cardTexts';
import { BLANK_CLASS, BLANK_RUN_MIN, blankRuns, INVISIBLE_CLASS } from './content';
import { mixedScripts } from './scripts';
import { isHiddenUnit, markOf } from './visible';

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic
// and their presentation forms and supplements).
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const RTL_ONLY = /^[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}\p{M}]+$/u;
// What a word is made of; everything else (blanks, slashes, punctuation, symbols) stands between
// words.
const WORD_UNIT = /[\p{L}\p{M}\p{N}]/u;
// What may stand between two units' boxes: characters without a direction of their own.
const GAP = /[ /\n\t]/;
// Spaces other than U+0020: each is written out.
const SPACE_LIKE = /[\p{Zs}\u180E]/u;
const COMBINING = /\p{M}/u;
const FOLDABLE = new RegExp(`[${BLANK_CLASS}${INVISIBLE_CLASS}]`, 'u');

// A run of ordinary spaces and tabs this long is folded (content is laid out with them, so longer
// there); a run holding any other blank or invisible character is folded from this many.
export const FOLD_SPACES_MIN = 16;
export const FOLD_SPACES_MIN_CONTENT = 64;
export const FOLD_OTHER_MIN = 4;
// More combining marks than this on one character are cut to one written-out mark.
export const COMBINING_MAX = 4;
// A long piece of one kind is split, so a cut falls within this many units of its place.
const PIECE_MAX = 64;

export type Piece =
  // A word (letters, marks, digits); `unit`: the box it is drawn in where directions mix; `odd`:
  // the ranges of its letters not of the word's main script, when it mixes scripts.
  | { k: 'word'; s: string; from: number; to: number; unit: number; odd?: Array<[number, number]>; scripts?: string[] }
  // Punctuation and symbols: drawn in the box of the word beside it.
  | { k: 'punct'; s: string; from: number; to: number; unit: number }
  // What may stand between boxes: blanks and slashes, and in content its line breaks and tabs.
  | { k: 'sep'; s: string; from: number; to: number }
  // A hidden character or a space other than U+0020 written out; `br`: a line break, which also
  // breaks the drawn line.
  | { k: 'mark'; s: string; br: boolean; space: boolean; from: number; to: number }
  // A folded run of blank or invisible characters (or of blank lines in content).
  | { k: 'fold'; s: string; count: number; kinds: string[]; lines: number; from: number; to: number }
  // Combining marks beyond a few on one character, cut.
  | { k: 'cut'; s: string; count: number; kinds: string[]; from: number; to: number };

export const hasRtl = (s: string): boolean => RTL.test(s);

// Whether a value mixes directions: it holds right-to-left letters and is more than one such word.
export const mixesDirections = (s: string): boolean => RTL.test(s) && !RTL_ONLY.test(s);

const n = (x: number) => x.toLocaleString('en');

// The written-out form of a folded run: its length and the characters it is made of.
export function foldMark(count: number, kinds: readonly string[]): string {
  return kinds.length === 1 ? `[${n(count)} × ${kinds[0]}]` : `[${n(count)} blank or invisible characters: ${kinds.join(' ')}]`;
}

// The written-out form of a cut stack of combining marks.
export const combiningMark = (count: number, kinds: readonly string[]): string => `[${n(count)} combining marks: ${kinds.join(' ')}]`;

const codeOf = (ch: string) => `U+${(ch.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, '0')}`;
const kindsOf = (run: readonly string[]) => [...new Set(run.map((c) => (c === '\t' ? '\\t' : codeOf(c))))];

const charAt = (s: string, i: number) => String.fromCodePoint(s.codePointAt(i) ?? 0);
// A combining mark that is not itself hidden (joiners and variation selectors are written out).
const isCombining = (s: string, i: number) => COMBINING.test(charAt(s, i)) && !isHiddenUnit(s, i);

// The end of the run of combining marks that begins at `i`.
function combiningEnd(s: string, i: number): number {
  let j = i;
  while (j < s.length && isCombining(s, j)) j += charAt(s, j).length;
  return j;
}

// The pieces of one stretch of text that holds no folded blank lines, starting at `base`.
function piecesOf(s: string, base: number, keepBreaks: boolean, out: Piece[]): void {
  const spacesMin = keepBreaks ? FOLD_SPACES_MIN_CONTENT : FOLD_SPACES_MIN;
  let i = 0;
  const push = (p: Piece) => {
    const last = out[out.length - 1];
    // Neighbouring separators or punctuation join, up to a bounded length.
    if (last && (p.k === 'punct' || p.k === 'sep') && last.k === p.k && last.to === p.from && last.s.length + p.s.length <= PIECE_MAX) {
      last.s += p.s;
      last.to = p.to;
      return;
    }
    out.push(p);
  };
  while (i < s.length) {
    const ch = charAt(s, i);
    // A lone surrogate is one unit.
    const len = ch.length;
    if (FOLDABLE.test(ch)) {
      let j = i;
      let plain = true;
      while (j < s.length) {
        const c = charAt(s, j);
        if (!FOLDABLE.test(c)) break;
        if (c !== ' ' && c !== '\t') plain = false;
        j += c.length;
      }
      // Ordinary spaces after a run of other blanks are drawn as they are.
      if (!plain) while (j > i + 1 && s[j - 1] === ' ') j--;
      const run = [...s.slice(i, j)];
      if (run.length >= (plain ? spacesMin : FOLD_OTHER_MIN)) {
        const kinds = kindsOf(run);
        push({ k: 'fold', s: foldMark(run.length, kinds), count: run.length, kinds, lines: 0, from: base + i, to: base + j });
        i = j;
        continue;
      }
    }
    const at = base + i;
    if (keepBreaks && (ch === '\n' || ch === '\t')) push({ k: 'sep', s: ch, from: at, to: at + 1 });
    else if (ch !== ' ' && SPACE_LIKE.test(ch)) push({ k: 'mark', s: markOf(ch), br: false, space: true, from: at, to: at + len });
    else if (isHiddenUnit(s, i)) {
      const one = len === 2 ? ch : s[i];
      push({ k: 'mark', s: markOf(one), br: one === '\n' || one === '\u2028' || one === '\u2029', space: false, from: at, to: at + len });
    } else if (isCombining(s, i) && combiningEnd(s, i) - i > COMBINING_MAX) {
      const j = combiningEnd(s, i);
      const run = [...s.slice(i, j)];
      const kinds = kindsOf(run);
      push({ k: 'cut', s: combiningMark(run.length, kinds), count: run.length, kinds, from: at, to: base + j });
      i = j;
      continue;
    } else if (WORD_UNIT.test(ch)) {
      // The whole word: letters, digits and marks, up to a hidden character or a stack of marks.
      let j = i;
      while (j < s.length) {
        const c = charAt(s, j);
        if (!WORD_UNIT.test(c) || isHiddenUnit(s, j) || (j > i && isCombining(s, j) && combiningEnd(s, j) - j > COMBINING_MAX)) break;
        // A base with a stack of marks after it stays with the word; the stack is cut after it.
        j += c.length;
      }
      const word = s.slice(i, j);
      const mixed = mixedScripts(word);
      for (let k = 0; k < word.length; ) {
        let e = Math.min(word.length, k + PIECE_MAX);
        // Never between the halves of a surrogate pair.
        if (e < word.length && (word.charCodeAt(e) & 0xfc00) === 0xdc00) e--;
        const p: Piece = { k: 'word', s: word.slice(k, e), from: at + k, to: at + e, unit: -1 };
        if (mixed) {
          p.scripts = mixed.scripts;
          p.odd = mixed.odd.filter(([a, b]) => b > k && a < e).map(([a, b]) => [Math.max(a, k) - k, Math.min(b, e) - k]);
        }
        out.push(p);
        k = e;
      }
      i = j;
      continue;
    } else if (GAP.test(ch)) push({ k: 'sep', s: ch, from: at, to: at + len });
    else push({ k: 'punct', s: ch, from: at, to: at + len, unit: -1 });
    i += len;
  }
}

// The boxes of units: a word's pieces share one; punctuation goes with the word before it in the
// same stretch (between blanks, slashes or marks), or the one after it when it opens the stretch;
// punctuation with no word in its stretch is a unit of its own.
function unitsOf(pieces: Piece[]): void {
  let next = 0;
  let current = -1;
  let waiting: Piece[] = [];
  const settle = () => {
    if (waiting.length) {
      const u = next++;
      for (const w of waiting) if (w.k === 'punct') w.unit = u;
    }
    waiting = [];
  };
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i];
    if (p.k === 'word') {
      const prev = pieces[i - 1];
      if (!(prev && prev.k === 'word' && prev.to === p.from)) {
        current = next++;
        for (const w of waiting) if (w.k === 'punct') w.unit = current;
        waiting = [];
      }
      p.unit = current;
    } else if (p.k === 'punct') {
      if (current >= 0) p.unit = current;
      else waiting.push(p);
    } else {
      settle();
      current = -1;
    }
  }
  settle();
}

// The pieces a value is drawn as. In content (`keepBreaks`) line breaks and tabs stay as they are
// and long runs of blank lines are folded too.
// A card draws the same value several times (warning, cut, pages): the last few are kept.
const recent = new Map<string, Piece[]>();
const RECENT_MAX = 8;

export function drawnPieces(text: string, keepBreaks = false): Piece[] {
  const key = `${keepBreaks ? 1 : 0}${text}`;
  const known = recent.get(key);
  if (known) return known;
  const made = makePieces(text, keepBreaks);
  unitsOf(made);
  if (recent.size >= RECENT_MAX) recent.delete(recent.keys().next().value as string);
  recent.set(key, made);
  return made;
}

function makePieces(text: string, keepBreaks: boolean): Piece[] {
  const out: Piece[] = [];
  if (!keepBreaks) {
    piecesOf(text, 0, false, out);
    return out;
  }
  let at = 0;
  for (const p of blankRuns(text, BLANK_RUN_MIN).pieces) {
    if ('text' in p) {
      piecesOf(p.text, at, true, out);
      at += p.text.length;
    } else {
      // The run's own length: its lines, each holding blank or invisible characters only.
      let end = at;
      for (let seen = 0; seen < p.blankLines; end++) if (text[end] === '\n') seen++;
      // What the lines hold besides ordinary blanks is named.
      const kinds = kindsOf([...text.slice(at, end)].filter((c) => c !== '\n' && c !== ' ' && c !== '\t' && c !== '\r'));
      const mark = blankRunMark(p.blankLines);
      out.push({ k: 'fold', s: `${kinds.length ? `${mark.slice(0, -1)}: ${kinds.join(' ')}]` : mark}\n`, count: end - at, kinds, lines: p.blankLines, from: at, to: end });
      at = end;
    }
  }
  return out;
}

// A journal row written in the marked form (form 1) holds each hidden character written out (\n,
// \t, \r, \xHH, U+XXXX) and a backslash before typed text that would read as one. Its pieces: the
// written-out characters as marks, the typed text drawn as any value is; so typed "U+001B" is
// plain text and an escape character a mark. A row of an earlier form is drawn as it is.
export const MARKED_FORM = 1;
const WRITTEN = /\\(?:([ntr])|(x[0-9A-F]{2})|([\s\S]))|(U\+(?:0[0-9A-F]{3}|[1-9A-F][0-9A-F]{3,5}))/gu;

function makeMarkedPieces(text: string): Piece[] {
  const out: Piece[] = [];
  // Positions count a written-out character as one.
  let at = 0;
  let typed = '';
  const flush = () => {
    if (!typed) return;
    piecesOf(typed, at, false, out);
    at += typed.length;
    typed = '';
  };
  let last = 0;
  for (const m of text.matchAll(WRITTEN)) {
    typed += text.slice(last, m.index);
    last = m.index + m[0].length;
    if (m[3] !== undefined) {
      typed += m[3];
      continue;
    }
    flush();
    const mark = m[4] ?? `\\${m[1] ?? m[2]}`;
    // A row stays one line, as it always read: its line breaks are marks only.
    out.push({ k: 'mark', s: mark, br: false, space: false, from: at, to: at + 1 });
    at += 1;
  }
  typed += text.slice(last);
  flush();
  return out;
}

// A journal row's text as it is drawn: in the marked form, without the backslashes that mark typed
// text.
export const drawnJournalText = (text: string, form: number): string =>
  form === MARKED_FORM ? text.replace(WRITTEN, (all: string, _c?: string, _x?: string, typed?: string) => typed ?? all) : text;

// The pieces of a value; `form`: that of the journal row it comes from, if it does.
export function piecesIn(text: string, keepBreaks: boolean, form?: number): Piece[] {
  if (form !== MARKED_FORM) return drawnPieces(text, keepBreaks);
  const key = `2${text}`;
  const known = recent.get(key);
  if (known) return known;
  const made = makeMarkedPieces(text);
  unitsOf(made);
  if (recent.size >= RECENT_MAX) recent.delete(recent.keys().next().value as string);
  recent.set(key, made);
  return made;
}

// What a piece costs on screen, in characters drawn, and the line breaks it draws.
const costOf = (p: Piece) => p.s.length;
const linesOf = (p: Piece) => (p.k === 'mark' ? (p.br ? 1 : 0) : p.k === 'fold' ? (p.lines ? 1 : 0) : p.k === 'sep' ? p.s.split('\n').length - 1 : 0);

export interface Budget {
  // The beginning drawn: at most this many characters and lines; the end likewise.
  headChars: number;
  headLines: number;
  tailChars: number;
  tailLines: number;
}

export interface Cut {
  // Pieces [0, head) and [tail, end) are drawn; those between are counted.
  head: number;
  tail: number;
  // What lies between, in characters of the value and in line breaks.
  hiddenChars: number;
  hiddenLines: number;
}

// Where a value is cut on a card, or null when it is drawn whole.
export function cutOf(pieces: readonly Piece[], b: Budget): Cut | null {
  let cost = 0;
  let lines = 0;
  for (const p of pieces) {
    cost += costOf(p);
    lines += linesOf(p);
  }
  if (cost <= b.headChars + b.tailChars && lines < b.headLines + b.tailLines) return null;
  let head = 0;
  for (let c = 0, l = 0; head < pieces.length; head++) {
    const p = pieces[head];
    if (c + costOf(p) > b.headChars || l + linesOf(p) >= b.headLines) break;
    c += costOf(p);
    l += linesOf(p);
  }
  let tail = pieces.length;
  for (let c = 0, l = 0; tail > head; tail--) {
    const p = pieces[tail - 1];
    if (c + costOf(p) > b.tailChars || l + linesOf(p) >= b.tailLines) break;
    c += costOf(p);
    l += linesOf(p);
  }
  // Neither end is left out: at the least its first and its last piece are drawn, however long.
  if (head === 0) head = 1;
  if (tail === pieces.length) tail--;
  if (tail <= head) return null;
  let hiddenLines = 0;
  for (let i = head; i < tail; i++) hiddenLines += linesOf(pieces[i]);
  return { head, tail, hiddenChars: pieces[tail - 1].to - pieces[head].from, hiddenLines };
}

// All of a value a page at a time: each page at most `pageChars` drawn characters.
export function pagesOf(pieces: readonly Piece[], pageChars: number): Array<[number, number]> {
  const pages: Array<[number, number]> = [];
  let start = 0;
  let cost = 0;
  for (let i = 0; i < pieces.length; i++) {
    if (i > start && cost + costOf(pieces[i]) > pageChars) {
      pages.push([start, i]);
      start = i;
      cost = 0;
    }
    cost += costOf(pieces[i]);
  }
  pages.push([start, pieces.length]);
  return pages;
}

// What a card warns of in a value: written-out hidden characters and spaces (each kind once), the
// scripts a word mixes, folded runs, cut stacks of combining marks, and mixed directions.
export interface Warnings {
  marks: Set<string>;
  spaces: Set<string>;
  scripts: Set<string>;
  folded: boolean;
  combining: boolean;
  mixed: boolean;
  // The values that hold what is warned of, as the card names them ("argument 2").
  where: string[];
}

export const noWarnings = (): Warnings => ({ marks: new Set(), spaces: new Set(), scripts: new Set(), folded: false, combining: false, mixed: false, where: [] });

const isSpaceCode = (k: string) => k.startsWith('U+') && SPACE_LIKE.test(String.fromCodePoint(parseInt(k.slice(2), 16)));

export function warningsOf(text: string, keepBreaks: boolean, into: Warnings = noWarnings(), name?: string): Warnings {
  let found = false;
  for (const p of drawnPieces(text, keepBreaks)) {
    if (p.k === 'mark') {
      (p.space ? into.spaces : into.marks).add(p.s);
      found = true;
    } else if (p.k === 'fold') {
      into.folded = true;
      found = true;
      for (const k of p.kinds) if (k !== 'U+0020' && k !== '\\t') (isSpaceCode(k) ? into.spaces : into.marks).add(k);
    } else if (p.k === 'cut') {
      into.combining = true;
      found = true;
    } else if (p.k === 'word' && p.scripts) {
      for (const sc of p.scripts) into.scripts.add(sc);
      found = true;
    }
  }
  if (mixesDirections(text)) {
    into.mixed = true;
    found = true;
  }
  if (name && found) into.where.push(name);
  return into;
}

export const anyWarning = (w: Warnings): boolean => w.marks.size > 0 || w.spaces.size > 0 || w.scripts.size > 0 || w.folded || w.combining || w.mixed;
