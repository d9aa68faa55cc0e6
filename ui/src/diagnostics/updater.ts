// Update client over the window shell's updater and process plugins.
//
// Contract with the shell: `plugin:updater|check` answers null (no newer version) or
// {rid, version, currentVersion, body, date}; `plugin:updater|download_and_install` takes
// {rid, onEvent} and sends the progress messages {event: "Started"|"Progress"|"Finished", data}
// as the bridge event named by onEvent, answering once the update is installed.
import { invoke, listen } from '../bridge';
import { deps } from './deps';

export const UPDATE_CHECK_GAP_MS = 900_000;
export const NO_PENDING_UPDATE = 'No pending update. Call checkForUpdates() first.';

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string;
  date: string;
  available: true;
}

interface ShellUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string;
  date?: string;
}

type ProgressMsg = { event: 'Started'; data: { contentLength?: number } } | { event: 'Progress'; data: { chunkLength: number } } | { event: 'Finished' };

let pending: ShellUpdate | null = null;
let lastCheck = 0;
// Why the last check found nothing when it failed (null after a check that got an answer).
let lastError: string | null = null;
export const lastUpdateCheckError = (): string | null => lastError;
let channelSeq = 0;

export async function checkForUpdates(force = false): Promise<UpdateInfo | null> {
  const now = deps().now();
  if (!force && lastCheck !== 0 && now - lastCheck < UPDATE_CHECK_GAP_MS) return null;
  lastCheck = now;
  lastError = null;
  try {
    const u = (await invoke('plugin:updater|check')) as ShellUpdate | null;
    if (!u || typeof u !== 'object' || typeof u.version !== 'string') return null;
    pending = u;
    return { version: u.version, currentVersion: u.currentVersion, body: u.body ?? '', date: u.date ?? '', available: true };
  } catch (e) {
    lastError = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
    return null;
  }
}

export const hasPendingUpdate = (): boolean => pending !== null;
export function clearPendingUpdate(): void {
  pending = null;
}

export async function downloadAndInstallPending(onProgress: (done: number, total: number | undefined) => void): Promise<void> {
  if (!pending) throw new Error(NO_PENDING_UPDATE);
  const update = pending;
  channelSeq += 1;
  const onEvent = `updater:progress:${update.rid}:${channelSeq}`;
  let total: number | undefined;
  let done = 0;
  const off = listen(onEvent, ({ payload }) => {
    const msg = payload as ProgressMsg;
    if (msg?.event === 'Started') {
      total = msg.data?.contentLength;
      onProgress(0, total);
    } else if (msg?.event === 'Progress') {
      done += Number(msg.data?.chunkLength) || 0;
      onProgress(done, total);
    } else if (msg?.event === 'Finished') {
      onProgress(total ?? done, total);
    }
  });
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent });
  } finally {
    off();
  }
  pending = null;
  await invoke('plugin:process|restart');
}
