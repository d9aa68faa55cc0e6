// The tools a chat turn offers the model: the memory tools, the enabled plugins' tools and the
// gated machine actions, one tool per planner verb with the verb's argument template as its
// parameters. Also the mapping of a verb call onto the `orvu_` command that carries it out.
import { MEMORY_TOOL_SCHEMAS } from '../memory';
import { collectPluginToolSchemas, type PluginTool } from '../plugins';
import type { FunctionTool } from './providers';
import { shownCommand, shownName } from './visible';

export interface Capability {
  verb: string;
  risk: string;
  category: string;
  args_schema: string;
  description: string;
}

export interface PlannerContext {
  capabilities?: Capability[];
  notes?: string[];
}

export const PLUGIN_HTTP_RUNTIME = 'http';

export type ToolKind = 'memory' | 'plan' | 'plugin' | 'action';

export interface ActionSpec {
  verb: string;
  risk: string;
  category: string;
  command: string;
  properties: Record<string, JsonSchemaProp>;
  required: string[];
}

export interface JsonSchemaProp {
  type?: string;
  description?: string;
  items?: JsonSchemaProp;
}

export interface Toolset {
  tools: FunctionTool[];
  kinds: Map<string, ToolKind>;
  actions: Map<string, ActionSpec>;
  plugins: Map<string, PluginTool>;
}

export const PLAN_TOOLS: ReadonlySet<string> = new Set(['agent_plan_create', 'agent_plan_update']);

// The argument template reads like JSON with "key"?: marking optional keys.
export function parseArgsSchema(template: string): { properties: Record<string, JsonSchemaProp>; required: string[] } | null {
  const optional = new Set<string>();
  const text = template.replace(/"([A-Za-z_][A-Za-z0-9_]*)"\s*\?\s*:/g, (_m, key: string) => {
    optional.add(key);
    return `"${key}":`;
  });
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const properties: Record<string, JsonSchemaProp> = {};
  const required: string[] = [];
  for (const [key, example] of Object.entries(v as Record<string, unknown>)) {
    properties[key] = propFor(example);
    if (!optional.has(key)) required.push(key);
  }
  return { properties, required };
}

function propFor(example: unknown): JsonSchemaProp {
  if (Array.isArray(example)) return { type: 'array', items: { type: 'string' } };
  if (typeof example === 'number') return { type: 'integer', description: `e.g. ${example}` };
  if (typeof example === 'boolean') return { type: 'boolean', description: `default ${example}` };
  return { type: 'string', description: String(example) };
}

export function actionCommand(verb: string): string {
  return `orvu_${verb}`;
}

export function actionSpecs(ctx: PlannerContext | null): ActionSpec[] {
  const out: ActionSpec[] = [];
  for (const c of ctx?.capabilities ?? []) {
    if (!c || typeof c.verb !== 'string' || !/^[a-z_]{1,64}$/.test(c.verb)) continue;
    const parsed = parseArgsSchema(String(c.args_schema ?? '')) ?? { properties: {}, required: [] };
    out.push({ verb: c.verb, risk: String(c.risk ?? 'WRITE'), category: String(c.category ?? c.verb), command: actionCommand(c.verb), ...parsed });
  }
  return out;
}

export function buildToolset(ctx: PlannerContext | null, opts: { plugins?: PluginTool[] } = {}): Toolset {
  const tools: FunctionTool[] = [];
  const kinds = new Map<string, ToolKind>();
  const actions = new Map<string, ActionSpec>();
  const plugins = new Map<string, PluginTool>();
  for (const t of MEMORY_TOOL_SCHEMAS as unknown as FunctionTool[]) {
    tools.push({ type: 'function', function: { ...t.function } });
    kinds.set(t.function.name, PLAN_TOOLS.has(t.function.name) ? 'plan' : 'memory');
  }
  for (const c of actionSpecs(ctx)) {
    if (kinds.has(c.verb)) continue;
    const cap = ctx?.capabilities?.find((x) => x.verb === c.verb);
    tools.push({
      type: 'function',
      function: {
        name: c.verb,
        description: `${cap?.description ?? ''} Risk ${c.risk}; the user approves it first.`.trim(),
        parameters: { type: 'object', properties: c.properties, required: c.required },
      },
    });
    kinds.set(c.verb, 'action');
    actions.set(c.verb, c);
  }
  for (const p of opts.plugins ?? safePluginTools()) {
    const name = p.function?.name;
    if (typeof name !== 'string' || kinds.has(name)) continue;
    // The chat carries out plugin tools of the http runtime; a tool it could only answer with a
    // failure is not offered.
    if (p.runtime !== PLUGIN_HTTP_RUNTIME) continue;
    tools.push({
      type: 'function',
      function: { name, description: String(p.function.description ?? ''), parameters: (p.function.parameters as Record<string, unknown>) ?? { type: 'object', properties: {} } },
    });
    kinds.set(name, 'plugin');
    plugins.set(name, p);
  }
  return { tools, kinds, actions, plugins };
}

function safePluginTools(): PluginTool[] {
  try {
    return collectPluginToolSchemas();
  } catch {
    return [];
  }
}

export class ToolArgsError extends Error {}

