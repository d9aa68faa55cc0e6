import { invoke as realInvoke, type InvokeArgs } from '../bridge';

export const HINT_DEBOUNCE_MS = 400;
export const HINT_MIN_WORD = 4;
export const HINT_MIN_COUNT = 3;
export const hintText = (word: string, count: number) =>
  `"${word}" appears in ${count} past memory records — you've worked on this before.`;

interface Recall {
  turns?: { user_gist?: string; assistant_gist?: string }[];
  entities?: { name?: string }[];
}

// The hint for the word under the cursor, or null when there is none to show.
export async function memoryHintFor(
  word: string | null | undefined,
  invoke: (cmd: string, args?: InvokeArgs) => Promise<unknown> = realInvoke,
): Promise<string | null> {
  if (!word || word.length < HINT_MIN_WORD) return null;
  try {
    const r = (await invoke('memory_recall', { query: word, k: 6, sinceDays: 90 })) as Recall | null;
    const w = word.toLowerCase();
    let n = 0;
    for (const e of r?.entities ?? []) if (typeof e?.name === 'string' && e.name.toLowerCase() === w) n++;
    for (const t of r?.turns ?? []) {
      if ((t?.user_gist ?? '').toLowerCase().includes(w) || (t?.assistant_gist ?? '').toLowerCase().includes(w)) n++;
    }
    return n >= HINT_MIN_COUNT ? hintText(word, n) : null;
  } catch {
    return null;
  }
}
