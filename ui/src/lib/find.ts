// Find in the current screen: matches are text ranges inside the visible screen, marked with the
// CSS highlight "velmo-find" (the current one also "velmo-find-current") and scrolled into view,
// while the focus stays in the find field.
import './find.css';

export interface FindState {
  ranges: Range[];
  index: number;
}

export function findRanges(root: Node, query: string): Range[] {
  const q = query.toLocaleLowerCase();
  if (!q) return [];
  const out: Range[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => {
      const el = n.parentElement;
      if (!el || el.closest('[hidden], script, style, [aria-hidden="true"]')) return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = (n.nodeValue ?? '').toLocaleLowerCase();
    for (let at = text.indexOf(q); at >= 0; at = text.indexOf(q, at + q.length)) {
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + q.length);
      out.push(r);
    }
  }
  return out;
}

type HighlightRegistry = Map<string, unknown>;
const registry = (): HighlightRegistry | null =>
  typeof CSS !== 'undefined' && 'highlights' in CSS ? ((CSS as unknown as { highlights: HighlightRegistry }).highlights ?? null) : null;
const HighlightCtor = (): (new (...r: Range[]) => unknown) | null =>
  typeof (globalThis as { Highlight?: unknown }).Highlight === 'function'
    ? ((globalThis as unknown as { Highlight: new (...r: Range[]) => unknown }).Highlight)
    : null;

export function showMatch(s: FindState): void {
  const reg = registry();
  const H = HighlightCtor();
  if (reg && H) {
    reg.set('velmo-find', new H(...s.ranges));
    const cur = s.ranges[s.index];
    if (cur) reg.set('velmo-find-current', new H(cur));
    else reg.delete('velmo-find-current');
  }
  const cur = s.ranges[s.index];
  cur?.startContainer.parentElement?.scrollIntoView({ block: 'center' });
}

export function clearMatches(): void {
  const reg = registry();
  reg?.delete('velmo-find');
  reg?.delete('velmo-find-current');
}

// A screen with a find of its own (Chat finds in the whole transcript, not only the rows drawn)
// offers it here while it is on view; Find (Ctrl+F) then opens that one instead of the page's.
let screenFind: (() => void) | null = null;
export function setScreenFind(fn: (() => void) | null): void {
  screenFind = fn;
}
export function runScreenFind(): boolean {
  if (!screenFind) return false;
  screenFind();
  return true;
}