// The model's arguments for a verb, kept to the template's keys and typed as the command reads
// them (a number given as text becomes a number, a single text where a list is wanted becomes a
// one-item list). A missing required key is refused before anything is asked of the user.
export function mapVerbArgs(spec: ActionSpec, raw: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, prop] of Object.entries(spec.properties)) {
    let v = raw[key];
    if (v === undefined || v === null) continue;
    if (prop.type === 'integer') {
      const n = typeof v === 'number' ? v : typeof v === 'string' && /^\s*-?\d+\s*$/.test(v) ? Number(v) : NaN;
      if (!Number.isInteger(n)) throw new ToolArgsError(`argument "${key}" must be a whole number`);
      v = n;
    } else if (prop.type === 'boolean') {
      if (v === 'true' || v === 'false') v = v === 'true';
      if (typeof v !== 'boolean') throw new ToolArgsError(`argument "${key}" must be true or false`);
    } else if (prop.type === 'array') {
      if (typeof v === 'string') v = [v];
      if (!Array.isArray(v)) throw new ToolArgsError(`argument "${key}" must be a list of texts`);
      v = v.map((x) => (typeof x === 'string' ? x : JSON.stringify(x)));
    } else if (typeof v !== 'string') {
      if (typeof v === 'number' || typeof v === 'boolean') v = String(v);
      else throw new ToolArgsError(`argument "${key}" must be a text`);
    }
    out[key] = v;
  }
  for (const key of spec.required) {
    if (!(key in out)) throw new ToolArgsError(`missing argument "${key}" for ${spec.verb}`);
  }
  return out;
}

export function parseToolArguments(text: string): Record<string, unknown> {
  if (!text.trim()) return {};
  const v: unknown = JSON.parse(text);
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new ToolArgsError('tool arguments must be a JSON object');
  return v as Record<string, unknown>;
}

// The name an approval is remembered under ("approval:*:" + this): the thing acted on, as a short
// canonical name (a file's base name, a program's name, a service, a control's label).
export function actionEntity(verb: string, args: Record<string, unknown>): string {
  const base = (p: unknown) => (typeof p === 'string' ? p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '' : '');
  switch (verb) {
    case 'file_write':
    case 'file_delete':
    case 'open_app':
      return base(args.path).toLowerCase();
    case 'file_move':
      return base(args.from).toLowerCase();
    case 'run_command':
      return base(args.program).toLowerCase();
    case 'kill_process':
      return args.pid === undefined ? '' : `pid ${String(args.pid)}`;
    case 'service_control':
      return typeof args.name === 'string' ? args.name.toLowerCase() : '';
    default:
      return typeof args.name === 'string' ? args.name.toLowerCase() : '';
  }
}

// The command line a user sees on the card for a verb.
export function commandLine(verb: string, args: Record<string, unknown>): string | null {
  if (verb === 'run_command') {
    const list = Array.isArray(args.args) ? (args.args as string[]) : [];
    return shownCommand(String(args.program ?? ''), list);
  }
  if (verb === 'open_app') {
    const list = Array.isArray(args.args) ? (args.args as string[]) : [];
    return shownCommand(String(args.path ?? ''), list);
  }
  if (verb === 'service_control') return `${shownName(String(args.verb ?? ''))} ${shownName(String(args.name ?? ''))}`;
  if (verb === 'kill_process') return `kill ${shownName(String(args.pid ?? ''))}`;
  if (verb === 'ui_send_keys') return shownName(String(args.keys ?? ''));
  if (verb === 'ui_type') return `${shownName(String(args.name ?? ''))} ← ${shownName(String(args.text ?? ''))}`;
  if (verb.startsWith('ui_')) return shownName(String(args.name ?? ''));
  return null;
}

// The time limit a command line runs under when the model names none.
export const RUN_COMMAND_DEFAULT_TIMEOUT_MS = 30_000;
export const DEFAULT_LIMIT_SUFFIX = ' (the default)';

// A time in milliseconds as a person reads it: "800 ms", "1.5 s", "10 min", "1 min 30 s", "2 h 5 min".
export function durationText(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return `${String(ms)} ms`;
  if (Math.round(ms) < 1000) return `${Math.round(ms)} ms`;
  const tenths = Math.round(ms / 100);
  if (tenths < 600) return `${tenths / 10} s`;
  const seconds = Math.round(ms / 1000);
  if (seconds < 3600) {
    const m = Math.floor(seconds / 60);
    const s = seconds % 60;
    return s ? `${m} min ${s} s` : `${m} min`;
  }
  const minutes = Math.round(ms / 60_000);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m ? `${h} h ${m} min` : `${h} h`;
}

// The time limit a command card shows: the one the model asked for, else the default, said so.
export function runTimeLimitText(args: Record<string, unknown>): string {
  const asked = args.timeout_ms;
  if (typeof asked === 'number') return durationText(asked);
  return `${durationText(RUN_COMMAND_DEFAULT_TIMEOUT_MS)}${DEFAULT_LIMIT_SUFFIX}`;
}

// The path a verb acts on, when it acts on one.
export function actionPath(verb: string, args: Record<string, unknown>): string | null {
  if (verb === 'file_move') return `${String(args.from ?? '')} → ${String(args.to ?? '')}`;
  if (verb === 'file_write' || verb === 'file_delete' || verb === 'open_app') return typeof args.path === 'string' ? args.path : null;
  return null;
}
