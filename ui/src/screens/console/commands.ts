// The back end's named commands, for the command console: name, mode and the argument keys
// ("key:kind"; a "?" marks an optional key). Kinds: text, bool, int, num, list, record.
import { COMMAND_LIST } from './command-list';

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

// The argument keys of the commands that take any (the names and modes come from the back end's
// table, in command-list.ts).
const ARGS: Readonly<Record<string, readonly string[]>> = {
  perception_set_foreground_enabled: ['enabled:bool'],
  perception_set_watch_enabled: ['enabled:bool'],
  orvu_set_killed: ['killed:bool'],
  perception_recent_events: ['limit?:int', 'kind?:text'],
  perception_recent_actions: ['limit?:int'],
  perception_grant_scope: ['grant:record'],
  perception_revoke_scope: ['category:text'],
  ambient_upsert: ['task:record'],
  ambient_toggle: ['id:text', 'enabled:bool'],
  ambient_delete: ['id:text'],
  world_set_enabled: ['v:bool'],
  world_list_entities: ['kind?:text', 'limit?:int', 'query?:text'],
  world_neighbors: ['entityId:int', 'limit?:int'],
  world_resolve: ['query:text', 'limit?:int'],
  orvu_ui_set_rate_limit: ['maxPerMin:int'],
  orvu_open_app: ['a:record'],
  orvu_run_command: ['a:record'],
  orvu_file_move: ['a:record'],
  orvu_file_delete: ['a:record'],
  orvu_file_write: ['a:record'],
  orvu_file_undo: ['a:record'],
  orvu_kill_process: ['a:record'],
  orvu_service_control: ['a:record'],
  orvu_reveal_in_folder: ['path:text'],
  orvu_ui_click: ['a:record'],
  orvu_ui_type: ['a:record'],
  orvu_ui_select: ['a:record'],
  orvu_ui_toggle: ['a:record'],
  orvu_ui_get_bounds: ['a:record'],
  orvu_highlight_bounds: ['a:record'],
  orvu_ui_send_keys: ['a:record'],
  planner_context: ['includeAppBridge?:bool'],
  memory_open: ['userId:text'],
  memory_ingest_turn: ['turn:record', 'digest:record'],
  memory_note: ['topic:text', 'content:text', 'kind?:text'],
  memory_session_summary: ['sessionId:text'],
  memory_recall: ['query:text', 'k?:int', 'sinceDays?:int'],
  memory_context_for: ['query:text', 'k?:int'],
  memory_entity: ['name:text', 'sinceDays?:int'],
  memory_find_related: ['name:text', 'hops?:int'],
  memory_neighborhood: ['name:text', 'hops?:int'],
  memory_anomalies: ['threshold?:num', 'limit?:int'],
  memory_stance: ['topicLabel:text'],
  memory_loose_ends: ['matchText?:text', 'limit?:int'],
  memory_ambient_topics: ['k?:int'],
  memory_recent: ['range:text', 'surface?:text', 'k?:int'],
  memory_sessions_with_intent: ['intent:text', 'range?:text'],
  memory_by_project: ['projectId:text', 'k?:int'],
  memory_forget: ['name:text'],
  memory_forget_turn: ['sessionId:text', 'ts:text'],
  memory_rename_entity: ['from:text', 'to:text'],
  memory_stats_at: ['asOfMs:int'],
  memory_import_all: ['payload:record'],
  memory_by_kind: ['kind:text', 'projectId?:text', 'k?:int'],
  memory_store_embedding: ['targetKind:text', 'targetId:int', 'vector:list'],
  memory_semantic_recall: ['vector:list', 'k?:int', 'kind?:text'],
  memory_needs_embedding: ['limit?:int'],
  memory_query: ['sql:text', 'limit?:int'],
  memory_clusters: ['minSize?:int'],
  memory_switch_profile: ['userId:text'],
  memory_set_pin: ['name:text', 'pinned:bool'],
  memory_set_archived: ['name:text', 'archived:bool'],
  memory_list_archived: ['k?:int'],
  list_project_files: ['path:text', 'limit:int'],
  create_project_folder: ['name:text', 'path:text', 'template:text', 'gitInit:bool', 'commitMsg:text', 'stackHints:list'],
  git_init: ['path:text'],
  git_status: ['path:text'],
  git_create_branch: ['path:text', 'name:text'],
  git_commit: ['path:text', 'message:text', 'amend:bool'],
  git_checkout: ['path:text', 'refname:text'],
  git_push: ['path:text'],
  git_pull: ['path:text'],
  git_stage: ['path:text', 'files:list'],
  git_unstage: ['path:text', 'files:list'],
  git_branches: ['path:text'],
  git_recent_commits: ['path:text', 'limit:int'],
  allow_workspace_scope: ['path:text'],
  open_path_in_os: ['path:text'],
  run_safe_command: ['args:record'],
  local_plane_system_info: ['level?:text'],
  local_plane_allocate_port: ['args:record'],
  local_plane_list_processes: ['includeFinished?:bool'],
  local_plane_kill_process: ['pid:int', 'signal?:text'],
  proc_registry_register: ['pid:int', 'command:text', 'portBindings:list', 'sessionId:text'],
  proc_registry_mark_exited: ['pid:int', 'exitCode:int'],
  local_bg_start: ['command:text', 'cwd?:text', 'label?:text'],
  local_bg_check: ['taskId:text', 'tailLines?:int'],
  local_bg_cancel: ['taskId:text', 'signal?:text'],
  local_ops_log_tail: ['path:text', 'maxBytes?:int'],
  browser_fetch_local: ['url:text'],
  web_search_local: ['query:text', 'k?:int'],
  net_probe: ['url:text'],
  llm_post_json: ['args:record'],
  llm_stream_open: ['id:text', 'url:text', 'headers?:record', 'body:text'],
  llm_stream_cancel: ['id:text'],
  auth_complete: ['code:text', 'verifier:text', 'deviceId:text'],
  auth_bind_from_uri: ['uri:text'],
  plugin_verify_manifest: ['manifestBytes:list', 'signature:text'],
  ui_secret_get: ['name:text'],
  ui_secret_set: ['name:text', 'value?:text'],
};

function parseArg(spec: string): ArgSpec {
  const [left, kind] = spec.split(':');
  const optional = left.endsWith('?');
  return { key: optional ? left.slice(0, -1) : left, optional, kind: kind as ArgKind };
}

export const COMMANDS: readonly CommandSpec[] = COMMAND_LIST.map(([name, async]) => ({
  name,
  async,
  args: (ARGS[name] ?? []).map(parseArg),
}));

// Commands named in ARGS that the back end does not have (a renamed or removed command).
export function unknownArgEntries(): string[] {
  const known = new Set(COMMAND_LIST.map(([name]) => name));
  return Object.keys(ARGS).filter((name) => !known.has(name));
}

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
