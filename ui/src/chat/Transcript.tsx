// The transcript of a chat that has messages: a virtual list (only the rows in view are drawn), the
// replies in Markdown, the streaming reply redrawn on its own, and the approval cards. It loads
// with the first chat that has something to show; an empty chat never needs it.
import { useVirtualizer } from '@tanstack/react-virtual';
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { copyText } from '../lib/clipboard';
import { clearMatches, findRanges, showMatch } from '../lib/find';
import { useShown } from '../lib/screenHooks';
import { pushToast } from '../lib/toast';
import { ApprovalCardView } from './ApprovalCard';
import { retakeLastQuestion } from './engine';
import { requestComposerFocus } from './focus';
import { plainError, retryHelps } from './errors';
import { streamingText, subscribeStreaming, useSessions, type Attachment, type ChatItem } from './sessions';
import { isShown } from './shown';

export const AT_BOTTOM_PX = 48;
export const STOPPED_NOTE = 'Stopped.';
export const COPY_MESSAGE_LABEL = 'Copy message';
export const REGENERATE_LABEL = 'Regenerate answer';
export const EDIT_LABEL = 'Edit message';
export const EDITED_LABEL = 'Edited question';
export const SEND_EDITED_LABEL = 'Send edited message';
export const CANCEL_EDIT_LABEL = 'Cancel editing';
export const RETRY_LABEL = 'Retry';
export const DETAILS_LABEL = 'Details';
export const COPIED = 'Message copied';
export const NOT_COPIED = 'The message could not be copied: the clipboard refused it.';

// The Markdown pipeline (a parser, GitHub tables, code blocks) loads with the first reply on
// screen, not with the screen: an empty chat needs none of it. Until it is there a reply shows as
// written.
const LazyMarkdown = lazy(() => import('./Markdown').then((m) => ({ default: m.Markdown })));

function Markdown({ text }: { text: string }) {
  return (
    <Suspense fallback={<div className="velmo-md velmo-md-plain">{text}</div>}>
      <LazyMarkdown text={text} />
    </Suspense>
  );
}

function StreamingBody({ itemId, fallback, onGrow }: { itemId: string; fallback: string; onGrow: () => void }) {
  const text = useSyncExternalStore(
    useCallback((fn: () => void) => subscribeStreaming(itemId, fn), [itemId]),
    () => streamingText(itemId),
    () => streamingText(itemId),
  );
  useLayoutEffect(() => onGrow(), [text, onGrow]);
  const shown = text ?? fallback;
  return (
    <div className="velmo-stream" aria-busy="true">
      {shown ? <Markdown text={shown} /> : <span className="velmo-streaming-dots" aria-label="Writing">●●●</span>}
    </div>
  );
}

// Asks the last question again (edited when `text` is given). The button that asked is gone once the
// answer is taken back: the keys go on to the message box.
function askAgain(sessionId: string, text?: string): void {
  requestComposerFocus();
  void retakeLastQuestion(sessionId, text);
}

function copyMessage(text: string): void {
  void copyText(text).then((ok) => pushToast(ok ? COPIED : NOT_COPIED, { kind: ok ? 'ok' : 'err' }));
}

// The buttons under a message: copy always; regenerate on the last answer, edit on the last
// question (both while no reply is being written).
function MessageActions({ text, onRegenerate, onEdit }: { text: string; onRegenerate?: () => void; onEdit?: () => void }) {
  return (
    <div className="velmo-bubble-actions">
      <button type="button" className="velmo-bubble-action" onClick={() => copyMessage(text)}>{COPY_MESSAGE_LABEL}</button>
      {onEdit && <button type="button" className="velmo-bubble-action" onClick={onEdit}>{EDIT_LABEL}</button>}
      {onRegenerate && <button type="button" className="velmo-bubble-action" onClick={onRegenerate}>{REGENERATE_LABEL}</button>}
    </div>
  );
}

function AttachmentList({ files }: { files: readonly Attachment[] }) {
  return (
    <ul className="velmo-attach-list" aria-label="Attached files">
      {files.map((f, n) => (
        <li key={n} className="velmo-attach-chip">
          {f.kind === 'image' && f.dataUrl ? <img src={f.dataUrl} alt={f.name} className="velmo-attach-thumb" /> : <span aria-hidden="true">📄 </span>}
          {f.kind === 'image' ? null : f.name}
        </li>
      ))}
    </ul>
  );
}

function EditQuestion({ text, onSend, onCancel }: { text: string; onSend: (t: string) => void; onCancel: () => void }) {
  const [value, setValue] = useState(text);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    box.current?.focus();
    box.current?.select();
  }, []);
  const send = () => {
    if (value.trim()) onSend(value);
  };
  return (
    <div className="velmo-bubble-edit">
      <textarea
        ref={box}
        className="velmo-composer-input"
        aria-label={EDITED_LABEL}
        rows={3}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onCancel();
          }
        }}
      />
      <div className="velmo-bubble-actions">
        <button type="button" className="vx-btn is-primary" disabled={!value.trim()} onClick={send}>{SEND_EDITED_LABEL}</button>
        <button type="button" className="vx-btn" onClick={onCancel}>{CANCEL_EDIT_LABEL}</button>
      </div>
    </div>
  );
}

