// One approval card: what the model wants to do, where, with what content, for which message;
// the user's three answers; then the back end's answer and the journal row.
import { diffLines } from 'diff';
import { memo, useEffect, useMemo, useState } from 'react';

import { refreshPerception, useShellStore } from '../permissions/shellStore';
import { riskColor, riskTint, type RiskLevel } from '../theme';
import { approveCard, rejectCard, STOPPED_BY_KILL_SWITCH, useApprovals, type ApprovalCard as Card, type JournalRow } from './approvals';
import { runTimeLimitText } from './tools';
import { UndoControls } from './UndoControls';

export const APPROVE_LABEL = 'Approve';
export const USE_SCOPE_LABEL = 'Use active scope';
export const REJECT_LABEL = 'Reject';
export const REASON_LABEL = 'Reason for rejecting (optional)';
export const STATUS_TEXT: Record<Card['status'], string> = {
  pending: 'Waiting for your approval',
  running: 'Running…',
  done: 'Done',
  failed: 'Failed',
  rejected: 'Rejected',
  stopped: 'Stopped',
};
export const KILLED_STATUS_TEXT = 'Stopped by the kill switch';
export const TIME_LIMIT_LABEL = 'Time limit';

// What the card's status line says: a card the kill switch stopped says so, whatever ran before.
export function cardStatusText(card: Pick<Card, 'status' | 'note'>): string {
  if (card.status === 'stopped' && card.note === STOPPED_BY_KILL_SWITCH) return KILLED_STATUS_TEXT;
  return STATUS_TEXT[card.status];
}
export const CONTENT_PREVIEW_MAX = 20_000;
export const UNKNOWN_PREVIOUS = 'outside the folders the window may read: if this file exists, it will be replaced';

function remaining(ms: number): string {
  const m = Math.max(0, Math.round(ms / 60_000));
  if (m < 60) return `${m} min left`;
  const h = Math.floor(m / 60);
  return `${h} h ${m % 60} min left`;
}

function useScopeLeft(category: string): number | null {
  const scopes = useShellStore((s) => s.scopes);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  const grant = scopes.find((g) => g.category === category && g.allow_until > now);
  return grant ? grant.allow_until - now : null;
}

function Diff({ before, after }: { before: string; after: string }) {
  const parts = useMemo(() => diffLines(before, after), [before, after]);
  return (
    <pre className="velmo-approval-diff" aria-label="Changes to the file" tabIndex={0}>
      {parts.map((p, n) => {
        const sign = p.added ? '+' : p.removed ? '-' : ' ';
        const lines = p.value.replace(/\n$/, '').split('\n');
        return (
          <span key={n} className={p.added ? 'is-add' : p.removed ? 'is-del' : 'is-same'}>
            {lines.map((l) => `${sign} ${l}`).join('\n')}
            {'\n'}
          </span>
        );
      })}
    </pre>
  );
}

function JournalLine({ row }: { row: JournalRow }) {
  return (
    <dl className="velmo-approval-journal" aria-label="Journal row">
      <dt>Journal</dt>
      <dd>
        #{row.id} · {row.category}/{row.verb} · {row.risk} · {row.approved ? 'approved' : 'not approved'}
        {row.scope_grant ? ` · scope ${row.scope_grant}` : ''}
        {row.exit_code !== null ? ` · exit ${row.exit_code}` : ''}
        {row.duration_ms !== null ? ` · ${row.duration_ms} ms` : ''}
      </dd>
      {row.target && (
        <>
          <dt>Target</dt>
          <dd>{row.target}</dd>
        </>
      )}
      {row.error && (
        <>
          <dt>Error</dt>
          <dd>{row.error}</dd>
        </>
      )}
      {row.rollback && (
        <>
          <dt>Undo</dt>
          <dd>{row.rollback}</dd>
        </>
      )}
    </dl>
  );
}

function answerText(answer: unknown): string {
  if (answer === undefined) return '';
  try {
    return JSON.stringify(answer, null, 2);
  } catch {
    return String(answer);
  }
}

