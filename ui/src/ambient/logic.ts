export type TriggerKind = 'cron' | 'file' | 'focus';

export interface AmbientTask {
  id: string;
  name: string;
  trigger_kind: TriggerKind | string;
  trigger_spec: string;
  action_spec: string;
  enabled: boolean;
  last_run_ts: number | null;
  runs_total: number;
}

export interface PatternSuggestion {
  id: string;
  proposed_name: string;
  trigger_kind: string;
  trigger_spec: string;
  category: string;
  verb: string;
  target_prefix: string | null;
  rationale: string;
}

export const TITLE = 'Ambient Tasks';
export const NEW_TASK_BUTTON = '+ New task';
export const EMPTY_TEXT = 'No ambient tasks yet. Create one to have the agent act on its own.';
export const SUGGESTIONS_TITLE = 'Suggested from your patterns ';
export const FROM_FEEDBACK = 'from feedback';
export const ADD_AS_AMBIENT = 'Add as ambient';
export const PATTERN_PROMPT_PREFIX = 'Run the pattern I usually do: ';
export const DIALOG_TITLE = 'New ambient task';
export const NAME_PLACEHOLDER = 'e.g. Daily standup email draft';
export const DEFAULT_PROMPT = 'Summarize what I did today.';
export const TRIGGER_KINDS: readonly TriggerKind[] = ['cron', 'file', 'focus'];

export const TRIGGER_INFO: Record<TriggerKind, { spec: string; placeholder: string; hint: string }> = {
  cron: { spec: '0 17 * * *', placeholder: 'min hour dom mon dow', hint: '5-field cron (min hour dom mon dow). Supports *, */n, a-b, a,b,c.' },
  file: { spec: '~/Downloads', placeholder: 'directory path', hint: 'Fires when a new file appears in this directory since the last run.' },
  focus: { spec: 'cursor', placeholder: 'app name substring', hint: "Fires when the foreground app's name contains this string (case-insensitive)." },
};

export const deletePrompt = (name: string) => `Delete ambient task "${name}"?`;

export function ageText(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

export function actionSummary(spec: string): string {
  let v: unknown;
  try {
    v = JSON.parse(spec);
  } catch {
    return spec.slice(0, 120);
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return spec.slice(0, 120);
  const o = v as Record<string, unknown>;
  if (o.kind === 'chat' && typeof o.prompt === 'string') return `Chat: "${o.prompt.slice(0, 90)}"`;
  if (o.kind === 'disk_check') return `Disk-full guard · threshold ${String(o.threshold_gb)}GB`;
  if (o.kind === 'hydrate_project') return 'Pre-fetch git status + last chat + failing tests';
  return `${typeof o.kind === 'string' && o.kind ? o.kind : 'custom'} action`;
}

export const newTaskId = (nowMs: number) => 'u_' + nowMs.toString(36);

export function chatAction(prompt: string): string {
  return JSON.stringify({ kind: 'chat', prompt });
}

// The dialog's task, or null when the name or the trigger text is blank.
export function buildNewTask(
  fields: { name: string; kind: TriggerKind; spec: string; prompt: string },
  nowMs: number,
): AmbientTask | null {
  const name = fields.name.trim();
  const spec = fields.spec.trim();
  if (!name || !spec) return null;
  return {
    id: newTaskId(nowMs),
    name,
    trigger_kind: fields.kind,
    trigger_spec: spec,
    action_spec: chatAction(fields.prompt.trim()),
    enabled: true,
    last_run_ts: null,
    runs_total: 0,
  };
}

export function suggestionTask(s: PatternSuggestion): AmbientTask {
  return {
    id: 'sug_' + s.id,
    name: s.proposed_name,
    trigger_kind: s.trigger_kind,
    trigger_spec: s.trigger_spec,
    action_spec: chatAction(`${PATTERN_PROMPT_PREFIX}${s.verb} ${s.category} ${s.target_prefix ?? ''}`),
    enabled: false,
    last_run_ts: null,
    runs_total: 0,
  };
}
