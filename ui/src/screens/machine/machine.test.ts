import { describe, expect, it } from 'vitest';

import { formatBytes, formatLoad, formatMb, formatPct, formatUptime, killAnswerText, taskOutput, taskStarted } from './machine';
import { atEnd } from '../../lib/screenHooks';

describe('machine figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [5.5 * 1024 ** 4, '5.5 TB'],
    [-1, '—'],
    [Number.NaN, '—'],
    [null, '—'],
  ])('bytes %s -> %s', (n, text) => expect(formatBytes(n as number | null)).toBe(text));

  it('mebibyte figures, percentages, uptime and load', () => {
    expect(formatMb(16384)).toBe('16 GB');
    expect(formatPct(75)).toBe('75%');
    expect(formatPct(33.333)).toBe('33.3%');
    expect(formatPct(null)).toBe('—');
    expect(formatUptime(59)).toBe('0m');
    expect(formatUptime(3600 + 120)).toBe('1h 2m');
    expect(formatUptime(90061)).toBe('1d 1h 1m');
    expect(formatUptime(86400 + 60)).toBe('1d 0h 1m');
    expect(formatLoad({ load_avg_1m: 0.5, load_avg_5m: null, load_avg_15m: 2 })).toBe('0.50 · — · 2.00');
  });
});

describe('tasks and processes', () => {
  it('joins the two output tails with a mark only when there is standard error', () => {
    expect(taskOutput(null)).toBe('');
    expect(taskOutput({ stdout_tail: 'a\nb', stderr_tail: '' })).toBe('a\nb');
    expect(taskOutput({ stdout_tail: '', stderr_tail: 'bad' })).toBe('--- standard error ---\nbad');
    expect(taskOutput({ stdout_tail: 'a', stderr_tail: 'bad' })).toBe('a\n--- standard error ---\nbad');
  });

  it('reads the task start stamp and keeps anything else as it came', () => {
    expect(taskStarted('ts:0')).toBe(new Date(0).toLocaleString());
    expect(taskStarted('2024-03-01T12:00:00Z')).toBe('2024-03-01T12:00:00Z');
  });

  it("tells a stop that happened from one that did not, with the back end's reason", () => {
    expect(killAnswerText({ killed: true, pid: 7, signal_sent: 'SIGTERM' } as never)).toEqual({ ok: true, text: 'Process 7 stopped.' });
    expect(killAnswerText({ killed: false, pid: 7, reason: 'PID not owned by this agent session' })).toEqual({
      ok: false,
      text: 'PID not owned by this agent session',
    });
    expect(killAnswerText({ killed: false, pid: 7 }).ok).toBe(false);
  });

  it('follows a log only while the reader is at its end', () => {
    expect(atEnd({ scrollTop: 800, clientHeight: 200, scrollHeight: 1000 })).toBe(true);
    expect(atEnd({ scrollTop: 790, clientHeight: 200, scrollHeight: 1000 })).toBe(true);
    expect(atEnd({ scrollTop: 500, clientHeight: 200, scrollHeight: 1000 })).toBe(false);
  });
});
