// Which approved actions the page can undo, and what it says about an undo.
import type { ApprovalCard } from './approvals';

export const UNDO_LABEL = 'Undo';
export const UNDONE_NEW_FILE = 'Undone: the file this wrote was deleted.';
export const UNDONE_REPLACED = 'Undone: the file has its previous content again.';
export const undoFailedText = (e: string) => `Could not undo: ${e}`;
export const UNDO_DELETE_QUESTION = 'Delete the file this wrote?';
export const UNDO_RESTORE_QUESTION = 'Put back the previous content of the file?';
export const undoQuestion = (c: ApprovalCard) => (undoKind(c) === 'delete' ? UNDO_DELETE_QUESTION : UNDO_RESTORE_QUESTION);
export const UNDO_NAME_LABEL = 'File';
export const UNDO_BODY =
  'This is carried out as a new action and written to the journal, and only while the file still holds exactly what was written: a file changed since is left as it is.';

type UndoKind = 'delete' | 'restore';

// Whether the card's action was approved and carried out (it may have failed there): such a card
// is a record of something done and stays when its question is asked again.
export function actionRan(c: ApprovalCard): boolean {
  return !!c.decidedBy && (c.status === 'done' || c.status === 'failed' || c.answer !== undefined || c.error !== undefined || !!c.journal);
}

// The back end's answer to a write: the key of what its undo needs, or why it offers none.
interface WriteAnswer {
  rollback?: unknown;
  undo?: unknown;
  undo_note?: unknown;
}

function writeAnswer(c: ApprovalCard): WriteAnswer | null {
  if (c.status !== 'done' || c.verb !== 'file_write' || c.args.append === true) return null;
  const a = c.answer;
  return a && typeof a === 'object' && !Array.isArray(a) ? (a as WriteAnswer) : null;
}

// The key the back end keeps the undo under; null when it kept none (or the card is from before
// it kept any: such a write is not undone from the page).
export function undoKey(c: ApprovalCard): string | null {
  const a = writeAnswer(c);
  return a && typeof a.undo === 'string' && a.undo !== '' ? a.undo : null;
}

// What undoing the card would do, or null when it has no undo the back end can carry out.
export function undoKind(c: ApprovalCard): UndoKind | null {
  if (c.undone || typeof c.args.path !== 'string' || undoKey(c) === null) return null;
  const rollback = writeAnswer(c)?.rollback;
  return typeof rollback === 'string' && rollback.startsWith('rm "') ? 'delete' : 'restore';
}

// Why a write that was done offers no Undo, as the back end said it.
export function noUndoNote(c: ApprovalCard): string | null {
  const a = writeAnswer(c);
  return a && undoKey(c) === null && typeof a.undo_note === 'string' ? a.undo_note : null;
}
