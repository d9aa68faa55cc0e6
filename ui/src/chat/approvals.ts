// Approval cards: one per gated action the model asks for. A card waits for the user's answer
// (approve once, use the active scope, reject with an optional reason) and then shows what the
// back end answered and the journal row it wrote. Cards live outside the components and in local
// storage; a card still open when the page goes away is marked stopped and never runs later.
import { invoke as bridgeInvoke } from '../bridge';
import { readJson, storageKey, writeJson } from '../settings/storage';
import { createStore } from '../lib/createStore';
import { shownName } from './visible';

export const CARDS_KEY = storageKey('chat', 'approvals');
export const CARDS_KEPT = 300;
export const NOTIFY_AFTER_MS = 30_000;
export const NOTIFY_CHECK_MS = 5_000;
export const NOTIFY_TITLE = 'Velmo Agent is waiting for your approval';
export const KILL_SWITCH_ON = 'The kill switch is on: the assistant cannot act. Turn it off with the Kill switch in the status line to go on.';
export const STOPPED_BY_KILL_SWITCH = 'Stopped: the kill switch is on.';
export const STOPPED_BY_CANCEL = 'Stopped: the turn was cancelled.';
export const STOPPED_BY_RESTART = 'Stopped: the app closed before this was answered.';
export const APPROVE_TOKEN_PREFIX = 'approve:';
export const SCOPE_TOKEN_PREFIX = 'scope:';

export type CardStatus = 'pending' | 'running' | 'done' | 'failed' | 'rejected' | 'stopped';

export interface JournalRow {
  id: number;
  ts: number;
  category: string;
  verb: string;
  target: string | null;
  command: string | null;
  risk: string;
  approved: boolean;
  scope_grant: string | null;
  exit_code: number | null;
  duration_ms: number | null;
  error: string | null;
  rollback: string | null;
  // How its text is written (see drawn.ts); absent in rows of earlier versions.
  form?: number;
}

export interface ApprovalCard {
  id: string;
  sessionId: string;
  turnId: string;
  // The user's message that led to the request.
  askedBy: string;
  verb: string;
  category: string;
  risk: string;
  command: string;
  args: Record<string, unknown>;
  commandLine: string | null;
  path: string | null;
  cwd: string | null;
  content: string | null;
  // The file's content before an overwrite (for the diff); null when new or unknown.
  previous: string | null;
  // 'browser': the page runs in a browser, where it reads no files.
  previousState: 'new' | 'exists' | 'unknown' | 'not-file' | 'browser' | 'n/a';
  // The file's size in bytes when `previous` holds only its beginning.
  previousSize?: number;
  // The size of `content` as it will be written, when it is too long to be kept whole with the card.
  contentSize?: { lines: number; bytes: number; chars: number };
  status: CardStatus;
  createdAt: number;
  decidedBy?: 'approve' | 'scope';
  reason?: string;
  answer?: unknown;
  error?: string;
  journal?: JournalRow | null;
  note?: string;
  notified?: boolean;
  // After an undo: what it did, and its own journal row; or why it failed.
  undone?: string;
  undoJournal?: JournalRow | null;
  undoError?: string;
}

export type Decision =
  | { kind: 'approve'; token: string; by: 'approve' | 'scope' }
  | { kind: 'reject'; reason: string }
  | { kind: 'stopped'; why: string };

interface CardsState {
  cards: ApprovalCard[];
}

// The cards as stored, as they were written; null when there are none that read.
function storedCards(raw: unknown): ApprovalCard[] | null {
  if (!Array.isArray(raw)) return null;
  return (raw as ApprovalCard[]).filter((c) => c && typeof c === 'object' && typeof c.id === 'string');
}

function load(): ApprovalCard[] {
  return (storedCards(readJson<unknown>(CARDS_KEY)) ?? []).map((c) =>
    c.status === 'pending' || c.status === 'running' ? { ...c, status: 'stopped', note: STOPPED_BY_RESTART } : c,
  );
}

export const useApprovals = createStore<CardsState>(() => ({ cards: load() }));

const waiting = new Map<string, (d: Decision) => void>();

// Long texts are kept cut in storage (the card shows no more than this anyway), so a few large
// writes cannot fill the page's storage and crowd out the chats.
export const STORED_TEXT_MAX = 20_000;
// What a card's preview reads of the file it would replace: its beginning only, so a huge file
// costs no more than this.
export const PREVIEW_READ_BYTES = 256 * 1024;
const cutText = (t: unknown) =>
  typeof t === 'string' && t.length > STORED_TEXT_MAX ? `${t.slice(0, STORED_TEXT_MAX)}\n… [${t.length - STORED_TEXT_MAX} more characters not kept]` : t;

