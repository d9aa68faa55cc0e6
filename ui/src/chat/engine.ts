// The turn engine (model requests, tools, memory context, the digest) loads with the first turn
// the user starts, not with the chat screen: an idle chat never needs it. Everything that starts,
// cancels or stops a turn from outside the engine goes through here.
import { useSessions } from './sessions';

type TurnModule = typeof import('./turn');
let engine: Promise<TurnModule> | null = null;

export function loadTurnEngine(): Promise<TurnModule> {
  engine ??= import('./turn').catch((e) => {
    engine = null; // a failed load is tried again next time
    throw e;
  });
  return engine;
}

export const isTurnRunning = (sessionId: string): boolean => !!useSessions.getState().running[sessionId];
export const anyTurnRunning = (): boolean => Object.values(useSessions.getState().running).some(Boolean);

// What must be in place before a turn asks a model (the saved keys, the account's memory); the
// page that hosts the chat says what that is.
let prerequisite: () => Promise<unknown> = async () => {};
export function setTurnPrerequisite(f: (() => Promise<unknown>) | null): void {
  prerequisite = f ?? (async () => {});
}

export async function startTurn(sessionId: string, text: string, opts?: import('./turn').StartOptions): Promise<string | null> {
  const [engine] = await Promise.all([loadTurnEngine(), prerequisite().catch(() => {})]);
  return engine.startTurn(sessionId, text, opts);
}

// Regenerate (no text) or edit and send again (the new text) the chat's last question.
export async function retakeLastQuestion(sessionId: string, text?: string): Promise<string | null> {
  const [engine] = await Promise.all([loadTurnEngine(), prerequisite().catch(() => {})]);
  return engine.retakeLastQuestion(sessionId, text);
}

// Nothing to load when the session has no turn running.
export async function cancelTurn(sessionId: string): Promise<boolean> {
  if (!isTurnRunning(sessionId)) return false;
  return (await loadTurnEngine()).cancelTurn(sessionId);
}