export const ApprovalCardView = memo(function ApprovalCardView({ cardId }: { cardId: string }) {
  const card = useApprovals((s) => s.cards.find((c) => c.id === cardId));
  const killed = useShellStore((s) => s.killed);
  const [reason, setReason] = useState('');
  const scopeLeft = useScopeLeft(card?.category ?? '');
  const pending = card?.status === 'pending';
  useEffect(() => {
    if (pending) void refreshPerception().catch(() => {});
  }, [pending]);
  if (!card) return <div className="velmo-approval is-missing">This approval card is no longer kept.</div>;
  const risk = (['READ', 'WRITE', 'ADMIN'].includes(card.risk) ? card.risk : 'WRITE') as RiskLevel;
  const content = card.content !== null && card.content.length > CONTENT_PREVIEW_MAX ? `${card.content.slice(0, CONTENT_PREVIEW_MAX)}\n… [${card.content.length - CONTENT_PREVIEW_MAX} more characters]` : card.content;
  const titleId = `${card.id}-title`;
  return (
    <section className={`velmo-approval is-${card.status}`} aria-labelledby={titleId} data-card-status={card.status}>
      <header className="velmo-approval-head">
        <h3 id={titleId}>
          <code>{card.verb}</code>
        </h3>
        <span className="velmo-approval-risk" style={{ borderColor: riskColor(risk), background: riskTint(risk, 12) }}>
          <span className="velmo-approval-dot" style={{ background: riskColor(risk) }} aria-hidden="true" />
          {card.risk}
        </span>
        <span className="velmo-approval-status" role="status">
          {cardStatusText(card)}
        </span>
      </header>
      <dl className="velmo-approval-facts">
        {card.commandLine !== null && (
          <>
            <dt>Command</dt>
            <dd>
              <code>{card.commandLine}</code>
            </dd>
          </>
        )}
        {card.path !== null && (
          <>
            <dt>Path</dt>
            <dd>
              <code>{card.path}</code>
              {card.previousState === 'new' && <span className="vx-badge">new file</span>}
              {card.previousState === 'exists' && <span className="vx-badge">overwrites</span>}
              {card.previousState === 'unknown' && <span className="vx-badge">{UNKNOWN_PREVIOUS}</span>}
              {card.args.append === true && <span className="vx-badge">append</span>}
            </dd>
          </>
        )}
        {card.verb === 'run_command' && (
          <>
            <dt>{TIME_LIMIT_LABEL}</dt>
            <dd>{runTimeLimitText(card.args)}</dd>
          </>
        )}
        <dt>Working folder</dt>
        <dd>{card.cwd ? <code>{card.cwd}</code> : <span className="velmo-dim">not set (the back end's own folder)</span>}</dd>
        <dt>Asked for by</dt>
        <dd className="velmo-approval-asked">“{card.askedBy.length > 300 ? `${card.askedBy.slice(0, 300)}…` : card.askedBy}”</dd>
      </dl>
      {content !== null &&
        (card.previous !== null && card.verb === 'file_write' && card.args.append !== true ? (
          <Diff before={card.previous} after={card.content ?? ''} />
        ) : (
          <pre className="velmo-approval-content" aria-label={card.verb === 'ui_type' ? 'Text to type' : 'Content to write'} tabIndex={0}>
            {content}
          </pre>
        ))}
      {pending && (
        <div className="velmo-approval-actions">
          <button type="button" className="vx-btn is-primary" disabled={killed} onClick={() => approveCard(card.id, 'approve')}>
            {APPROVE_LABEL}
          </button>
          <button
            type="button"
            className="vx-btn"
            disabled={killed || scopeLeft === null}
            title={scopeLeft === null ? `No active ${card.category} scope; grant one in Permission Center` : undefined}
            onClick={() => approveCard(card.id, 'scope')}
          >
            {USE_SCOPE_LABEL}
            {scopeLeft !== null && <span className="velmo-approval-left"> ({remaining(scopeLeft)})</span>}
          </button>
          <input
            className="vx-input velmo-approval-reason"
            aria-label={REASON_LABEL}
            placeholder={REASON_LABEL}
            value={reason}
            onChange={(e) => setReason(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') rejectCard(card.id, reason);
            }}
          />
          <button type="button" className="vx-btn is-danger" onClick={() => rejectCard(card.id, reason)}>
            {REJECT_LABEL}
          </button>
        </div>
      )}
      {card.decidedBy === 'scope' && <p className="velmo-dim">Approved under the active {card.category} scope.</p>}
      {card.reason && <p className="velmo-dim">Reason: {card.reason}</p>}
      {card.note && <p className="velmo-approval-note">{card.note}</p>}
      {card.error && <p className="vx-error">{card.error}</p>}
      {card.answer !== undefined && card.answer !== null && (
        <details className="velmo-approval-answer">
          <summary>Answer</summary>
          <pre tabIndex={0}>{answerText(card.answer)}</pre>
        </details>
      )}
      {card.journal && <JournalLine row={card.journal} />}
      <UndoControls card={card} />
    </section>
  );
});
