// How a card draws a value so that what is on screen is what runs, in the order it runs:
// - right-to-left letters cannot carry their neighbours along: where a value holds any, each of its
//   words is drawn in a box of its own, isolated from the others, left to right in the order of the
//   text (the card says the value mixes directions);
// - long runs of blank or invisible characters are folded into one written-out mark, so padding
//   cannot push what follows out of view;
// - a long value is cut into its beginning and its end with what lies between counted, and all of
//   it can be drawn, a page at a time.
import { BLANK_RUN_MIN, blankRuns } from './content';
import { isHiddenUnit, markOf } from './visible';

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic
// and their presentation forms and supplements).
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const RTL_ONLY = /^[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}\p{M}]+$/u;
// What a word is made of; everything else (blanks, slashes, punctuation, symbols) stands between
// words and takes the direction of the card.
const WORD_UNIT = /[\p{L}\p{M}\p{N}]/u;
// Characters that draw as empty space or as nothing at all. Line breaks are not among them.
const BLANK = /[\t\v\f \u00A0\u1680\u2000-\u200A\u202F\u205F\u3000\u2800\u3164\u115F\u1160\uFFA0]/u;
const INVISIBLE_KINDS = /[\u200B-\u200D\u2060-\u2064\uFEFF\u034F\u180B-\u180F\uFE00-\uFE0F\u{E0000}-\u{E0FFF}\u{1D173}-\u{1D17A}]/u;

// A run of ordinary spaces and tabs this long is folded (content is laid out with them, so longer
// there); a run holding any other blank or invisible character is folded from this many.
export const FOLD_SPACES_MIN = 16;
export const FOLD_SPACES_MIN_CONTENT = 64;
export const FOLD_OTHER_MIN = 4;
// A long piece of one kind is split, so a cut falls within this many units of its place.
const PIECE_MAX = 64;

export type Piece =
  // A word: drawn in its own isolated box when the value holds right-to-left letters.
  | { k: 'word'; s: string; from: number; to: number }
  // What stands between words: blanks, slashes, punctuation, and in content its line breaks and tabs.
  | { k: 'sep'; s: string; from: number; to: number }
  // A hidden character written out; `br`: a line break, which also breaks the drawn line.
  | { k: 'mark'; s: string; br: boolean; from: number; to: number }
  // A folded run of blank or invisible characters (or of blank lines in content).
  | { k: 'fold'; s: string; count: number; kinds: string[]; lines: number; from: number; to: number };

export const hasRtl = (s: string): boolean => RTL.test(s);

// Whether a value mixes directions: it holds right-to-left letters and is more than one such word.
export const mixesDirections = (s: string): boolean => RTL.test(s) && !RTL_ONLY.test(s);

const n = (x: number) => x.toLocaleString('en');

// The written-out form of a folded run: its length and the characters it is made of.
export function foldMark(count: number, kinds: readonly string[]): string {
  return kinds.length === 1 ? `[${n(count)} × ${kinds[0]}]` : `[${n(count)} blank or invisible characters: ${kinds.join(' ')}]`;
}

const codeOf = (ch: string) => `U+${(ch.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, '0')}`;

const foldable = (ch: string): boolean => BLANK.test(ch) || INVISIBLE_KINDS.test(ch);

// The pieces of one stretch of text that holds no folded blank lines, starting at `base`.
function piecesOf(s: string, base: number, keepBreaks: boolean, out: Piece[]): void {
  const spacesMin = keepBreaks ? FOLD_SPACES_MIN_CONTENT : FOLD_SPACES_MIN;
  let i = 0;
  const push = (p: Piece) => {
    const last = out[out.length - 1];
    // Neighbouring words or separators join, up to a bounded length.
    if (last && (p.k === 'word' || p.k === 'sep') && last.k === p.k && last.to === p.from && last.s.length + p.s.length <= PIECE_MAX) {
      last.s += p.s;
      last.to = p.to;
      return;
    }
    out.push(p);
  };
  while (i < s.length) {
    const cp = s.codePointAt(i) ?? 0;
    const ch = String.fromCodePoint(cp);
    // A lone surrogate is one unit whatever codePointAt says.
    const len = cp > 0xffff ? 2 : 1;
    if (foldable(ch)) {
      let j = i;
      let plain = true;
      while (j < s.length) {
        const c = String.fromCodePoint(s.codePointAt(j) ?? 0);
        if (!foldable(c)) break;
        if (c !== ' ' && c !== '\t') plain = false;
        j += c.length;
      }
      // Ordinary spaces after a run of other blanks are drawn as they are.
      if (!plain) while (j > i + 1 && s[j - 1] === ' ') j--;
      const run = [...s.slice(i, j)];
      const count = run.length;
      const kinds = new Set(run.map((c) => (c === '\t' ? '\\t' : codeOf(c))));
      if (count >= (plain ? spacesMin : FOLD_OTHER_MIN)) {
        push({ k: 'fold', s: foldMark(count, [...kinds]), count, kinds: [...kinds], lines: 0, from: base + i, to: base + j });
        i = j;
        continue;
      }
    }
    const at = base + i;
    if (keepBreaks && (ch === '\n' || ch === '\t')) push({ k: 'sep', s: ch, from: at, to: at + 1 });
    else if (isHiddenUnit(s, i)) {
      const one = len === 2 ? ch : s[i];
      push({ k: 'mark', s: markOf(one), br: one === '\n' || one === '\u2028' || one === '\u2029', from: at, to: at + len });
    } else push({ k: WORD_UNIT.test(ch) ? 'word' : 'sep', s: ch, from: at, to: at + len });
    i += len;
  }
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
      // The run's own length: its lines, each holding blanks only.
      let end = at;
      for (let seen = 0; seen < p.blankLines; end++) if (text[end] === '\n') seen++;
      out.push({ k: 'fold', s: `[${n(p.blankLines)} blank ${p.blankLines === 1 ? 'line' : 'lines'}]\n`, count: end - at, kinds: [], lines: p.blankLines, from: at, to: end });
      at = end;
    }
  }
  return out;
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

// What a card warns of in a value: written-out hidden characters (each kind once), folded runs,
// and mixed directions.
export interface Warnings {
  marks: Set<string>;
  folded: boolean;
  mixed: boolean;
  // The values that hold what is warned of, as the card names them ("argument 2").
  where: string[];
}

export const noWarnings = (): Warnings => ({ marks: new Set(), folded: false, mixed: false, where: [] });

export function warningsOf(text: string, keepBreaks: boolean, into: Warnings = noWarnings(), name?: string): Warnings {
  let found = false;
  for (const p of drawnPieces(text, keepBreaks)) {
    if (p.k === 'mark') {
      into.marks.add(p.s);
      found = true;
    } else if (p.k === 'fold') {
      into.folded = true;
      found = true;
      for (const k of p.kinds) if (k !== 'U+0020' && k !== '\\t') into.marks.add(k);
    }
  }
  if (mixesDirections(text)) {
    into.mixed = true;
    found = true;
  }
  if (name && found) into.where.push(name);
  return into;
}

export const anyWarning = (w: Warnings): boolean => w.marks.size > 0 || w.folded || w.mixed;
