// The recent-actions journal and scope grants as the Autonomy screen shows them.
import { drawnJournalText } from '../../chat/drawn';
import { asArray, asRecord, num, str } from '../../lib/logic';

export interface ActionRow {
  id: number;
  ts: number;
  category: string;
  verb: string;
  target: string;
  command: string;
  risk: string;
  approved: boolean;
  scopeGrant: string;
  exitCode: number | null;
  durationMs: number | null;
  error: string;
  // How its text is written (see chat/drawn.ts); 0 in rows of earlier versions.
  form: number;
}

export type Outcome = 'done' | 'failed' | 'refused';
export const OUTCOME_LABELS: Record<Outcome, string> = { done: 'Done', failed: 'Failed', refused: 'Refused' };

export function actionsOf(answer: unknown): ActionRow[] {
  return asArray(answer).flatMap((v) => {
    const r = asRecord(v);
    const id = num(r.id);
    if (id === null) return [];
    return [{
      id,
      ts: num(r.ts) ?? 0,
      category: str(r.category),
      verb: str(r.verb),
      target: str(r.target),
      command: str(r.command),
      risk: str(r.risk),
      approved: r.approved === true,
      scopeGrant: str(r.scope_grant),
      exitCode: num(r.exit_code),
      durationMs: num(r.duration_ms),
      error: str(r.error),
      form: num(r.form) ?? 0,
    }];
  });
}

// Not approved: refused. Approved but with an error or a non-zero exit: failed. Else done.
export function outcomeOf(a: ActionRow): Outcome {
  if (!a.approved) return 'refused';
  if (a.error || (a.exitCode !== null && a.exitCode !== 0)) return 'failed';
  return 'done';
}

export interface ActionFilter {
  category: string; // '' for all
  outcome: Outcome | '';
  text: string;
}

export function filterActions(list: readonly ActionRow[], f: ActionFilter): ActionRow[] {
  const needle = f.text.trim().toLowerCase();
  return list.filter(
    (a) =>
      (!f.category || a.category === f.category) &&
      (!f.outcome || outcomeOf(a) === f.outcome) &&
      (!needle || [a.verb, a.target, a.command, a.error, a.category].some((s) => drawnJournalText(s, a.form).toLowerCase().includes(needle))),
  );
}

export const categoriesOf = (list: readonly ActionRow[]): string[] => [...new Set(list.map((a) => a.category).filter(Boolean))].sort();
