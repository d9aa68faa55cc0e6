// Chat sessions: kept in local storage (an index and one record per session) so they survive a
// restart; listed, renamed, deleted; one is on screen. The store lives outside the components, so
// a turn goes on and its items stay while the user is on another screen.
import { readJson, storageKey, writeJson, writeStorage } from '../settings/storage';
import { createStore } from '../lib/createStore';

export const SESSIONS_INDEX_KEY = storageKey('chat', 'sessions');
export const sessionKey = (id: string) => storageKey('chat', `session.${id}`);
export const ACTIVE_SESSION_KEY = storageKey('chat', 'active_session');
export const DEFAULT_SESSION_TITLE = 'New chat';
export const TITLE_MAX = 60;

export type ItemState = 'streaming' | 'done' | 'cancelled' | 'error';

// A file sent with a message: its text, or an image as a data URL.
export interface Attachment {
  name: string;
  kind: 'text' | 'image';
  mime: string;
  size: number;
  text?: string;
  dataUrl?: string;
}

export type ChatItem =
  // `remembered`: the time under which the turn went to memory (its key there), once it did.
  | { kind: 'user'; id: string; text: string; ts: number; source?: 'overlay' | 'ambient'; attachments?: Attachment[]; remembered?: string }
  | { kind: 'assistant'; id: string; turnId: string; text: string; ts: number; state: ItemState; error?: string }
  | { kind: 'tool'; id: string; turnId: string; name: string; args: string; status: 'running' | 'done' | 'failed'; result?: string }
  // `earlier`: the action ran for a question that was then asked again; the card stays.
  | { kind: 'approval'; id: string; turnId: string; cardId: string; earlier?: boolean }
  | { kind: 'notice'; id: string; text: string; tone: 'info' | 'warn' | 'error' };

export interface PlanStep {
  id: string;
  title: string;
  status: 'todo' | 'doing' | 'done' | 'skipped';
  detail?: string;
}

export interface Plan {
  title: string;
  goal: string;
  steps: PlanStep[];
}

export interface SessionMeta {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  private: boolean;
}

interface SessionRecord {
  items: ChatItem[];
  plan?: Plan | null;
}

export interface SessionsState {
  sessions: SessionMeta[];
  activeId: string | null;
  items: Record<string, ChatItem[]>;
  plans: Record<string, Plan | null>;
  // The turn running in a session, if any.
  running: Record<string, string | null>;
  // The last save that local storage refused (shown to the user), or null.
  saveError: string | null;
}

function newId(prefix: string): string {
  return `${prefix}_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 10)}`;
}
export const newItemId = () => newId('it');

// The index as stored; null when there is none that reads.
function parseIndex(raw: unknown): SessionMeta[] | null {
  if (!Array.isArray(raw)) return null;
  return raw.filter(
    (s): s is SessionMeta => !!s && typeof s === 'object' && typeof (s as SessionMeta).id === 'string' && typeof (s as SessionMeta).title === 'string',
  ).map((s) => ({ id: s.id, title: s.title, createdAt: Number(s.createdAt) || 0, updatedAt: Number(s.updatedAt) || 0, private: s.private === true }));
}

