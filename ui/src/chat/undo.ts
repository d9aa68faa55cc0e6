// Undo of an approved file write. The back end kept what the undo needs when it wrote (the exact
// bytes replaced, what it left); the undo names that and the back end carries it out only while the
// file is still what the write left: a file it made is deleted, a file it replaced gets its old
// bytes back, anything else is refused saying why. The undo is an action like any other: it passes
// the same gate (the kill switch, an approval token) and writes its own journal row.
import { invoke as bridgeInvoke } from '../bridge';
import { useShellStore } from '../permissions/shellStore';
import { APPROVE_TOKEN_PREFIX, cardById, findJournalRow, KILL_SWITCH_ON, patchCard } from './approvals';
import { UNDONE_NEW_FILE, UNDONE_REPLACED, undoFailedText, undoKey, undoKind } from './rollback';

export const UNDO_COMMAND = 'orvu_file_undo';

interface UndoDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  killed(): boolean;
}
const realDeps: UndoDeps = {
  invoke: (cmd, args) => bridgeInvoke(cmd, args ?? {}),
  killed: () => useShellStore.getState().killed,
};

// Carries out the undo (the user has agreed already); answers whether it took effect.
export async function undoCard(id: string, deps: UndoDeps = realDeps): Promise<boolean> {
  const c = cardById(id);
  const kind = c ? undoKind(c) : null;
  const key = c ? undoKey(c) : null;
  if (!c || !kind || !key) return false;
  if (deps.killed()) {
    patchCard(id, { undoError: KILL_SWITCH_ON });
    return false;
  }
  const path = c.args.path as string;
  const token = `${APPROVE_TOKEN_PREFIX}${c.id}:undo`;
  const since = Date.now();
  try {
    const answer = (await deps.invoke(UNDO_COMMAND, { a: { path, undo: key, token } })) as { ok?: unknown; error?: unknown } | null;
    if (!answer || typeof answer !== 'object' || answer.ok !== true) {
      const why = answer && typeof answer === 'object' ? answer.error : undefined;
      patchCard(id, { undoError: undoFailedText(typeof why === 'string' ? why : 'refused') });
      return false;
    }
  } catch (e) {
    patchCard(id, { undoError: undoFailedText(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)) });
    return false;
  }
  const journal = await findJournalRow(c, since);
  patchCard(id, { undone: kind === 'delete' ? UNDONE_NEW_FILE : UNDONE_REPLACED, undoJournal: journal, undoError: undefined });
  return true;
}
