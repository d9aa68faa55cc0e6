#pragma once
// The back end's 132 command names and the eight asynchronous ones.
#include <array>
#include <string_view>

namespace velmo::testing {

inline constexpr std::array<std::string_view, 132> kAllCommandNames = {
    "orvu_show_overlay", "orvu_hide_overlay", "orvu_toggle_overlay",
    "perception_snapshot", "perception_set_foreground_enabled", "perception_set_watch_enabled",
    "perception_state", "orvu_set_killed", "orvu_is_killed", "perception_recent_events",
    "perception_recent_actions", "perception_grant_scope", "perception_revoke_scope",
    "perception_list_scopes", "ambient_list", "ambient_upsert", "ambient_toggle", "ambient_delete",
    "world_reingest_now", "world_set_enabled", "world_reset", "world_stats", "world_list_entities",
    "world_neighbors", "world_resolve",
    "orvu_ui_set_rate_limit", "orvu_ui_rate_limit_state", "orvu_open_app", "orvu_run_command",
    "orvu_file_move", "orvu_file_delete", "orvu_file_write", "orvu_kill_process", "orvu_service_control",
    "orvu_reveal_in_folder", "orvu_ui_click", "orvu_ui_type", "orvu_ui_select", "orvu_ui_toggle",
    "orvu_ui_get_bounds", "orvu_highlight_bounds", "orvu_ui_send_keys", "app_bridge_snapshot",
    "planner_context", "feedback_learned_preferences", "feedback_pattern_suggestions",
    "memory_open", "memory_ingest_turn", "memory_note", "memory_session_summary", "memory_sweep",
    "memory_recall", "memory_context_for", "memory_entity", "memory_find_related", "memory_neighborhood",
    "memory_anomalies", "memory_stance", "memory_loose_ends", "memory_ambient_topics", "memory_recent",
    "memory_sessions_with_intent", "memory_by_project", "memory_stats",
    "memory_forget", "memory_rename_entity", "memory_stats_at", "memory_export_all", "memory_import_all",
    "memory_by_kind", "memory_store_embedding", "memory_semantic_recall", "memory_embedding_coverage",
    "memory_needs_embedding", "memory_query", "memory_clusters", "memory_list_profiles",
    "memory_current_profile", "memory_switch_profile", "memory_set_pin", "memory_set_archived",
    "memory_list_archived",
    "list_project_files", "create_project_folder", "git_init", "git_status", "git_create_branch",
    "git_commit", "git_checkout", "git_push", "git_pull", "git_stage", "git_unstage", "git_branches",
    "git_recent_commits", "allow_workspace_scope", "open_path_in_os", "run_safe_command",
    "local_plane_supports", "local_plane_system_info", "local_plane_allocate_port",
    "local_plane_list_processes", "local_plane_kill_process", "proc_registry_register",
    "proc_registry_mark_exited", "local_bg_start", "local_bg_check", "local_bg_cancel", "local_bg_list",
    "local_ops_health", "local_ops_disks", "local_ops_services", "local_ops_startup", "local_ops_logs",
    "local_ops_log_tail", "browser_fetch_local", "web_search_local", "net_probe", "llm_post_json",
    "auth_start", "auth_complete", "auth_status", "auth_refresh_session", "auth_current_access_token",
    "auth_signout", "auth_try_implicit_bind", "auth_bind_from_uri", "auth_heartbeat_start",
    "read_velmo_token",
    "plugin_verify_manifest", "ui_secret_get", "ui_secret_set",
};

inline constexpr std::array<std::string_view, 8> kAsyncCommandNames = {
    "git_init", "git_status", "git_create_branch", "list_project_files", "create_project_folder",
    "run_safe_command", "open_path_in_os", "allow_workspace_scope",
};

}  // namespace velmo::testing
