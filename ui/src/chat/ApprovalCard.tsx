// One approval card: what the model wants to do, where, with what content, for which message;
// the user's three answers; then the back end's answer and the journal row.
import { diffLines } from 'diff';
import { memo, useEffect, useMemo, useState } from 'react';

import { refreshPerception, useShellStore } from '../permissions/shellStore';
import { riskColor, riskTint, type RiskLevel } from '../theme';
import { approveCard, PREVIEW_READ_BYTES, rejectCard, STOPPED_BY_KILL_SWITCH, useApprovals, type ApprovalCard as Card, type JournalRow } from './approvals';
import { runTimeLimitText } from './tools';
import { UndoControls } from './UndoControls';
import { hasHidden, HIDDEN_WARNING, shortenAt, SHOW_ALL_LABEL, SHOW_LESS_LABEL, visibleParts, warnsOf } from './visible';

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
export const NOT_A_FILE = 'not a regular file: nothing read for a preview';
export const ARGUMENTS_LABEL = 'Arguments';
export const NO_ARGUMENTS = 'none';
export const CURRENT_BEGINNING_LABEL = 'Beginning of the current file';
export const previewCutText = (size: number) =>
  `The file holds ${size.toLocaleString('en')} bytes now; only its first ${PREVIEW_READ_BYTES / 1024} KiB were read, too little to compare. All of it will be replaced by the content below.`;
export const moreCharsText = (n: number) => `… ${n.toLocaleString('en')} more characters`;

// A text with its hidden characters drawn as marks (\n, U+202E); a line break also breaks the
// line. With `keepBreaks` (a file's content) line breaks and tabs stay as they are.
export function Visible({ text, keepBreaks = false }: { text: string; keepBreaks?: boolean }) {
  return (
    <>
      {visibleParts(text, keepBreaks).map((p, n) =>
        'text' in p ? (
          p.text
        ) : (
          <span key={n}>
            <span className="velmo-mark">{p.mark}</span>
            {p.lineBreak ? '\n' : null}
          </span>
        ),
      )}
    </>
  );
}

// A long text shows its beginning until asked for all of it.
export function Shown({ text, label, keepBreaks = false, chars, lines }: { text: string; label: string; keepBreaks?: boolean; chars?: number; lines?: number }) {
  const [all, setAll] = useState(false);
  const at = shortenAt(text, chars, lines);
  const shown = at === null || all ? text : text.slice(0, at);
  return (
    <>
      <Visible text={shown} keepBreaks={keepBreaks} />
      {at !== null && (
        <span className="velmo-shown-more">
          {!all && <span className="velmo-dim">{moreCharsText(text.length - at)}</span>}{' '}
          <button type="button" className="vx-btn velmo-shown-toggle" aria-expanded={all} aria-label={`${all ? SHOW_LESS_LABEL : SHOW_ALL_LABEL} of ${label}`} onClick={() => setAll(!all)}>
            {all ? SHOW_LESS_LABEL : SHOW_ALL_LABEL}
          </button>
        </span>
      )}
    </>
  );
}

// Whether anything the card shows of the action holds a hidden character (content keeps its line
// breaks and tabs, so only the others count there).
function holdsHidden(args: Record<string, unknown>): boolean {
  return Object.entries(args).some(([k, v]) =>
    k === 'token' ? false : typeof v === 'string' ? warnsOf(v, k === 'content') : Array.isArray(v) && v.some((x) => typeof x === 'string' && hasHidden(x)),
  );
}

