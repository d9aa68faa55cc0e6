// What reaches the chat from outside the screen: menu items, the overlay's question, ambient
// tasks and the kill switch. Wired once per page, on the chat screen's first mount, and kept for
// the page's life so a turn goes on while the user is on another screen.
import { invoke, listen } from '../bridge';
import { inHome } from '../bridge/home';
import { refreshPerception, useShellStore } from '../permissions/shellStore';
import { pushToast } from '../lib/toast';
import { approveAllPending, cardById, NONE_WAITING_HERE, rejectAllPending, stopPending, STOPPED_BY_KILL_SWITCH, useApprovals, waitingElsewhere, waitingElsewhereText } from './approvals';
import { shownName } from './visible';
import { anyTurnRunning, cancelTurn, loadTurnEngine, startTurn } from './engine';
import { requestComposerFocus } from './focus';
import { createSession, deleteSession, ensureActive, itemsOf, openNewChat, transcriptMarkdown, useSessions } from './sessions';

export const MENU_IDS = ['new_session', 'close_session', 'export_transcript', 'run_turn', 'cancel_turn', 'approve_all', 'reject_all'] as const;
export type MenuId = (typeof MENU_IDS)[number];
export const ASK_EVENT = 'chat:ask';
export const AMBIENT_EVENT = 'orvu:ambient-fire';
export const EXPORTED = 'Transcript saved';
export const EXPORT_FAILED = 'The transcript could not be saved';

// What the screen registers so menu items that need the composer reach it.
export interface ScreenHooks {
  runTurn(): void;
  confirmClose(title: string): Promise<boolean>;
}
let screen: ScreenHooks | null = null;
export function setScreenHooks(h: ScreenHooks | null): void {
  screen = h;
}

export function activeSession(): string | null {
  return useSessions.getState().activeId;
}

export async function onMenu(id: MenuId): Promise<void> {
  const sid = activeSession();
  switch (id) {
    case 'new_session':
      openNewChat();
      requestComposerFocus();
      return;
    case 'close_session': {
      if (!sid) return;
      const title = useSessions.getState().sessions.find((s) => s.id === sid)?.title ?? '';
      // An empty chat has nothing to lose; one with messages asks first.
      if (itemsOf(sid).length && screen && !(await screen.confirmClose(title))) return;
      await cancelTurn(sid);
      deleteSession(sid);
      return;
    }
    case 'export_transcript':
      if (sid) await exportTranscript(sid);
      return;
    case 'run_turn':
      screen?.runTurn();
      return;
    case 'cancel_turn':
      if (sid) await cancelTurn(sid);
      return;
    case 'approve_all':
    case 'reject_all': {
      const done = sid ? (id === 'approve_all' ? approveAllPending(sid) : rejectAllPending(sid)) : 0;
      sayWaitingElsewhere(sid, done);
      return;
    }
  }
}

// The menu's Approve All and Reject All answer the chat on screen only; when that leaves cards
// waiting in other chats, or there was nothing here to answer, the user is told where they wait.
function sayWaitingElsewhere(sid: string | null, done: number): void {
  const others = waitingElsewhere(useApprovals.getState().cards, sid);
  if (!others.length) {
    if (!done) pushToast(NONE_WAITING_HERE, { kind: 'info' });
    return;
  }
  const titles = useSessions.getState().sessions;
  const list = others.map((o) => ({ title: titles.find((s) => s.id === o.sessionId)?.title ?? 'Chat', count: o.count }));
  pushToast(`${done ? '' : `${NONE_WAITING_HERE} `}${waitingElsewhereText(list)}`, { kind: 'warn', ttlMs: 10_000 });
}

function cardLine(cardId: string): string {
  const c = cardById(cardId);
  if (!c) return 'approval card';
  return `${c.verb} ${c.commandLine ?? shownName(c.path ?? '')} — ${c.status}${c.reason ? ` (${c.reason})` : ''}`;
}

