// Test-only entry: the chat screen and the modules the chat tests steer, in one ES module that the
// end-to-end tests load into a real page of the running program.
import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

import '../../src/theme';
import ChatScreen from '../../src/chat/ChatScreen';
import { STREAM_OPEN_COMMAND } from '../../src/chat/relay';
import { ToastHost } from '../../src/lib/toast';
import { steerIpc } from './ipc';

export * as settings from '../../src/settings';
export * as memory from '../../src/memory';
export * as sessions from '../../src/chat/sessions';
export * as approvals from '../../src/chat/approvals';
export * as cardTexts from '../../src/chat/cardTexts';
export * as visible from '../../src/chat/visible';
export * as relay from '../../src/chat/relay';
export * as shell from '../../src/permissions/shellStore';
export { invoke } from '../../src/bridge';
export { useMemoryKeychain } from './ipc';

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
      {/* the frame's main, which the chat screen stands in */}
      <main style={{ height: '100%' }}>
        <ChatScreen />
      </main>
      <ToastHost />
    </StrictMode>,
  );
}

export function unmount(): void {
  root?.unmount();
  root = null;
}

// Requests for a provider's public origin go to a loopback stand-in instead (tests only: nothing
// leaves the machine); everything else reaches the back end's relay unchanged.
export function installRelay(rewrite: { from: string; to: string }): void {
  const fix = (url: string) => (url.startsWith(rewrite.from) ? rewrite.to + url.slice(rewrite.from.length) : url);
  steerIpc((cmd, args) => (cmd === STREAM_OPEN_COMMAND ? { args: { ...args, url: fix(String(args.url)) } } : undefined));
}
