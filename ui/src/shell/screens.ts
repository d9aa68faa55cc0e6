// The screens of the main window, in the order the navigation lists them. Adding a screen is one
// registerScreen line: its module is loaded on first visit.
import type { ComponentType } from 'react';

import { ensureActive } from '../chat/sessions';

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

// A chat to type into exists once the screen's module is there, so its first draw has the composer
// (the screen would otherwise make one after that draw and draw again).
registerScreen({
  id: CHAT_SCREEN,
  title: 'Chat',
  load: () =>
    import('../chat/ChatScreen').then((m) => {
      ensureActive();
      return m;
    }),
});
registerScreen({ id: 'memory', title: 'Memory', load: () => import('../screens/memory/MemoryScreen') });
registerScreen({ id: 'world', title: 'World', load: () => import('../screens/world/WorldScreen') });
registerScreen({ id: 'autonomy', title: 'Autonomy', load: () => import('../screens/autonomy/AutonomyScreen') });
registerScreen({ id: 'workspace', title: 'Workspace', load: () => import('../screens/workspace/WorkspaceScreen') });
registerScreen({ id: 'machine', title: 'Machine', load: () => import('../screens/machine/MachineScreen') });
registerScreen({ id: 'media', title: 'Media', load: () => import('./MediaScreen') });
registerScreen({ id: 'intelligence', title: 'Intelligence', load: () => import('../screens/intelligence/IntelligenceScreen') });
registerScreen({ id: 'plugins', title: 'Plugins', load: () => import('../screens/plugins/PluginsScreen') });
registerScreen({ id: SETTINGS_SCREEN, title: 'Settings', load: () => import('./SettingsScreen') });
registerScreen({ id: CONSOLE_SCREEN, title: 'Developer console', load: () => import('../main/DeveloperConsole') });
