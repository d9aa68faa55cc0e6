// Carries out the model's memory tool calls through the client's operations, mapping the tools'
// snake_case parameters to the commands' keys. The plan tools belong to the plan panel.
import * as client from './client';

export const UNKNOWN_MEMORY_TOOL = 'unknown memory tool';

type Args = Record<string, unknown>;
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' ? v : undefined);

const RUNNERS: Readonly<Record<string, (a: Args) => Promise<unknown>>> = {
  memory_recall: (a) => client.recall(str(a.query) ?? '', num(a.k), num(a.since_days)),
  memory_context_for: (a) => client.contextFor(str(a.query) ?? '', num(a.k)),
  memory_query: (a) => client.query(str(a.sql) ?? '', num(a.limit)),
  memory_note: (a) => client.note(str(a.topic) ?? '', str(a.content) ?? '', str(a.kind)),
  memory_entity: (a) => client.entity(str(a.name) ?? '', num(a.since_days)),
  memory_find_related: (a) => client.findRelated(str(a.name) ?? '', num(a.hops)),
  memory_stance: (a) => client.stance(str(a.topic_label) ?? ''),
  memory_loose_ends: (a) => client.looseEnds(str(a.match_text), num(a.limit)),
  memory_recent: (a) => client.recent(str(a.range) ?? 'today', str(a.surface), num(a.k)),
  memory_sessions_with_intent: (a) => client.sessionsWithIntent(str(a.intent) ?? '', str(a.range)),
  memory_ambient_topics: (a) => client.ambientTopics(num(a.k)),
};

export function isMemoryTool(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(RUNNERS, name);
}

// Runs one memory tool call; `args` is the parsed argument object or its JSON text.
export async function executeMemoryTool(name: string, args: Args | string | null | undefined): Promise<unknown> {
  const run = isMemoryTool(name) ? RUNNERS[name] : undefined;
  if (!run) throw `${UNKNOWN_MEMORY_TOOL}: ${name}`;
  let a: Args = {};
  if (typeof args === 'string') {
    const parsed: unknown = args.trim() ? JSON.parse(args) : {};
    a = parsed && typeof parsed === 'object' ? (parsed as Args) : {};
  } else if (args && typeof args === 'object') a = args;
  return run(a);
}