// The program and each argument as its own item, as they will be run.
function CommandFacts({ program, args }: { program: string; args: unknown }) {
  const list = Array.isArray(args) ? args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))) : [];
  return (
    <>
      <dt>Program</dt>
      <dd>
        <code className="velmo-approval-arg">
          <Shown text={program} label="the program" />
        </code>
      </dd>
      <dt>{ARGUMENTS_LABEL}</dt>
      <dd>
        {list.length ? (
          <ol className="velmo-approval-args" aria-label={ARGUMENTS_LABEL}>
            {list.map((a, n) => (
              <li key={n}>
                <code className="velmo-approval-arg">{a === '' ? <span className="velmo-dim">(empty)</span> : <Shown text={a} label={`argument ${n + 1}`} />}</code>
              </li>
            ))}
          </ol>
        ) : (
          <span className="velmo-dim">{NO_ARGUMENTS}</span>
        )}
      </dd>
    </>
  );
}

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
            <Visible text={lines.map((l) => `${sign} ${l}`).join('\n')} keepBreaks />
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
        #{row.id} · <Visible text={`${row.category}/${row.verb}`} /> · {row.risk} · {row.approved ? 'approved' : 'not approved'}
        {row.scope_grant ? ` · scope ${row.scope_grant}` : ''}
        {row.exit_code !== null ? ` · exit ${row.exit_code}` : ''}
        {row.duration_ms !== null ? ` · ${row.duration_ms} ms` : ''}
      </dd>
      {row.target && (
        <>
          <dt>Target</dt>
          <dd>
            <Visible text={row.target} />
          </dd>
        </>
      )}
      {row.command && (
        <>
          <dt>Command</dt>
          <dd>
            <Visible text={row.command} />
          </dd>
        </>
      )}
      {row.error && (
        <>
          <dt>Error</dt>
          <dd>
            <Visible text={row.error} keepBreaks />
          </dd>
        </>
      )}
      {row.rollback && (
        <>
          <dt>Undo</dt>
          <dd>
            <Visible text={row.rollback} />
          </dd>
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
  const content = card.content;
  const titleId = `${card.id}-title`;
  const warnId = `${card.id}-warning`;
  const warns = holdsHidden(card.args);
  const asCommand = card.verb === 'run_command' || card.verb === 'open_app';
  const previewCut = card.previousSize !== undefined && card.previous !== null;
  return (
    <section className={`velmo-approval is-${card.status}`} aria-labelledby={titleId} aria-describedby={warns ? warnId : undefined} data-card-status={card.status}>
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
      {warns && (
        <p className="velmo-approval-warning" id={warnId}>
          <span aria-hidden="true">⚠ </span>
          {HIDDEN_WARNING}
        </p>
      )}
      <dl className="velmo-approval-facts">
        {asCommand && <CommandFacts program={String((card.verb === 'run_command' ? card.args.program : card.args.path) ?? '')} args={card.args.args} />}
        {!asCommand && card.commandLine !== null && (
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
              <code className="velmo-approval-arg">
                <Visible text={card.path} />
              </code>
              {card.previousState === 'new' && <span className="vx-badge">new file</span>}
              {card.previousState === 'exists' && <span className="vx-badge">overwrites</span>}
              {card.previousState === 'unknown' && <span className="vx-badge">{UNKNOWN_PREVIOUS}</span>}
              {card.previousState === 'not-file' && <span className="vx-badge">{NOT_A_FILE}</span>}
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
        <dd>
          {card.cwd ? (
            <code className="velmo-approval-arg">
              <Visible text={card.cwd} />
            </code>
          ) : (
            <span className="velmo-dim">not set (the back end's own folder)</span>
          )}
        </dd>
        <dt>Asked for by</dt>
        <dd className="velmo-approval-asked">“{card.askedBy.length > 300 ? `${card.askedBy.slice(0, 300)}…` : card.askedBy}”</dd>
      </dl>
      {previewCut && (
        <>
          <p className="velmo-approval-note">{previewCutText(card.previousSize ?? 0)}</p>
          <pre className="velmo-approval-content" aria-label={CURRENT_BEGINNING_LABEL} tabIndex={0}>
            <Shown text={card.previous ?? ''} label={CURRENT_BEGINNING_LABEL.toLowerCase()} keepBreaks chars={CONTENT_PREVIEW_MAX} lines={Infinity} />
          </pre>
        </>
      )}
      {content !== null &&
        (card.previous !== null && !previewCut && card.verb === 'file_write' && card.args.append !== true ? (
          <Diff before={card.previous} after={card.content ?? ''} />
        ) : (
          <pre className="velmo-approval-content" aria-label={card.verb === 'ui_type' ? 'Text to type' : 'Content to write'} tabIndex={0}>
            <Shown text={content} label={card.verb === 'ui_type' ? 'the text to type' : 'the content'} keepBreaks={card.verb !== 'ui_type'} chars={CONTENT_PREVIEW_MAX} lines={Infinity} />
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
