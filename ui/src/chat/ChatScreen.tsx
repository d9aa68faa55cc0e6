// The chat screen: sessions on the left, the transcript (virtualised; it follows new text only
// while the user is at the bottom), the composer, and the approval cards in the transcript.
import { useVirtualizer } from '@tanstack/react-virtual';
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { useShellStore } from '../permissions/shellStore';
import { requestConfirm } from '../views/toast';
import { useSpeechInput } from '../views/useSpeechInput';
import { approveAllPending, rejectAllPending, useApprovals } from './approvals';
import { ApprovalCardView } from './ApprovalCard';
import {
  clearSaveError,
  createSession,
  deleteSession,
  ensureActive,
  itemsOf,
  renameSession,
  setActive,
  setPrivate,
  streamingText,
  subscribeStreaming,
  useSessions,
  type ChatItem,
  type Plan,
  type SessionMeta,
} from './sessions';
import { cancelTurn, KILL_SWITCH_ON, startTurn } from './turn';
import { setScreenHooks, wireChat } from './wiring';
import './chat.css';

export const MESSAGE_LABEL = 'Message';
export const SEND_LABEL = 'Send';
export const STOP_LABEL = 'Stop';
export const NEW_CHAT_LABEL = 'New chat';
export const PRIVATE_LABEL = 'Private';
export const PRIVATE_HINT = 'Nothing of this chat reaches memory.';
export const APPROVE_ALL_LABEL = 'Approve All Pending Diffs';
export const REJECT_ALL_LABEL = 'Reject All Pending';
export const SPEECH_LABEL = 'Voice input';
export const SPEECH_STOP_LABEL = 'Stop voice input';
export const EMPTY_TITLE = 'Ask anything';
export const EMPTY_HINT = 'Replies can use your memory and propose actions on this machine; every action waits for your approval.';
export const AT_BOTTOM_PX = 48;
export const COMPOSER_PLACEHOLDER = 'Message Velmo… (Enter sends, Shift+Enter breaks the line)';
export const KILLED_PLACEHOLDER = 'Paused by the kill switch';
export const pendingText = (n: number) => `${n} waiting for approval`;

const drafts = new Map<string, string>();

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

const ItemRow = memo(function ItemRow({ item, onGrow }: { item: ChatItem; onGrow: () => void }) {
  switch (item.kind) {
    case 'user':
      return (
        <div className="velmo-bubble is-user">
          <div className="velmo-bubble-who">You{item.source === 'overlay' ? ' · overlay' : item.source === 'ambient' ? ' · ambient task' : ''}</div>
          <div className="velmo-bubble-text">{item.text}</div>
        </div>
      );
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
          {item.state === 'cancelled' && <div className="velmo-done-note">Stopped.</div>}
          {item.error && (
            <div className="vx-error" role="alert">
              {item.error}
            </div>
          )}
        </div>
      );
    case 'tool':
      return (
        <details className={`velmo-tool is-${item.status}`}>
          <summary>
            <code>{item.name}</code> <span className="velmo-dim">{item.status === 'running' ? 'running…' : item.status}</span>
          </summary>
          <pre>{item.args}</pre>
          {item.result && <pre>{item.result}</pre>}
        </details>
      );
    case 'approval':
      return <ApprovalCardView cardId={item.cardId} />;
    case 'notice':
      return <div className={`velmo-chat-notice is-${item.tone}`}>{item.text}</div>;
  }
});

function PlanPanel({ plan }: { plan: Plan }) {
  return (
    <aside className="velmo-chat-plan" aria-label="Plan">
      <strong>{plan.title}</strong>
      {plan.goal && <span className="velmo-dim"> — {plan.goal}</span>}
      <ol>
        {plan.steps.map((s) => (
          <li key={s.id} className={`is-${s.status}`}>
            <span className="vx-badge">{s.status}</span> {s.title}
            {s.detail && <span className="velmo-dim"> · {s.detail}</span>}
          </li>
        ))}
      </ol>
    </aside>
  );
}

// A model turn that only called tools leaves an empty reply: nothing to draw.
const shown = (i: ChatItem) => !(i.kind === 'assistant' && i.state === 'done' && !i.text && !i.error);
const NO_ITEMS: ChatItem[] = [];

