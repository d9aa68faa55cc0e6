// Small pieces the Workspace, Machine and Plugins screens share: calling the back end, knowing
// whether a screen is on view, polling while it is, virtual lists and log views that follow their
// tail.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';

import { invoke } from '../../bridge';
import { useFrameStore } from '../../shell/frameStore';
import { pushToast } from '../../views/toast';

export const call = <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => invoke(cmd, args) as Promise<T>;

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : (JSON.stringify(e) ?? String(e));

// A failed call shows the back end's own text.
export const toastError = (e: unknown): void => void pushToast(errorText(e), { kind: 'err' });

function subscribeVisibility(fn: () => void): () => void {
  document.addEventListener('visibilitychange', fn);
  return () => document.removeEventListener('visibilitychange', fn);
}
const pageVisible = () => document.visibilityState !== 'hidden';

// True while the screen is the one on view and the page itself is visible.
export function useShown(screenId: string): boolean {
  const current = useFrameStore((s) => s.screen === screenId);
  const visible = useSyncExternalStore(subscribeVisibility, pageVisible, () => true);
  return current && visible;
}

// Runs `fn` now and every `ms` while `active`, and at once again when `restart` changes; a run
// waits for the previous one to end, so a slow command never piles up calls.
export function usePoll(fn: () => Promise<unknown> | void, ms: number, active: boolean, restart?: unknown): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (!active) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        await latest.current();
      } catch {
        // The poller reports its own failures; a failed run does not end the polling.
      }
      if (alive) timer = setTimeout(tick, ms);
    };
    void tick();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [ms, active, restart]);
}

// A list that renders only the rows in view. Rows measure themselves, so they may differ in height.
export function VirtualList<T>({
  items,
  label,
  rowKey,
  render,
  estimate = 34,
  maxHeight = 320,
}: {
  items: readonly T[];
  label: string;
  rowKey: (item: T, index: number) => string;
  render: (item: T, index: number) => ReactNode;
  estimate?: number;
  maxHeight?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: items.length,
    getScrollElement: () => box.current,
    estimateSize: () => estimate,
    getItemKey: (i) => rowKey(items[i], i),
    overscan: 8,
  });
  const rows = v.getVirtualItems();
  return (
    <div ref={box} className="vx-screens-vlist" style={{ maxHeight, overflow: 'auto' }}>
      <ul role="list" aria-label={label} style={{ height: v.getTotalSize(), position: 'relative', margin: 0, padding: 0, listStyle: 'none' }}>
        {rows.map((r) => (
          <li
            key={r.key}
            data-index={r.index}
            ref={v.measureElement}
            aria-setsize={items.length}
            aria-posinset={r.index + 1}
            style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${r.start}px)` }}
          >
            {render(items[r.index], r.index)}
          </li>
        ))}
      </ul>
    </div>
  );
}

// Whether a scroll box is at (or within a line of) its end.
export const atEnd = (el: { scrollTop: number; clientHeight: number; scrollHeight: number }, slack = 16): boolean =>
  el.scrollHeight - el.scrollTop - el.clientHeight <= slack;

// Log text in a scroll box that keeps to its end as text arrives, unless the reader scrolled up.
export function LogView({ text, label, empty, height = 220 }: { text: string; label: string; empty: string; height?: number }) {
  const box = useRef<HTMLPreElement>(null);
  const [follow, setFollow] = useState(true);
  useLayoutEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text, follow]);
  return (
    <pre
      ref={box}
      className="velmo-pre vx-screens-log"
      tabIndex={0}
      role="log"
      aria-label={label}
      style={{ height, overflow: 'auto', margin: 0, padding: 8, whiteSpace: 'pre-wrap' }}
      onScroll={(e) => setFollow(atEnd(e.currentTarget))}
    >
      {text || <span className="vx-muted">{empty}</span>}
    </pre>
  );
}

// A row of tabs over panels; arrow keys move between tabs.
export function Tabs({ label, tabs, current, onChange }: { label: string; tabs: readonly string[]; current: string; onChange: (t: string) => void }) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const move = (i: number) => {
    const n = (i + tabs.length) % tabs.length;
    onChange(tabs[n]);
    refs.current[n]?.focus();
  };
  return (
    <div role="tablist" aria-label={label} className="vx-seg vx-row vx-screens-tabs">
      {tabs.map((t, i) => (
        <button
          key={t}
          ref={(el) => void (refs.current[i] = el)}
          type="button"
          role="tab"
          id={`tab-${label}-${t}`.replace(/\W+/g, '-')}
          aria-selected={t === current}
          tabIndex={t === current ? 0 : -1}
          className={`vx-btn${t === current ? ' is-on' : ''}`}
          onClick={() => onChange(t)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowRight') move(i + 1);
            else if (e.key === 'ArrowLeft') move(i - 1);
            else if (e.key === 'Home') move(0);
            else if (e.key === 'End') move(tabs.length - 1);
            else return;
            e.preventDefault();
          }}
        >
          {t}
        </button>
      ))}
    </div>
  );
}

export const tabPanelProps = (label: string, tab: string) => ({
  role: 'tabpanel' as const,
  'aria-labelledby': `tab-${label}-${tab}`.replace(/\W+/g, '-'),
  tabIndex: -1,
});
