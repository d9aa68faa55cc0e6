// One approval card: what the model wants to do, where, with what content, for which message;
// the user's three answers; then the back end's answer and the journal row.
import { diffLines } from 'diff';
import { Fragment, memo, useEffect, useMemo, useState } from 'react';

import { refreshPerception, useShellStore } from '../permissions/shellStore';
import { riskColor, riskTint, type RiskLevel } from '../theme';
import { approveCard, PREVIEW_READ_BYTES, rejectCard, STOPPED_BY_KILL_SWITCH, useApprovals, type ApprovalCard as Card, type JournalRow } from './approvals';
import { binaryText, blankRunsNote, COMBINING_WARNING, cutNote, FOLDED_WARNING, foundText, nearWarningText, hexHeadLabel, MIXED_DIRECTIONS_WARNING, NO_COMPARE, NO_PREVIEW_IN_BROWSER, scriptsWarning, sizeText, SPACES_WARNING } from './cardTexts';
import { blankRuns, contentFacts, hexHead, HEX_HEAD_BYTES } from './content';
import { anyWarning, cutOf, drawnPieces, noWarnings, warningsOf, type Warnings } from './drawn';
import { Shown, Visible } from './DrawnText';
import { requestComposerFocus } from './focus';
import { runTimeLimitText } from './tools';
import { UndoControls } from './UndoControls';
import { HIDDEN_WARNING } from './visible';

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
export const MOVE_FROM_LABEL = 'From';
export const MOVE_TO_LABEL = 'To';
export const NO_ARGUMENTS = 'none';
export const CURRENT_BEGINNING_LABEL = 'Beginning of the current file';
export const previewCutText = (size: number) =>
  `The file holds ${size.toLocaleString('en')} bytes now; only its first ${PREVIEW_READ_BYTES / 1024} KiB were read, too little to compare. All of it will be replaced by the content below.`;

// A file's content (or text to type) as a card shows it: its size; binary content as such, with a
// short hexadecimal head; otherwise the text with long runs of blank lines drawn as one marked
// line each, its beginning and its end when it is long, and all of it a page at a time on request.
export function ContentBox({ text, label, name, keepBreaks, size }: { text: string; label: string; name: string; keepBreaks: boolean; size?: { lines: number; bytes: number; chars: number } }) {
  const facts = useMemo(() => contentFacts(text), [text]);
  const runs = useMemo(() => (keepBreaks && !facts.binary ? blankRuns(text).runs : []), [text, keepBreaks, facts.binary]);
  const shownSize = size ?? facts;
  const long = useMemo(() => !facts.binary && cutOf(drawnPieces(text, keepBreaks), contentBudget) !== null, [text, keepBreaks, facts.binary]);
  if (facts.binary) {
    const head = Math.min(HEX_HEAD_BYTES, facts.bytes);
    return (
      <>
        <p className="velmo-approval-note">{binaryText(shownSize.bytes)}</p>
        <pre className="velmo-approval-content" aria-label={`${label}: ${hexHeadLabel(head)}`} tabIndex={0}>
          {hexHead(text)}
          {facts.bytes > head ? ' …' : ''}
        </pre>
      </>
    );
  }
  return (
    <>
      <p className="velmo-approval-note">{sizeText(shownSize.lines, shownSize.bytes)}</p>
      {runs.length > 0 && <p className="velmo-approval-note">{blankRunsNote(runs)}</p>}
      {long && <p className="velmo-approval-note">{cutNote(Math.max(text.length, size?.chars ?? 0))}</p>}
      <pre className="velmo-approval-content" aria-label={label} tabIndex={0}>
        <Shown text={text} label={name} keepBreaks={keepBreaks} chars={contentBudget.headChars} lines={Infinity} tailChars={contentBudget.tailChars} />
      </pre>
    </>
  );
}

const contentBudget = { headChars: CONTENT_PREVIEW_MAX - 4_000, headLines: Infinity, tailChars: 4_000, tailLines: Infinity };

// Above a comparison: the size of the new content and its long runs of blank lines, which the
// comparison draws line by line.
function ContentNotes({ text, size }: { text: string; size?: { lines: number; bytes: number } }) {
  const facts = useMemo(() => size ?? contentFacts(text), [text, size]);
  const runs = useMemo(() => blankRuns(text).runs, [text]);
  return (
    <>
      <p className="velmo-approval-note">{sizeText(facts.lines, facts.bytes)}</p>
      {runs.length > 0 && <p className="velmo-approval-note">{blankRunsNote(runs)}</p>}
    </>
  );
}

// Whether an overwrite can be compared line by line: both sides are text, and short enough to draw.
function comparable(before: string, after: string): boolean {
  return [before, after].every((t) => !contentFacts(t).binary && t.length <= CONTENT_PREVIEW_MAX);
}