function Transcript({ sessionId }: { sessionId: string }) {
  const all = useSessions((s) => s.items[sessionId]) ?? NO_ITEMS;
  const items = useMemo(() => all.filter(shown), [all]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const virt = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 96,
    overscan: 6,
    getItemKey: (n) => items[n]?.id ?? n,
  });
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
  // Rows are measured after they are drawn and a finished reply can grow (its closing note): the
  // view follows the total height, not only the number of rows.
  const total = virt.getTotalSize();
  useLayoutEffect(() => {
    follow();
    const id = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(id);
  }, [items.length, total, follow]);
  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX;
    lastTop.current = el.scrollTop;
  };
  if (!items.length) {
    return (
      <div className="velmo-chat-empty">
        <h2>{EMPTY_TITLE}</h2>
        <p className="vx-muted">{EMPTY_HINT}</p>
      </div>
    );
  }
  return (
    <div className="velmo-chat-scroll" ref={scrollRef} onScroll={onScroll} role="log" aria-label="Conversation" aria-live="polite">
      <div style={{ height: total, position: 'relative', width: '100%' }}>
        {virt.getVirtualItems().map((v) => {
          const item = items[v.index];
          if (!item) return null;
          return (
            <div key={v.key} data-index={v.index} ref={virt.measureElement} className="velmo-chat-row" style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}>
              <ItemRow item={item} onGrow={follow} />
            </div>
          );
        })}
      </div>
    </div>
  );
}

function Composer({ sessionId, running, killed }: { sessionId: string; running: boolean; killed: boolean }) {
  const [text, setText] = useState(() => drafts.get(sessionId) ?? '');
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    setText(drafts.get(sessionId) ?? '');
  }, [sessionId]);
  const change = (v: string) => {
    setText(v);
    drafts.set(sessionId, v);
  };
  const speech = useSpeechInput({ onFinal: (t) => change((ref.current?.value ? `${ref.current.value} ` : '') + t) });
  const send = useCallback(() => {
    const value = ref.current?.value ?? '';
    if (!value.trim() || running) return;
    if (startTurn(sessionId, value)) change('');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, running]);
  useEffect(() => {
    setScreenHooks({
      runTurn: send,
      confirmClose: (title) => requestConfirm({ title: `Close “${title}”?`, body: 'The chat and its transcript are deleted.', confirmLabel: 'Close chat', danger: true }),
    });
    return () => setScreenHooks(null);
  }, [send]);
  return (
    <form
      className="velmo-composer"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <textarea
        ref={ref}
        className="velmo-composer-input"
        aria-label={MESSAGE_LABEL}
        placeholder={killed ? KILLED_PLACEHOLDER : COMPOSER_PLACEHOLDER}
        rows={2}
        value={speech.listening && speech.interim ? `${text}${text ? ' ' : ''}${speech.interim}` : text}
        onChange={(e) => change(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          } else if (e.key === 'Escape' && running) {
            e.preventDefault();
            void cancelTurn(sessionId);
          }
        }}
      />
      <div className="velmo-composer-actions">
        {speech.supported && (
          <button type="button" className={`vx-btn velmo-composer-mic${speech.listening ? ' is-on' : ''}`} aria-pressed={speech.listening} aria-label={speech.listening ? SPEECH_STOP_LABEL : SPEECH_LABEL} onClick={speech.toggle}>
            🎙
          </button>
        )}
        {running ? (
          <button type="button" className="vx-btn is-danger" onClick={() => void cancelTurn(sessionId)}>
            {STOP_LABEL}
          </button>
        ) : (
          <button type="submit" className="vx-btn is-primary" disabled={killed || !text.trim()}>
            {SEND_LABEL}
          </button>
        )}
      </div>
      {speech.error && <div className="vx-error">{speech.error}</div>}
    </form>
  );
}

