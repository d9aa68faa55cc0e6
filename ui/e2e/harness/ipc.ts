// Test harness: steers the page's calls to the back end from inside the page. In browser mode the
// bridge sends each call as POST /ipc; a rule may answer a call itself or change its arguments, and
// every other call reaches the program unchanged.
import { memorySecretInvoke } from '../../src/fixtures/secrets';
import { SECRET_GET_COMMAND, SECRET_SET_COMMAND } from '../../src/settings/secrets';

export type Steer = { answer: unknown } | { error: string } | { args: Record<string, unknown> };
export type IpcRule = (cmd: string, args: Record<string, unknown>) => Steer | undefined | Promise<Steer | undefined>;

const rules: IpcRule[] = [];
let pageFetch: typeof fetch | null = null;

const reply = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

async function steered(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const real = pageFetch!;
  if (input !== '/ipc' || typeof init?.body !== 'string') return real(input, init);
  const call = JSON.parse(init.body) as { cmd: string; args: Record<string, unknown> };
  let args = call.args ?? {};
  for (const rule of [...rules]) {
    const s = await rule(call.cmd, args);
    if (!s) continue;
    if ('answer' in s) return reply({ ok: true, value: s.answer ?? null });
    if ('error' in s) return reply({ ok: false, error: s.error });
    args = s.args;
  }
  return real(input, { ...init, body: JSON.stringify({ cmd: call.cmd, args }) });
}

// Adds a rule; the answer removes it.
export function steerIpc(rule: IpcRule): () => void {
  if (!pageFetch) {
    pageFetch = window.fetch.bind(window);
    window.fetch = steered;
  }
  rules.push(rule);
  return () => {
    const i = rules.indexOf(rule);
    if (i >= 0) rules.splice(i, 1);
  };
}

// The keychain commands answered from an in-memory store (the test machine has no Secret Service).
export function useMemoryKeychain(): () => void {
  const keychain = memorySecretInvoke();
  return steerIpc(async (cmd, args) => {
    if (cmd !== SECRET_GET_COMMAND && cmd !== SECRET_SET_COMMAND) return undefined;
    try {
      return { answer: await keychain(cmd, args) };
    } catch (e) {
      return { error: typeof e === 'string' ? e : String(e) };
    }
  });
}