function stored(c: ApprovalCard): ApprovalCard {
  const args = { ...c.args };
  for (const k of ['content', 'text']) if (k in args) args[k] = cutText(args[k]);
  return { ...c, args, content: cutText(c.content) as string | null, previous: cutText(c.previous) as string | null };
}

// The cards this tab made or changed and has not yet written. Every page of the origin (a second
// browser tab) shares the storage: a tab writes those into the cards as stored, never its whole
// list over what other tabs wrote there.
const unsaved = new Set<string>();

function save(id: string): void {
  unsaved.add(id);
  const mine = new Map(useApprovals.getState().cards.map((c) => [c.id, c]));
  const base = storedCards(readJson<unknown>(CARDS_KEY)) ?? [...mine.values()];
  const next = base.map((c) => (unsaved.has(c.id) ? (mine.get(c.id) ?? c) : c));
  const there = new Set(base.map((c) => c.id));
  for (const c of mine.values()) if (unsaved.has(c.id) && !there.has(c.id)) next.push(c);
  if (!writeJson(CARDS_KEY, next.slice(-CARDS_KEPT).map(stored))) {
    console.warn('[chat] approval cards could not be saved');
    return;
  }
  unsaved.clear();
}

// What another tab wrote: its answered cards show here too, as they stand there (one still waiting
// is answered in the tab that asked, so it shows here once it is); a card this tab waits on or runs
// is this tab's own.
function followOtherTab(e: StorageEvent): void {
  if (e.key !== CARDS_KEY) return;
  let raw: unknown = null;
  try {
    raw = e.newValue === null ? null : JSON.parse(e.newValue);
  } catch {
    return;
  }
  const theirs = storedCards(raw)?.filter((c) => c.status !== 'pending' && c.status !== 'running');
  if (!theirs) return;
  const mine = useApprovals.getState().cards;
  const own = new Map(mine.filter((c) => waiting.has(c.id) || c.status === 'running' || unsaved.has(c.id)).map((c) => [c.id, c]));
  const listed = new Set(theirs.map((c) => c.id));
  const cards = [...theirs.map((c) => own.get(c.id) ?? c), ...mine.filter((c) => !listed.has(c.id))];
  useApprovals.setState({ cards });
}
if (typeof window !== 'undefined') window.addEventListener('storage', followOtherTab);

export function patchCard(id: string, p: Partial<ApprovalCard>): void {
  const cards = useApprovals.getState().cards.map((c) => (c.id === id ? { ...c, ...p } : c));
  useApprovals.setState({ cards });
  save(id);
}

export function cardById(id: string): ApprovalCard | undefined {
  return useApprovals.getState().cards.find((c) => c.id === id);
}

// Whether one of the turn's cards was stopped with `why`, which it then shows.
export function stoppedCardSays(turnId: string, why: string): boolean {
  return useApprovals.getState().cards.some((c) => c.turnId === turnId && c.status === 'stopped' && c.note === why);
}

export function pendingCards(): ApprovalCard[] {
  return useApprovals.getState().cards.filter((c) => c.status === 'pending');
}

// Shows a card and resolves with the user's decision (or with stopped).
export function requestApproval(card: Omit<ApprovalCard, 'status' | 'createdAt'>): Promise<Decision> {
  const full: ApprovalCard = { ...card, status: 'pending', createdAt: Date.now() };
  useApprovals.setState({ cards: [...useApprovals.getState().cards, full] });
  save(full.id);
  ensureNotifyWatch();
  return new Promise((resolve) => waiting.set(card.id, resolve));
}

// Only the tab that asked answers a card: another tab's waiting card shows here, but nothing here
// waits on its answer.
function decide(id: string, d: Decision, p: Partial<ApprovalCard>): boolean {
  const c = cardById(id);
  if (!c || c.status !== 'pending' || !waiting.has(id)) return false;
  patchCard(id, p);
  const resolve = waiting.get(id);
  waiting.delete(id);
  resolve?.(d);
  return true;
}

export function approveCard(id: string, mode: 'approve' | 'scope' = 'approve'): boolean {
  const c = cardById(id);
  if (!c) return false;
  const token = mode === 'scope' ? `${SCOPE_TOKEN_PREFIX}${c.category}` : `${APPROVE_TOKEN_PREFIX}${c.id}`;
  return decide(id, { kind: 'approve', token, by: mode }, { status: 'running', decidedBy: mode });
}

