import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import '../theme';
import { settleFonts } from '../theme/fonts';
import { getSettings } from '../settings';
import { Frame } from '../shell/Frame';
import { CHAT_SCREEN, preloadScreen } from '../shell/registry';
import './app.css';

// Before the first layout: the text font stack cut to the installed families (the monospace one
// follows once the first screen is shown).
const fontsSettled = settleFonts(['--font']).catch(() => {});

const root = document.getElementById('root');
// `?page=<name>` mounts one interface page on its own (tests, screenshots).
const page = new URLSearchParams(window.location.search).get('page');
if (root && page) {
  void Promise.all([import('../views/Harness'), fontsSettled]).then(([{ Harness }]) =>
    createRoot(root).render(
      <StrictMode>
        <Harness page={page} />
      </StrictMode>,
    ),
  );
} else if (root) {
  const render = () =>
    createRoot(root).render(
      <StrictMode>
        <Frame />
      </StrictMode>,
    );
  // With a model chosen the first screen is Chat, whose module the page fetches beside this one:
  // the frame waits for it and draws the window once, with the composer, rather than a loading
  // state first. Without a model the first run stands there and the frame draws once the fonts are.
  if (getSettings().model) void Promise.all([preloadScreen(CHAT_SCREEN).catch(() => {}), fontsSettled]).finally(render);
  else void fontsSettled.finally(render);
}
