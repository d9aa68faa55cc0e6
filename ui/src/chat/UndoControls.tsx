// The Undo of an approval card whose write the back end can take back. It asks first, naming the
// file as the card draws it (`name`: hidden characters marked, with the warning line); the undo
// itself (chat/undo.ts) loads when it is used. A write that offers no Undo says why.
import { useState, type ReactNode } from 'react';

import { requestConfirm } from '../lib/toast';
import type { ApprovalCard } from './approvals';
import { noUndoNote, UNDO_BODY, UNDO_LABEL, UNDO_NAME_LABEL, undoKind, undoQuestion } from './rollback';
import { hasHidden, HIDDEN_WARNING } from './visible';

export function UndoControls({ card, name }: { card: ApprovalCard; name: ReactNode }) {
  const [busy, setBusy] = useState(false);
  const kind = undoKind(card);
  const note = noUndoNote(card);
  const path = typeof card.args.path === 'string' ? card.args.path : '';
  const undo = async () => {
    const body = (
      <>
        <p>
          {UNDO_NAME_LABEL}: <code className="velmo-approval-arg">{name}</code>
        </p>
        {hasHidden(path) && (
          <p className="velmo-approval-warning">
            <span aria-hidden="true">⚠ </span>
            {HIDDEN_WARNING}
          </p>
        )}
        <p>{UNDO_BODY}</p>
      </>
    );
    if (!(await requestConfirm({ title: undoQuestion(card), body, confirmLabel: UNDO_LABEL, danger: kind === 'delete' }))) return;
    setBusy(true);
    try {
      await (await import('./undo')).undoCard(card.id);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {kind && (
        <button type="button" className="vx-btn" disabled={busy} onClick={() => void undo()}>
          {UNDO_LABEL}
        </button>
      )}
      {note && <p className="velmo-approval-note">{note}</p>}
      {card.undone && (
        <p className="velmo-approval-note" role="status">
          {card.undone}
        </p>
      )}
      {card.undoError && <p className="vx-error">{card.undoError}</p>}
    </>
  );
}
