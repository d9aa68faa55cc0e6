import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import '../theme';
import { applyInstalledFonts } from '../theme/fonts';
import { Frame } from '../shell/Frame';
import './app.css';

// Before the first layout: the text font stack cut to the installed families (the monospace one
// follows once the first screen is shown).
applyInstalledFonts(['--font']);

const root = document.getElementById('root');
// `?page=<name>` mounts one interface page on its own (tests, screenshots).
const page = new URLSearchParams(window.location.search).get('page');
if (root && page) {
  void import('../views/Harness').then(({ Harness }) =>
    createRoot(root).render(
      <StrictMode>
        <Harness page={page} />
      </StrictMode>,
    ),
  );
} else if (root) {
  createRoot(root).render(
    <StrictMode>
      <Frame />
    </StrictMode>,
  );
}
