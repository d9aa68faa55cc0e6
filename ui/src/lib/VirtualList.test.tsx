import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { VirtualList } from './VirtualList';

// jsdom lays nothing out: rows get `rowHeight`, every other element 320 px.
const SIZES = ['offsetHeight', 'offsetWidth', 'clientHeight', 'clientWidth'] as const;
const saved = SIZES.map((p) => [p, Object.getOwnPropertyDescriptor(HTMLElement.prototype, p)] as const);
function layOut(rowHeight: number): void {
  for (const p of SIZES) {
    Object.defineProperty(HTMLElement.prototype, p, {
      configurable: true,
      get(this: HTMLElement) {
        if (p === 'offsetHeight' && this.classList.contains('velmo-vlist-row')) return rowHeight;
        return p.endsWith('Width') ? 800 : 320;
      },
    });
  }
}

const ROWS = Array.from({ length: 1000 }, (_, i) => ({ id: i, name: `row ${i}` }));

describe('virtual list', () => {
  afterEach(() => {
    cleanup();
    for (const [p, d] of saved) if (d) Object.defineProperty(HTMLElement.prototype, p, d);
  });

  it('places rows not drawn yet at the height the drawn ones measured, not at the estimate', () => {
    layOut(34);
    render(<VirtualList label="Things" items={ROWS} estimate={48} maxHeight={320} keyOf={(r) => r.id} render={(r) => r.name} />);
    const list = screen.getByRole('list', { name: 'Things' });
    expect(within(list).getAllByRole('listitem').length).toBeLessThan(40);
    expect(list.style.height).toBe(`${34 * ROWS.length}px`);
  });

  it('draws a row again when what it shows changes, not only when it scrolls into view', () => {
    layOut(34);
    const view = (selected: number) => (
      <VirtualList
        label="Things"
        items={ROWS}
        keyOf={(r) => r.id}
        render={(r) => <button type="button" aria-pressed={r.id === selected}>{r.name}</button>}
      />
    );
    const { rerender } = render(view(1));
    expect(screen.getByRole('button', { name: 'row 1' }).getAttribute('aria-pressed')).toBe('true');
    rerender(view(2));
    expect(screen.getByRole('button', { name: 'row 1' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: 'row 2' }).getAttribute('aria-pressed')).toBe('true');
  });
});
