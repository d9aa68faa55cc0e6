// How a card, a confirmation or a journal row draws a value: what is on screen is what runs, in
// the order it runs (see drawn.ts for the rules).
import { useMemo, useState, type ReactNode } from 'react';

import { gapText, pageText } from './cardTexts';
import { cutOf, hasRtl, pagesOf, piecesIn, type Piece } from './drawn';
import { SHOW_ALL_LABEL, SHOW_LESS_LABEL, SHOWN_CHARS, SHOWN_LINES } from './visible';
import './drawn.css';

// A word, with the letters of a script unlike the rest of it marked.
function Word({ p }: { p: Extract<Piece, { k: 'word' }> }) {
  if (!p.odd?.length) return <span className="velmo-word">{p.s}</span>;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const [a, b] of p.odd) {
    if (a > at) parts.push(p.s.slice(at, a));
    parts.push(
      <span key={a} className="velmo-odd-script">
        {p.s.slice(a, b)}
      </span>,
    );
    at = b;
  }
  if (at < p.s.length) parts.push(p.s.slice(at));
  return <span className="velmo-word is-mixed-script">{parts}</span>;
}

// A written-out character or a folded run: a styled mark, never plain text, so it cannot pass for
// the same letters typed.
function Mark({ p }: { p: Extract<Piece, { k: 'mark' | 'fold' | 'cut' }> }) {
  const br = p.k === 'mark' ? p.br : p.s.endsWith('\n');
  const text = p.k !== 'mark' && br ? p.s.slice(0, -1) : p.s;
  return (
    <span>
      <span className={p.k === 'mark' ? 'velmo-mark' : 'velmo-mark velmo-fold'}>{text}</span>
      {br ? '\n' : null}
    </span>
  );
}

// The pieces of a value. Where the value holds right-to-left letters, each unit (a word with the
// punctuation around it) is a direction-isolated box of its own, and only blanks, slashes and
// marks stand between boxes, so no unit can move another.
function Pieces({ pieces, boxed }: { pieces: readonly Piece[]; boxed: boolean }) {
  const out: ReactNode[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push(plain);
    plain = '';
  };
  for (let i = 0; i < pieces.length; ) {
    const p = pieces[i];
    if (boxed && (p.k === 'word' || p.k === 'punct')) {
      flush();
      const unit = p.unit;
      const inside: ReactNode[] = [];
      for (; i < pieces.length; i++) {
        const q = pieces[i];
        if ((q.k !== 'word' && q.k !== 'punct') || q.unit !== unit) break;
        inside.push(q.k === 'word' ? <Word key={q.from} p={q} /> : q.s);
      }
      out.push(
        <bdi key={p.from} dir="ltr" className="velmo-unit">
          {inside}
        </bdi>,
      );
      continue;
    }
    i++;
    if (p.k === 'sep' || p.k === 'punct' || (p.k === 'word' && !p.odd)) {
      plain += p.s;
      continue;
    }
    flush();
    out.push(p.k === 'word' ? <Word key={p.from} p={p} /> : <Mark key={p.from} p={p} />);
  }
  flush();
  return <>{out}</>;
}

// A text with its hidden characters drawn as marks (\n, U+202E), long blank runs folded and words
// isolated where directions mix; a line break also breaks the line. With `keepBreaks` (a file's
// content) line breaks and tabs stay as they are. `form`: that of the journal row the text comes
// from, whose written-out characters are drawn as marks.
export function Visible({ text, keepBreaks = false, form }: { text: string; keepBreaks?: boolean; form?: number }) {
  const pieces = useMemo(() => piecesIn(text, keepBreaks, form), [text, keepBreaks, form]);
  return (
    <bdi dir="ltr" className="velmo-shown">
      <Pieces pieces={pieces} boxed={hasRtl(text)} />
    </bdi>
  );
}

// Beyond these, a value shows its beginning and its end with what lies between counted; "Show all"
// draws all of it, a page of PAGE_CHARS drawn characters at a time.
export const TAIL_CHARS = 160;
export const TAIL_LINES = 3;
export const PAGE_CHARS = 20_000;

// A long text shows its beginning and its end until asked for all of it, which is drawn whole or
// a page at a time: nothing of it is out of reach.
export function Shown({ text, label, keepBreaks = false, chars = SHOWN_CHARS, lines = SHOWN_LINES, tailChars, form }: { text: string; label: string; keepBreaks?: boolean; chars?: number; lines?: number; tailChars?: number; form?: number }) {
  const [all, setAll] = useState(false);
  const [page, setPage] = useState(0);
  const pieces = useMemo(() => piecesIn(text, keepBreaks, form), [text, keepBreaks, form]);
  const cut = useMemo(
    () => cutOf(pieces, { headChars: chars, headLines: lines, tailChars: tailChars ?? Math.max(TAIL_CHARS, Math.round(chars / 5)), tailLines: lines === Infinity ? Infinity : TAIL_LINES }),
    [pieces, chars, lines, tailChars],
  );
  const pages = useMemo(() => (cut && all ? pagesOf(pieces, PAGE_CHARS) : null), [pieces, cut, all]);
  const boxed = useMemo(() => hasRtl(text), [text]);
  const toggle = (
    <button
      type="button"
      className="vx-btn velmo-shown-toggle"
      aria-expanded={all}
      aria-label={`${all ? SHOW_LESS_LABEL : SHOW_ALL_LABEL} of ${label}`}
      onClick={() => {
        setAll(!all);
        setPage(0);
      }}
    >
      {all ? SHOW_LESS_LABEL : SHOW_ALL_LABEL}
    </button>
  );
  if (!cut) {
    return (
      <bdi dir="ltr" className="velmo-shown">
        <Pieces pieces={pieces} boxed={boxed} />
      </bdi>
    );
  }
  if (!pages) {
    return (
      <bdi dir="ltr" className="velmo-shown">
        <Pieces pieces={pieces.slice(0, cut.head)} boxed={boxed} />
        <span className="velmo-shown-gap">
          {' '}
          <span className="velmo-dim">{gapText(cut.hiddenChars, cut.hiddenLines)}</span> {toggle}{' '}
        </span>
        <Pieces pieces={pieces.slice(cut.tail)} boxed={boxed} />
      </bdi>
    );
  }
  const at = Math.min(page, pages.length - 1);
  const [from, to] = pages[at];
  return (
    <bdi dir="ltr" className="velmo-shown">
      {pages.length > 1 && (
        <span className="velmo-shown-pager">
          <span className="velmo-dim">{pageText(at + 1, pages.length, pieces[from].from, pieces[to - 1].to, text.length)}</span>{' '}
          <button type="button" className="vx-btn" aria-label={`Previous page of ${label}`} disabled={at === 0} onClick={() => setPage(at - 1)}>
            Previous page
          </button>{' '}
          <button type="button" className="vx-btn" aria-label={`Next page of ${label}`} disabled={at === pages.length - 1} onClick={() => setPage(at + 1)}>
            Next page
          </button>{' '}
          {'\n'}
        </span>
      )}
      <Pieces pieces={pieces.slice(from, to)} boxed={boxed} />
      <span className="velmo-shown-more"> {toggle}</span>
    </bdi>
  );
}