function SessionRow({ s, active }: { s: SessionMeta; active: boolean }) {
  const [editing, setEditing] = useState(false);
  const [title, setTitle] = useState(s.title);
  if (editing) {
    return (
      <li className="velmo-sessions-item is-editing">
        <input
          className="vx-input"
          aria-label="Chat title"
          autoFocus
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              renameSession(s.id, title);
              setEditing(false);
            } else if (e.key === 'Escape') {
              setTitle(s.title);
              setEditing(false);
            }
          }}
          onBlur={() => {
            renameSession(s.id, title);
            setEditing(false);
          }}
        />
      </li>
    );
  }
  return (
    <li className={`velmo-sessions-item${active ? ' is-active' : ''}`}>
      <button type="button" className="velmo-sessions-open" aria-current={active ? 'true' : undefined} onClick={() => setActive(s.id)}>
        {s.private && <span className="vx-badge">private</span>}
        {s.private ? ` ${s.title}` : s.title}
      </button>
      <button
        type="button"
        className="velmo-sessions-icon"
        aria-label={`Rename ${s.title}`}
        onClick={() => {
          setTitle(s.title);
          setEditing(true);
        }}
      >
        ✎
      </button>
      <button
        type="button"
        className="velmo-sessions-icon"
        aria-label={`Delete ${s.title}`}
        onClick={() =>
          void requestConfirm({ title: `Delete “${s.title}”?`, body: 'The chat and its transcript are deleted.', confirmLabel: 'Delete', danger: true }).then((ok) => {
            if (ok) {
              void cancelTurn(s.id);
              deleteSession(s.id);
            }
          })
        }
      >
        🗑
      </button>
    </li>
  );
}

export default function ChatScreen() {
  useEffect(() => {
    wireChat();
    ensureActive();
  }, []);
  const sessions = useSessions((s) => s.sessions);
  const activeId = useSessions((s) => s.activeId);
  const running = useSessions((s) => (activeId ? !!s.running[activeId] : false));
  const plan = useSessions((s) => (activeId ? s.plans[activeId] : null));
  const saveError = useSessions((s) => s.saveError);
  const pendingCount = useApprovals((s) => s.cards.filter((c) => c.status === 'pending').length);
  const killed = useShellStore((s) => s.killed);
  const active = sessions.find((s) => s.id === activeId) ?? null;
  useEffect(() => {
    if (activeId) itemsOf(activeId);
  }, [activeId]);

  return (
    <div className="velmo-chat">
      <nav className="velmo-sessions" aria-label="Chats">
        <button type="button" className="vx-btn is-primary velmo-sessions-new" onClick={() => createSession()}>
          {NEW_CHAT_LABEL}
        </button>
        <ul>
          {sessions.map((s) => (
            <SessionRow key={s.id} s={s} active={s.id === activeId} />
          ))}
        </ul>
      </nav>
      <main className="velmo-chat-main">
        <header className="velmo-chat-head">
          <h2 className="velmo-chat-title">{active?.title ?? 'Chat'}</h2>
          {active && (
            <label className="velmo-chat-private" title={PRIVATE_HINT}>
              <button type="button" role="switch" className="vx-switch" aria-checked={active.private} aria-label={PRIVATE_LABEL} onClick={() => setPrivate(active.id, !active.private)} />
              <span>{PRIVATE_LABEL}</span>
            </label>
          )}
          {pendingCount > 0 && (
            <div className="velmo-chat-bulk">
              <span className="velmo-chat-pending" role="status">
                {pendingText(pendingCount)}
              </span>
              <button type="button" className="vx-btn is-primary" disabled={killed} onClick={() => approveAllPending()}>
                {APPROVE_ALL_LABEL}
              </button>
              <button type="button" className="vx-btn" onClick={() => rejectAllPending()}>
                {REJECT_ALL_LABEL}
              </button>
            </div>
          )}
        </header>
        {killed && (
          <div className="velmo-chat-killed" role="alert">
            {KILL_SWITCH_ON}
          </div>
        )}
        {saveError && (
          <div className="velmo-chat-notice is-warn" role="alert">
            {saveError}{' '}
            <button type="button" className="vx-btn" onClick={clearSaveError}>
              Dismiss
            </button>
          </div>
        )}
        {active?.private && <div className="velmo-chat-private-note">{PRIVATE_HINT}</div>}
        {plan && <PlanPanel plan={plan} />}
        {active ? (
          <Transcript sessionId={active.id} />
        ) : (
          <div className="velmo-chat-empty">
            <h2>{EMPTY_TITLE}</h2>
            <p className="vx-muted">{EMPTY_HINT}</p>
          </div>
        )}
        {active ? (
          <Composer sessionId={active.id} running={running} killed={killed} />
        ) : (
          <div className="velmo-composer">
            <button type="button" className="vx-btn is-primary" onClick={() => createSession()}>
              {NEW_CHAT_LABEL}
            </button>
          </div>
        )}
      </main>
    </div>
  );
}