function fileName(sid: string): string {
  const title = useSessions.getState().sessions.find((s) => s.id === sid)?.title ?? 'chat';
  return `${title.replace(/[^A-Za-z0-9 _-]+/g, '').trim().replace(/\s+/g, '-').slice(0, 40) || 'chat'}.md`;
}

// Saves through the save dialog and the file plugin when the shell has them, else as a download.
export async function exportTranscript(sid: string): Promise<boolean> {
  const text = transcriptMarkdown(sid, cardLine);
  const name = fileName(sid);
  let path: string | null | undefined;
  try {
    path = await invoke<string | null>('plugin:dialog|save', { options: { defaultPath: await inHome(name), filters: [{ name: 'Markdown', extensions: ['md'] }] } });
  } catch {
    path = undefined; // no dialog in this shell: download instead
  }
  if (path === null) return false; // the user closed the dialog
  if (typeof path === 'string' && path) {
    try {
      await invoke('plugin:fs|write_text_file', { path, data: text });
      pushToast(`${EXPORTED}: ${path}`, { kind: 'ok' });
      return true;
    } catch (e) {
      pushToast(`${EXPORT_FAILED}: ${typeof e === 'string' ? e : String(e)}`, { kind: 'err', ttlMs: 10_000 });
      return false;
    }
  }
  try {
    const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.rel = 'noopener';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
    pushToast(`${EXPORTED}: ${name}`, { kind: 'ok' });
    return true;
  } catch (e) {
    pushToast(`${EXPORT_FAILED}: ${String(e)}`, { kind: 'err' });
    return false;
  }
}

// The overlay's question goes to the chat on screen, or to a new one when that is busy.
export function ask(text: string, source: 'overlay' | 'ambient' = 'overlay', title?: string): Promise<string | null> {
  let sid = source === 'ambient' ? createSession(title ?? 'Ambient task', { activate: false }) : ensureActive();
  if (source === 'overlay' && useSessions.getState().running[sid]) sid = createSession();
  return startTurn(sid, text, { source });
}

export function ambientPrompt(payload: unknown): { prompt: string; name: string } | null {
  const task = payload as { name?: unknown; action_spec?: unknown } | null;
  if (!task || typeof task.action_spec !== 'string') return null;
  try {
    const spec = JSON.parse(task.action_spec) as { kind?: unknown; prompt?: unknown };
    if (spec?.kind !== 'chat' || typeof spec.prompt !== 'string' || !spec.prompt.trim()) return null;
    return { prompt: spec.prompt, name: typeof task.name === 'string' ? task.name : 'Ambient task' };
  } catch {
    return null;
  }
}

// Turning the kill switch on stops every turn and every open card.
export function watchKillSwitch(): () => void {
  let killed = useShellStore.getState().killed;
  return useShellStore.subscribe(() => {
    const now = useShellStore.getState().killed;
    if (now && !killed) {
      // The engine stops its turns before their cards, so no turn goes on with a stopped card's
      // answer; without a running turn there is only a card left from before to stop.
      if (anyTurnRunning()) void loadTurnEngine().then((t) => t.stopEverything());
      else stopPending(STOPPED_BY_KILL_SWITCH);
    }
    killed = now;
  });
}

let wired = false;
export function wireChat(): void {
  if (wired) return;
  wired = true;
  for (const id of MENU_IDS) listen(`menu:${id}`, () => void onMenu(id));
  listen<{ text?: unknown }>(ASK_EVENT, (e) => {
    const text = typeof e.payload?.text === 'string' ? e.payload.text : '';
    if (text.trim()) void ask(text, 'overlay');
  });
  listen(AMBIENT_EVENT, (e) => {
    const p = ambientPrompt(e.payload);
    if (p) void ask(p.prompt, 'ambient', p.name);
  });
  watchKillSwitch();
  // The switch's state as the back end has it (the Permission Center may not have been opened).
  void refreshPerception().catch(() => {});
}
