// Plan tools: the plan the model keeps for the chat, created once and advanced step by step.
import { setPlan, useSessions, type Plan } from './sessions';

export function runPlanTool(sessionId: string, name: string, args: Record<string, unknown>): unknown {
  if (name === 'agent_plan_create') {
    const steps = Array.isArray(args.steps) ? args.steps.filter((s): s is string => typeof s === 'string').slice(0, 15) : [];
    if (steps.length < 2) throw 'a plan needs at least 2 steps';
    const plan: Plan = {
      title: String(args.title ?? ''),
      goal: String(args.goal ?? ''),
      steps: steps.map((title, n) => ({ id: `s${n + 1}`, title, status: n === 0 ? 'doing' : 'todo' })),
    };
    setPlan(sessionId, plan);
    return { ok: true, steps: plan.steps.map(({ id, title, status }) => ({ id, title, status })) };
  }
  const plan = useSessions.getState().plans[sessionId];
  if (!plan) throw 'no plan in this chat';
  const stepId = String(args.step_id ?? '');
  const status = String(args.status ?? '');
  if (!['todo', 'doing', 'done', 'skipped'].includes(status)) throw `unknown status: ${status}`;
  const at = plan.steps.findIndex((s) => s.id === stepId);
  if (at < 0) throw `unknown step: ${stepId}`;
  const steps = plan.steps.map((s, n) => (n === at ? { ...s, status: status as Plan['steps'][number]['status'], detail: typeof args.detail === 'string' ? args.detail : s.detail } : s));
  if (status === 'done' || status === 'skipped') {
    const next = steps.findIndex((s, n) => n > at && s.status === 'todo');
    if (next >= 0) steps[next] = { ...steps[next], status: 'doing' };
  }
  setPlan(sessionId, { ...plan, steps });
  return { ok: true, steps: steps.map(({ id, title, status: st }) => ({ id, title, status: st })) };
}
