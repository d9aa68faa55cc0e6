// The chat screen: sessions on the left, the transcript (virtualised; it follows new text only
// while the user is at the bottom), the composer, and the approval cards in the transcript.
// What a first look needs (the list of chats, the composer) loads with the screen; the transcript
// loads with the first chat that has messages and the turn engine with the first message sent.
import { lazy, memo, Suspense, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';

import { setScreenFind } from '../lib/find';
import { useShown } from '../lib/screenHooks';
import { pushToast, requestConfirm } from '../lib/toast';
import { VirtualList } from '../lib/VirtualList';
import { useSettings } from '../settings';
import { useShellStore } from '../permissions/shellStore';
import { Skeleton } from '../views/Skeleton';
import { useSpeechInput } from '../views/useSpeechInput';
import { approveAllPending, KILL_SWITCH_ON, openChatLabel, rejectAllPending, useApprovals, waitingElsewhere, waitingElsewhereText } from './approvals';
import { cancelTurn, loadTurnEngine, startTurn } from './engine';
import {
  clearSaveError,
  deleteSession,
  ensureActive,
  itemsOf,
  openNewChat,
  peekItems,
  renameSession,
  setActive,
  setPrivate,
  useSessions,
  type Attachment,
  type Plan,
  type SessionMeta,
} from './sessions';
import { MAX_FILES, readAttachment, tooMany } from './attachments';
import { filterChats, findInItems, findStatus, warmChatSearch } from './find';
import { offerComposerFocus, requestComposerFocus } from './focus';
import { ModelPicker } from './ModelPicker';
import { hasShownItems, isShown } from './shown';
import type { FindTarget } from './Transcript';
import { setScreenHooks, wireChat } from './wiring';
import './chat.css';

const Transcript = lazy(() => import('./Transcript'));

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
export const COMPOSER_PLACEHOLDER = 'Message Velmo… (Enter sends, Shift+Enter breaks the line)';
export const KILLED_PLACEHOLDER = 'Paused by the kill switch';
export const pendingText = (n: number) => `${n} waiting for approval`;
export const FIND_IN_CHAT_LABEL = 'Find in chat';
export const SEARCH_CHATS_LABEL = 'Search chats';
export const CHAT_LIST_LABEL = 'Chat list';
export const NO_CHAT_FOUND = 'No chat has these words.';
export const ATTACH_LABEL = 'Attach file';
export const removeAttachmentLabel = (name: string) => `Remove ${name}`;
export const DELETE_BODY = 'The chat and its transcript are deleted. What memory learned from it stays in memory (Memory screen).';

const drafts = new Map<string, string>();

function newChat(): void {
  openNewChat();
  requestComposerFocus();
}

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

function AttachmentChips({ files, onRemove }: { files: readonly Attachment[]; onRemove: (n: number) => void }) {
  if (!files.length) return null;
  return (
    <ul className="velmo-attach-list" aria-label="Files to send">
      {files.map((f, n) => (
        <li key={`${f.name}-${n}`} className="velmo-attach-chip">
          <span>{f.name}</span>
          <button type="button" className="velmo-attach-remove" aria-label={removeAttachmentLabel(f.name)} onClick={() => onRemove(n)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

function Composer({ sessionId, running, killed }: { sessionId: string; running: boolean; killed: boolean }) {
  const [text, setText] = useState(() => drafts.get(sessionId) ?? '');
  const [files, setFiles] = useState<Attachment[]>([]);
  const ref = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const model = useSettings((s) => s.model);
  useEffect(() => {
    setText(drafts.get(sessionId) ?? '');
    setFiles([]);
  }, [sessionId]);
  // Offered again when the screen comes into view: a request made while it was hidden waits.
  const onView = useShown();
  useEffect(
    () =>
      offerComposerFocus(() => {
        const el = ref.current;
        if (!el || el.closest('[hidden]')) return false;
        el.focus();
        return document.activeElement === el;
      }),
    [onView, sessionId],
  );
  // Whether files were chosen or not, the message box has the focus after the file dialog: left
  // on "Attach file", the next space would open the dialog again.
  useEffect(() => {
    const input = picker.current;
    if (!input) return;
    const back = () => requestComposerFocus();
    input.addEventListener('cancel', back);
    return () => input.removeEventListener('cancel', back);
  }, []);
  const attach = async (list: FileList | null) => {
    requestComposerFocus();
    const chosen = [...(list ?? [])];
    if (picker.current) picker.current.value = '';
    if (files.length + chosen.length > MAX_FILES) {
      pushToast(tooMany(MAX_FILES), { kind: 'err' });
      return;
    }
    const read = await Promise.all(chosen.map((f) => readAttachment(f, model)));
    for (const r of read) if ('error' in r) pushToast(r.error, { kind: 'err', ttlMs: 8000 });
    const ok = read.filter((r): r is Attachment => !('error' in r));
    if (ok.length) setFiles((f) => [...f, ...ok]);
  };
  const change = (v: string) => {
    setText(v);
    drafts.set(sessionId, v);
  };
  const speech = useSpeechInput({ onFinal: (t) => change((ref.current?.value ? `${ref.current.value} ` : '') + t) });
  // A message is sent once at a time, also while the turn engine is still loading for the first one.
  const sending = useRef(false);
  const filesRef = useRef(files);
  filesRef.current = files;
  const send = useCallback(() => {
    const value = ref.current?.value ?? '';
    const attached = filesRef.current;
    if ((!value.trim() && !attached.length) || running || sending.current) return;
    sending.current = true;
    void startTurn(sessionId, value, attached.length ? { attachments: attached } : undefined)
      .then((id) => {
        if (!id) return;
        setFiles((f) => (f === attached ? [] : f));
        // What the user typed meanwhile stays.
        if ((ref.current?.value ?? '') === value) change('');
      })
      .catch((e) => console.error('[chat] the turn engine did not load', e))
      .finally(() => {
        sending.current = false;
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, running]);
  useEffect(() => {
    setScreenHooks({
      runTurn: send,
      confirmClose: (title) => requestConfirm({ title: `Close “${title}”?`, body: DELETE_BODY, confirmLabel: 'Close chat', danger: true }),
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
        onChange={(e) => {
          change(e.target.value);
          // The user is writing: have the engine ready by the time they send.
          void loadTurnEngine().catch(() => {});
        }}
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
      <AttachmentChips files={files} onRemove={(n) => setFiles((f) => f.filter((_, i) => i !== n))} />
      <div className="velmo-composer-actions">
        <input ref={picker} type="file" multiple hidden tabIndex={-1} aria-hidden="true" onChange={(e) => void attach(e.target.files)} />
        <button type="button" className="vx-btn" disabled={killed} onClick={() => picker.current?.click()}>
          {ATTACH_LABEL}
        </button>
        {speech.supported && (
          <button type="button" className={`vx-btn velmo-composer-mic${speech.listening ? ' is-on' : ''}`} aria-pressed={speech.listening} aria-label={speech.listening ? SPEECH_STOP_LABEL : SPEECH_LABEL} onClick={speech.toggle}>
            🎙
          </button>
        )}
        {running ? (
          <button
            type="button"
            className="vx-btn is-danger"
            onClick={() => {
              // The button goes with the reply it stops: the keys go on to the message box.
              requestComposerFocus();
              void cancelTurn(sessionId);
            }}
          >
            {STOP_LABEL}
          </button>
        ) : (
          <button type="submit" className="vx-btn is-primary" disabled={killed || (!text.trim() && !files.length)}>
            {SEND_LABEL}
          </button>
        )}
      </div>
      {speech.error && <div className="vx-error">{speech.error}</div>}
    </form>
  );
}

const NO_ITEMS: never[] = [];

// Find in chat: looks in every message of the chat (not only the rows drawn); Enter and
// Shift+Enter move between the matches, Escape closes.
function FindBar({ sessionId, onTarget, onClose }: { sessionId: string; onTarget: (t: FindTarget | null) => void; onClose: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  const all = useSessions((s) => s.items[sessionId]) ?? NO_ITEMS;
  const items = useMemo(() => all.filter(isShown), [all]);
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const matches = useMemo(() => findInItems(items, query), [items, query]);
  const at = matches.length ? Math.min(index, matches.length - 1) : -1;
  const current = at >= 0 ? matches[at] : null;
  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    onTarget(current ? { row: current.row, nth: current.nth, query } : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current?.row, current?.nth, query]);
  const move = (by: number) => {
    if (!matches.length) return;
    setIndex((i) => (Math.min(i, matches.length - 1) + by + matches.length) % matches.length);
  };
  return (
    <div className="velmo-chat-find" role="search" aria-label={FIND_IN_CHAT_LABEL}>
      <input
        ref={input}
        className="vx-input"
        type="search"
        aria-label={FIND_IN_CHAT_LABEL}
        placeholder="Find in chat…"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            move(e.shiftKey ? -1 : 1);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <button type="button" className="vx-btn" aria-label="Previous match" disabled={!matches.length} onClick={() => move(-1)}>↑</button>
      <button type="button" className="vx-btn" aria-label="Next match" disabled={!matches.length} onClick={() => move(1)}>↓</button>
      <span className="velmo-chat-find-status" role="status">
        {query.trim() ? findStatus(at, matches.length) : ''}
      </span>
      <button type="button" className="vx-btn" aria-label="Close find" onClick={onClose}>×</button>
    </div>
  );
}

// Line icons drawn in the page's own colour: a glyph from the emoji font would load that whole
// font into the page at start for two small buttons.
const PENCIL = 'M3 13.5V16h2.5l7.4-7.4-2.5-2.5L3 13.5zM14.7 6.8a.7.7 0 0 0 0-1l-1.5-1.5a.7.7 0 0 0-1 0l-1.2 1.2 2.5 2.5 1.2-1.2z';
const TRASH = 'M5 6h10l-.8 10.2a1 1 0 0 1-1 .8H6.8a1 1 0 0 1-1-.8L5 6zm2-3h6l.5 1.5H16V6H4V4.5h2.5L7 3z';
function Icon({ d }: { d: string }) {
  return (
    <svg className="velmo-icon" viewBox="0 0 20 20" width="13" height="13" aria-hidden="true" focusable="false">
      <path d={d} fill="currentColor" />
    </svg>
  );
}

// A row drawn again only when its chat or its being the active one changes: a search that hides
// some rows leaves the others as they are.
const SessionRow = memo(function SessionRow({ s, active }: { s: SessionMeta; active: boolean }) {
  const [editing, setEditing] = useState(false);
  const [title, setTitle] = useState(s.title);
  if (editing) {
    return (
      <div className="velmo-sessions-item is-editing">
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
      </div>
    );
  }
  return (
    <div className={`velmo-sessions-item${active ? ' is-active' : ''}`}>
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
        <Icon d={PENCIL} />
      </button>
      <button
        type="button"
        className="velmo-sessions-icon"
        aria-label={`Delete ${s.title}`}
        onClick={() =>
          void requestConfirm({ title: `Delete “${s.title}”?`, body: DELETE_BODY, confirmLabel: 'Delete', danger: true }).then((ok) => {
            if (ok) {
              void cancelTurn(s.id);
              deleteSession(s.id);
            }
          })
        }
      >
        <Icon d={TRASH} />
      </button>
    </div>
  );
});

const chatKey = (s: SessionMeta) => s.id;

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
  // Only this chat's cards are counted and answered here; those of other chats are said to wait there.
  const pendingCount = useApprovals((s) => s.cards.filter((c) => c.status === 'pending' && c.sessionId === activeId).length);
  const cards = useApprovals((s) => s.cards);
  const elsewhere = useMemo(() => waitingElsewhere(cards, activeId), [cards, activeId]);
  const killed = useShellStore((s) => s.killed);
  const active = sessions.find((s) => s.id === activeId) ?? null;
  const titleOf = (id: string) => sessions.find((s) => s.id === id)?.title ?? 'Chat';
  const hasMessages = useSessions((s) => (activeId ? hasShownItems(s.items[activeId]) : false));
  useEffect(() => {
    if (activeId) itemsOf(activeId);
  }, [activeId]);
  const [finding, setFinding] = useState(false);
  const [target, setTarget] = useState<FindTarget | null>(null);
  const openFind = useCallback(() => setFinding(true), []);
  const closeFind = useCallback(() => {
    setFinding(false);
    setTarget(null);
  }, []);
  useEffect(() => closeFind(), [activeId, closeFind]);
  // Closed by the user, the find hands the focus back to the message box: the field it was in is gone.
  const closeFindByUser = useCallback(() => {
    closeFind();
    requestComposerFocus();
  }, [closeFind]);
  // Find (Ctrl+F) opens this find while the screen is on view.
  const shown = useShown();
  useEffect(() => {
    if (!shown) return;
    setScreenFind(openFind);
    return () => setScreenFind(null);
  }, [shown, openFind]);
  const [search, setSearch] = useState('');
  const deferredSearch = useDeferredValue(search);
  const listed = useMemo(() => filterChats(sessions, deferredSearch, peekItems), [sessions, deferredSearch]);
  const renderRow = useCallback((s: SessionMeta) => <SessionRow s={s} active={s.id === activeId} />, [activeId]);

  return (
    <div
      className="velmo-chat"
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f') {
          e.preventDefault();
          openFind();
        }
      }}
    >
      <nav className="velmo-sessions" aria-label="Chats">
        <button type="button" className="vx-btn is-primary velmo-sessions-new" onClick={() => newChat()}>
          {NEW_CHAT_LABEL}
        </button>
        <input
          className="vx-input velmo-sessions-search"
          type="search"
          aria-label={SEARCH_CHATS_LABEL}
          placeholder="Search chats…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          // The stored chats are read while the user gets ready to type, not on the first key.
          onFocus={() => setTimeout(() => warmChatSearch(useSessions.getState().sessions, peekItems), 0)}
        />
        <VirtualList label={CHAT_LIST_LABEL} items={listed} estimate={32} fill render={renderRow} keyOf={chatKey} />
        {deferredSearch.trim() && !listed.length && <p className="vx-muted velmo-sessions-none" role="status">{NO_CHAT_FOUND}</p>}
      </nav>
      <section className="velmo-chat-main" aria-label="Conversation area">
        <header className="velmo-chat-head">
          <h2 className="velmo-chat-title">{active?.title ?? 'Chat'}</h2>
          <ModelPicker />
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
              {/* Both go once nothing waits: the keys go on to the message box. */}
              <button
                type="button"
                className="vx-btn is-primary"
                disabled={killed}
                onClick={() => {
                  requestComposerFocus();
                  if (activeId) approveAllPending(activeId);
                }}
              >
                {APPROVE_ALL_LABEL}
              </button>
              <button
                type="button"
                className="vx-btn"
                onClick={() => {
                  requestComposerFocus();
                  if (activeId) rejectAllPending(activeId);
                }}
              >
                {REJECT_ALL_LABEL}
              </button>
            </div>
          )}
        </header>
        {elsewhere.length > 0 && (
          <div className="velmo-chat-elsewhere" role="status">
            <span>{waitingElsewhereText(elsewhere.map((e) => ({ title: titleOf(e.sessionId), count: e.count })))}</span>
            {elsewhere.map((e) => (
              <button key={e.sessionId} type="button" className="vx-btn" aria-label={openChatLabel(titleOf(e.sessionId), e.count)} onClick={() => setActive(e.sessionId)}>
                {titleOf(e.sessionId)}
              </button>
            ))}
          </div>
        )}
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
        {active && finding && <FindBar sessionId={active.id} onTarget={setTarget} onClose={closeFindByUser} />}
        {active && hasMessages ? (
          <Suspense fallback={<Skeleton lines={4} />}>
            <Transcript sessionId={active.id} target={finding ? target : null} />
          </Suspense>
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
            <button type="button" className="vx-btn is-primary" onClick={() => newChat()}>
              {NEW_CHAT_LABEL}
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
