// Controls the Memory, World and Autonomy screens share: tabs, a virtual list, a busy line and a
// switch. Every control carries an accessible name and works from the keyboard.
import { measureElement, useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactElement, type ReactNode } from 'react';

import { pushToast } from '../../views/toast';
import { errorText } from './logic';
import './screens.css';

export interface TabDef {
  id: string;
  label: string;
}

// A tab strip: one tab stop, arrows, Home and End move between tabs (and select them).
export function Tabs({ label, tabs, current, onChange, idPrefix }: {
  label: string;
  tabs: readonly TabDef[];
  current: string;
  onChange: (id: string) => void;
  idPrefix: string;
}) {
  const refs = useRef(new Map<string, HTMLButtonElement>());
  const onKey = (e: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === current);
    let next = -1;
    if (e.key === 'ArrowRight') next = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onChange(tabs[next].id);
    refs.current.get(tabs[next].id)?.focus();
  };
  return (
    <div role="tablist" aria-label={label} className="velmo-screen-tabs" onKeyDown={onKey}>
      {tabs.map((t) => (
        <button
          key={t.id}
          ref={(el) => {
            if (el) refs.current.set(t.id, el);
            else refs.current.delete(t.id);
          }}
          type="button"
          role="tab"
          id={`${idPrefix}-tab-${t.id}`}
          aria-controls={`${idPrefix}-panel-${t.id}`}
          aria-selected={t.id === current}
          tabIndex={t.id === current ? 0 : -1}
          className="velmo-screen-tab"
          onClick={() => onChange(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function TabPanel({ idPrefix, id, children }: { idPrefix: string; id: string; children: ReactNode }) {
  return (
    <div role="tabpanel" id={`${idPrefix}-panel-${id}`} aria-labelledby={`${idPrefix}-tab-${id}`} className="velmo-screen-panel">
      {children}
    </div>
  );
}

// Rows not drawn yet are guessed at the mean height of the rows measured so far (`estimate` until
// the first one): a new row then measures as guessed, so scrolling moves no row already in place and
// the offsets of the rows below need no second pass.
function useLearnedRowSize(estimate: number) {
  const seen = useRef({ sum: 0, rows: 0 });
  return {
    estimateSize: () => (seen.current.rows ? Math.round(seen.current.sum / seen.current.rows) : estimate),
    measureElement: (el: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, Element>) => {
      const size = measureElement(el, entry, instance);
      // a hidden box measures 0
      if (size > 0) {
        seen.current.sum += size;
        seen.current.rows++;
      }
      return size;
    },
  };
}

interface ListRowProps<T> {
  item: T;
  index: number;
  start: number;
  render: (item: T, index: number) => ReactNode;
  measure: (el: Element | null) => void;
}

// One row of a VirtualList: a row that stays in view while the list scrolls is not drawn again.
const ListRow = memo(function ListRow<T>({ item, index, start, render, measure }: ListRowProps<T>) {
  return (
    <div
      role="listitem"
      data-index={index}
      ref={measure}
      className="velmo-vlist-row"
      style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${start}px)` }}
    >
      {render(item, index)}
    </div>
  );
}) as <T>(props: ListRowProps<T>) => ReactElement;

// A list that draws only the rows in view, inside its own scroll box; `label` names the list.
export function VirtualList<T>({ label, items, estimate = 44, maxHeight = 320, render, keyOf }: {
  label: string;
  items: readonly T[];
  estimate?: number;
  maxHeight?: number;
  render: (item: T, index: number) => ReactNode;
  keyOf: (item: T, index: number) => string | number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const rowSize = useLearnedRowSize(estimate);
  // The same function while the rows stay the same: a new one makes the list place all its rows
  // again on every scroll step.
  const getItemKey = useCallback((i: number) => keyOf(items[i], i), [items, keyOf]);
  const v = useVirtualizer({
    count: items.length,
    getScrollElement: () => box.current,
    ...rowSize,
    overscan: 8,
    getItemKey,
    // jsdom and first paint: draw a first screenful before the box has been measured
    initialRect: { width: 600, height: maxHeight },
  });
  return (
    // The box itself takes the focus, so the keyboard can scroll rows that hold no control.
    <div ref={box} className="velmo-vlist" style={{ maxHeight }} tabIndex={0} role="region" aria-label={label}>
      <div role="list" aria-label={label} style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((row) => (
          <ListRow key={row.key} item={items[row.index]} index={row.index} start={row.start} render={render} measure={v.measureElement} />
        ))}
      </div>
    </div>
  );
}

// A table that draws only the rows in view; the header stays put while the rows scroll.
export function VirtualTable({ label, columns, rows, maxHeight = 340 }: {
  label: string;
  columns: readonly string[];
  rows: readonly unknown[][];
  maxHeight?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const rowSize = useLearnedRowSize(27);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box.current,
    ...rowSize,
    overscan: 12,
    initialRect: { width: 600, height: maxHeight },
  });
  const items = v.getVirtualItems();
  const top = items.length ? items[0].start : 0;
  const bottom = items.length ? v.getTotalSize() - items[items.length - 1].end : 0;
  return (
    <div ref={box} className="velmo-table-wrap" style={{ maxHeight }} tabIndex={0} role="region" aria-label={label}>
      <table aria-rowcount={rows.length + 1}>
        <thead>
          <tr>{columns.map((c) => <th key={c} scope="col">{c}</th>)}</tr>
        </thead>
        <tbody>
          {top > 0 && <tr aria-hidden="true" style={{ height: top }} />}
          {items.map((it) => (
            <tr key={it.key} data-index={it.index} ref={v.measureElement} aria-rowindex={it.index + 2}>
              {rows[it.index].map((c, j) => <td key={j}>{cellText(c)}</td>)}
            </tr>
          ))}
          {bottom > 0 && <tr aria-hidden="true" style={{ height: bottom }} />}
        </tbody>
      </table>
    </div>
  );
}

export const cellText = (v: unknown): string => (v === null || v === undefined ? 'NULL' : typeof v === 'object' ? JSON.stringify(v) : String(v));

// "Working" line for long work: an indeterminate progress bar with what is being done, and a
// Cancel button when the work can stop.
export function Busy({ label, onCancel }: { label: string; onCancel?: () => void }) {
  return (
    <div className="vx-row velmo-busy">
      <div role="progressbar" aria-label={label} className="velmo-progress"><span /></div>
      <span className="vx-muted" aria-hidden="true">{label}</span>
      {onCancel && (
        <button type="button" className="vx-btn" onClick={onCancel}>Cancel</button>
      )}
    </div>
  );
}

// Runs one piece of work at a time per key; failures become error toasts with the command's text.
// Answers the name of the work under way, and `run`, which resolves with the work's answer or
// undefined when it failed.
export function useWork() {
  const [busy, setBusy] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async <T,>(label: string, fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(label);
    try {
      return await fn();
    } catch (e) {
      pushToast(errorText(e), { kind: 'err', ttlMs: 8000 });
      return undefined;
    } finally {
      if (alive.current) setBusy(null);
    }
  }, []);
  return { busy, run };
}

export function Switch({ label, checked, onChange, disabled }: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <div className="vx-row">
      <button type="button" role="switch" aria-checked={checked} aria-label={label} className="vx-switch" disabled={disabled} onClick={() => onChange(!checked)} />
      <span aria-hidden="true">{label}</span>
    </div>
  );
}

export function Stat({ label, value, text }: { label: string; value: ReactNode; text?: boolean }) {
  return (
    <div className={text ? 'velmo-stat is-text' : 'velmo-stat'}>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <p className="vx-muted velmo-empty">{children}</p>;
}
