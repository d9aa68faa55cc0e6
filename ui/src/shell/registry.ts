// The registry of the main window's screens: the frame and its state read it; the list itself is
// in screens.ts.
import type { ComponentType } from 'react';

export interface ScreenDef {
  id: string;
  title: string;
  load: () => Promise<{ default: ComponentType }>;
  // The screen shows a context rail that "Toggle Context Rail" opens and closes.
  rail?: boolean;
}

export const SCREENS: ScreenDef[] = [];

export function registerScreen(def: ScreenDef): void {
  const at = SCREENS.findIndex((s) => s.id === def.id);
  if (at >= 0) SCREENS[at] = def;
  else SCREENS.push(def);
}

export const findScreen = (id: string): ScreenDef | undefined => SCREENS.find((s) => s.id === id);

// Screens whose module has arrived: the frame draws them at once instead of through a loading
// state, so a screen loaded before the first render is in the page's first layout.
const loadedScreens = new Map<string, ComponentType>();
export const loadedScreen = (id: string): ComponentType | undefined => loadedScreens.get(id);

export function preloadScreen(id: string): Promise<void> {
  const def = findScreen(id);
  if (!def) return Promise.resolve();
  return def.load().then((m) => {
    loadedScreens.set(id, m.default);
  });
}

export const CHAT_SCREEN = 'chat';
export const SETTINGS_SCREEN = 'settings';
export const CONSOLE_SCREEN = 'console';
