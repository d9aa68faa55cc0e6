// The digest model's instructions and the shape of its answer.

export const DIGEST_SYSTEM_PROMPT = [
  "You are Velmo's memory digest agent.",
  '',
  'INPUT: one round-trip (user message + assistant response).',
  'OUTPUT: strictly one JSON object matching the provided schema. No prose.',
  '',
  'Your job is fact extraction, not creative writing:',
  '- Extract entities the user or assistant referred to (tools/files/concepts/…)',
  '- Extract relations between entities that the messages assert or imply',
  '- Detect the user\'s intent (why they engaged) and outcome (was it resolved)',
  '- If the user expressed a principle/preference/stance on a topic, capture it',
  '- If a topic thread appears to be starting, opening a loose end, or closing one, flag it',
  '',
  'Rules:',
  '- NEVER invent entities not present in the turn',
  '- Prefer canonical short names (e.g. "nginx" not "the nginx service")',
  '- kind must be one of: tool | file | concept | person | project | command | service | library | error',
  '- Names in relations MUST refer to entities you also emitted in "mentions"',
  '- If nothing meaningful is extractable, emit {"mentions":[],"relations":[],"stance_signals":[]}',
  '- The gist is your one-sentence characterization (≤ 200 chars each)',
  '',
  'Return exactly one JSON object.',
].join('\n');

export const DIGEST_ENTITY_KINDS = ['tool', 'file', 'concept', 'person', 'project', 'command', 'service', 'library', 'error'] as const;
export const DIGEST_INTENTS = ['debug', 'build', 'learn', 'explore', 'review', 'chat'] as const;

const name80 = { type: 'string', minLength: 1, maxLength: 80 } as const;

export const DIGEST_JSON_SCHEMA = {
  $schema: 'http://json-schema.org/draft-07/schema#',
  type: 'object',
  additionalProperties: false,
  required: ['turn_gist', 'mentions', 'relations'],
  properties: {
    turn_gist: {
      type: 'string',
      maxLength: 200,
      description: 'One-sentence characterization of what this turn was about.',
    },
    user_gist: { type: 'string', maxLength: 200 },
    assistant_gist: { type: 'string', maxLength: 200 },
    intent: { type: 'string', enum: [...DIGEST_INTENTS] },
    outcome: { type: 'string', enum: ['resolved', 'ongoing', 'abandoned'] },
    mentions: {
      type: 'array',
      maxItems: 32,
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['name', 'kind'],
        properties: {
          name: name80,
          kind: { type: 'string', enum: [...DIGEST_ENTITY_KINDS] },
          role: { type: 'string', enum: ['subject', 'object', 'context', 'new_intro'] },
        },
      },
    },
    relations: {
      type: 'array',
      maxItems: 32,
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['from', 'rel', 'to'],
        properties: {
          from: name80,
          rel: { type: 'string', enum: ['uses', 'conflicts_with', 'depends_on', 'replaced_by'] },
          to: name80,
        },
      },
    },
    stance_signals: {
      type: 'array',
      maxItems: 8,
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['topic', 'position', 'polarity'],
        properties: {
          topic: name80,
          position: { type: 'string', minLength: 4, maxLength: 200 },
          polarity: { type: 'string', enum: ['reinforce', 'new', 'reverse'] },
        },
      },
    },
    topic_advances: {
      type: 'array',
      maxItems: 8,
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['topic', 'delta'],
        properties: {
          topic: name80,
          delta: { type: 'number', minimum: 0, maximum: 1 },
        },
      },
    },
    loose_end_hint: {
      type: ['object', 'null'],
      additionalProperties: false,
      properties: {
        action: { type: 'string', enum: ['open', 'close', 'supersede'] },
        topic: name80,
        gist: { type: 'string', maxLength: 200 },
      },
    },
  },
} as const;

export const DIGEST_RETRY_SUFFIX = 'IMPORTANT: return ONLY a JSON object matching the schema — no prose, no code fence.';

export const SESSION_SUMMARY_SYSTEM_PROMPT = [
  'You are summarizing a coding-agent conversation.',
  'Given the last 5 exchanges, produce ONE paragraph (~80 words) capturing:',
  '- What the user is trying to accomplish (the arc, not turn-by-turn)',
  '- Key decisions or constraints established',
  '- Any unresolved issues',
  'Return ONLY the paragraph, no preamble.',
].join('\n');

export const SELF_CRITIQUE_SYSTEM_PROMPT = [
  "You audit a coding-agent's last response against the user's memory.",
  "Given the assistant's response and a JSON dossier of relevant memory context",
  '(entities, past turns, user preferences), decide if the assistant either:',
  '  A) Contradicted a durable user preference or a note',
  '  B) Made a factual claim inconsistent with recorded past facts',
  '  C) Repeated a mistake the user previously flagged',
  'If YES to any, output ONE short sentence naming the issue.',
  'If NO, output exactly the string "OK" and nothing else.',
  'Never guess — only flag when the memory says so explicitly.',
  'Never comment on style, terseness, or subjective quality.',
].join('\n');
