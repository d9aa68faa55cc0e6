// The one entry point of memory for the rest of the interface: every client operation, the
// digest prompt and schema, and the model's memory tools.
export * from './client';
export { MEMORY_TOOL_SCHEMAS } from './schemas';
export { executeMemoryTool, isMemoryTool, UNKNOWN_MEMORY_TOOL } from './tools';
export { DIGEST_SYSTEM_PROMPT, DIGEST_JSON_SCHEMA } from '../digest/prompt';
