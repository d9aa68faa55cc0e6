// Undo of an approved action whose journal row names a rollback the page can carry out: a file the
// action wrote anew is deleted, a file it replaced gets its previous content back. The undo is an
// action like any other: it passes the same gate (the kill switch, an approval token) and writes
// its own journal row.
import { invoke as bridgeInvoke } from '../bridge';
import { useShellStore } from '../permissions/shellStore';
import { APPROVE_TOKEN_PREFIX, cardById, findJournalRow, KILL_SWITCH_ON, patchCard } from './approvals';
import { actionCommand } from './tools';
import { UNDONE_NEW_FILE, UNDONE_REPLACED, undoFailedText, undoKind } from './rollback';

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
  if (!c || !kind) return false;
  if (deps.killed()) {
    patchCard(id, { undoError: KILL_SWITCH_ON });
    return false;
  }
  const path = c.args.path as string;
  const token = `${APPROVE_TOKEN_PREFIX}${c.id}:undo`;
  const since = Date.now();
  const [verb, args] = kind === 'delete' ? ['file_delete', { path, token }] : ['file_write', { path, content: c.previous ?? '', token }];
  try {
    const answer = (await deps.invoke(actionCommand(verb), { a: args })) as { ok?: unknown; error?: unknown } | null;
    if (answer && typeof answer === 'object' && answer.ok === false) {
      patchCard(id, { undoError: undoFailedText(typeof answer.error === 'string' ? answer.error : 'refused') });
      return false;
    }
  } catch (e) {
    patchCard(id, { undoError: undoFailedText(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)) });
    return false;
  }
  const journal = await findJournalRow({ ...c, verb }, since);
  patchCard(id, { undone: kind === 'delete' ? UNDONE_NEW_FILE : UNDONE_REPLACED, undoJournal: journal, undoError: undefined });
  return true;
}