// A failure in plain words, the server's own text under Details, and Retry where it may help.
function ErrorText({ raw, onRetry }: { raw: string; onRetry?: () => void }) {
  const plain = plainError(raw);
  return (
    <div className="vx-error velmo-chat-error" role="alert">
      <span>{plain}</span>
      {onRetry && (
        <button type="button" className="vx-btn" onClick={onRetry}>
          {RETRY_LABEL}
        </button>
      )}
      {plain !== raw && (
        <details className="velmo-chat-error-detail">
          <summary>{DETAILS_LABEL}</summary>
          <code>{raw}</code>
        </details>
      )}
    </div>
  );
}

interface RowActions {
  sessionId: string;
  // Measures the row holding `el` again (it changed its height by itself).
  remeasure: (el: Element | null) => void;
  // The last question or the last answer, when no reply is being written: it can be asked again.
  last: boolean;
}

function UserRow({ item, actions }: { item: Extract<ChatItem, { kind: 'user' }>; actions: RowActions }) {
  const [editing, setEditing] = useState(false);
  const bubble = useRef<HTMLDivElement>(null);
  // The edit box is taller than the question: the rows below move with it.
  useLayoutEffect(() => actions.remeasure(bubble.current?.closest('[data-index]') ?? null), [editing, actions]);
  const who = `You${item.source === 'overlay' ? ' · overlay' : item.source === 'ambient' ? ' · ambient task' : ''}`;
  if (editing && actions.last) {
    return (
      <div ref={bubble} className="velmo-bubble is-user is-editing">
        <div className="velmo-bubble-who">{who}</div>
        <EditQuestion
          text={item.text}
          onCancel={() => {
            setEditing(false);
            requestComposerFocus();
          }}
          onSend={(t) => {
            setEditing(false);
            askAgain(actions.sessionId, t);
          }}
        />
      </div>
    );
  }
  return (
    <div ref={bubble} className="velmo-bubble is-user">
      <div className="velmo-bubble-who">{who}</div>
      <div className="velmo-bubble-text">{item.text}</div>
      {item.attachments?.length ? <AttachmentList files={item.attachments} /> : null}
      <MessageActions text={item.text} onEdit={actions.last ? () => setEditing(true) : undefined} />
    </div>
  );
}

const ItemRow = memo(function ItemRow({ item, onGrow, actions }: { item: ChatItem; onGrow: () => void; actions: RowActions }) {
  switch (item.kind) {
    case 'user':
      return <UserRow item={item} actions={actions} />;
    case 'assistant':
      if (item.state === 'streaming') {
        return (
          <div className="velmo-bubble is-assistant">
            <StreamingBody itemId={item.id} fallback={item.text} onGrow={onGrow} />
          </div>
        );
      }
      return (
        <div className={`velmo-bubble is-assistant${item.state === 'error' ? ' is-error' : ''}`}>
          {item.text && <Markdown text={item.text} />}
          {item.state === 'cancelled' && <div className="velmo-done-note">{STOPPED_NOTE}</div>}
          {item.error && <ErrorText raw={item.error} onRetry={actions.last && retryHelps(item.error) ? () => askAgain(actions.sessionId) : undefined} />}
          <MessageActions text={item.text} onRegenerate={actions.last && !item.error ? () => askAgain(actions.sessionId) : undefined} />
        </div>
      );
    case 'tool':
      return (
        <details className={`velmo-tool is-${item.status}`}>
          <summary>
            <code>{item.name}</code> <span className="velmo-dim">{item.status === 'running' ? 'running…' : item.status}</span>
          </summary>
          <pre tabIndex={0}>{item.args}</pre>
          {item.result && <pre tabIndex={0}>{item.result}</pre>}
        </details>
      );
    case 'approval':
      return <ApprovalCardView cardId={item.cardId} />;
    case 'notice':
      if (item.tone === 'error') {
        return (
          <div className="velmo-chat-notice is-error">
            <ErrorText raw={item.text} onRetry={actions.last && retryHelps(item.text) ? () => askAgain(actions.sessionId) : undefined} />
          </div>
        );
      }
      return <div className={`velmo-chat-notice is-${item.tone}`}>{item.text}</div>;
  }
});

const NO_ITEMS: ChatItem[] = [];

// A match of Find: the row among the rows shown, and which match of the query inside it.
export interface FindTarget {
  row: number;
  nth: number;
  query: string;
}

// How many frames a match may take to be drawn after the list scrolled to its row.
const FIND_FRAMES = 30;

