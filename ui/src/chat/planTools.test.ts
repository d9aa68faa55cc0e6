import { beforeEach, describe, expect, test, vi } from 'vitest';

import type * as PlanToolsModule from './planTools';
import type * as SessionsModule from './sessions';

let runPlanTool: typeof PlanToolsModule.runPlanTool;
let createSession: typeof SessionsModule.createSession;
let useSessions: typeof SessionsModule.useSessions;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  ({ runPlanTool } = await import('./planTools'));
  ({ createSession, useSessions } = await import('./sessions'));
});

const planOf = (sid: string) => useSessions.getState().plans[sid];

describe('plan tools', () => {
  test('a plan starts on its first step and each step done or skipped moves on to the next one to do', () => {
    const sid = createSession();
    const made = runPlanTool(sid, 'agent_plan_create', { title: 'T', goal: 'G', steps: ['one', 2, 'two', 'three'] });
    expect(made).toEqual({
      ok: true,
      steps: [
        { id: 's1', title: 'one', status: 'doing' },
        { id: 's2', title: 'two', status: 'todo' },
        { id: 's3', title: 'three', status: 'todo' },
      ],
    });
    runPlanTool(sid, 'agent_plan_update', { step_id: 's1', status: 'done', detail: 'ok' });
    runPlanTool(sid, 'agent_plan_update', { step_id: 's2', status: 'skipped' });
    expect(planOf(sid)?.steps.map((s) => [s.id, s.status, s.detail])).toEqual([
      ['s1', 'done', 'ok'],
      ['s2', 'skipped', undefined],
      ['s3', 'doing', undefined],
    ]);
  });

  test('a plan keeps at most 15 steps and needs two', () => {
    const sid = createSession();
    expect(() => runPlanTool(sid, 'agent_plan_create', { steps: ['only'] })).toThrow('a plan needs at least 2 steps');
    runPlanTool(sid, 'agent_plan_create', { steps: Array.from({ length: 20 }, (_, n) => `step ${n}`) });
    expect(planOf(sid)?.steps).toHaveLength(15);
  });

  test.each([
    ['no plan yet', false, { step_id: 's1', status: 'done' }, 'no plan in this chat'],
    ['an unknown status', true, { step_id: 's1', status: 'finished' }, 'unknown status: finished'],
    ['an unknown step', true, { step_id: 's9', status: 'done' }, 'unknown step: s9'],
  ])('an update with %s is refused and changes nothing', (_, withPlan, args, error) => {
    const sid = createSession();
    if (withPlan) runPlanTool(sid, 'agent_plan_create', { steps: ['a', 'b'] });
    const before = planOf(sid);
    expect(() => runPlanTool(sid, 'agent_plan_update', args)).toThrow(error);
    expect(planOf(sid)).toEqual(before);
  });
});
