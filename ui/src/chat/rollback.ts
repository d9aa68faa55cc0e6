// Which approved actions the page can undo, and what it says about an undo.
import { STORED_TEXT_MAX, type ApprovalCard } from './approvals';
import { shownName } from './visible';

export const UNDO_LABEL = 'Undo';
export const UNDONE_NEW_FILE = 'Undone: the file this wrote was deleted.';
export const UNDONE_REPLACED = 'Undone: the file has its previous content again.';
export const undoFailedText = (e: string) => `Could not undo: ${e}`;
export const undoQuestion = (c: ApprovalCard) => {
  const path = c.path === null ? 'the file' : shownName(c.path);
  return undoKind(c) === 'delete' ? `Delete ${path} again?` : `Put back the previous content of ${path}?`;
};
export const UNDO_BODY = 'This is carried out as a new action and written to the journal.';

type UndoKind = 'delete' | 'restore';

// Whether the card's action was approved and carried out (it may have failed there): such a card
// is a record of something done and stays when its question is asked again.
export function actionRan(c: ApprovalCard): boolean {
  return !!c.decidedBy && (c.status === 'done' || c.status === 'failed' || c.answer !== undefined || c.error !== undefined || !!c.journal);
}

// What undoing the card would do, or null when it has no rollback the page can carry out.
export function undoKind(c: ApprovalCard): UndoKind | null {
  if (c.status !== 'done' || c.undone || c.verb !== 'file_write' || c.args.append === true) return null;
  const rollback = c.journal?.rollback ?? '';
  if (c.previousState === 'new' || /^rm "/.test(rollback)) return typeof c.args.path === 'string' ? 'delete' : null;
  // The old content must be whole: a long one is kept cut and cannot be put back.
  if (/^restore previous content/.test(rollback) && c.previous !== null && c.previous.length <= STORED_TEXT_MAX && typeof c.args.path === 'string') return 'restore';
  return null;
}
