// The transcript of a chat that has messages: a virtual list (only the rows in view are drawn), the
// replies in Markdown, the streaming reply redrawn on its own, and the approval cards. It loads
// with the first chat that has something to show; an empty chat never needs it.
import { useVirtualizer } from '@tanstack/react-virtual';
import { lazy, memo, Suspense, useCallback, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import { ApprovalCardView } from './ApprovalCard';
import { streamingText, subscribeStreaming, useSessions, type ChatItem } from './sessions';
import { isShown } from './shown';

export const AT_BOTTOM_PX = 48;
export const STOPPED_NOTE = 'Stopped.';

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
          {item.state === 'cancelled' && <div className="velmo-done-note">{STOPPED_NOTE}</div>}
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
          <pre tabIndex={0}>{item.args}</pre>
          {item.result && <pre tabIndex={0}>{item.result}</pre>}
        </details>
      );
    case 'approval':
      return <ApprovalCardView cardId={item.cardId} />;
    case 'notice':
      return <div className={`velmo-chat-notice is-${item.tone}`}>{item.text}</div>;
  }
});

const NO_ITEMS: ChatItem[] = [];

export default function Transcript({ sessionId }: { sessionId: string }) {
  const all = useSessions((s) => s.items[sessionId]) ?? NO_ITEMS;
  const items = useMemo(() => all.filter(isShown), [all]);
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
              <ItemRow item={item} onGrow={follow} />
            </div>
          );
        })}
      </div>
    </div>
  );
}

