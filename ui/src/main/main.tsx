import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import '../theme';
import { Frame } from '../shell/Frame';
import './app.css';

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
