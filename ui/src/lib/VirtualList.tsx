// A list that draws only the rows in view, for the long lists of several screens.
import { measureElement, useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useRef, type ReactElement, type ReactNode } from 'react';

import './lib.css';

// Rows not drawn yet are guessed at the mean height of the rows measured so far (`estimate` until
// the first one): a new row then measures as guessed, so scrolling moves no row already in place and
// the offsets of the rows below need no second pass.
export function useLearnedRowSize(estimate: number) {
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
  count: number;
  start: number;
  render: (item: T, index: number) => ReactNode;
  measure: (el: Element | null) => void;
}

// One row of a VirtualList: a row that stays in view while the list scrolls is not drawn again.
const ListRow = memo(function ListRow<T>({ item, index, count, start, render, measure }: ListRowProps<T>) {
  return (
    <div
      role="listitem"
      data-index={index}
      aria-setsize={count}
      aria-posinset={index + 1}
      ref={measure}
      className="velmo-vlist-row"
      style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${start}px)` }}
    >
      {render(item, index)}
    </div>
  );
}) as <T>(props: ListRowProps<T>) => ReactElement;

// A list that draws only the rows in view, inside its own scroll box; `label` names the list. With
// `fill` the box takes the height its column leaves it instead of `maxHeight`, and draws no frame.
export function VirtualList<T>({ label, items, estimate = 44, maxHeight = 320, fill = false, render, keyOf }: {
  label: string;
  items: readonly T[];
  estimate?: number;
  maxHeight?: number;
  fill?: boolean;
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
    <div ref={box} className={fill ? 'velmo-vlist is-fill' : 'velmo-vlist'} style={fill ? undefined : { maxHeight }} tabIndex={0} role="region" aria-label={label}>
      <div role="list" aria-label={label} style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((row) => (
          <ListRow key={row.key} item={items[row.index]} index={row.index} count={items.length} start={row.start} render={render} measure={v.measureElement} />
        ))}
      </div>
    </div>
  );
}

