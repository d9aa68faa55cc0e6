import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { EDITOR_THEME, EDITOR_THEME_DARK, editorThemeFor } from './EditorPane';
import { hintText, memoryHintFor } from './memoryHint';
import { Skeleton } from './Skeleton';
import type * as ToastModule from '../lib/toast';
import { remainingTtl } from '../lib/toast';
import { meterLevel, SPEECH_UNSUPPORTED, speechErrorText, useSpeechInput } from './useSpeechInput';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('memory hint', () => {
  const recall = (r: unknown) => vi.fn(async () => r);
  it('needs a word of 4+ characters and 3 matching records, ignoring case', async () => {
    const three = recall({ entities: [{ name: 'Map' }, { name: 'mapping' }], turns: [{ user_gist: 'fix the MAP view' }, { assistant_gist: 'roadmap done' }, { user_gist: 'other' }] });
    expect(await memoryHintFor('map', three)).toBeNull();
    expect(three).not.toHaveBeenCalled();
    const hit = recall({ entities: [{ name: 'Atlas' }], turns: [{ user_gist: 'atlas tiles' }, { assistant_gist: 'the ATLAS file' }] });
    expect(await memoryHintFor('atlas', hit)).toBe(hintText('atlas', 3));
    expect(hit).toHaveBeenCalledWith('memory_recall', { query: 'atlas', k: 6, sinceDays: 90 });
    expect(await memoryHintFor('atlas', recall({ entities: [{ name: 'atlas' }], turns: [] }))).toBeNull();
    expect(await memoryHintFor('atlas', () => Promise.reject('journal not ready'))).toBeNull();
    expect(hintText('atlas', 3)).toBe('"atlas" appears in 3 past memory records — you\'ve worked on this before.');
  });
});

describe('toasts', () => {
  // The toasts of one page load.
  let pushToast: typeof ToastModule.pushToast;
  let requestConfirm: typeof ToastModule.requestConfirm;
  let ToastHost: typeof ToastModule.ToastHost;
  beforeEach(async () => {
    vi.resetModules();
    ({ pushToast, requestConfirm, ToastHost } = await import('../lib/toast'));
  });

  it('collapses toasts of one kind into one that counts them', () => {
    render(<ToastHost />);
    act(() => {
      pushToast('Plugin manifest is not valid JSON', { kind: 'err' });
      pushToast('Plugin manifest is not valid JSON', { kind: 'err' });
      pushToast('Saved');
      pushToast('first failure', { kind: 'err', group: 'install' });
      pushToast('second failure', { kind: 'err', group: 'install' });
    });
    const shown = screen.getAllByTestId('toast').map((t) => t.textContent);
    expect(shown).toHaveLength(3);
    expect(shown[0]).toContain('×2');
    expect(screen.getAllByLabelText('2 times')).toHaveLength(2);
    expect(shown[2]).toContain('second failure');
    expect(shown[2]).not.toContain('first failure');
    cleanup();
  });

  it('keeps a short toast at least 400 ms and survives the host being remounted', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1000);
    const first = render(<ToastHost />);
    act(() => void pushToast('Saved', { ttlMs: 100 }));
    expect(screen.getAllByTestId('toast')).toHaveLength(1);
    act(() => vi.advanceTimersByTime(399));
    expect(screen.queryAllByTestId('toast')).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);

    act(() => void pushToast('Long', { ttlMs: 3000, kind: 'warn' }));
    act(() => vi.advanceTimersByTime(1000));
    first.unmount();
    act(() => vi.advanceTimersByTime(5000)); // no host: no timer runs
    render(<ToastHost />);
    expect(screen.getAllByTestId('toast')).toHaveLength(1);
    expect(screen.getByTestId('toast').textContent).toContain('!');
    act(() => vi.advanceTimersByTime(400));
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
    expect(remainingTtl({ ttlMs: 4000, createdAt: 0 }, 1000)).toBe(3000);
  });

  it('answers confirmations from their buttons', async () => {
    render(<ToastHost />);
    let answer: Promise<boolean> = Promise.resolve(false);
    act(() => void (answer = requestConfirm({ title: 'Delete?', confirmLabel: 'Delete', danger: true })));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await answer).toBe(true);
    act(() => void (answer = requestConfirm({ title: 'Again?' })));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(await answer).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('editor colours', () => {
  it('follow the user\'s choice first, else the system appearance', () => {
    const cases: Array<[string | undefined, boolean, string]> = [
      ['dark', false, EDITOR_THEME_DARK],
      ['light', true, EDITOR_THEME],
      [undefined, true, EDITOR_THEME_DARK],
      [undefined, false, EDITOR_THEME],
    ];
    for (const [choice, system, want] of cases) expect(editorThemeFor(choice, system)).toBe(want);
  });
});

describe('speech input', () => {
  it('says plainly when the web view has no speech recognition', () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useSpeechInput({ onFinal: () => undefined, onError }));
    expect(result.current.supported).toBe(false);
    act(() => result.current.start());
    expect(result.current.error).toBe(SPEECH_UNSUPPORTED);
    expect(onError).toHaveBeenCalledWith('Speech recognition not supported in this browser/webview.');
  });

  it('hands the final text over once recognition ends, and nothing when there was none', () => {
    let rec: { onresult: (e: unknown) => void; onend: () => void; lang: string } | null = null;
    class FakeRecognition {
      lang = '';
      onresult = null;
      onend = null;
      constructor() {
        rec = this as never;
      }
      start() {}
      stop() {}
      abort() {}
    }
    (window as unknown as { webkitSpeechRecognition: unknown }).webkitSpeechRecognition = FakeRecognition;
    try {
      const onFinal = vi.fn();
      const { result } = renderHook(() => useSpeechInput({ onFinal, lang: 'de-DE' }));
      act(() => result.current.start());
      expect([result.current.listening, rec!.lang]).toEqual([true, 'de-DE']);
      act(() => rec!.onresult({ resultIndex: 0, results: [{ isFinal: false, 0: { transcript: 'hal' } }] }));
      expect(result.current.interim).toBe('hal');
      act(() => rec!.onresult({ resultIndex: 0, results: [{ isFinal: true, 0: { transcript: ' hallo welt ' } }] }));
      act(() => rec!.onend());
      expect(onFinal).toHaveBeenCalledWith('hallo welt');
      expect([result.current.listening, result.current.interim]).toEqual([false, '']);
      act(() => result.current.start());
      act(() => rec!.onend());
      expect(onFinal).toHaveBeenCalledTimes(1);
    } finally {
      delete (window as unknown as { webkitSpeechRecognition?: unknown }).webkitSpeechRecognition;
    }
  });

  it('maps error codes and measures the level', () => {
    expect([speechErrorText('not-allowed'), speechErrorText('aborted'), speechErrorText(undefined)]).toEqual([
      'Microphone permission denied.', 'Speech error: aborted', 'Speech error: unknown',
    ]);
    expect(meterLevel(new Uint8Array(8).fill(128))).toBe(0);
    expect(meterLevel(new Uint8Array(8).fill(255))).toBe(1);
    expect(meterLevel([128 + 16, 128 - 16])).toBeCloseTo(3.5 * 0.125);
  });
});

describe('skeleton', () => {
  it('draws the last of several bars at 70 % width with staggered pulses', () => {
    render(<Skeleton showTitle lines={3} />);
    const bars = screen.getAllByTestId('skeleton-bar');
    expect(bars.map((b) => b.style.width)).toEqual(['140px', '100%', '100%', '70%']);
    expect(bars[3].style.animation).toContain('0.16s');
  });
});
