// The function tools offered to the chat model for memory queries and plans. Parameter names are
// snake_case; `executeMemoryTool` maps them to the commands' camelCase keys.

type Schema = Record<string, unknown>;
interface Tool {
  type: 'function';
  function: { name: string; description: string; parameters: Schema };
}

const KEYWORDS = { type: 'string', description: 'Keywords to match.' };
const int = (minimum: number, maximum: number, dflt?: number): Schema =>
  dflt === undefined ? { type: 'integer', minimum, maximum } : { type: 'integer', minimum, maximum, default: dflt };
const obj = (properties: Record<string, Schema>, required: string[] = []): Schema => ({ type: 'object', properties, required });
const tool = (name: string, description: string, parameters: Schema): Tool => ({ type: 'function', function: { name, description, parameters } });

export const MEMORY_TOOL_SCHEMAS: ReadonlyArray<Tool> = Object.freeze([
  tool(
    'memory_recall',
    "Full-text search across your past turns, entities you've discussed, and topic threads. Use when the user references something they said before, or when a term feels familiar.",
    obj({ query: KEYWORDS, k: int(1, 20, 5), since_days: int(1, 365, 90) }, ['query']),
  ),
  tool(
    'memory_context_for',
    'One-shot rich context bundle for a query — combines recall (turns/entities/topics) + current warm ambient topics + open loose ends matching the query + SAG anomaly edges. Prefer this over calling memory_recall + memory_ambient_topics + memory_loose_ends separately.',
    obj({ query: KEYWORDS, k: int(1, 20, 5) }, ['query']),
  ),
  tool(
    'memory_query',
    "Run a read-only SQL query against your memory (SELECT / WITH only). Tables: turn, entity, topic, edge, stance, loose_end. Use this for structured analytics that other tools don't cover — e.g. 'top 20 entities by exposure', 'edges with high posterior grouped by rel', 'turns per week for last 3 months'. LIMIT is auto-added if missing (default 200, max 1000). Read-only: any write / DDL / PRAGMA is rejected.",
    obj({ sql: { type: 'string', description: 'A single SELECT (or WITH...SELECT) statement.' }, limit: int(1, 1000, 200) }, ['sql']),
  ),
  tool(
    'agent_plan_create',
    'Create a numbered plan for a multi-step task. Use ONLY when the user asks for a plan or when a task clearly spans 3+ distinct steps. The plan appears in a side panel and the model can mark steps done later. Do NOT create a plan for single-turn tasks.',
    obj(
      {
        title: { type: 'string', description: 'One-line plan title.' },
        goal: { type: 'string', description: "The outcome we're trying to reach." },
        steps: {
          type: 'array',
          items: { type: 'string' },
          minItems: 2,
          maxItems: 15,
          description: '3-10 concrete step titles. Each should be one action.',
        },
      },
      ['title', 'goal', 'steps'],
    ),
  ),
  tool(
    'agent_plan_update',
    "Mark a plan step as done (or skipped/doing). Auto-advances the next step to 'doing'.",
    obj(
      {
        step_id: { type: 'string', description: 'The step id from agent_plan_create.' },
        status: { type: 'string', enum: ['todo', 'doing', 'done', 'skipped'] },
        detail: { type: 'string', description: 'Optional short note about outcome.' },
      },
      ['step_id', 'status'],
    ),
  ),
  tool(
    'memory_note',
    "Write a durable note to the user's memory. Use ONLY for lasting insights you should remember across sessions: user preferences (they use pnpm, not npm), constraints (this project targets Windows only), decisions (chose SQLite over Postgres), or corrections (user clarified X). Do NOT log the current turn — the digest handles that. Do NOT log ephemeral state.",
    obj(
      {
        topic: { type: 'string', description: "Short topic slug, e.g. 'user_prefers_pnpm' or 'nginx_tls_setup'." },
        content: { type: 'string', description: '1-3 sentences of durable knowledge worth remembering.' },
        kind: { type: 'string', description: "Optional entity kind: 'note' (default), 'decision', 'preference', 'constraint'." },
      },
      ['topic', 'content'],
    ),
  ),
  tool(
    'memory_entity',
    'Fetch full dossier for one named entity (tool / file / concept / person / project / service / library / error): outgoing relations, recent mention turns, involved topics. Use when the user mentions a specific thing.',
    obj({ name: { type: 'string' }, since_days: int(1, 365, 90) }, ['name']),
  ),
  tool(
    'memory_find_related',
    'Walk the memory graph from one named entity: what it connects to (downstream and upstream) within the given number of hops. Use to see what else a change to it may touch.',
    obj({ name: { type: 'string' }, hops: int(1, 3, 2) }, ['name']),
  ),
  tool(
    'memory_stance',
    "Retrieve the user's declared position on a topic + strength + last 3 pieces of evidence. Use before recommending anything that might conflict with a known preference.",
    obj({ topic_label: { type: 'string' } }, ['topic_label']),
  ),
  tool(
    'memory_loose_ends',
    "List dormant topics the user hasn't wrapped up (default: most dormant first). Use when the current conversation might touch one so you can offer to close it.",
    obj({ match_text: { type: 'string' }, limit: int(1, 20, 5) }),
  ),
  tool(
    'memory_recent',
    "Chronological recent turns for a time range, optionally for one surface. Use for questions like 'what did we do earlier today' or 'last week'.",
    obj(
      {
        range: { type: 'string', enum: ['today', '1w', '1m', '3m'], default: 'today' },
        surface: { type: 'string', enum: ['chat', 'cowork', 'research', 'education', 'atelier', 'intel', 'sentience', 'cli'] },
        k: int(1, 30, 10),
      },
      ['range'],
    ),
  ),
  tool(
    'memory_sessions_with_intent',
    'Sessions whose turns had the given intent within a time range, one rollup per session. Use to find, e.g., earlier debugging sessions.',
    obj(
      {
        intent: { type: 'string', enum: ['debug', 'build', 'learn', 'explore', 'review', 'chat'] },
        range: { type: 'string', enum: ['1w', '1m', '3m'], default: '1m' },
      },
      ['intent'],
    ),
  ),
  tool(
    'memory_ambient_topics',
    'Topics that are currently warm (high ambient score, recently advanced): what the user has been preoccupied with lately.',
    obj({ k: int(1, 20, 5) }),
  ),
]);
