import { describe, expect, test } from 'vitest';

import { ambientPrompt } from './wiring';

describe('ambient tasks', () => {
  const task = (action_spec: unknown) => ({ id: 't', name: 'Daily Downloads summary', trigger_kind: 'cron', trigger_spec: '0 17 * * *', action_spec, enabled: true, last_run_ts: null, runs_total: 0 });

  test.each([
    [task('{"kind":"chat","prompt":"Summarize files added or modified in my Downloads folder today."}'), { prompt: 'Summarize files added or modified in my Downloads folder today.', name: 'Daily Downloads summary' }],
    [task('{"kind":"disk_check","threshold_gb":10}'), null],
    [task('{"kind":"chat","prompt":"   "}'), null],
    [task('{"kind":"chat"'), null],
    [task({ kind: 'chat', prompt: 'not a text spec' }), null],
    [null, null],
  ])('%j opens %j', (payload, want) => {
    expect(ambientPrompt(payload)).toEqual(want);
  });
});