// What the card warns of in everything it shows of the action (content keeps its line breaks and
// tabs, so only the others count there; binary content is said to be binary instead).
function cardWarnings(args: Record<string, unknown>): Warnings {
  const w = noWarnings();
  for (const [k, v] of Object.entries(args)) {
    if (k === 'token') continue;
    if (typeof v === 'string') {
      if (k === 'content' && contentFacts(v).binary) continue;
      warningsOf(v, k === 'content', w, FIELD_NAMES[k] ?? k);
    } else if (Array.isArray(v)) v.forEach((x, n) => typeof x === 'string' && warningsOf(x, false, w, `argument ${n + 1}`));
  }
  return w;
}

const FIELD_NAMES: Record<string, string> = { program: 'the program', path: 'the path', content: 'the content', text: 'the text', from: 'where from', to: 'where to', cwd: 'the working folder', name: 'the element', keys: 'the keys' };

// The warning line at the top of a card, and its short form beside the buttons, so a card taller
// than the screen still shows what it warns of where the user approves.
function WarningLine({ w, id }: { w: Warnings; id: string }) {
  return (
    <p className="velmo-approval-warning" id={id}>
      <span aria-hidden="true">⚠ </span>
      {w.marks.size > 0 && <span>{HIDDEN_WARNING} </span>}
      {w.spaces.size > 0 && <span>{SPACES_WARNING} </span>}
      {w.scripts.size > 0 && <span>{scriptsWarning([...w.scripts])} </span>}
      {w.folded && <span>{FOLDED_WARNING} </span>}
      {w.combining && <span>{COMBINING_WARNING} </span>}
      {w.mixed && <span>{MIXED_DIRECTIONS_WARNING} </span>}
      {w.marks.size + w.spaces.size > 0 && <span>{foundText([...w.marks, ...w.spaces])}</span>}
    </p>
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

// The card's buttons go once it is answered: the keys go on to the message box.
function decide(answer: () => void): void {
  requestComposerFocus();
  answer();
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
        #{row.id} · <Visible text={`${row.category}/${row.verb}`} form={row.form} /> · {row.risk} · {row.approved ? 'approved' : 'not approved'}
        {row.scope_grant ? <> · scope <Visible text={row.scope_grant} form={row.form} /></> : ''}
        {row.exit_code !== null ? ` · exit ${row.exit_code}` : ''}
        {row.duration_ms !== null ? ` · ${row.duration_ms} ms` : ''}
      </dd>
      {row.target && (
        <>
          <dt>Target</dt>
          <dd>
            <Shown text={row.target} label="the journal target" chars={CONTENT_PREVIEW_MAX} lines={Infinity} form={row.form} />
          </dd>
        </>
      )}
      {row.command && (
        <>
          <dt>Command</dt>
          <dd>
            <Shown text={row.command} label="the journal command" chars={CONTENT_PREVIEW_MAX} lines={Infinity} form={row.form} />
          </dd>
        </>
      )}
      {row.error && (
        <>
          <dt>Error</dt>
          <dd>
            <Shown text={row.error} label="the journal error" chars={CONTENT_PREVIEW_MAX} lines={Infinity} keepBreaks form={row.form} />
          </dd>
        </>
      )}
      {row.rollback && (
        <>
          <dt>Undo</dt>
          <dd>
            <Shown text={row.rollback} label="the journal undo" chars={CONTENT_PREVIEW_MAX} lines={Infinity} form={row.form} />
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
  const before = card?.previous ?? null;
  const after = card?.content ?? null;
  const canCompare = useMemo(() => before !== null && after !== null && comparable(before, after), [before, after]);
  if (!card) return <div className="velmo-approval is-missing">This approval card is no longer kept.</div>;
  const risk = (['READ', 'WRITE', 'ADMIN'].includes(card.risk) ? card.risk : 'WRITE') as RiskLevel;
  const content = card.content;
  const titleId = `${card.id}-title`;
  const warnId = `${card.id}-warning`;
  const warnings = cardWarnings(card.args);
  const warns = anyWarning(warnings);
  const nearId = `${card.id}-warning-near`;
  const asCommand = card.verb === 'run_command' || card.verb === 'open_app';
  const isMove = card.verb === 'file_move' && typeof card.args.from === 'string' && typeof card.args.to === 'string';
  const previewCut = card.previousSize !== undefined && card.previous !== null;
  // An overwrite whose old content was read whole is compared line by line when both sides are text
  // short enough to draw.
  const overwrite = content !== null && card.previous !== null && !previewCut && card.verb === 'file_write' && card.args.append !== true;
  const diffable = overwrite && canCompare;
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
      {warns && <WarningLine w={warnings} id={warnId} />}
      <dl className="velmo-approval-facts">
        {asCommand && <CommandFacts program={String((card.verb === 'run_command' ? card.args.program : card.args.path) ?? '')} args={card.args.args} />}
        {!asCommand && card.commandLine !== null && (
          <>
            <dt>Command</dt>
            <dd>
              <code>
                <Shown text={card.commandLine} label="the command" />
              </code>
            </dd>
          </>
        )}
        {/* A move draws where from and where to apart, in that order. */}
        {isMove &&
          (['from', 'to'] as const).map((k) => (
            <Fragment key={k}>
              <dt>{k === 'from' ? MOVE_FROM_LABEL : MOVE_TO_LABEL}</dt>
              <dd>
                <code className="velmo-approval-arg">
                  <Shown text={String(card.args[k])} label={k === 'from' ? 'where from' : 'where to'} />
                </code>
              </dd>
            </Fragment>
          ))}
        {card.path !== null && !isMove && (
          <>
            <dt>Path</dt>
            <dd>
              <code className="velmo-approval-arg">
                <Shown text={card.path} label="the path" />
              </code>
              {card.previousState === 'new' && <span className="vx-badge">new file</span>}
              {card.previousState === 'exists' && <span className="vx-badge">overwrites</span>}
              {card.previousState === 'unknown' && <span className="vx-badge">{UNKNOWN_PREVIOUS}</span>}
              {card.previousState === 'browser' && <span className="vx-badge">{NO_PREVIEW_IN_BROWSER}</span>}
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
              <Shown text={card.cwd} label="the working folder" />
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
          <ContentBox text={card.previous ?? ''} label={CURRENT_BEGINNING_LABEL} name={CURRENT_BEGINNING_LABEL.toLowerCase()} keepBreaks />
        </>
      )}
      {content !== null &&
        (diffable ? (
          <>
            <ContentNotes text={content} size={card.contentSize} />
            <Diff before={card.previous ?? ''} after={content} />
          </>
        ) : (
          <>
            {overwrite && <p className="velmo-approval-note">{NO_COMPARE}</p>}
            <ContentBox
              text={content}
              label={card.verb === 'ui_type' ? 'Text to type' : 'Content to write'}
              name={card.verb === 'ui_type' ? 'the text to type' : 'the content'}
              keepBreaks={card.verb !== 'ui_type'}
              size={card.contentSize}
            />
          </>
        ))}
      {pending && (
        <div className="velmo-approval-actions">
          {warns && (
            <p className="velmo-approval-warning is-near" id={nearId}>
              <span aria-hidden="true">⚠ </span>
              {nearWarningText({
                marks: warnings.marks.size > 0 ? [...warnings.marks] : null,
                spaces: [...warnings.spaces],
                scripts: [...warnings.scripts],
                folded: warnings.folded,
                combining: warnings.combining,
                mixed: warnings.mixed,
                where: warnings.where,
              })}
            </p>
          )}
          <button type="button" className="vx-btn is-primary" disabled={killed} aria-describedby={warns ? nearId : undefined} onClick={() => decide(() => approveCard(card.id, 'approve'))}>
            {APPROVE_LABEL}
          </button>
          <button
            type="button"
            className="vx-btn"
            disabled={killed || scopeLeft === null}
            title={scopeLeft === null ? `No active ${card.category} scope; grant one in Permission Center` : undefined}
            onClick={() => decide(() => approveCard(card.id, 'scope'))}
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
              if (e.key === 'Enter') decide(() => rejectCard(card.id, reason));
            }}
          />
          <button type="button" className="vx-btn is-danger" onClick={() => decide(() => rejectCard(card.id, reason))}>
            {REJECT_LABEL}
          </button>
        </div>
      )}
      {card.decidedBy === 'scope' && <p className="velmo-dim">Approved under the active {card.category} scope.</p>}
      {card.reason && <p className="velmo-dim">Reason: {card.reason}</p>}
      {card.note && (
        <p className="velmo-approval-note">
          <Shown text={card.note} label="the note" keepBreaks chars={CONTENT_PREVIEW_MAX} lines={Infinity} />
        </p>
      )}
      {card.error && (
        <p className="vx-error">
          <Shown text={card.error} label="the error" keepBreaks chars={CONTENT_PREVIEW_MAX} lines={Infinity} />
        </p>
      )}
      {card.answer !== undefined && card.answer !== null && (
        <details className="velmo-approval-answer">
          <summary>Answer</summary>
          <pre tabIndex={0}>{answerText(card.answer)}</pre>
        </details>
      )}
      {card.journal && <JournalLine row={card.journal} />}
      <UndoControls card={card} name={<Shown text={card.path ?? ''} label="the path" />} />
    </section>
  );
});
