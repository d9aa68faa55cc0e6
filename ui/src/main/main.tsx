import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import './app.css';

const root = document.getElementById('root');
// `?page=<name>` mounts one interface page on its own (tests, screenshots) until the shell does.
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
      <App />
    </StrictMode>,
  );
}
