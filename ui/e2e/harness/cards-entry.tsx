// Test-only entry: the chat screen (as harness/chat-entry.tsx) and the Autonomy screen, whose
// journal of recent actions draws rows as the cards do.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import AutonomyScreen from '../../src/screens/autonomy/AutonomyScreen';
import { ToastHost } from '../../src/lib/toast';
import { unmount } from './chat-entry';

export * from './chat-entry';

// Replaces the page's content with the Autonomy screen.
export function mountAutonomy(): void {
  unmount();
  const host = document.getElementById('root') ?? document.body;
  const el = document.createElement('div');
  // The frame's own colours and font, which the screen draws on.
  el.style.cssText = 'position:fixed;inset:0;overflow:auto;padding:16px;background:var(--velmo-bg);color:var(--velmo-fg);font:14px/1.5 var(--velmo-font)';
  host.replaceChildren(el);
  createRoot(el).render(
    <StrictMode>
      <main>
        <AutonomyScreen />
      </main>
      <ToastHost />
    </StrictMode>,
  );
}
