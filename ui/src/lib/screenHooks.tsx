// Small pieces the Workspace, Machine and Plugins screens share: knowing whether a screen is on
// view, polling while it is, and log views that follow their tail.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';

import { errorText } from './errorText';
import { pushToast } from './toast';

// A failed call shows the back end's own text.
export const toastError = (e: unknown): void => void pushToast(errorText(e), { kind: 'err' });

function subscribeVisibility(fn: () => void): () => void {
  document.addEventListener('visibilitychange', fn);
  return () => document.removeEventListener('visibilitychange', fn);
}
const pageVisible = () => document.visibilityState !== 'hidden';

// Whether the screen drawn inside is the one on view; the frame sets it around each screen.
export const ScreenOnView = createContext(true);

// True while the screen is the one on view and the page itself is visible.
export function useShown(): boolean {
  const current = useContext(ScreenOnView);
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
