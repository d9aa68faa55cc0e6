import { describe, expect, it } from 'vitest';

import { countdownText, okAnswer } from './logic';
import { errorText } from './errorText';

describe('screen helpers', () => {
  it('treats an {ok: false} answer as the failure it is, with its own text', () => {
    expect(() => okAnswer({ ok: false, error: 'entity not found: x' })).toThrow('entity not found: x');
    expect(() => okAnswer({ ok: false })).toThrow('refused');
    for (const v of [{ ok: true }, null, [], 3, { rows: [] }]) expect(okAnswer(v)).toBe(v);
    expect(errorText('memory error: disk full')).toBe('memory error: disk full');
    expect(errorText(new Error('boom'))).toBe('boom');
  });

  it.each([
    [0, 'expired'],
    [-5, 'expired'],
    [NaN, 'expired'],
    [999, '0:00'],
    [61_000, '1:01'],
    [3_600_000, '1:00:00'],
    [8 * 3_600_000 - 1, '7:59:59'],
  ])('%i ms left reads %s', (ms, text) => expect(countdownText(ms)).toBe(text));
});
