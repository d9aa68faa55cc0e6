// The back end's named commands, for the command console: name, mode and the argument keys
// ("key:kind"; a "?" marks an optional key). Kinds: text, bool, int, num, list, record.

export type ArgKind = 'text' | 'bool' | 'int' | 'num' | 'list' | 'record';

export interface ArgSpec {
  key: string;
  optional: boolean;
  kind: ArgKind;
}

export interface CommandSpec {
  name: string;
  async: boolean;
  args: ArgSpec[];
}

const SYNC = false;
const ASYNC = true;

const TABLE: ReadonlyArray<readonly [string, boolean, readonly string[]]> = [
  ['orvu_show_overlay', SYNC, []],
  ['orvu_hide_overlay', SYNC, []],
  ['orvu_toggle_overlay', SYNC, []],
  ['perception_snapshot', SYNC, []],
  ['perception_set_foreground_enabled', SYNC, ['enabled:bool']],
  ['perception_set_watch_enabled', SYNC, ['enabled:bool']],
  ['perception_state', SYNC, []],
  ['orvu_set_killed', SYNC, ['killed:bool']],
  ['orvu_is_killed', SYNC, []],
  ['perception_recent_events', SYNC, ['limit?:int', 'kind?:text']],
  ['perception_recent_actions', SYNC, ['limit?:int']],
  ['perception_grant_scope', SYNC, ['grant:record']],
  ['perception_revoke_scope', SYNC, ['category:text']],
  ['perception_list_scopes', SYNC, []],
  ['ambient_list', SYNC, []],
  ['ambient_upsert', SYNC, ['task:record']],
  ['ambient_toggle', SYNC, ['id:text', 'enabled:bool']],
  ['ambient_delete', SYNC, ['id:text']],
  ['world_reingest_now', SYNC, []],
  ['world_set_enabled', SYNC, ['v:bool']],
  ['world_reset', SYNC, []],
  ['world_stats', SYNC, []],
  ['world_list_entities', SYNC, ['kind?:text', 'limit?:int', 'query?:text']],
  ['world_neighbors', SYNC, ['entityId:int', 'limit?:int']],
  ['world_resolve', SYNC, ['query:text', 'limit?:int']],
  ['orvu_ui_set_rate_limit', SYNC, ['maxPerMin:int']],
  ['orvu_ui_rate_limit_state', SYNC, []],
  ['orvu_open_app', SYNC, ['a:record']],
  ['orvu_run_command', SYNC, ['a:record']],
  ['orvu_file_move', SYNC, ['a:record']],
  ['orvu_file_delete', SYNC, ['a:record']],
  ['orvu_file_write', SYNC, ['a:record']],
  ['orvu_kill_process', SYNC, ['a:record']],
  ['orvu_service_control', SYNC, ['a:record']],
  ['orvu_reveal_in_folder', SYNC, ['path:text']],
  ['orvu_ui_click', SYNC, ['a:record']],
  ['orvu_ui_type', SYNC, ['a:record']],
  ['orvu_ui_select', SYNC, ['a:record']],
  ['orvu_ui_toggle', SYNC, ['a:record']],
  ['orvu_ui_get_bounds', SYNC, ['a:record']],
  ['orvu_highlight_bounds', SYNC, ['a:record']],
  ['orvu_ui_send_keys', SYNC, ['a:record']],
  ['app_bridge_snapshot', SYNC, []],
  ['planner_context', SYNC, ['includeAppBridge?:bool']],
  ['feedback_learned_preferences', SYNC, []],
  ['feedback_pattern_suggestions', SYNC, []],
  ['memory_open', SYNC, ['userId:text']],
  ['memory_ingest_turn', SYNC, ['turn:record', 'digest:record']],
  ['memory_note', SYNC, ['topic:text', 'content:text', 'kind?:text']],
  ['memory_session_summary', SYNC, ['sessionId:text']],
  ['memory_sweep', SYNC, []],
  ['memory_recall', SYNC, ['query:text', 'k?:int', 'sinceDays?:int']],
  ['memory_context_for', SYNC, ['query:text', 'k?:int']],
  ['memory_entity', SYNC, ['name:text', 'sinceDays?:int']],
  ['memory_find_related', SYNC, ['name:text', 'hops?:int']],
  ['memory_neighborhood', SYNC, ['name:text', 'hops?:int']],
  ['memory_anomalies', SYNC, ['threshold?:num', 'limit?:int']],
  ['memory_stance', SYNC, ['topicLabel:text']],
  ['memory_loose_ends', SYNC, ['matchText?:text', 'limit?:int']],
  ['memory_ambient_topics', SYNC, ['k?:int']],
  ['memory_recent', SYNC, ['range:text', 'surface?:text', 'k?:int']],
  ['memory_sessions_with_intent', SYNC, ['intent:text', 'range?:text']],
  ['memory_by_project', SYNC, ['projectId:text', 'k?:int']],
  ['memory_stats', SYNC, []],
  ['memory_forget', SYNC, ['name:text']],
  ['memory_rename_entity', SYNC, ['from:text', 'to:text']],
  ['memory_stats_at', SYNC, ['asOfMs:int']],
  ['memory_export_all', SYNC, []],
  ['memory_import_all', SYNC, ['payload:record']],
  ['memory_by_kind', SYNC, ['kind:text', 'projectId?:text', 'k?:int']],
  ['memory_store_embedding', SYNC, ['targetKind:text', 'targetId:int', 'vector:list']],
  ['memory_semantic_recall', SYNC, ['vector:list', 'k?:int', 'kind?:text']],
  ['memory_embedding_coverage', SYNC, []],
  ['memory_needs_embedding', SYNC, ['limit?:int']],
  ['memory_query', SYNC, ['sql:text', 'limit?:int']],
  ['memory_clusters', SYNC, ['minSize?:int']],
  ['memory_list_profiles', SYNC, []],
  ['memory_current_profile', SYNC, []],
  ['memory_switch_profile', SYNC, ['userId:text']],
  ['memory_set_pin', SYNC, ['name:text', 'pinned:bool']],
  ['memory_set_archived', SYNC, ['name:text', 'archived:bool']],
  ['memory_list_archived', SYNC, ['k?:int']],
  ['list_project_files', ASYNC, ['path:text', 'limit:int']],
  ['create_project_folder', ASYNC, ['name:text', 'path:text', 'template:text', 'gitInit:bool', 'commitMsg:text', 'stackHints:list']],
  ['git_init', ASYNC, ['path:text']],
  ['git_status', ASYNC, ['path:text']],
  ['git_create_branch', ASYNC, ['path:text', 'name:text']],
  ['git_commit', SYNC, ['path:text', 'message:text', 'amend:bool']],
  ['git_checkout', SYNC, ['path:text', 'refname:text']],
  ['git_push', SYNC, ['path:text']],
  ['git_pull', SYNC, ['path:text']],
  ['git_stage', SYNC, ['path:text', 'files:list']],
  ['git_unstage', SYNC, ['path:text', 'files:list']],
  ['git_branches', SYNC, ['path:text']],
  ['git_recent_commits', SYNC, ['path:text', 'limit:int']],
  ['allow_workspace_scope', ASYNC, ['path:text']],
  ['open_path_in_os', ASYNC, ['path:text']],
  ['run_safe_command', ASYNC, ['args:record']],
  ['local_plane_supports', SYNC, []],
  ['local_plane_system_info', SYNC, ['level?:text']],
  ['local_plane_allocate_port', SYNC, ['args:record']],
  ['local_plane_list_processes', SYNC, ['includeFinished?:bool']],
  ['local_plane_kill_process', SYNC, ['pid:int', 'signal?:text']],
  ['proc_registry_register', SYNC, ['pid:int', 'command:text', 'portBindings:list', 'sessionId:text']],
  ['proc_registry_mark_exited', SYNC, ['pid:int', 'exitCode:int']],
  ['local_bg_start', SYNC, ['command:text', 'cwd?:text', 'label?:text']],
  ['local_bg_check', SYNC, ['taskId:text', 'tailLines?:int']],
  ['local_bg_cancel', SYNC, ['taskId:text', 'signal?:text']],
  ['local_bg_list', SYNC, []],
  ['local_ops_health', SYNC, []],
  ['local_ops_disks', SYNC, []],
  ['local_ops_services', SYNC, []],
  ['local_ops_startup', SYNC, []],
  ['local_ops_logs', SYNC, []],
  ['local_ops_log_tail', SYNC, ['path:text', 'maxBytes?:int']],
  ['browser_fetch_local', SYNC, ['url:text']],
  ['web_search_local', SYNC, ['query:text', 'k?:int']],
  ['net_probe', SYNC, ['url:text']],
  ['llm_post_json', SYNC, ['args:record']],
  ['auth_start', SYNC, []],
  ['auth_complete', SYNC, ['code:text', 'verifier:text', 'deviceId:text']],
  ['auth_status', SYNC, []],
  ['auth_refresh_session', SYNC, []],
  ['auth_current_access_token', SYNC, []],
  ['auth_signout', SYNC, []],
  ['auth_try_implicit_bind', SYNC, []],
  ['auth_bind_from_uri', SYNC, ['uri:text']],
  ['auth_heartbeat_start', SYNC, []],
  ['read_velmo_token', SYNC, []],
  ['plugin_verify_manifest', SYNC, ['manifestBytes:list', 'signature:text']],
  ['ui_secret_get', SYNC, ['name:text']],
  ['ui_secret_set', SYNC, ['name:text', 'value?:text']],
];

function parseArg(spec: string): ArgSpec {
  const [left, kind] = spec.split(':');
  const optional = left.endsWith('?');
  return { key: optional ? left.slice(0, -1) : left, optional, kind: kind as ArgKind };
}

export const COMMANDS: readonly CommandSpec[] = TABLE.map(([name, async, args]) => ({
  name,
  async,
  args: args.map(parseArg),
}));

const EMPTY_BY_KIND: Record<ArgKind, unknown> = {
  text: '',
  bool: false,
  int: 0,
  num: 0,
  list: [],
  record: {},
};

// A starting argument object: every required key with an empty value of its kind.
export function argsTemplate(cmd: CommandSpec): string {
  const obj: Record<string, unknown> = {};
  for (const a of cmd.args) if (!a.optional) obj[a.key] = EMPTY_BY_KIND[a.kind];
  return JSON.stringify(obj, null, 2);
}

export function findCommand(name: string): CommandSpec | undefined {
  return COMMANDS.find((c) => c.name === name);
}
