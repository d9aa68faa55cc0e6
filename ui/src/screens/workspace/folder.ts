// Choosing the workspace folder: the folder picker (File → Open Folder… and the screen's button),
// then the back end's grant for the folder, which becomes the workspace.
import { invoke as realInvoke, type InvokeArgs } from '../../bridge';
import { inHome } from '../../bridge/home';
import { errorText } from '../../lib/errorText';
import { pushToast, type ToastKind } from '../../lib/toast';
import { setSettings } from '../../settings';

export const MSG_OPEN_FOLDER_FAILED = 'Could not open a folder: ';
export const workspaceText = (p: string) => `Workspace folder: ${p}`;

export interface FolderDeps {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  toast(msg: string, kind?: ToastKind): void;
}

const defaultDeps: FolderDeps = {
  invoke: (cmd, args) => realInvoke(cmd, args ?? {}),
  toast: (msg, kind = 'ok') => pushToast(msg, { kind }),
};

// Grants the folder and makes it the workspace; answers the folder as the back end names it.
export async function grantFolder(path: string, invoke: FolderDeps['invoke'] = defaultDeps.invoke): Promise<string> {
  const granted = await invoke('allow_workspace_scope', { path });
  const folder = typeof granted === 'string' && granted ? granted : path;
  setSettings({ workspaceFolder: folder });
  return folder;
}

export async function openFolder(d: FolderDeps = defaultDeps): Promise<void> {
  let picked: unknown;
  try {
    picked = await d.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title: 'Open Folder', defaultPath: await inHome() } });
  } catch (e) {
    d.toast(MSG_OPEN_FOLDER_FAILED + errorText(e), 'err');
    return;
  }
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (typeof path !== 'string' || !path) return; // the user closed the dialog
  try {
    d.toast(workspaceText(await grantFolder(path, d.invoke)));
  } catch (e) {
    d.toast(MSG_OPEN_FOLDER_FAILED + errorText(e), 'err');
  }
}
