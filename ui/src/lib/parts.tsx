// Controls the Memory, World and Autonomy screens share: a virtual table, a busy line and a
// switch. Every control carries an accessible name and works from the keyboard.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { errorText } from './errorText';
import { pushToast } from './toast';
import { useLearnedRowSize } from './VirtualList';
import './screens.css';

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
