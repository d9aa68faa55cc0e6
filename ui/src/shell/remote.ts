// Remote control: while the user allows it, the account service may steer the running chat
// session — post a message, cancel the turn, reload. Commands for another session or user are
// dropped by the inbox itself.
import { emit } from '../bridge';
import type { RemoteCommand } from '../remote/inbox';
import { getSettings, readStorage, storageKey, subscribeSettings, writeStorage } from '../settings';
import { pushToast } from '../lib/toast';
import { createStore } from '../lib/createStore';
import { CHAT_ASK_EVENT } from './events';

export const REMOTE_KEY = storageKey('ui', 'remote_control');
export const packIgnoredText = (id: string) => `Packs are not available here; the remote switch to “${id}” was ignored.`;
export const remoteClosedText = (reason: string) => `Remote control stopped: ${reason}`;

export type RemoteAction =
  | { kind: 'ask'; text: string }
  | { kind: 'cancel' }
  | { kind: 'reload' }
  | { kind: 'ignore'; message: string };

export function remoteAction(cmd: RemoteCommand): RemoteAction {
  switch (cmd.kind) {
    case 'send_message':
      return { kind: 'ask', text: String(cmd.payload.text) };
    case 'cancel':
      return { kind: 'cancel' };
    case 'reload':
      return { kind: 'reload' };
    default:
      return { kind: 'ignore', message: packIgnoredText(String(cmd.payload.pack_id ?? '')) };
  }
}

export interface RemoteState {
  enabled: boolean;
  running: boolean;
  note: string | null;
}

export const useRemoteStore = createStore<RemoteState>(() => ({
  enabled: readStorage(REMOTE_KEY) === '1',
  running: false,
  note: null,
}));

let stop: (() => void) | null = null;
let watching: (() => void) | null = null;

async function act(cmd: RemoteCommand): Promise<void> {
  const a = remoteAction(cmd);
  if (a.kind === 'ask') await emit(CHAT_ASK_EVENT, { text: a.text });
  else if (a.kind === 'cancel') await emit('menu:cancel_turn', null);
  else if (a.kind === 'reload') window.location.reload();
  else pushToast(a.message, { kind: 'warn' });
}

// (Re)starts the inbox when remote control is on and a signed-in session exists; stops it otherwise.
export async function syncRemoteControl(): Promise<void> {
  const { enabled } = useRemoteStore.getState();
  const s = getSettings();
  const want = enabled && Boolean(s.authBearer) && Boolean(s.sessionId);
  stop?.();
  stop = null;
  if (!want) {
    useRemoteStore.setState({ running: false });
    return;
  }
  const { startRemoteInbox } = await import('../remote/inbox');
  stop = startRemoteInbox({
    backendUrl: s.backendUrl,
    sessionId: s.sessionId,
    authBearer: s.authBearer,
    onCommand: (cmd) => act(cmd),
    onClose: (reason) => {
      useRemoteStore.setState({ running: false, note: remoteClosedText(reason) });
      pushToast(remoteClosedText(reason), { kind: 'warn' });
    },
  });
  useRemoteStore.setState({ running: true, note: null });
}

export function setRemoteControl(on: boolean): Promise<void> {
  writeStorage(REMOTE_KEY, on ? '1' : '0');
  useRemoteStore.setState({ enabled: on });
  return syncRemoteControl();
}

// Follows the session and the sign-in: a new session or token restarts the inbox.
export function watchRemoteControl(): void {
  if (watching) return;
  let last = '';
  watching = subscribeSettings(() => {
    const s = getSettings();
    const key = `${s.sessionId}\n${s.authBearer}\n${s.backendUrl}`;
    if (key === last) return;
    last = key;
    void syncRemoteControl();
  });
  void syncRemoteControl();
}
