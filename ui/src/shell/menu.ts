// What each item of the application menu does. The back end forwards every choice as the event
// "menu:<id>"; the conversation items belong to the Chat screen, which listens for them itself —
// the frame only brings Chat to the front so the user sees the effect.
import { invoke as realInvoke, type InvokeArgs } from '../bridge';
import { MENU_IDS } from '../bridge/events';
import { getSettings } from '../settings';
import { pushToast, type ToastKind } from '../lib/toast';
import {
  openPanel,
  resetZoom,
  showScreen,
  showSettings,
  stepZoom,
  toggleRail,
  toggleSidebar,
  useFrameStore,
  zoomPercent,
} from './frameStore';
import { openFolder } from '../screens/workspace/folder';
import { CHAT_SCREEN, findScreen } from './registry';
import { errorText } from '../lib/errorText';
import { runScreenFind } from '../lib/find';

export type MenuId = (typeof MENU_IDS)[number];

export const CHAT_MENU_IDS: readonly MenuId[] = [
  'new_session', 'close_session', 'export_transcript', 'run_turn', 'cancel_turn', 'approve_all', 'reject_all',
];

export const MSG_NO_SECOND_WINDOW = 'A second window is not available: Velmo Agent works in this one window.';
export const MSG_NO_RAIL = 'This screen has no context rail.';
export const MSG_NO_WORKSPACE = 'Open a folder first (File → Open Folder…).';
export const MSG_NO_WORKSPACE_SEARCH = 'Searching the workspace is not available yet; use Find (Ctrl+F) on the current screen.';
export const MSG_NO_PROJECTS = 'Switching projects is not available yet; use File → Open Folder… to work in another folder.';
export const MSG_UP_TO_DATE = 'Velmo Agent is up to date.';
export const MSG_UPDATE_CHECK_FAILED = 'Could not check for updates: ';
export const MSG_NO_LOG_FOLDER = 'No log folder exists yet.';
export const MSG_REPORT_COPIED = 'Details for an issue report are on the clipboard; paste them into your report.';
export const MSG_UPDATES_NEED_DESKTOP = 'Checking for updates needs the desktop window.';
// The updater lives in the desktop window's shell; other front ends do not have it.
export const updateErrorText = (e: string) =>
  /^Command plugin:updater\|\w+ not found$/.test(e) ? MSG_UPDATES_NEED_DESKTOP : MSG_UPDATE_CHECK_FAILED + e;
export const updateFoundText = (v: string) => `Velmo Agent ${v} is available — see Settings → Updates.`;

export interface MenuDeps {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  toast(msg: string, kind?: ToastKind): void;
  // A newer version, the reason the check failed, or null when there is nothing newer.
  checkForUpdates(): Promise<{ version: string } | { error: string } | null>;
  copyText(text: string): Promise<void>;
}


const defaultDeps: MenuDeps = {
  invoke: (cmd, args) => realInvoke(cmd, args ?? {}),
  toast: (msg, kind = 'ok') => pushToast(msg, { kind }),
  checkForUpdates: async () => {
    const u = await import('../diagnostics/updater');
    const info = await u.checkForUpdates(true);
    if (info) return info;
    const error = u.lastUpdateCheckError();
    return error ? { error } : null;
  },
  copyText: (text) => navigator.clipboard.writeText(text),
};

async function checkUpdates(d: MenuDeps): Promise<void> {
  const r = await d.checkForUpdates();
  if (!r) d.toast(MSG_UP_TO_DATE);
  else if ('error' in r) d.toast(updateErrorText(r.error), 'err');
  else d.toast(updateFoundText(r.version));
}

async function openLogs(d: MenuDeps): Promise<void> {
  try {
    const logs = (await d.invoke('local_ops_logs')) as { roots?: unknown } | null;
    const roots = Array.isArray(logs?.roots) ? logs.roots.filter((r): r is string => typeof r === 'string') : [];
    if (roots.length === 0) {
      d.toast(MSG_NO_LOG_FOLDER, 'warn');
      return;
    }
    await d.invoke('open_path_in_os', { path: roots[0] });
  } catch (e) {
    d.toast(errorText(e), 'err');
  }
}

async function reportIssue(d: MenuDeps): Promise<void> {
  let version = 'unknown';
  try {
    version = String(await d.invoke('plugin:app|version'));
  } catch {
    // the report says "unknown"
  }
  const s = getSettings();
  const lines = [
    `Velmo Agent ${version}`,
    `Platform: ${typeof navigator === 'undefined' ? 'unknown' : navigator.platform || 'unknown'}`,
    `Provider: ${s.provider || 'none'} · model: ${s.model || 'none'} · Local Mode: ${s.localMode ? 'on' : 'off'}`,
    '',
    'What happened:',
    '',
    'What I expected:',
    '',
  ];
  const text = lines.join('\n');
  try {
    await d.copyText(text);
    d.toast(MSG_REPORT_COPIED);
  } catch {
    // The clipboard refused (no user gesture, no permission): show the text to copy by hand.
    useFrameStore.setState({ reportText: text });
    openPanel('report');
  }
}

type Handler = (d: MenuDeps) => void | Promise<void>;

const bringChat: Handler = () => {
  showScreen(CHAT_SCREEN);
};

export const MENU_HANDLERS: Readonly<Record<MenuId, Handler>> = {
  settings: () => showSettings(),
  check_updates: checkUpdates,
  sign_in: () => showSettings('account'),
  new_session: bringChat,
  new_window: (d) => d.toast(MSG_NO_SECOND_WINDOW, 'warn'),
  open_folder: openFolder,
  close_session: bringChat,
  export_transcript: bringChat,
  find: () => void (runScreenFind() || openPanel('find')),
  find_in_workspace: (d) => d.toast(getSettings().workspaceFolder ? MSG_NO_WORKSPACE_SEARCH : MSG_NO_WORKSPACE, 'warn'),
  toggle_sidebar: () => void toggleSidebar(),
  toggle_context_rail: (d) => {
    if (findScreen(useFrameStore.getState().screen)?.rail) toggleRail();
    else d.toast(MSG_NO_RAIL, 'warn');
  },
  zoom_in: (d) => d.toast(`Zoom ${zoomPercent(stepZoom(1))}`),
  zoom_out: (d) => d.toast(`Zoom ${zoomPercent(stepZoom(-1))}`),
  actual_size: (d) => d.toast(`Zoom ${zoomPercent(resetZoom())}`),
  run_turn: bringChat,
  cancel_turn: bringChat,
  approve_all: bringChat,
  reject_all: bringChat,
  switch_project: (d) => d.toast(MSG_NO_PROJECTS, 'warn'),
  docs: () => openPanel('help'),
  release_notes: () => openPanel('release_notes'),
  report_issue: reportIssue,
  open_logs: openLogs,
};

// Runs the handler of one menu id; an unknown id is ignored. Never rejects.
export async function handleMenu(id: string, deps: MenuDeps = defaultDeps): Promise<void> {
  if (!Object.hasOwn(MENU_HANDLERS, id)) return;
  try {
    await MENU_HANDLERS[id as MenuId](deps);
  } catch (e) {
    deps.toast(errorText(e), 'err');
  }
}
