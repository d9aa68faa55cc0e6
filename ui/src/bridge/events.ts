// Events the back end sends to the pages.
export const MENU_IDS = [
  'settings', 'check_updates', 'sign_in', 'new_session', 'new_window', 'open_folder',
  'close_session', 'export_transcript', 'find', 'find_in_workspace', 'toggle_sidebar',
  'toggle_context_rail', 'zoom_in', 'zoom_out', 'actual_size', 'run_turn', 'cancel_turn',
  'approve_all', 'reject_all', 'switch_project', 'docs', 'release_notes', 'report_issue', 'open_logs',
] as const;

export const BACKEND_EVENTS: readonly string[] = [
  'orvu:foreground',
  'orvu:overlay-shown',
  'orvu:ambient-fire',
  'auth-callback',
  ...MENU_IDS.map((id) => `menu:${id}`),
];
