// World model, feedback learner, app bridge and planner context, reached only from the native shell.
import { invoke, isNativeShell, type InvokeArgs } from '../bridge';

export const NATIVE_ONLY_SUFFIX = ' requires the native desktop shell';
export const DEFAULT_ENTITY_LIMIT = 80;
export const DEFAULT_RESOLVE_LIMIT = 8;
export const DEFAULT_NEIGHBOR_LIMIT = 20;

// Keys whose value is undefined are left out so the back end applies its own default.
function defined(args: Record<string, unknown>): InvokeArgs {
  const out: InvokeArgs = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

async function bridgeInvoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (!isNativeShell()) throw new Error(cmd + NATIVE_ONLY_SUFFIX);
  return (args === undefined ? invoke(cmd) : invoke(cmd, defined(args))) as Promise<T>;
}

export const worldStats = <T = unknown>() => bridgeInvoke<T>('world_stats');
export const worldListEntities = <T = unknown>(kind?: string, limit: number = DEFAULT_ENTITY_LIMIT, query?: string) =>
  bridgeInvoke<T>('world_list_entities', { kind, limit, query });
export const worldResolve = <T = unknown>(query: string, limit: number = DEFAULT_RESOLVE_LIMIT) =>
  bridgeInvoke<T>('world_resolve', { query, limit });
export const worldNeighbors = <T = unknown>(entityId: string, limit: number = DEFAULT_NEIGHBOR_LIMIT) =>
  bridgeInvoke<T>('world_neighbors', { entityId, limit });
export const worldReingestNow = <T = unknown>() => bridgeInvoke<T>('world_reingest_now');
export const worldSetEnabled = <T = unknown>(v: boolean) => bridgeInvoke<T>('world_set_enabled', { v });
export const worldReset = <T = unknown>() => bridgeInvoke<T>('world_reset');
export const feedbackLearnedPreferences = <T = unknown>() => bridgeInvoke<T>('feedback_learned_preferences');
export const feedbackPatternSuggestions = <T = unknown>() => bridgeInvoke<T>('feedback_pattern_suggestions');
export const appBridgeSnapshot = <T = unknown>() => bridgeInvoke<T>('app_bridge_snapshot');
export const plannerContext = <T = unknown>(includeAppBridge = false) =>
  bridgeInvoke<T>('planner_context', { includeAppBridge });