export function rejectCard(id: string, reason = ''): boolean {
  const r = reason.trim();
  return decide(id, { kind: 'reject', reason: r }, { status: 'rejected', reason: r || undefined });
}

export function stopCard(id: string, why: string): boolean {
  return decide(id, { kind: 'stopped', why }, { status: 'stopped', note: why });
}

// Approve All and Reject All act on the waiting cards of one chat, the one on screen: a card is
// only ever answered where the user can see it.
export function approveAllPending(sessionId: string): number {
  return pendingCards()
    .filter((c) => c.sessionId === sessionId && approveCard(c.id))
    .length;
}

export function rejectAllPending(sessionId: string, reason = ''): number {
  return pendingCards()
    .filter((c) => c.sessionId === sessionId && rejectCard(c.id, reason))
    .length;
}

// What the header and the menu say of cards waiting in other chats, which neither answers.
export const waitingElsewhereText = (chats: ReadonlyArray<{ title: string; count: number }>) =>
  `Waiting in other chats: ${chats.map((c) => `“${c.title}” (${c.count})`).join(', ')}. Open a chat to answer its cards.`;
export const NONE_WAITING_HERE = 'No card waits for approval in this chat.';
export const openChatLabel = (title: string, count: number) => `Open ${title}: ${count} waiting for approval`;

// Where cards wait outside the chat on screen: each other chat with its number of waiting cards, in
// the order their first card came.
export function waitingElsewhere(cards: readonly ApprovalCard[], sessionId: string | null): Array<{ sessionId: string; count: number }> {
  const out = new Map<string, number>();
  for (const c of cards) if (c.status === 'pending' && c.sessionId !== sessionId) out.set(c.sessionId, (out.get(c.sessionId) ?? 0) + 1);
  return [...out].map(([id, count]) => ({ sessionId: id, count }));
}

export function stopPending(why: string, filter: (c: ApprovalCard) => boolean = () => true): number {
  return pendingCards().filter((c) => filter(c) && stopCard(c.id, why)).length;
}

// The outcome of an approved card. A stopped one keeps what the back end answered and journalled.
export function finishCard(id: string, p: { answer?: unknown; error?: string; journal?: JournalRow | null; failed?: boolean; stopped?: string }): void {
  if (p.stopped) {
    patchCard(id, { status: 'stopped', note: p.stopped, answer: p.answer, error: p.error, ...(p.journal !== undefined ? { journal: p.journal } : {}) });
    return;
  }
  patchCard(id, { status: p.failed || p.error ? 'failed' : 'done', answer: p.answer, error: p.error, journal: p.journal ?? null });
}

// The journal row the action wrote: the newest row of its category written since it started.
export async function findJournalRow(card: ApprovalCard, sinceMs: number): Promise<JournalRow | null> {
  try {
    const rows = (await bridgeInvoke('perception_recent_actions', { limit: 20 })) as JournalRow[] | null;
    if (!Array.isArray(rows)) return null;
    const target = typeof card.args.path === 'string' ? card.args.path : typeof card.args.from === 'string' ? card.args.from : null;
    const fits = (r: JournalRow) => r.category === card.category && r.ts >= sinceMs - 1000;
    // The row names a path with hidden characters in their written-out form.
    const names = target === null ? [] : [target, shownName(target)];
    return rows.find((r) => fits(r) && (!target || names.includes(r.target ?? ''))) ?? rows.find(fits) ?? null;
  } catch {
    return null;
  }
}

// Desktop notification for a card left waiting while the window is in the background.
let watch: ReturnType<typeof setInterval> | null = null;

function ensureNotifyWatch(): void {
  if (watch || typeof window === 'undefined') return;
  watch = setInterval(() => void checkWaiting(), NOTIFY_CHECK_MS);
}

export async function checkWaiting(now = Date.now(), focused = typeof document !== 'undefined' && document.hasFocus()): Promise<number> {
  const open = pendingCards();
  if (!open.length && watch) {
    clearInterval(watch);
    watch = null;
  }
  if (focused) return 0;
  const due = open.filter((c) => !c.notified && now - c.createdAt >= NOTIFY_AFTER_MS);
  for (const c of due) {
    patchCard(c.id, { notified: true });
    const body = `${c.verb}: ${c.commandLine ?? shownName(c.path ?? '')}`.slice(0, 200);
    try {
      await bridgeInvoke('plugin:notification|notify', { options: { title: NOTIFY_TITLE, body } });
    } catch {
      try {
        if (typeof Notification !== 'undefined' && Notification.permission === 'granted') new Notification(NOTIFY_TITLE, { body });
      } catch {
        // no way to notify: the card stays on screen
      }
    }
  }
  return due.length;
}
