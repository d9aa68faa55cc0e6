import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { usePoll } from './screenHooks';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const flush = () => act(async () => undefined);

describe('polling', () => {
  it('runs at once and then every interval while active, and not at all while inactive', async () => {
    const fn = vi.fn(async () => undefined);
    const { rerender, unmount } = renderHook(({ on }) => usePoll(fn, 1000, on), { initialProps: { on: true } });
    await flush();
    expect(fn).toHaveBeenCalledTimes(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(fn).toHaveBeenCalledTimes(4);
    rerender({ on: false });
    await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    expect(fn).toHaveBeenCalledTimes(4);
    rerender({ on: true });
    await flush();
    expect(fn).toHaveBeenCalledTimes(5);
    unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    expect(fn).toHaveBeenCalledTimes(5);
  });

  it('waits for a slow run before the next, keeps going after a failed one, and restarts on a new key', async () => {
    let release: () => void = () => undefined;
    const fn = vi.fn(() => new Promise<void>((r) => (release = r)));
    const { rerender } = renderHook(({ k }) => usePoll(fn, 100, true, k), { initialProps: { k: 1 } });
    await flush();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    expect(fn).toHaveBeenCalledTimes(1); // still running: nothing piles up
    await act(async () => release());
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(fn).toHaveBeenCalledTimes(2);

    const failing = vi.fn(async () => {
      throw new Error('x');
    });
    const h = renderHook(() => usePoll(failing, 100, true));
    await act(async () => void (await vi.advanceTimersByTimeAsync(250)));
    expect(failing.mock.calls.length).toBeGreaterThanOrEqual(3);
    h.unmount();

    rerender({ k: 2 });
    await flush();
    expect(fn).toHaveBeenCalledTimes(3);
  });
});