function parseText(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const loadIndex = (): SessionMeta[] => parseIndex(readJson<unknown>(SESSIONS_INDEX_KEY)) ?? [];

// A turn that was streaming when the page went away ended there.
function loadRecord(id: string): SessionRecord {
  return recordOf(readJson<SessionRecord>(sessionKey(id)), true);
}

// `ended`: what was running is over (a load); not so for what another tab has running now.
function recordOf(raw: SessionRecord | null, ended: boolean): SessionRecord {
  const items = Array.isArray(raw?.items) ? raw.items.filter((i) => i && typeof i === 'object' && typeof i.id === 'string') : [];
  const end = (i: ChatItem): ChatItem =>
    i.kind === 'assistant' && i.state === 'streaming' ? { ...i, state: 'cancelled' as const } : i.kind === 'tool' && i.status === 'running' ? { ...i, status: 'failed' as const, result: 'interrupted' } : i;
  return { items: ended ? items.map(end) : items, plan: raw?.plan ?? null };
}

function initial(): SessionsState {
  const sessions = loadIndex();
  const stored = readJson<string>(ACTIVE_SESSION_KEY);
  const activeId = sessions.some((s) => s.id === stored) ? stored : (sessions[0]?.id ?? null);
  return { sessions, activeId, items: {}, plans: {}, running: {}, saveError: null };
}

export const useSessions = createStore<SessionsState>(() => initial());

const get = () => useSessions.getState();
const set = (p: Partial<SessionsState>) => useSessions.setState(p);

export const SAVE_FAILED = 'This chat could not be saved (local storage refused it); it will not survive a restart.';

// Every page of the origin (a second browser tab) shares the storage: a tab writes the one chat it
// changed into the index as stored, never its whole list over what other tabs wrote there.
function saveIndex(change: { put: SessionMeta } | { remove: string }): void {
  const base = parseIndex(readJson<unknown>(SESSIONS_INDEX_KEY)) ?? get().sessions;
  let next: SessionMeta[];
  if ('remove' in change) next = base.filter((m) => m.id !== change.remove);
  else if (base.some((m) => m.id === change.put.id)) next = base.map((m) => (m.id === change.put.id ? change.put : m));
  else next = [change.put, ...base];
  if (!writeJson(SESSIONS_INDEX_KEY, next)) set({ saveError: SAVE_FAILED });
}

// What another tab wrote: its chats are listed here too, a chat it deleted goes, and a chat it
// changed is read again unless a turn runs in it here. Chats this tab holds that the other never
// listed (this tab's own write was refused) stay.
function followOtherTab(e: StorageEvent): void {
  if (e.key === SESSIONS_INDEX_KEY) {
    const stored = parseIndex(parseText(e.newValue)) ?? [];
    const storedIds = new Set(stored.map((m) => m.id));
    const before = new Set((parseIndex(parseText(e.oldValue)) ?? []).map((m) => m.id));
    const s = get();
    const removed = s.sessions.filter((m) => !storedIds.has(m.id) && before.has(m.id)).map((m) => m.id);
    const sessions = [...s.sessions.filter((m) => !storedIds.has(m.id) && !before.has(m.id)), ...stored];
    const items = { ...s.items };
    const plans = { ...s.plans };
    for (const id of removed) {
      delete items[id];
      delete plans[id];
      peeked.delete(id);
    }
    const activeId = s.activeId !== null && removed.includes(s.activeId) ? (sessions[0]?.id ?? null) : s.activeId;
    set({ sessions, items, plans, activeId });
    return;
  }
  const prefix = sessionKey('');
  if (e.key === null || !e.key.startsWith(prefix)) return;
  const id = e.key.slice(prefix.length);
  peeked.delete(id);
  const s = get();
  if (!s.items[id] || s.running[id]) return;
  const rec = recordOf(parseText(e.newValue) as SessionRecord | null, false);
  set({ items: { ...s.items, [id]: rec.items }, plans: { ...s.plans, [id]: rec.plan ?? null } });
}
if (typeof window !== 'undefined') window.addEventListener('storage', followOtherTab);

export function saveSession(id: string): void {
  const s = get();
  if (!s.sessions.some((m) => m.id === id)) return;
  const ok = writeJson(sessionKey(id), { items: s.items[id] ?? [], plan: s.plans[id] ?? null } satisfies SessionRecord);
  if (!ok) set({ saveError: SAVE_FAILED });
}

export function itemsOf(id: string): ChatItem[] {
  const s = get();
  if (!s.items[id]) {
    const rec = loadRecord(id);
    set({ items: { ...s.items, [id]: rec.items }, plans: { ...s.plans, [id]: rec.plan ?? null } });
    peeked.delete(id);
  }
  return get().items[id] ?? [];
}

// The items of a chat for reading only (search): the loaded ones, else those stored, read once.
const peeked = new Map<string, ChatItem[]>();
export function peekItems(id: string): ChatItem[] {
  const loaded = get().items[id];
  if (loaded) return loaded;
  let stored = peeked.get(id);
  if (!stored) {
    stored = loadRecord(id).items;
    peeked.set(id, stored);
  }
  return stored;
}

export function metaOf(id: string): SessionMeta | undefined {
  return get().sessions.find((s) => s.id === id);
}

export function createSession(title = DEFAULT_SESSION_TITLE, opts: { private?: boolean; activate?: boolean } = {}): string {
  const id = newId('s');
  const now = Date.now();
  const meta: SessionMeta = { id, title, createdAt: now, updatedAt: now, private: opts.private === true };
  const s = get();
  set({ sessions: [meta, ...s.sessions], items: { ...s.items, [id]: [] }, plans: { ...s.plans, [id]: null } });
  saveIndex({ put: meta });
  saveSession(id);
  if (opts.activate !== false) setActive(id);
  return id;
}

// "New chat": the empty chat already there when there is one, so pressing it again leaves no row
// of empty chats behind; else a new one.
export function openNewChat(): string {
  const s = get();
  const empty = s.sessions.find((m) => m.title === DEFAULT_SESSION_TITLE && !m.private && !s.running[m.id] && !peekItems(m.id).length);
  if (!empty) return createSession();
  setActive(empty.id);
  return empty.id;
}

export function setActive(id: string | null): void {
  if (id !== null && !metaOf(id)) return;
  if (id) itemsOf(id);
  set({ activeId: id });
  writeJson(ACTIVE_SESSION_KEY, id);
}

// The session on screen, made when there is none.
export function ensureActive(): string {
  const id = get().activeId;
  if (id && metaOf(id)) return id;
  return createSession();
}

function patchMeta(id: string, patch: Partial<SessionMeta>): void {
  set({ sessions: get().sessions.map((m) => (m.id === id ? { ...m, ...patch } : m)) });
  const meta = metaOf(id);
  if (meta) saveIndex({ put: meta });
}

export function renameSession(id: string, title: string): void {
  const t = title.trim().slice(0, TITLE_MAX);
  if (!t) return;
  patchMeta(id, { title: t });
}

export function setPrivate(id: string, on: boolean): void {
  patchMeta(id, { private: on });
}

export function deleteSession(id: string): void {
  const s = get();
  const sessions = s.sessions.filter((m) => m.id !== id);
  const items = { ...s.items };
  delete items[id];
  const plans = { ...s.plans };
  delete plans[id];
  set({ sessions, items, plans, activeId: s.activeId === id ? (sessions[0]?.id ?? null) : s.activeId });
  writeStorage(sessionKey(id), null);
  peeked.delete(id);
  writeJson(ACTIVE_SESSION_KEY, get().activeId);
  saveIndex({ remove: id });
}

export function appendItem(sessionId: string, item: ChatItem, persist = true): void {
  const list = itemsOf(sessionId);
  set({ items: { ...get().items, [sessionId]: [...list, item] } });
  const meta = metaOf(sessionId);
  if (meta) {
    // A new chat takes its title from its first message.
    const title = meta.title === DEFAULT_SESSION_TITLE && item.kind === 'user' ? item.text.trim().replace(/\s+/g, ' ').slice(0, TITLE_MAX) || meta.title : meta.title;
    patchMeta(sessionId, { updatedAt: Date.now(), title });
  }
  if (persist) saveSession(sessionId);
}

// Keeps the first `count` items of a chat, then `kept`, and drops the rest (a question asked again).
export function truncateItems(sessionId: string, count: number, kept: readonly ChatItem[] = []): void {
  const list = itemsOf(sessionId);
  if (count >= list.length) return;
  set({ items: { ...get().items, [sessionId]: [...list.slice(0, Math.max(0, count)), ...kept] } });
  patchMeta(sessionId, { updatedAt: Date.now() });
  saveSession(sessionId);
}

export function updateItem(sessionId: string, itemId: string, patch: Partial<ChatItem>, persist = true): void {
  const list = itemsOf(sessionId);
  let changed = false;
  const next = list.map((i) => {
    if (i.id !== itemId) return i;
    changed = true;
    return { ...i, ...patch } as ChatItem;
  });
  if (!changed) return;
  set({ items: { ...get().items, [sessionId]: next } });
  if (persist) saveSession(sessionId);
}

export function setRunning(sessionId: string, turnId: string | null): void {
  set({ running: { ...get().running, [sessionId]: turnId } });
}

export function setPlan(sessionId: string, plan: Plan | null): void {
  itemsOf(sessionId);
  set({ plans: { ...get().plans, [sessionId]: plan } });
  saveSession(sessionId);
}

export function clearSaveError(): void {
  set({ saveError: null });
}

// The text being streamed into one assistant item lives apart from the session, so a new piece
// redraws that item alone.
const streaming = new Map<string, string>();
const streamSubs = new Map<string, Set<() => void>>();

export function setStreamingText(itemId: string, text: string | null): void {
  if (text === null) streaming.delete(itemId);
  else streaming.set(itemId, text);
  for (const fn of [...(streamSubs.get(itemId) ?? [])]) fn();
}

export function streamingText(itemId: string): string | undefined {
  return streaming.get(itemId);
}

export function subscribeStreaming(itemId: string, fn: () => void): () => void {
  let s = streamSubs.get(itemId);
  if (!s) {
    s = new Set();
    streamSubs.set(itemId, s);
  }
  s.add(fn);
  return () => {
    s.delete(fn);
    if (!s.size) streamSubs.delete(itemId);
  };
}

// The session as Markdown, for export.
export function transcriptMarkdown(id: string, cardText: (cardId: string) => string): string {
  const meta = metaOf(id);
  const lines: string[] = [`# ${meta?.title ?? 'Chat'}`, ''];
  for (const i of itemsOf(id)) {
    if (i.kind === 'user') lines.push(`**You** (${new Date(i.ts).toISOString()}):`, '', i.text, '');
    else if (i.kind === 'assistant') lines.push(`**Assistant**:`, '', i.text + (i.state === 'cancelled' ? ' _(stopped)_' : i.error ? ` _(error: ${i.error})_` : ''), '');
    else if (i.kind === 'tool') lines.push(`> tool \`${i.name}\` ${i.args} — ${i.status}`, '');
    else if (i.kind === 'approval') lines.push(`> ${cardText(i.cardId)}`, '');
    else lines.push(`> ${i.text}`, '');
  }
  return lines.join('\n');
}