export default function Transcript({ sessionId, target = null }: { sessionId: string; target?: FindTarget | null }) {
  const all = useSessions((s) => s.items[sessionId]) ?? NO_ITEMS;
  const items = useMemo(() => all.filter(isShown), [all]);
  const running = useSessions((s) => !!s.running[sessionId]);
  // The last question, and the last answer after it, can be asked again while nothing runs.
  const { lastQuestion, lastAnswer } = useMemo(() => {
    let q = -1;
    for (let n = items.length - 1; n >= 0; n--) {
      if (items[n].kind === 'user') {
        q = n;
        break;
      }
    }
    let a = -1;
    for (let n = items.length - 1; n > q && q >= 0; n--) {
      if (items[n].kind === 'assistant') {
        a = n;
        break;
      }
    }
    return { lastQuestion: q, lastAnswer: a };
  }, [items]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const virt = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 96,
    overscan: 6,
    getItemKey: (n) => items[n]?.id ?? n,
  });
  const rowActions = useMemo(() => {
    const remeasure = (el: Element | null) => {
      if (el) virt.measureElement(el);
    };
    const plain: RowActions = { sessionId, remeasure, last: false };
    const last: RowActions = { sessionId, remeasure, last: !running };
    return { plain, last };
  }, [sessionId, running, virt]);
  const lastTop = useRef(0);
  const follow = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    // A move up since the last look is the user reading above, even before its scroll event
    // has arrived: the view stays where they put it. A move up that still ends at the bottom is
    // the browser clamping the view after the rows shrank, not the user.
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (el.scrollTop < lastTop.current - 1 && gap >= AT_BOTTOM_PX) atBottom.current = false;
    if (atBottom.current) el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);
  useLayoutEffect(() => {
    atBottom.current = true;
    lastTop.current = 0;
    requestAnimationFrame(follow);
  }, [sessionId, follow]);
  // A question the user just sent brings the view back to the end, wherever they were reading.
  const lastItem = items[items.length - 1];
  const lastSeen = useRef(lastItem?.id);
  if (lastItem?.id !== lastSeen.current) {
    lastSeen.current = lastItem?.id;
    if (lastItem?.kind === 'user') atBottom.current = true;
  }
  // Rows are measured after they are drawn and a finished reply can grow (its closing note): the
  // view follows the total height, not only the number of rows.
  const total = virt.getTotalSize();
  useLayoutEffect(() => {
    follow();
    const id = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(id);
  }, [items.length, total, follow]);
  // Find: scroll the match's row into the list (it may not be drawn yet), then mark the match in it
  // once it is, and bring that text to the middle of the view.
  useEffect(() => {
    if (!target) {
      clearMatches();
      return;
    }
    atBottom.current = false;
    virt.scrollToIndex(target.row, { align: 'center' });
    let frames = 0;
    let id = 0;
    const mark = () => {
      const row = scrollRef.current?.querySelector(`[data-index="${target.row}"]`);
      const ranges = row ? findRanges(row, target.query) : [];
      if (!ranges.length && frames++ < FIND_FRAMES) {
        if (frames % 5 === 0) virt.scrollToIndex(target.row, { align: 'center' });
        id = requestAnimationFrame(mark);
        return;
      }
      if (ranges.length) showMatch({ ranges, index: Math.min(target.nth, ranges.length - 1) });
      lastTop.current = scrollRef.current?.scrollTop ?? 0;
    };
    id = requestAnimationFrame(mark);
    return () => cancelAnimationFrame(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);
  useEffect(() => clearMatches, []);
  // Rows are measured again after the window is resized, the theme or zoom changes, or the screen
  // comes back into view: sizes taken while hidden or in another layout would leave the list blank
  // or overlapping until scrolled.
  const onView = useShown();
  useEffect(() => {
    let frame = 0;
    const again = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        // The rows drawn are measured as they stand now; the others keep their last size until drawn.
        scrollRef.current?.querySelectorAll('[data-index]').forEach((el) => virt.measureElement(el));
        follow();
      });
    };
    again();
    window.addEventListener('resize', again);
    const scheme = window.matchMedia?.('(prefers-color-scheme: dark)');
    scheme?.addEventListener?.('change', again);
    const root = new MutationObserver(again);
    root.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'style', 'class'] });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', again);
      scheme?.removeEventListener?.('change', again);
      root.disconnect();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onView, follow]);
  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX;
    lastTop.current = el.scrollTop;
  };
  // The screen shows its own empty state; this list is drawn only when there is something in it.
  if (!items.length) return null;
  return (
    <div className="velmo-chat-scroll" ref={scrollRef} onScroll={onScroll} role="log" aria-label="Conversation" aria-live="polite" tabIndex={0}>
      <div style={{ height: total, position: 'relative', width: '100%' }}>
        {virt.getVirtualItems().map((v) => {
          const item = items[v.index];
          if (!item) return null;
          return (
            <div key={v.key} data-index={v.index} ref={virt.measureElement} className="velmo-chat-row" style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}>
              <ItemRow
                item={item}
                onGrow={follow}
                actions={v.index === lastQuestion || v.index === lastAnswer || (item.kind === 'notice' && v.index > lastQuestion && lastQuestion >= 0) ? rowActions.last : rowActions.plain}
              />
            </div>
          );
        })}
      </div>
    </div>
  );
}

