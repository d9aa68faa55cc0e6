import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { Overlay } from './Overlay';

// The overlay's commands reach the world model; load the bridge with the page.
void import('../world/bridge');

const root = document.getElementById('overlay-root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Overlay />
    </StrictMode>,
  );
}
