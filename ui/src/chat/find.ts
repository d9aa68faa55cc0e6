// Find in a chat and search across chats. Both read what was said (the stored items), not what is
// drawn: the transcript draws only the rows in view, and a word that scrolled away must still be
// found.
import type { ChatItem, SessionMeta } from './sessions';

// The text of an item that Find looks in, as the reader sees it.
export function itemText(i: ChatItem): string {
  switch (i.kind) {
    case 'user':
      return i.text;
    case 'assistant':
      return i.error ? `${i.text}\n${i.error}` : i.text;
    case 'tool':
      return `${i.name} ${i.args} ${i.result ?? ''}`;
    case 'notice':
      return i.text;
    case 'approval':
      return '';
  }
}

// Items are replaced, never changed, when their text changes: their folded text is kept per item.
const folded = new WeakMap<ChatItem, string>();
const fold = (s: string) => s.toLocaleLowerCase();
function foldedText(i: ChatItem): string {
  let t = folded.get(i);
  if (t === undefined) {
    t = fold(itemText(i));
    folded.set(i, t);
  }
  return t;
}

export interface ChatMatch {
  // The row of the item among the items searched, and which match inside that item it is.
  row: number;
  itemId: string;
  nth: number;
}

// Every place the query stands in the items, in transcript order; case does not matter.
export function findInItems(items: readonly ChatItem[], query: string): ChatMatch[] {
  const q = fold(query);
  if (!q.trim()) return [];
  const out: ChatMatch[] = [];
  items.forEach((item, row) => {
    const t = foldedText(item);
    let nth = 0;
    for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + q.length)) out.push({ row, itemId: item.id, nth: nth++ });
  });
  return out;
}

export const findStatus = (index: number, total: number): string => (total === 0 ? NO_MATCH : `${index + 1} of ${total}`);
export const NO_MATCH = 'No match';

// The words of a query: a chat is found when each of them stands in its title or its messages.
export const queryWords = (q: string): string[] => fold(q).split(/\s+/).filter(Boolean);

export function chatMatches(meta: SessionMeta, text: string, words: readonly string[]): boolean {
  if (!words.length) return true;
  const hay = `${fold(meta.title)}\n${text}`;
  return words.every((w) => hay.includes(w));
}

// The folded text of a chat's messages, kept while its list of items is the same list.
const chatTexts = new WeakMap<readonly ChatItem[], string>();
export function chatText(items: readonly ChatItem[]): string {
  let text = chatTexts.get(items);
  if (text === undefined) {
    text = items.map(foldedText).join('\n');
    chatTexts.set(items, text);
  }
  return text;
}

export function filterChats(sessions: readonly SessionMeta[], query: string, items: (id: string) => readonly ChatItem[]): SessionMeta[] {
  const words = queryWords(query);
  if (!words.length) return [...sessions];
  return sessions.filter((m) => chatMatches(m, chatText(items(m.id)), words));
}

// Reads and folds every chat's text ahead of a search.
export function warmChatSearch(sessions: readonly SessionMeta[], items: (id: string) => readonly ChatItem[]): void {
  for (const m of sessions) chatText(items(m.id));
}
