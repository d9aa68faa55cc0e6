// Test-only entry: the chat screen and the modules the chat tests steer, in one ES module that the
// end-to-end tests load into a real page of the running program.
import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

import '../../src/theme';
import ChatScreen from '../../src/chat/ChatScreen';
import { _setRelayTransportForTests } from '../../src/chat/relay';
import { ToastHost } from '../../src/views/toast';

export * as settings from '../../src/settings';
export * as memory from '../../src/memory';
export * as sessions from '../../src/chat/sessions';
export * as approvals from '../../src/chat/approvals';
export * as relay from '../../src/chat/relay';
export * as shell from '../../src/permissions/shellStore';
import { invoke, listen } from '../../src/bridge';
export { invoke };

let root: Root | null = null;

// Replaces the page's content with the chat screen.
export function mount(): void {
  const host = document.getElementById('root') ?? document.body;
  document.body.style.margin = '0';
  const el = document.createElement('div');
  el.style.cssText = 'position:fixed;inset:0';
  host.replaceChildren(el);
  root = createRoot(el);
  root.render(
    <StrictMode>
      <ChatScreen />
      <ToastHost />
    </StrictMode>,
  );
}

export function unmount(): void {
  root?.unmount();
  root = null;
}

// TEST-ONLY stand-in for the back end's streamed relay while `llm_stream_open` is not in the back
// end: the page fetches the model server itself (the test bypasses the page policy) and hands the
// answer's text to the chat as the relay's events would; cancel aborts the fetch, so the server
// sees its connection close.
// `rewrite` sends requests for a provider's public origin to a loopback stand-in instead (tests
// only: nothing leaves the machine); it applies to the back end's relay too when that is used.
export function installRelay(opts: { fetchInPage: boolean; rewrite?: { from: string; to: string } }): void {
  const fix = (url: string) => (opts.rewrite && url.startsWith(opts.rewrite.from) ? opts.rewrite.to + url.slice(opts.rewrite.from.length) : url);
  if (!opts.fetchInPage) {
    _setRelayTransportForTests({
      listen: (event, fn) => listen(event, fn),
      invoke: (cmd, args) => invoke(cmd, cmd === 'llm_stream_open' ? { ...args, url: fix(String(args.url)) } : args),
    });
    return;
  }
  useFetchRelay(fix);
}

function useFetchRelay(fix: (url: string) => string): void {
  const live = new Map<string, AbortController>();
  const subs = new Set<(e: { event: string; payload: unknown }) => void>();
  const emit = (payload: unknown) => subs.forEach((fn) => fn({ event: 'llm:stream', payload }));
  _setRelayTransportForTests({
      listen: (_event, fn) => {
        subs.add(fn);
        return () => subs.delete(fn);
      },
      invoke: async (cmd, args) => {
        const id = String(args.id);
        if (cmd === 'llm_stream_cancel') {
          const c = live.get(id);
          c?.abort();
          return { cancelled: !!c };
        }
        const ctrl = new AbortController();
        live.set(id, ctrl);
        let status = 0;
        try {
          const res = await fetch(fix(String(args.url)), { method: 'POST', headers: args.headers as Record<string, string>, body: String(args.body), signal: ctrl.signal });
          status = res.status;
          emit({ id, status });
          const reader = res.body!.getReader();
          const dec = new TextDecoder();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            emit({ id, chunk: dec.decode(value, { stream: true }) });
          }
          return { id, status, cancelled: false };
        } catch (e) {
          if (ctrl.signal.aborted) return { id, status, cancelled: true };
          throw String(e);
        } finally {
          live.delete(id);
        }
      },
    });
}
