// The Undo of an approval card whose action has a rollback the page can carry out. It asks first;
// the undo itself (chat/undo.ts) loads when it is used.
import { useState } from 'react';

import { requestConfirm } from '../lib/toast';
import type { ApprovalCard } from './approvals';
import { UNDO_BODY, UNDO_LABEL, undoKind, undoQuestion } from './rollback';

export function UndoControls({ card }: { card: ApprovalCard }) {
  const [busy, setBusy] = useState(false);
  const kind = undoKind(card);
  const undo = async () => {
    if (!(await requestConfirm({ title: undoQuestion(card), body: UNDO_BODY, confirmLabel: UNDO_LABEL, danger: kind === 'delete' }))) return;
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
      {card.undone && (
        <p className="velmo-approval-note" role="status">
          {card.undone}
        </p>
      )}
      {card.undoError && <p className="vx-error">{card.undoError}</p>}
    </>
  );
}
